// The install log: one untagged line per message above debug level, appended unbuffered to
// "install.log" in the data folder. GUI thread only.

#include "InstallLog.h"

#include "PathUtils.h"

namespace {

QFile g_logFile;
QString g_offset;

} // namespace

QString InstallLog::computeUtcOffset(const QDateTime &now)
{
    const int seconds = now.offsetFromUtc();
    const QLatin1Char sign(seconds >= 0 ? '+' : '-');
    return sign + QStringLiteral("%1").arg(qAbs(seconds) / 3600, 2, 10, QLatin1Char('0'));
}

QByteArray InstallLog::formatLine(const QDateTime &localTime, const QString &offset, const QString &message)
{
    // The message goes out as UTF-8 once, whatever characters it holds.
    return (localTime.toString(QStringLiteral("[dd/MM/yyyy/hh:mm:ss")) + offset + QStringLiteral("] ")
            + message + QLatin1Char('\n'))
        .toUtf8();
}

QFile *InstallLog::file()
{
    return &g_logFile;
}

QString InstallLog::fileName()
{
    return QStringLiteral("install.log");
}

QtMessageHandler InstallLog::install()
{
    g_offset = computeUtcOffset();
    return qInstallMessageHandler(installerLogMessageHandler);
}

void installerLogMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg)
        return;
    if (!g_logFile.isOpen()) {
        g_logFile.setFileName(getDataDirectory() + QLatin1Char('/') + InstallLog::fileName());
        // Readable by the user only, like everything else in the data folder.
        if (!g_logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return;
    }
    g_logFile.write(InstallLog::formatLine(QDateTime::currentDateTime(), g_offset, message));
}
