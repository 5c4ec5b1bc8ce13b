// Log lines composed as the system's debug stream composes them: every item followed by one
// blank (the last one included), a text value in double quotes, a number plain. Any thread.
//
//     StreamLog::critical("Could not copy file", path);   // Could not copy file "/a/b" 
#pragma once

#include <QDebug>
#include <QString>

namespace StreamLog {

namespace detail {
inline void append(QString &line, const char *text) { line += QLatin1String(text) + QLatin1Char(' '); }
inline void append(QString &line, const QString &value)
{
    line += QLatin1Char('"') + value + QLatin1String("\" ");
}
template<typename Number>
inline void append(QString &line, Number value)
{
    line += QString::number(value) + QLatin1Char(' ');
}
template<typename... Items>
inline QString compose(const Items &...items)
{
    QString line;
    (append(line, items), ...);
    return line;
}
} // namespace detail

template<typename... Items>
void debug(const Items &...items) { qDebug().noquote() << detail::compose(items...); }
template<typename... Items>
void warning(const Items &...items) { qWarning().noquote() << detail::compose(items...); }
template<typename... Items>
void critical(const Items &...items) { qCritical().noquote() << detail::compose(items...); }

} // namespace StreamLog
