// RestoreFiles: a finished download retried or placed: a folder entry made where it goes, a
// file moved over its target keeping the owner and mode and dated as its version. GUI thread.

#include "RestoreFiles.h"
#include "RestoreFiles_p.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QNetworkReply>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kRemoveOriginalFile[] = "Unable to remove original file: ";
const char kRemoveOriginalPath[] = "Unable to remove original path: ";
const char kDateFormat[] = "hh:mm:ss dd.MM.yyyy";
const char kZeroBytes[] = "[QNetworkReplyError] Downloaded 0 bytes.";
const char kDownloaded[] = "[QNetworkReplyError] Downloaded ";
const char kBytesOf[] = " bytes of ";

std::function<void(const QString &)> &placementHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

} // namespace

using namespace RestoreFilesHelpers;

void RestoreFiles::setPlacementHook(std::function<void(const QString &)> hook)
{
    placementHook() = std::move(hook);
}

bool RestoreFiles::hasFileBelow(const QString &targetPath) const
{
    const QString prefix = targetPath + QLatin1Char('/');
    for (auto it = items.upperBound(targetPath); it != items.cend() && it.key().startsWith(prefix); ++it) {
        if (it.value().type == 1)
            return true;
    }
    return false;
}

bool RestoreFiles::placeDirectory(const QString &local)
{
    const QString clean = QDir::cleanPath(local);
    // A folder the files below it need is made when the first of them is placed.
    const bool needed = !hasFileBelow(current.targetPath);
    // A backed-up folder, a folder above one, or one no backed-up folder holds: reached as the
    // user set it up, a link of root or the user there followed and never removed.
    const bool setUp = onTrustedWay(clean);
    FolderHandles::Failure failure;
    Place place = placeOf(local, needed, &failure);
    if (failure.failed()) {
        giveUp(failure.reason, false);
        return false;
    }
    if (!place.missing.isEmpty() || place.name.isEmpty())
        return true; // not there yet, or the chosen folder itself
    int kind = FolderHandles::entryKind(place.folder, place.name);
    if (kind == 2 && FolderHandles::isLink(place.folder, place.name)) {
        if (setUp) {
            QString reachedPath;
            if (reachFolder(clean, false, &failure, &reachedPath) && reachedPath == clean)
                return true;
            giveUp(failure.failed() ? failure.reason : FolderHandles::linkRefusal(local), false);
            return false;
        }
        // A link to a folder where a folder goes was never put to the user: whatever the
        // standing answer, it is not removed, and nothing goes through it.
        if (FolderHandles::isLinkToFolder(place.folder, place.name)) {
            giveUp(FolderHandles::linkRefusal(local), false);
            return false;
        }
    }
    if (kind == 2) {
        // A file (or a link) stands where the folder goes: replaced only on the user's word.
        if (!replaceApproved || !FolderHandles::removeEntry(place.folder, place.name)) {
            giveUp(QString::fromLatin1(kRemoveOriginalFile) + local, false);
            return false;
        }
        kind = 0;
    }
    if (kind != 0 || !needed)
        return true;
    QString reachedPath;
    if (setUp)
        reachFolder(clean, true, &failure, &reachedPath);
    else
        FolderHandles::walk(place.folder, parentOf(clean), {place.name}, true, &failure);
    if (failure.failed()) {
        giveUp(failure.reason, false);
        return false;
    }
    qDebug() << "Created path: " << local;
    return true;
}

