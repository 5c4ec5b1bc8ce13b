// Program folders: a complete new one put in the place of another in one step, what a cut-short
// replacement leaves beside them removed, and folder trees copied and removed. On the caller's thread.

#include "DownloadApplication.h"
#include "DownloadApplication_p.h"

#include "ServiceConfig.h"
#include "StreamLog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>

using UpdateFiles::pathTaken;
using UpdateFiles::renameToFreeName;

namespace {

// Files and folders of a folder, hidden ones included, without "." and "..".
QFileInfoList folderEntries(const QString &folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// renameat2 of one path onto another; errno tells why it failed.
bool renamePath(const QString &from, const QString &to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                       flags)
           == 0;
}

// Whether renameat2 failed for want of the flag's support (a file system without it).
bool flagUnsupported()
{
    return errno == EINVAL || errno == ENOSYS;
}

// Removes a folder tree, or a file or link, at the path.
void removeEntry(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        DownloadApplication::removeDir(path);
    else
        QFile::remove(path);
}

// Called after each step of replaceFolder (tests only).
std::function<void(const QString &)> &swapHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

void swapStep(const char *step)
{
    if (swapHook())
        swapHook()(QString::fromLatin1(step));
}

} // namespace

namespace UpdateFiles {

// Whether anything (a folder, a file, a dangling link) has the path's name.
bool pathTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// Renames to a name nothing has; false when the name is taken.
bool renameToFreeName(const QString &from, const QString &to)
{
    if (renamePath(from, to, RENAME_NOREPLACE))
        return true;
    return flagUnsupported() && !pathTaken(to) && QDir().rename(from, to);
}

} // namespace UpdateFiles

bool DownloadApplication::copyDir(const QString &sourceFolder, const QString &targetFolder)
{
    if (!QFileInfo(sourceFolder).isDir())
        return false;
    if (!QFileInfo(targetFolder).isDir() && !QDir().mkdir(targetFolder))
        return false;
    bool ok = true;
    for (const QFileInfo &entry : folderEntries(sourceFolder)) {
        const QString target = targetFolder + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!QDir().mkdir(target)) {
                StreamLog::critical("Could not create directory: ", entry.fileName());
                if (!QFileInfo(target).isDir())
                    ok = false;
            }
            if (!copyDir(entry.filePath(), target))
                ok = false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            StreamLog::critical("Could not copy file", entry.absoluteFilePath());
            ok = false;
        }
    }
    return ok;
}

bool DownloadApplication::replaceFolder(const QString &newFolder, const QString &target)
{
    const QFileInfo fresh(newFolder);
    if (!fresh.isDir() || fresh.isSymLink())
        return false;
    if (!pathTaken(target)) {
        if (!renameToFreeName(newFolder, target))
            return false;
        swapStep("renamed");
        return true;
    }
    // One step: the target's name never goes without a complete folder; the old one takes the
    // new folder's name until it is removed.
    if (renamePath(newFolder, target, RENAME_EXCHANGE)) {
        swapStep("exchanged");
        removeEntry(newFolder);
        swapStep("removed");
        return true;
    }
    if (!flagUnsupported())
        return false;
    // A file system without the exchange: the old folder goes aside first.
    QString aside = target + QStringLiteral(".old");
    for (int i = 1; pathTaken(aside); ++i)
        aside = target + QStringLiteral(".old%1").arg(i);
    if (!QDir().rename(target, aside))
        return false;
    swapStep("moved aside");
    if (!QDir().rename(newFolder, target)) {
        QDir().rename(aside, target);
        return false;
    }
    swapStep("renamed");
    removeEntry(aside);
    swapStep("removed");
    return true;
}

void DownloadApplication::removeSwapLeftovers(const QString &folder)
{
    // The program folder names, and what a cut-short swap or unpack leaves beside one: the new
    // folders made hidden beside it (random suffix or ".new") and the old ones moved aside.
    const QString program = QStringLiteral("Torvaline-[0-9]+(?:\\.[0-9]+)*-")
                            + QRegularExpression::escape(ServiceConfig::platformName());
    const QRegularExpression leftover(
        QStringLiteral("^(?:\\.\\.?%1(?:\\.new)?-[A-Za-z0-9]{6}|\\.%1\\.new|%1\\.old[0-9]*)$").arg(program));
    for (const QFileInfo &entry : folderEntries(folder)) {
        if (leftover.match(entry.fileName()).hasMatch()) {
            StreamLog::warning("Removing what an earlier installation left:", entry.fileName());
            removeEntry(entry.filePath());
        }
    }
}

void DownloadApplication::setSwapHookForTesting(std::function<void(const QString &step)> hook)
{
    swapHook() = std::move(hook);
}

bool DownloadApplication::removeDir(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return false;
    for (const QFileInfo &entry : folderEntries(folder)) {
        if (entry.isDir() && !entry.isSymLink()) {
            removeDir(entry.filePath());
        } else if (!QFile::remove(entry.filePath())) {
            StreamLog::critical("could not remove file", entry.absoluteFilePath());
        }
    }
    if (!QDir().rmdir(folder))
        StreamLog::critical("could not remove dir", folder);
    return true;
}
