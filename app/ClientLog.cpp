// The client log file; one mutex keeps lines from several threads whole.
#include "ClientLog.h"

#include "CrashHandler.h"
#include "PathUtils.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <cstdio>
#include <cstdlib>

namespace {

// "[dd/MM/yyyy/hh:mm:ss", from the numbers alone: Qt's date formatting needs its locale data,
// which is gone when an exit handler logs.
const char kTimeFormat[] = "[%02d/%02d/%04d/%02d:%02d:%02d";
const char kCriticalTag[] = "CRITICAL: ";
const char kFatalTag[] = "FATAL: ";
const char kLogFileName[] = "/application.log";

QBasicMutex g_logMutex;
QFile *g_logFile = nullptr;
// A plain array, never destroyed: a message raised by an exit handler still reads it.
char g_utcOffset[8] = "";
// A message raised while this thread writes a line (by the file code itself) is dropped.
thread_local bool t_inHandler = false;

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

bool openLogFile()
{
    if (!g_logFile)
        g_logFile = new QFile;
    if (g_logFile->isOpen())
        return true;
    // A message raised in here would not reach this handler: the folder's narrowing is
    // written as the log's first line instead.
    QString narrowedLine;
    g_logFile->setFileName(getDataDirectory(&narrowedLine) + QLatin1String(kLogFileName));
    if (!g_logFile->open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text | QIODevice::Unbuffered,
                         kOwnerOnly))
        return false;
    g_logFile->setPermissions(kOwnerOnly);
    if (!narrowedLine.isEmpty())
        g_logFile->write(formatLogLine(QtWarningMsg, narrowedLine, QDateTime::currentDateTime(), QByteArray(g_utcOffset)));
    return true;
}

} // namespace

QByteArray utcOffsetText(int localMinusUtcSeconds)
{
    int hours = localMinusUtcSeconds / 3600;
    QByteArray text(hours >= 0 ? "+" : "-");
    hours = qAbs(hours);
    if (hours < 10)
        text += '0';
    return text + QByteArray::number(hours);
}

void computeUtcOffset()
{
    const QByteArray text = utcOffsetText(QDateTime::currentDateTime().offsetFromUtc());
    QMutexLocker lock(&g_logMutex);
    qstrncpy(g_utcOffset, text.constData(), sizeof g_utcOffset);
}

QByteArray logUtcOffset()
{
    QMutexLocker lock(&g_logMutex);
    return QByteArray(g_utcOffset);
}

QString logFilePath()
{
    return getDataDirectory() + QLatin1String(kLogFileName);
}

namespace {

QByteArray formatOneLine(const QByteArray &head, QStringView text)
{
    QByteArray line = head + text.toUtf8();
    // A debug stream drops the final blank after its last item; text that still carries one
    // (streamed through the blank-keeping helper, or written by hand) is not given a second.
    if (!line.endsWith(' '))
        line += ' ';
    line += '\n';
    return line;
}

} // namespace

QByteArray formatLogLine(QtMsgType type, const QString &message, const QDateTime &localTime,
                         const QByteArray &utcOffset)
{
    const char *tag = "";
    switch (type) {
    case QtDebugMsg:
        return QByteArray();
    case QtCriticalMsg:
        tag = kCriticalTag;
        break;
    case QtFatalMsg:
        tag = kFatalTag;
        break;
    case QtWarningMsg:
    case QtInfoMsg:
        break;
    }
    const QDate date = localTime.date();
    const QTime time = localTime.time();
    char stamp[40];
    std::snprintf(stamp, sizeof stamp, kTimeFormat, date.day(), date.month(), date.year(), time.hour(),
                  time.minute(), time.second());
    QByteArray head(stamp);
    head += utcOffset;
    head += "] ";
    head += tag;
    if (!message.contains(QLatin1Char('\n')))
        return formatOneLine(head, message);
    // A message of several lines (the web engine's report on its graphics set-up, for one)
    // gives a line for each of its lines that has text, each with the time stamp and the tag.
    QByteArray lines;
    for (QStringView text : QStringView(message).split(QLatin1Char('\n'))) {
        if (text.endsWith(QLatin1Char('\r')))
            text.chop(1);
        if (!text.trimmed().isEmpty())
            lines += formatOneLine(head, text);
    }
    return lines;
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg || t_inHandler)
        return;
    t_inHandler = true;
    {
        QMutexLocker lock(&g_logMutex);
        if (openLogFile())
            g_logFile->write(formatLogLine(type, message, QDateTime::currentDateTime(), QByteArray(g_utcOffset)));
    }
    t_inHandler = false;
    if (type == QtFatalMsg)
        abortWithoutCrashReport();
}

void closeLogFile()
{
    QMutexLocker lock(&g_logMutex);
    if (g_logFile)
        g_logFile->close();
}
