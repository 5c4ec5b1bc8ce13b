// The shared log line format.

#include "LogLine.h"

// Builds log lines from a local time, an offset and a text; the offset keeps whole hours only, so
// 19800 seconds (5:30 ahead) gives "+05".
QString logUtcOffset(const QDateTime &now)
{
    const int seconds = now.offsetFromUtc();
    const QLatin1Char sign(seconds >= 0 ? '+' : '-');
    return sign + QStringLiteral("%1").arg(qAbs(seconds) / 3600, 2, 10, QLatin1Char('0'));
}

QByteArray formatLogLine(const QDateTime &localTime, const QString &offset, const QString &text)
{
    return (localTime.toString(QStringLiteral("[dd/MM/yyyy/hh:mm:ss")) + offset + QStringLiteral("] ") + text
            + QLatin1Char('\n'))
        .toUtf8();
}
