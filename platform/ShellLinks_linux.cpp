// Shell links as freedesktop desktop entries. No state; callable from any thread.

#include "ShellLinks.h"

#include "DesktopEntry.h"
#include "StreamLog.h"

#include <QDebug>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

namespace {
// Turns link requests into ordered key and value lists and has DesktopEntry::write put them at the
// link path. CreateShellLink checks its arguments before it builds an application entry;
// CreateWebLink builds a link entry of three keys without such checks. They report failure
// differently: the first through this log text, the second through its return value.
const char kLinkFailed[] = "CreateShellLink failed";
} // namespace

void CreateShellLink(const QString &target, const QString &arguments, const QString &linkPath,
                     const QString &description, int showCommand, const QString &workingDirectory,
                     const QString &iconPath, int iconIndex)
{
    // Null and empty differ here: a default-constructed QString for the description is refused,
    // while an empty but non-null one passes and only leaves the Comment key out.
    const bool valid = !target.isEmpty() && !linkPath.isEmpty() && !arguments.isNull()
                       && !description.isNull() && !workingDirectory.isNull() && !iconPath.isNull()
                       && showCommand >= 0 && iconIndex >= 0;
    if (!valid) {
        StreamLog::critical(kLinkFailed);
        return;
    }

    DesktopEntry::Keys keys;
    keys << qMakePair(QStringLiteral("Type"), QStringLiteral("Application"));
    // The name comes from the link's file name, and only the last suffix is dropped:
    // "/a/My.App.desktop" gives "My.App".
    keys << qMakePair(QStringLiteral("Name"), QFileInfo(linkPath).completeBaseName());
    if (!description.isEmpty())
        keys << qMakePair(QStringLiteral("Comment"), description);
    // Double quotes group words: the text -a "b c" reaches execLine as two arguments, -a and b c.
    keys << qMakePair(QStringLiteral("Exec"),
                      DesktopEntry::execLine(target, QProcess::splitCommand(arguments)));
    if (!workingDirectory.isEmpty())
        keys << qMakePair(QStringLiteral("Path"), workingDirectory);
    if (!iconPath.isEmpty())
        keys << qMakePair(QStringLiteral("Icon"), iconPath);
    keys << qMakePair(QStringLiteral("Terminal"), QStringLiteral("false"));

    if (!DesktopEntry::write(linkPath, keys))
        StreamLog::critical(kLinkFailed);
}

bool CreateWebLink(const QString &url, const QString &linkPath, const QString &name)
{
    DesktopEntry::Keys keys;
    keys << qMakePair(QStringLiteral("Type"), QStringLiteral("Link"));
    keys << qMakePair(QStringLiteral("Name"), name);
    keys << qMakePair(QStringLiteral("URL"), url);
    return DesktopEntry::write(linkPath, keys);
}

QString startMenuProgramsFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
}

QString shellLinkFileName(const QString &name)
{
    return name + QStringLiteral(".desktop");
}
