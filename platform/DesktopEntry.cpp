// Desktop entry files: writer, reader and the freedesktop quoting rules of their Exec lines.
// No state; callable from any thread.

#include "DesktopEntry.h"

#include <QFile>
#include <QSaveFile>

namespace DesktopEntry {

namespace {

// Moves program arguments and key lists into desktop entry text and back. An Exec line carries two
// layers: execLine quotes the arguments first, and write then escapes the whole value. Coming
// back, execArguments peels them in reverse, with read undoing the value escapes before
// splitExecLine undoes the quoting. Swapping the two steps would corrupt arguments that hold
// backslashes.
const char kGroup[] = "[Desktop Entry]";

bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// Characters that a backslash must precede inside a quoted argument.
bool needsEscapeInQuotes(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
           || c == QLatin1Char('\\');
}

} // namespace

// Each argument is scanned once to decide on quotes and once to copy it. For example, a b$ becomes
// "a b\$", while 50% needs no quotes and becomes 50%%.
QString quoteExecArgument(const QString &argument)
{
    QString out;
    // An empty argument must be written as "", since splitExecLine skips runs of blanks and would
    // otherwise lose it.
    bool quote = argument.isEmpty();
    for (QChar c : argument)
        quote = quote || isReserved(c);
    if (quote)
        out += QLatin1Char('"');
    for (QChar c : argument) {
        if (quote && needsEscapeInQuotes(c))
            out += QLatin1Char('\\');
        out += c;
        if (c == QLatin1Char('%'))
            out += QLatin1Char('%');
    }
    if (quote)
        out += QLatin1Char('"');
    return out;
}

QString execLine(const QString &program, const QStringList &arguments)
{
    QStringList parts{quoteExecArgument(program)};
    for (const QString &argument : arguments)
        parts << quoteExecArgument(argument);
    return parts.join(QLatin1Char(' '));
}

// On false, argv may still hold the arguments parsed before the broken one, so callers must not
// use it then.
bool splitExecLine(const QString &exec, QStringList *argv)
{
    argv->clear();
    int i = 0;
    const int n = exec.size();
    while (i < n) {
        while (i < n && (exec.at(i) == QLatin1Char(' ') || exec.at(i) == QLatin1Char('\t')))
            ++i;
        if (i >= n)
            break;
        QString argument;
        if (exec.at(i) == QLatin1Char('"')) {
            ++i;
            bool closed = false;
            while (i < n) {
                const QChar c = exec.at(i++);
                if (c == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                // Only the four characters that quoteExecArgument escapes lose their backslash;
                // before any other character the backslash stays part of the argument.
                if (c == QLatin1Char('\\') && i < n && needsEscapeInQuotes(exec.at(i))) {
                    argument += exec.at(i++);
                    continue;
                }
                // A doubled percent sign collapses to one; a single one, as in a field code, is
                // kept as it stands.
                if (c == QLatin1Char('%') && i < n && exec.at(i) == QLatin1Char('%'))
                    ++i;
                argument += c;
            }
            if (!closed)
                return false;
            // A closing quote has to end the argument, so "a"b is rejected rather than joined.
            if (i < n && exec.at(i) != QLatin1Char(' ') && exec.at(i) != QLatin1Char('\t'))
                return false;
        } else {
            while (i < n && exec.at(i) != QLatin1Char(' ') && exec.at(i) != QLatin1Char('\t')) {
                const QChar c = exec.at(i++);
                if (c == QLatin1Char('"') || c == QLatin1Char('\\'))
                    return false;
                if (c == QLatin1Char('%') && i < n && exec.at(i) == QLatin1Char('%'))
                    ++i;
                argument += c;
            }
        }
        argv->append(argument);
    }
    // An empty or blank-only line holds no program and counts as a failure too.
    return !argv->isEmpty();
}

QString escapeValue(const QString &value)
{
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // Backslashes from the Exec quoting are doubled here, so \$ is stored as \\$. A raw line
        // feed would end the key's line in read.
        if (c == QLatin1Char('\\'))
            out += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            out += QLatin1String("\\n");
        else if (c == QLatin1Char('\t'))
            out += QLatin1String("\\t");
        else if (c == QLatin1Char('\r'))
            out += QLatin1String("\\r");
        else if (c == QLatin1Char(' ') && i == 0)
            out += QLatin1String("\\s");
        else
            out += c;
    }
    return out;
}

QString unescapeValue(const QString &value)
{
    QString out;
    for (int i = 0; i < value.size(); ++i) {
        const QChar c = value.at(i);
        // A lone backslash at the end of the value has nothing to escape and is kept.
        if (c != QLatin1Char('\\') || i + 1 >= value.size()) {
            out += c;
            continue;
        }
        const QChar e = value.at(++i);
        if (e == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (e == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (e == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (e == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else if (e == QLatin1Char('\\'))
            out += QLatin1Char('\\');
        else
            out += QLatin1Char('\\') + QString(e);
    }
    return out;
}

bool write(const QString &path, const Keys &keys)
{
    QByteArray text = QByteArray(kGroup) + '\n';
    for (const auto &key : keys)
        text += key.first.toUtf8() + '=' + escapeValue(key.second).toUtf8() + '\n';
    // QSaveFile collects the text in a temporary file, so a failed write leaves an existing entry
    // untouched. commit also reports earlier write errors.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(text);
    return file.commit();
}

QMap<QString, QString> read(const QString &path)
{
    QMap<QString, QString> keys;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return keys;
    bool inGroup = false;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw);
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Each header switches the state, so keys of other groups are skipped.
            inGroup = line == QLatin1String(kGroup);
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (!inGroup || eq <= 0)
            continue;
        // Splitting at the first equals sign lets values contain more of them; a repeated key
        // keeps its last value.
        keys.insert(line.left(eq).trimmed(), unescapeValue(line.mid(eq + 1)));
    }
    return keys;
}

QStringList execArguments(const QString &path)
{
    QStringList argv;
    if (!splitExecLine(read(path).value(QStringLiteral("Exec")), &argv))
        argv.clear();
    return argv;
}

} // namespace DesktopEntry
