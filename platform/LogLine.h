// The log line shared by the three programs' message handlers: "[dd/MM/yyyy/hh:mm:ss", the
// hour offset from UTC, "] ", the text and a line feed, in UTF-8. Any thread.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

// "+" when local time is at or ahead of UTC, else "-", then the whole hours of the difference
// in two digits; worked out once at program start.
QString logUtcOffset(const QDateTime &now = QDateTime::currentDateTime());

// One line for the text (tag included) at the given local time.
QByteArray formatLogLine(const QDateTime &localTime, const QString &offset, const QString &text);
