// Desktop entry files (the freedesktop form of shortcuts, menu entries and autostart entries):
// writing and reading the "[Desktop Entry]" group and the quoting of its Exec line.
// No state; callable from any thread.
#pragma once

#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

namespace DesktopEntry {

using Keys = QList<QPair<QString, QString>>;

// One argument as the Exec key holds it: quoted when it holds a reserved character, with
// every "%" doubled.
QString quoteExecArgument(const QString &argument);
// The Exec value for a program and its arguments.
QString execLine(const QString &program, const QStringList &arguments);
// The program and arguments of an Exec value; false when its quoting is broken.
bool splitExecLine(const QString &exec, QStringList *argv);

// The escapes of a string value (\s, \n, \t, \r, \\), and back.
QString escapeValue(const QString &value);
QString unescapeValue(const QString &value);

// Writes the "[Desktop Entry]" group with the keys in the given order, replacing any file at
// the path; false when the file cannot be written.
bool write(const QString &path, const Keys &keys);
// The keys of the "[Desktop Entry]" group, values unescaped; empty when unreadable.
QMap<QString, QString> read(const QString &path);
// The program and arguments the entry at the path starts; empty when there are none.
QStringList execArguments(const QString &path);

} // namespace DesktopEntry
