// The client log: every warning, critical and fatal message of the process as one line of
// "application.log" in the data folder. The handler runs on whichever thread logs.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QtGlobal>

// "+02", "-05": the hours of local time minus UTC, a part hour dropped toward zero.
QByteArray utcOffsetText(int localMinusUtcSeconds);
// Sets the offset text of the log lines from the current time; called once at start.
void computeUtcOffset();
QByteArray logUtcOffset();

// One line as written: "[dd/MM/yyyy/hh:mm:ss+HH] " + tag + message + " \n", in UTF-8; a message
// of several lines gives one such line for each of its lines with text, blank ones left out.
// Qt 6's debug stream drops the blank that follows its last item; the line puts it back, so every
// text reads as streamed. Debug messages give an empty line (they are never written).
QByteArray formatLogLine(QtMsgType type, const QString &message, const QDateTime &localTime,
                         const QByteArray &utcOffset);

// The message handler: drops debug messages, appends the line, aborts after a fatal one.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
// Closes the log file; a later message opens it again.
void closeLogFile();
// The log file's path in the data folder.
QString logFilePath();