void RestoreFiles::downloadFinished()
{
    qDebug() << "downloadFinished";
    if (finished)
        return;
    if (tempFile.isOpen())
        tempFile.flush();
    const qint64 written = tempFile.isOpen() ? tempFile.size() : 0;
    if (written == 0 && current.size != 0 && errorText.isEmpty())
        errorText = QString::fromLatin1(kZeroBytes);
    if (written != current.size && errorText.isEmpty())
        errorText = QString::fromLatin1(kDownloaded) + QString::number(written)
                    + QString::fromLatin1(kBytesOf) + QString::number(current.size);

    QNetworkReply *ended = reply;
    const bool replyFailed = ended && ended->error() != QNetworkReply::NoError;
    const QString replyError = ended ? ended->errorString() : QString();
    if (ended) {
        ended->disconnect(this);
        ended->close();
        ended->deleteLater();
        reply = nullptr;
    }
    // A late signal of this attempt's reply changes nothing from here on.
    ++attempt;

    if (stopped) {
        dropTempFile();
        finish();
        return;
    }
    items.remove(current.targetPath);

    if ((ended && replyFailed) || !errorText.isEmpty()) {
        const QString reason = errorText.isEmpty() ? replyError : errorText;
        qCritical() << "download finish error: " << reason;
        errorText.clear();
        dropTempFile();
        const DownloadErrorAction action =
            monitor->registerError(new DownloadErrorRecord {current.serverPath, reason, 0});
        if (action == Retry) {
            totalBytesReceived -= fileBytesReceived;
            qDebug() << "[downloadFinished] prepare new download";
            // Started from the event loop: this may run inside the old reply's abort().
            QTimer::singleShot(0, this, [this] {
                if (finished || stopped) {
                    finish();
                    return;
                }
                setUpCipher();
                prepareDownload();
            });
        } else if (action == NextFile) {
            totalBytesReceived += current.size - fileBytesReceived;
            qDebug() << "[downloadFinished] will download next";
            giveUpTimer->start();
        } else {
            qDebug() << "[downloadFinished] error limit reached";
            errorText = QString::fromLatin1(kLimit);
            qCritical() << "Download error: " << errorText;
            finish();
        }
        return;
    }

    qWarning() << "Downloaded " << current.targetPath;
    const QString local = localOf(current);
    if (placementHook())
        placementHook()(local);
    const QString failed = placeFile(local);
    fileBytesReceived = 0;
    blockBuffer.clear();
    if (!failed.isEmpty()) {
        // This file only: the restore goes on with the next entry.
        dropTempFile();
        if (giveUp(failed, false))
            QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
        return;
    }
    qDebug() << "Successfully renamed to " << local;
    monitor->removePath(current.serverPath);
    markRestored();
    QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
}

void RestoreFiles::stampFile()
{
    // A restored file carries its version's date, so the next backup sees it unchanged.
    const QDateTime date = QDateTime::fromString(current.date, QLatin1String(kDateFormat));
    if (!date.isValid())
        return;
    const timespec times[2] = {{0, UTIME_NOW}, {time_t(date.toSecsSinceEpoch()), 0}};
    ::futimens(tempFile.handle(), times);
}

QString RestoreFiles::placeFile(const QString &local)
{
    if (!tempFolder.isOpen())
        return QString::fromLatin1(kMove) + local;
    // The way is walked again: the folders reached here, not those seen when the download
    // began, decide where the file goes.
    FolderHandles::Failure failure;
    const Place place = placeOf(local, true, &failure);
    if (failure.failed())
        return failure.reason;
    if (place.name.isEmpty())
        return QString::fromLatin1(kMove) + local;
    sweepOnce(place.folder);
    if (FolderHandles::entryKind(place.folder, place.name) == 1) {
        // A folder in the way goes only when the user said so; else the move below fails.
        if (replaceApproved && !FolderHandles::removeEntry(place.folder, place.name))
            return QString::fromLatin1(kRemoveOriginalPath) + current.targetPath;
        if (replaceApproved)
            qDebug() << "Original path removed";
    }
    keepOwnerAndMode(place.folder, place.name);
    stampFile();
    tempFile.close();
    // An existing file is replaced by the rename itself, never removed first.
    if (!FolderHandles::moveOver(tempFolder, tempName, place.folder, place.name, &failure, local))
        return failure.reason;
    tempName.clear();
    tempFolder.reset();
    return QString();
}

void RestoreFiles::keepOwnerAndMode(const FolderHandles::Handle &folder, const QString &name)
{
    // Over an existing file the result keeps its owner and group where this process may set
    // them, and then its permission bits; where the owner cannot be kept, and as a new file, it
    // stays private. Another user's file in a shared sticky folder may be one that user put in
    // the restore's way: it is not kept.
    uint owner = 0;
    uint group = 0;
    int mode = 0;
    struct stat own {};
    if (!FolderHandles::regularFile(folder, name, &owner, &group, &mode)
        || ::fstat(tempFile.handle(), &own) != 0
        || (own.st_uid != owner && FolderHandles::mayBePlanted(folder, owner)))
        return;
    const int fd = tempFile.handle();
    const bool kept = (own.st_uid == owner && own.st_gid == group)
                      || ::fchown(fd, uid_t(owner), gid_t(group)) == 0;
    if (kept)
        ::fchmod(fd, mode_t(mode & 0777));
    else if (own.st_uid == owner)
        ::fchmod(fd, mode_t(mode & 0700)); // the group could not be kept: nobody else reads it
}

void RestoreFiles::sweepOnce(const FolderHandles::Handle &folder)
{
    // A restore ended before it placed its file left its temporary file; it goes now.
    const QPair<quint64, quint64> folderId = FolderHandles::identity(folder);
    if (sweptFolders.contains(folderId))
        return;
    sweptFolders.insert(folderId);
    if (const int removed = FolderHandles::removeStaleTemporaries(folder, tempName))
        qDebug() << "Removed stale temporary files: " << removed;
}
