// Path helpers of the storage layer; no state, callable from any thread.

#include "PathUtils.h"

#include "SystemUtils.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Changing this name makes getDataDirectory() create and return a new folder; nothing here moves
// the old one's files.
const char kDataFolderName[] = "Torvaline";
const char kFolderNarrowed[] = "Data folder was open to other users, now owner only: ";
} // namespace

QString toServerPath(const QString &path)
{
    return stripLeadingSlash(path);
}

namespace {

// Logs the narrowing of a wider folder, or puts the line into narrowedLine when given.
bool makePrivateFolder(const QString &path, QString *narrowedLine)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    // stat() follows symbolic links, so a link to a folder is accepted and its target is the one
    // narrowed. Missing parents are created with default modes; only the last folder is made
    // private.
    if (::stat(name.constData(), &status) != 0) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        // Set exactly, whatever the umask took away or left.
        if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
            return false;
        // Also reached when another process created the folder after the stat() above, so that one
        // ends up 0700 too.
        return ::chmod(name.constData(), 0700) == 0;
    }
    if (!S_ISDIR(status.st_mode))
        return false;
    // 077 covers the group and other bits: 0755 leaves 055 and is narrowed, 0700 leaves 0 and
    // passes without a log line.
    if ((status.st_mode & 077) == 0)
        return true;
    // Keeps the owner's and the special bits, so 02755 becomes 02700.
    if (::chmod(name.constData(), status.st_mode & 07700) != 0)
        return false;
    if (narrowedLine)
        QDebug(narrowedLine) << kFolderNarrowed << path;
    else
        qWarning() << kFolderNarrowed << path;
    return true;
}

} // namespace

QString getDataDirectory(QString *narrowedLine)
{
    // A fixed folder name rather than the application name: the client, the installer and
    // the updater must all find the same files.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(kDataFolderName));
    // The result is not passed on: the path is returned even when the folder could not be had.
    makePrivateFolder(path, narrowedLine);
    return QDir::toNativeSeparators(path);
}

QString getDataDirectory()
{
    return getDataDirectory(nullptr);
}

bool makePrivateFolder(const QString &path)
{
    return makePrivateFolder(path, nullptr);
}

namespace {

bool makePrivate(const QString &path, int createFlag)
{
    const QByteArray name = QFile::encodeName(path);
    // Without O_TRUNC an existing file keeps its content. O_NOFOLLOW makes the open fail when the
    // last component is a symbolic link, so the mode of a link's target is not changed.
    const int fd = ::open(name.constData(), O_WRONLY | createFlag | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A missing file counts as success only for narrowPrivateFile(), which passes 0; any other
    // failure to open gives false.
    if (fd < 0)
        return !createFlag && errno == ENOENT;
    // Check and change go through the descriptor, so both concern the opened file even if the path
    // is renamed meanwhile.
    struct stat status;
    const bool ok = ::fstat(fd, &status) == 0
                    && ((status.st_mode & 0777) == 0600 || ::fchmod(fd, 0600) == 0);
    ::close(fd);
    return ok;
}

} // namespace

bool makePrivateFile(const QString &path)
{
    return makePrivate(path, O_CREAT);
}

bool narrowPrivateFile(const QString &path)
{
    return makePrivate(path, 0);
}

QString getStorageLocation(QStandardPaths::StandardLocation location)
{
    const QString path = QStandardPaths::writableLocation(location);
    if (path.isEmpty() || !QFileInfo::exists(path))
        return QString();
    return path;
}

QStringList getDefaultBackupFolders()
{
    QStringList folders;
    // The result keeps this order, and two locations set to the same folder list it twice.
    for (QStandardPaths::StandardLocation location :
         {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation,
          QStandardPaths::MoviesLocation, QStandardPaths::MusicLocation,
          QStandardPaths::PicturesLocation}) {
        const QString path = QStandardPaths::writableLocation(location);
        if (!path.isEmpty() && QFileInfo::exists(path))
            folders << QDir::fromNativeSeparators(path);
    }
    // Keeps the list from ever being empty; the home folder is added without an existence check.
    if (folders.isEmpty())
        folders << QDir::fromNativeSeparators(QDir::homePath());
    return folders;
}
