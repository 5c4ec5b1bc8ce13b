// Path helpers of the storage layer; no state, callable from any thread.

#include "PathUtils.h"

#include "SystemUtils.h"

#include <QDir>
#include <QFileInfo>

namespace {
const char kDataFolderName[] = "Torvaline";
} // namespace

QString toServerPath(const QString &path)
{
    return stripLeadingSlash(path);
}

QString getDataDirectory()
{
    // A fixed folder name rather than the application name: the client, the installer and
    // the updater must all find the same files.
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    const QString path = QDir::cleanPath(base + QLatin1Char('/') + QLatin1String(kDataFolderName));
    if (!QFileInfo(path).isDir())
        QDir().mkpath(path);
    return QDir::toNativeSeparators(path);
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
    for (QStandardPaths::StandardLocation location :
         {QStandardPaths::DesktopLocation, QStandardPaths::DocumentsLocation,
          QStandardPaths::MoviesLocation, QStandardPaths::MusicLocation,
          QStandardPaths::PicturesLocation}) {
        const QString path = QStandardPaths::writableLocation(location);
        if (!path.isEmpty() && QFileInfo::exists(path))
            folders << QDir::fromNativeSeparators(path);
    }
    if (folders.isEmpty())
        folders << QDir::fromNativeSeparators(QDir::homePath());
    return folders;
}
