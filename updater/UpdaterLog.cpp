// The updater's message handler. Main thread only.

#include "UpdaterLog.h"

#include "LogLine.h"

#include <QFile>
#include <QStandardPaths>

namespace {

// Kept at file scope because a Qt message handler is a plain function and can carry no state.
QFile g_logFile;
QString g_logDirectory;
QString g_offset;

} // namespace

// The folder and the offset are set before the handler is installed, since the handler reads both
// from its first message on.
void UpdaterLog::install()
{
    g_logDirectory = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
                     + QStringLiteral("/Torvaline/");
    g_offset = logUtcOffset();
    qInstallMessageHandler(updaterLogMessageHandler);
}

QString UpdaterLog::logDirectory()
{
    return g_logDirectory;
}

void updaterLogMessageHandler(QtMsgType, const QMessageLogContext &, const QString &message)
{
    // Opened by the first message and kept open. If opening fails, that message is dropped and the
    // next one tries again. Unbuffered writing leaves no lines behind in the process if it ends
    // abruptly.
    if (!g_logFile.isOpen()) {
        g_logFile.setFileName(g_logDirectory + QStringLiteral("application.log"));
        // Readable by the user only, like the client's own log.
        if (!g_logFile.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                            QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return;
    }
    g_logFile.write(formatLogLine(QDateTime::currentDateTime(), g_offset,
                                  QStringLiteral("[UPDATER]: ") + message));
}
