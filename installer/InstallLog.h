// The install log: the installer's message handler writing "install.log" in the data folder.
// GUI thread only (the installer has no other).
#pragma once

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace InstallLog {

// The text after the time of every log line: "+" when local time is at or ahead of UTC, else
// "-", then the whole hours of the difference in two digits.
QString computeUtcOffset(const QDateTime &now = QDateTime::currentDateTime());

// One log line for the message at the given local time, with the offset text.
QByteArray formatLine(const QDateTime &localTime, const QString &offset, const QString &message);

// The log file object of the run; named and opened on the first message written.
QFile *file();

// The log's name in the data folder: "install.log".
QString fileName();

// Works out the offset text and installs installerLogMessageHandler; returns the handler it
// replaced.
QtMessageHandler install();

} // namespace InstallLog

// Drops debug messages; writes every other message, untagged, to the install log.
void installerLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
