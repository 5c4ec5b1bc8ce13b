// The XDG autostart entry of the client. No state; callable from any thread.

#include "Autostart.h"

#include "DesktopEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace Autostart {

// Keeps one desktop file through the DesktopEntry helpers: add() writes it, remove() deletes it
// and program() parses its command line back. They share only the path, which entryPath() works
// out afresh on each call.
QString entryPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/autostart/Torvaline.desktop");
}

bool add(const QString &executable)
{
    // The autostart folder may not exist yet for this user. The result of mkpath is not looked at;
    // success is what write() reports.
    QDir().mkpath(QFileInfo(entryPath()).path());
    DesktopEntry::Keys keys;
    keys << qMakePair(QStringLiteral("Type"), QStringLiteral("Application"));
    keys << qMakePair(QStringLiteral("Name"), QStringLiteral("Torvaline"));
    keys << qMakePair(QStringLiteral("Exec"), DesktopEntry::execLine(executable, {}));
    keys << qMakePair(QStringLiteral("Terminal"), QStringLiteral("false"));
    keys << qMakePair(QStringLiteral("X-GNOME-Autostart-enabled"), QStringLiteral("true"));
    return DesktopEntry::write(entryPath(), keys);
}

bool remove()
{
    QFile::remove(entryPath());
    return true;
}

QString program()
{
    const QStringList argv = DesktopEntry::execArguments(entryPath());
    // The first argument is the program itself; an empty list becomes a null string.
    return argv.isEmpty() ? QString() : argv.first();
}

} // namespace Autostart
