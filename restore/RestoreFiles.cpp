// RestoreFiles: directory creation, streamed download, block decryption and check, placing
// of finished files, conflict questions, retries and progress of one restore.

#include "RestoreFiles.h"

#include "ContentItem.h"
#include "DirectoryItem.h"
#include "FileCipher.h"
#include "LocalPathMapper.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "Prompter.h"
#include "RequestScope.h"
#include "RestoreEntryModel.h"
#include "RestoredRows.h"
#include "StorageResults.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkReply>
#include <QPair>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include <botan/hash.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRetryLimit = 3;
constexpr int kErrorLimit = 10;

const char kCanceled[] = "Canceled by user";
const char kRemoveOriginalFile[] = "Unable to remove original file: ";
const char kCreatePath[] = "Could not create path: ";
const char kRemoveOriginalPath[] = "Unable to remove original path: ";
const char kMove[] = "Unable to move from temporary to original path: ";
const char kLimit[] = "Reached connections limit";
const char kNotTried[] = "Not restored: the restore ended early: ";
const char kDateFormat[] = "hh:mm:ss dd.MM.yyyy";
const char kSomeFailed[] = "Failed to restore some files";
const char kDecrypting[] = "Error while decrypting";
const char kDecryptingLast[] = "Error while decrypting last part";
const char kMismatch[] = "[VERIFICATION FAIL] Hashes mismatch at block: ";
const char kWriting[] = "Error writing decrypted data to the temporary file: ";
const char kZeroBytes[] = "[QNetworkReplyError] Downloaded 0 bytes.";
const char kDownloaded[] = "[QNetworkReplyError] Downloaded ";
const char kBytesOf[] = " bytes of ";
const char kRefused[] = "Refused restore target: ";
const char kSkipped[] = "Skipped: ";
const char kSkippedDirectory[] = " already exists and is a directory";
const char kSkippedFile[] = " already exists and is a file";
const char kConflictDirectory[] =
    "\nalready exists and is a directory. Do you want to replace it by a file from recover?";
const char kConflictFile[] =
    "\nalready exists and is a file. Do you want to replace it by a directory from recover?";

// The progress bar's value range is an int: large restores count in coarser units.
int progressUnits(qint64 bytes, int shift)
{
    return int(qMin<qint64>(bytes >> shift, std::numeric_limits<int>::max()));
}

int unitShift(qint64 maximum)
{
    int shift = 0;
    while ((maximum >> shift) > std::numeric_limits<int>::max())
        ++shift;
    return shift;
}

std::function<void(const QString &)> &placementHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

// The name without its last suffix, and the suffix, as the dated names of older versions split.
QPair<QString, QString> splitSuffix(const QString &name)
{
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    if (dot < 0)
        return {name, QString()};
    return {name.left(dot), name.mid(dot + 1)};
}

QString parentOf(const QString &path)
{
    return path.left(int(path.lastIndexOf(QLatin1Char('/'))));
}

QString nameOf(const QString &path)
{
    return path.mid(int(path.lastIndexOf(QLatin1Char('/'))) + 1);
}

// Whether the clean path is folder itself or lies below it.
bool isAtOrBelow(const QString &path, const QString &folder)
{
    if (folder == QLatin1String("/"))
        return path.startsWith(QLatin1Char('/'));
    return path.startsWith(folder)
           && (path.size() == folder.size() || path.at(folder.size()) == QLatin1Char('/'));
}

// The longest of folders that is the clean path or holds it, or an empty text.
QString deepestHolder(const QStringList &folders, const QString &clean)
{
    QString deepest;
    for (const QString &folder : folders) {
        if (folder.size() > deepest.size() && isAtOrBelow(clean, folder))
            deepest = folder;
    }
    return deepest;
}

} // namespace

void RestoreFiles::setPlacementHook(std::function<void(const QString &)> hook)
{
    placementHook() = std::move(hook);
}

RestoreFiles::RestoreFiles(const RestoreList &items, QObject *parent, QProgressBar *progressBar,
                           QLabel *fileLabel, const QString &computerName,
                           const QString &platform)
    : QObject(parent)
    , items(items)
    , progressBar(progressBar)
    , fileLabel(fileLabel)
    , monitor(new DownloadStateMonitor(kRetryLimit, kErrorLimit, this))
    , giveUpTimer(new QTimer(this))
    , computerName(computerName)
    , platform(platform)
    , restoredRows(new RestoredRows)
{
    try {
        blockHasher = Botan::HashFunction::create("SHA-1");
    } catch (const std::exception &) {
        blockHasher.reset();
    }
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        sessionId = storage->getSessionId();
    connect(monitor, &DownloadStateMonitor::errorLimitReached, this, &RestoreFiles::stopRestore,
            Qt::DirectConnection);
    giveUpTimer->setSingleShot(true);
    giveUpTimer->setInterval(GiveUpDelayMs);
    connect(giveUpTimer, &QTimer::timeout, this, &RestoreFiles::startNextDownload);
    for (const RestoreFileRecord &record : items) {
        if (record.type == 1)
            progressMaximum += record.size;
    }
    if (progressBar)
        progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
}

RestoreFiles::~RestoreFiles()
{
    if (reply) {
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    dropTempFile();
    delete cipher;
    qDeleteAll(skipped);
}

void RestoreFiles::setTargetFolder(const QString &folder)
{
    targetFolder = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

void RestoreFiles::noteNotRestored(const QString &serverPath, const QString &reason)
{
    delete skipped.value(serverPath, nullptr);
    skipped.insert(serverPath, new DownloadErrorRecord {serverPath, reason, 0});
}

QString RestoreFiles::errorReason() const
{
    return errorText;
}

QMap<QString, DownloadErrorRecord *> RestoreFiles::failedFiles() const
{
    QMap<QString, DownloadErrorRecord *> all = skipped;
    all.insert(monitor->errors());
    return all;
}

QString RestoreFiles::localOf(const RestoreFileRecord &record) const
{
    return LocalPathMapper::localPath(record.targetPath);
}

void RestoreFiles::start()
{
    if (items.isEmpty()) {
        qDebug() << "Nothing to restore";
        finish();
        return;
    }
    QByteArray key;
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        key = storage->getDataKey();
    if (!cipher)
        cipher = new FileCipher(key, 0);
    readBackedUpFolders();
    QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
}

void RestoreFiles::readBackedUpFolders()
{
    backedUpFolders.clear();
    if (!targetFolder.isEmpty())
        return;
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance()) {
        const QStringList folders = storage->getDirectories();
        for (const QString &folder : folders) {
            const QString clean = QDir::cleanPath(folder);
            if (QDir::isAbsolutePath(clean) && !backedUpFolders.contains(clean))
                backedUpFolders.append(clean);
        }
    }
}

void RestoreFiles::cancelRestore()
{
    errorText = QString::fromLatin1(kCanceled);
    stopRestore();
}

void RestoreFiles::stopRestore()
{
    stopped = true;
    if (reply && monitor->errors().isEmpty())
        abortReply();
}

void RestoreFiles::abortReply()
{
    // finished() arrives inside abort(); the handler starts nothing before the event loop runs.
    if (reply)
        reply->abort();
}

void RestoreFiles::setUpCipher()
{
    cipher->init(FileCipher::pathIv(toServerPath(current.serverPath)), 0);
}

QString RestoreFiles::refusal(const QString &local) const
{
    const QString base = targetFolder.isEmpty() ? QStringLiteral("/") : targetFolder;
    bool inside = LocalPathMapper::staysInside(local, base);
    if (inside && targetFolder.isEmpty()) {
        const QString clean = QDir::cleanPath(local);
        const QString original = LocalPathMapper::localPath(current.serverPath);
        if (current.type == 1 && current.version != 0) {
            // An older version lands beside the original, under its dated name.
            const QPair<QString, QString> name = splitSuffix(nameOf(original));
            const QString own = nameOf(clean);
            inside = parentOf(clean) == parentOf(original)
                     && LocalPathMapper::staysInside(original, base)
                     && own.startsWith(name.first + QLatin1Char('('))
                     && own.endsWith(QStringLiteral(").") + name.second)
                     && own.size() >= name.first.size() + name.second.size() + 3;
        } else {
            inside = clean == original;
        }
    }
    if (!inside)
        return QString::fromLatin1(kRefused) + current.targetPath;
    return QString();
}

bool RestoreFiles::onTrustedWay(const QString &clean) const
{
    if (!targetFolder.isEmpty())
        return false;
    const QString holder = deepestHolder(backedUpFolders, clean);
    return holder.isEmpty() || leadsToBackedUpFolder(clean);
}

RestoreFiles::Place RestoreFiles::placeOf(const QString &local, bool create,
                                          FolderHandles::Failure *failure)
{
    Place place;
    const QString clean = QDir::cleanPath(local);
    const QString parent = clean.count(QLatin1Char('/')) > 1 ? parentOf(clean) : QStringLiteral("/");
    QString base;
    const FolderHandles::Handle *start = nullptr;
    if (!targetFolder.isEmpty()) {
        base = targetFolder;
        start = chosenHandle(failure);
        if (!start)
            return place;
        if (clean == base) {
            // The chosen folder itself: nothing of the list goes in its place.
            place.folder.reset(::dup(start->fd()));
            return place;
        }
    } else {
        // Below the deepest backed-up folder that holds the target nothing is followed; the way
        // to it, and the way of a target none holds, are reached as the user set them up.
        base = onTrustedWay(clean) ? parent : deepestHolder(backedUpFolders, clean);
        QString reachedPath;
        start = reachFolder(base, create, failure, &reachedPath);
        if (!start)
            return place;
        if (reachedPath != base) {
            place.name = nameOf(clean);
            place.folder.reset(::dup(start->fd()));
            const int end = int(base.indexOf(QLatin1Char('/'), reachedPath.size() + 1));
            place.missing = end < 0 ? base : base.left(end);
            return place;
        }
    }
    place.name = nameOf(clean);
    const QStringList components = parent.mid(base.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    int reached = 0;
    place.folder = FolderHandles::walk(*start, base, components, create, failure, &reached);
    if (!failure->failed() && reached < components.size()) {
        QString missing = base;
        for (int i = 0; i <= reached; ++i)
            missing += (missing.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + components.at(i);
        place.missing = missing;
    }
    return place;
}

const FolderHandles::Handle *RestoreFiles::reachFolder(const QString &path, bool create,
                                                       FolderHandles::Failure *failure,
                                                       QString *reachedPath)
{
    // The ways come in the list's order: a folder left behind is not needed again.
    while (!openFolders.empty() && !isAtOrBelow(path, openFolders.back().first))
        openFolders.pop_back();
    if (!openFolders.empty() && openFolders.back().first == path) {
        *reachedPath = path;
        return &openFolders.back().second;
    }
    if (openFolders.empty()) {
        FolderHandles::Handle root = FolderHandles::openRoot();
        if (!root.isOpen()) {
            failure->error = errno;
            failure->reason = QString::fromLatin1(kCreatePath) + path;
            return nullptr;
        }
        keepOpen(QStringLiteral("/"), std::move(root));
        if (path == QLatin1String("/")) {
            *reachedPath = path;
            return &openFolders.back().second;
        }
    }
    QString at = openFolders.back().first;
    QStringList components =
        path.mid(at == QLatin1String("/") ? 0 : at.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // The folder above is kept too: the next way beside this one starts there.
    const QStringList last{components.takeLast()};
    for (const QStringList &step : {components, last}) {
        if (step.isEmpty())
            continue;
        int reached = 0;
        FolderHandles::Handle next = FolderHandles::walk(openFolders.back().second, at, step, create,
                                                         failure, &reached, FolderHandles::Links::Trusted);
        if (failure->failed())
            return nullptr;
        if (reached == 0) {
            *reachedPath = at;
            return &openFolders.back().second;
        }
        for (int i = 0; i < reached; ++i)
            at += (at.endsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/")) + step.at(i);
        const FolderHandles::Handle *kept = keepOpen(at, std::move(next));
        if (reached < step.size()) {
            *reachedPath = at;
            return kept;
        }
    }
    *reachedPath = path;
    return &openFolders.back().second;
}

const FolderHandles::Handle *RestoreFiles::keepOpen(const QString &path, FolderHandles::Handle handle)
{
    constexpr size_t kMaxOpenFolders = 8;
    openFolders.emplace_back(path, std::move(handle));
    // The outermost and the newest stay, and so does a backed-up folder entries are still to
    // come into: reached again by its path, it could be a link by now. What goes is the
    // outermost of the others.
    while (openFolders.size() > kMaxOpenFolders) {
        const auto dropped = std::find_if(openFolders.begin() + 1, openFolders.end() - 1,
                                          [this](const auto &open) { return !stillToFill(open.first); });
        if (dropped == openFolders.end() - 1)
            break;
        openFolders.erase(dropped);
    }
    return &openFolders.back().second;
}

bool RestoreFiles::stillToFill(const QString &folder) const
{
    if (!backedUpFolders.contains(folder))
        return false;
    for (const RestoreFileRecord &record : items) {
        if (isAtOrBelow(QDir::cleanPath(localOf(record)), folder))
            return true;
    }
    return false;
}

const FolderHandles::Handle *RestoreFiles::chosenHandle(FolderHandles::Failure *failure)
{
    if (chosenFolder.isOpen())
        return &chosenFolder;
    // A chosen folder that is gone is made again, as the user named it.
    if (!QFileInfo(targetFolder).isDir() && !QDir().mkpath(targetFolder)) {
        failure->reason = QString::fromLatin1(kCreatePath) + targetFolder;
        return nullptr;
    }
    chosenFolder = FolderHandles::openBase(targetFolder, failure);
    return chosenFolder.isOpen() ? &chosenFolder : nullptr;
}

bool RestoreFiles::leadsToBackedUpFolder(const QString &local) const
{
    if (!targetFolder.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(local);
    for (const QString &folder : backedUpFolders) {
        if (isAtOrBelow(folder, clean))
            return true;
    }
    return false;
}

bool RestoreFiles::giveUp(const QString &reason, bool lowerMaximum)
{
    qCritical() << reason;
    if (lowerMaximum && current.type == 1 && progressBar) {
        progressMaximum -= current.size;
        progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
    }
    if (monitor->registerGivenUp(new DownloadErrorRecord {current.serverPath, reason, 0})) {
        errorText = QString::fromLatin1(kLimit);
        qCritical() << "Download error: " << errorText;
        finish();
        return false;
    }
    return true;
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

void RestoreFiles::startNextDownload()
{
    qDebug() << "startNextDownload";
    if (finished)
        return;
    if (items.isEmpty() || stopped) {
        finish();
        return;
    }
    current = items.first();
    qWarning() << "New download start";
    if (!selectEntry()) {
        finish();
        return;
    }
    for (;;) {
        const QString local = localOf(current);
        // The place the entry goes to, not its name on the server.
        if (fileLabel)
            fileLabel->setText(local);
        const QString refused = refusal(local);
        if (!refused.isEmpty()) {
            items.remove(current.targetPath);
            if (!giveUp(refused, true))
                return;
        } else if (current.type == 1) {
            setUpCipher();
            prepareDownload();
            return;
        } else {
            // A folder that fails is listed; the files below it fail on their own walks.
            placeDirectory(local);
            if (finished)
                return;
            items.remove(current.targetPath);
        }
        if (items.isEmpty()) {
            finish();
            return;
        }
        current = items.first();
        if (!selectEntry()) {
            finish();
            return;
        }
    }
}

bool RestoreFiles::selectEntry()
{
    for (;;) {
        replaceApproved = false;
        if (stopped)
            return false;
        if (resolveConflict())
            return true;
        bool skip = false;
        switch (conflictPolicy) {
        case ReplaceOnce:
            conflictPolicy = Ask;
            replaceApproved = true;
            return true;
        case SkipOnce:
            conflictPolicy = Ask;
            skip = true;
            break;
        case SkipAll:
            // A standing answer is for what collides; everything else is restored.
            skip = collides(collision(localOf(current)));
            break;
        default:
            replaceApproved = conflictPolicy == ReplaceAll;
            return true;
        }
        if (!skip)
            return true;
        skipCurrent();
        if (items.isEmpty())
            return false;
        current = items.first();
    }
}

void RestoreFiles::skipCurrent()
{
    const QString local = localOf(current);
    QString why = QString::fromLatin1(kSkipped) + local;
    switch (collision(local)) {
    case DirectoryInTheWay: why += QString::fromLatin1(kSkippedDirectory); break;
    case FileInTheWay: why += QString::fromLatin1(kSkippedFile); break;
    default: break;
    }
    // Never written, so listed with the files that failed.
    const auto note = [this, &why](const RestoreFileRecord &record) {
        delete skipped.value(record.serverPath, nullptr);
        skipped.insert(record.serverPath, new DownloadErrorRecord {record.serverPath, why, 0});
    };
    note(current);
    if (current.type == 1) {
        if (progressBar) {
            progressMaximum -= current.size;
            progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
        }
        items.remove(current.targetPath);
        return;
    }
    // File names are case-sensitive here: "photos" and "PHOTOS" are two folders. What lies
    // inside follows in one run of the ordered list.
    items.remove(current.targetPath);
    const QString prefix = current.targetPath + QLatin1Char('/');
    for (auto it = items.lowerBound(prefix); it != items.end() && it.key().startsWith(prefix);) {
        note(it.value());
        it = items.erase(it);
    }
}

RestoreFiles::Collision RestoreFiles::collision(const QString &local) const
{
    const QFileInfo info(local);
    if (!info.exists())
        return NothingThere;
    if (info.isDir() && current.type == 1)
        return DirectoryInTheWay;
    if (!info.isDir() && current.type == 0)
        return FileInTheWay;
    return SameKind;
}

bool RestoreFiles::resolveConflict()
{
    if (conflictPolicy != Ask)
        return false;
    const QString local = localOf(current);
    QString text;
    switch (collision(local)) {
    case NothingThere:
        return false;
    case SameKind:
        return true;
    case DirectoryInTheWay:
        text = QStringLiteral("Path: \n") + local + QString::fromLatin1(kConflictDirectory);
        break;
    case FileInTheWay:
        text = QStringLiteral("Path: \n") + local + QString::fromLatin1(kConflictFile);
        break;
    }

    PromptRequest request;
    request.icon = QMessageBox::Question;
    request.text = text;
    request.customButtons = {QStringLiteral("Replace"), QStringLiteral("Replace all"), tr("Skip"),
                             tr("Skip all")};
    request.escapeCustomButton = 3;
    const PromptAnswer answer = Prompter::instance()->ask(qobject_cast<QWidget *>(parent()), request);
    switch (answer.customIndex) {
    case 0: conflictPolicy = ReplaceOnce; break;
    case 1: conflictPolicy = ReplaceAll; break;
    case 2: conflictPolicy = SkipOnce; break;
    default: conflictPolicy = SkipAll; break;
    }
    return false;
}

void RestoreFiles::dropTempFile()
{
    tempFile.close();
    if (tempFolder.isOpen() && !tempName.isEmpty())
        FolderHandles::removeFile(tempFolder, tempName);
    tempName.clear();
    tempFolder.reset();
}

void RestoreFiles::prepareDownload()
{
    if (finished)
        return;
    ++attempt;
    fileBytesReceived = 0;
    blockBuffer.clear();
    dropTempFile();

    // The temporary file lies in the deepest folder of the target's way that exists, so that
    // placing it is a rename. Missing folders are made only when the file is placed.
    const QString local = localOf(current);
    FolderHandles::Failure failure;
    Place place = placeOf(local, false, &failure);
    tempFolder = std::move(place.folder);
    int nameError = 0;
    if (!failure.failed() && place.missing.isEmpty()
        && FolderHandles::entryKind(tempFolder, place.name, &nameError) == 0 && nameError == ENAMETOOLONG) {
        // Known before a byte is fetched: the name does not fit the file system.
        failure.error = nameError;
        failure.reason = QString::fromLatin1(kMove) + local + QStringLiteral(" (")
                         + FolderHandles::errorText(nameError) + QLatin1Char(')');
    }
    int fd = -1;
    if (!failure.failed()) {
        sweepOnce(tempFolder);
        fd = FolderHandles::createTemporary(tempFolder, &tempName, &failure);
        // Where no file can be made, neither can the folder the target needs.
        if (fd < 0 && !place.missing.isEmpty())
            failure.reason = QString::fromLatin1(kCreatePath) + place.missing + QStringLiteral(" (")
                             + FolderHandles::errorText(failure.error) + QLatin1Char(')');
    }
    if (fd < 0 || !tempFile.open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
        if (fd >= 0)
            ::close(fd);
        dropTempFile();
        items.remove(current.targetPath);
        if (giveUp(failure.failed() ? failure.reason : QString::fromLatin1(kMove) + local, true))
            QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
        return;
    }
    if (current.size == 0) {
        qDebug() << "file : " << current.serverPath << "in version: " << current.version
                 << "was not downloaded because size is 0";
        downloadFinished();
        return;
    }
    qDebug() << "downloading : " << current.serverPath << "in version: " << current.version
             << "and size: " << current.size;

    const QString path = toServerPath(current.serverPath);
    const std::unique_ptr<HashListResult> hashes(
        communication.readHashList(sessionId, path, current.version, computerName, platform));
    // Closing the window ended the wait: nothing more is asked for it, nor logged.
    const RequestScope *scope = RequestScope::current();
    if (scope && scope->isEnded())
        return;
    blockNumber = 1;
    blockHashes.clear();
    if (!hashes || !hashes->success) {
        qCritical() << "void RestoreFiles::prepareDownload()"
                    << "[VERIFICATION FAIL] Incorrect hashListResult";
    } else {
        for (const BlockHashEntry &entry : std::as_const(hashes->blocks))
            blockHashes.insert(entry.blockId, entry.blockHash);
    }
    // The hash list wait ran the event loop: the restore may have ended meanwhile.
    if (finished)
        return;

    reply = communication.readFile(sessionId, current.serverPath, current.version, computerName,
                                   platform);
    // Read in step with decryption and writing: a fast server cannot pile the body up here.
    // The limit reaches the network thread only once the request has started there: it is
    // set again from the event loop, after the start that the post queued, and when the
    // headers have come.
    reply->setReadBufferSize(ReadBufferSize);
    const QPointer<QNetworkReply> limited(reply);
    QTimer::singleShot(0, this, [limited] {
        if (limited)
            limited->setReadBufferSize(ReadBufferSize);
    });
    connect(reply, &QNetworkReply::metaDataChanged, this, [limited] {
        if (limited)
            limited->setReadBufferSize(ReadBufferSize);
    });
    const quint64 tag = attempt;
    QNetworkReply *own = reply;
    if (progressBar) {
        connect(own, &QNetworkReply::downloadProgress, this, [this, tag](qint64 r, qint64 t) {
            if (tag == attempt)
                downloadProgress(r, t);
        });
    }
    connect(own, &QNetworkReply::finished, this, [this, tag, own] {
        if (tag == attempt && own == reply)
            downloadFinished();
    });
    connect(own, &QNetworkReply::readyRead, this, [this, tag, own] {
        if (tag == attempt && own == reply)
            downloadReadyRead();
    });
}

void RestoreFiles::downloadProgress(qint64, qint64)
{
    if (stopped || !progressBar)
        return;
    const int shift = unitShift(progressMaximum);
    progressBar->setValue(qMin(progressUnits(totalBytesReceived, shift), progressBar->maximum()));
}

bool RestoreFiles::verifyBlock(const QByteArray &plain)
{
    QByteArray digest;
    if (blockHasher) {
        blockHasher->update(reinterpret_cast<const uint8_t *>(plain.constData()), size_t(plain.size()));
        const Botan::secure_vector<uint8_t> bytes = blockHasher->final();
        digest = QByteArray(reinterpret_cast<const char *>(bytes.data()), qsizetype(bytes.size()));
    } else {
        digest = QCryptographicHash::hash(plain, QCryptographicHash::Sha1);
    }
    const bool ok = QLatin1String(digest.toHex()) == blockHashes.value(blockNumber);
    ++blockNumber;
    return ok;
}

void RestoreFiles::takeBlock(qsizetype offset, qsizetype size)
{
    block.resize(size);
    std::memcpy(block.data(), blockBuffer.constData() + offset, size_t(size));
}

void RestoreFiles::downloadReadyRead()
{
    if (!reply)
        return;
    // Read straight behind what the last blocks left, into space kept from read to read.
    const qint64 available = reply->bytesAvailable();
    if (available <= 0)
        return;
    const qsizetype kept = blockBuffer.size();
    blockBuffer.resize(kept + qsizetype(available));
    const qint64 got = reply->read(blockBuffer.data() + kept, available);
    blockBuffer.resize(kept + qsizetype(qMax<qint64>(got, 0)));
    if (got <= 0)
        return;
    fileBytesReceived += got;
    totalBytesReceived += got;
    downloadProgress(0, 0);

    const qint64 contentLength = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    bool afterBlock = false;
    // Blocks are taken from the front; what they leave is moved down once, at the end.
    qsizetype offset = 0;
    for (;;) {
        qint64 plainSize = 0;
        bool last = false;
        const qsizetype left = blockBuffer.size() - offset;
        if (left >= BlockSize) {
            takeBlock(offset, BlockSize);
            plainSize = qMin<qint64>(current.size, BlockSize);
        } else if (left > 0 && fileBytesReceived == contentLength) {
            takeBlock(offset, left);
            plainSize = current.size % BlockSize;
            last = true;
        } else {
            blockBuffer.remove(0, offset);
            return;
        }
        const bool lastAfterBlock = last && afterBlock;
        if (lastAfterBlock)
            qDebug() << "Decryption buffer size = " << blockBuffer.size() << ", block size "
                     << plainSize;
        else
            qDebug() << "Decryption block size = " << plainSize << ", block data size = "
                     << block.size();
        if (!cipher->decrypt(block, int(plainSize))) {
            errorText = QString::fromLatin1(lastAfterBlock ? kDecryptingLast : kDecrypting);
            abortReply();
            blockBuffer.clear();
            return;
        }
        const uint number = blockNumber;
        if (!verifyBlock(block)) {
            errorText = QString::fromLatin1(kMismatch) + QString::number(number);
            if (lastAfterBlock)
                qCritical() << "void RestoreFiles::downloadReadyRead()" << errorText;
            else
                qDebug() << current.targetPath;
            abortReply();
            blockBuffer.clear();
            return;
        }
        if (tempFile.write(block) != block.size()) {
            errorText = QString::fromLatin1(kWriting) + tempName;
            abortReply();
            blockBuffer.clear();
            return;
        }
        if (plainSize < BlockSize) {
            blockBuffer.clear();
            return;
        }
        offset += BlockSize;
        afterBlock = true;
    }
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

void RestoreFiles::markRestored()
{
    DirectoryItem *item = current.item;
    if (!item)
        return;
    const int slash = int(current.targetPath.lastIndexOf(QLatin1Char('/')));
    const QString name = slash >= 0 ? current.targetPath.mid(slash + 1) : QString();
    const QPair<QString, qint64> value(current.date, current.size);
    QPair<QString, int> valueKey;
    bool haveValueKey = false;
    if (current.version != 0) {
        // An older version is found by its own key (its file's name, its number), and by its
        // value only when that key holds another one.
        const QPair<QString, int> own(nameOf(current.serverPath), current.version);
        const auto held = item->selectedContent.constFind(own);
        if (held != item->selectedContent.cend() && held.value() == value) {
            valueKey = own;
            haveValueKey = true;
        }
        for (auto it = item->selectedContent.cbegin(); !haveValueKey && it != item->selectedContent.cend(); ++it) {
            if (it.value() == value) {
                valueKey = it.key();
                haveValueKey = true;
            }
        }
    }
    if (!item->contentRoot) {
        if (current.version == 0)
            item->selectedContent.remove(qMakePair(name, 0));
        else if (haveValueKey)
            item->selectedContent.remove(valueKey);
        item->updateCheckState();
        item->propagateCheckState(false, true);
    } else {
        if (current.version != 0 && haveValueKey) {
            item->selectedContent.remove(valueKey);
        } else if (QStandardItem *cell = restoredRows->find(item->contentRoot, name)) {
            for (int sub = 0; sub < cell->rowCount(); ++sub) {
                QStandardItem *child = cell->child(sub, 0);
                if (child && storedCheckState(child) == Qt::Checked)
                    child->setData(Qt::Unchecked, Qt::CheckStateRole);
            }
            cell->setData(Qt::Unchecked, Qt::CheckStateRole);
            item->selectedContent.remove(qMakePair(name, current.version));
        }
        // A folder still checked after the change has everything below it checked already:
        // walking down again would only select every shown row once more.
        const bool changed = item->updateCheckState();
        item->propagateCheckState(changed || storedCheckState(item) != Qt::Checked, true);
    }
    // The tree's marking follows the selection once, when the restore ends: it walks every
    // folder of the tree.
    markingPending = item;
}

void RestoreFiles::updateMarking()
{
    DirectoryItem *item = markingPending;
    markingPending = nullptr;
    if (!item)
        return;
    if (auto *model = dynamic_cast<RestoreEntryModel *>(item->model())) {
        if (model->selectionMode())
            model->selectionMode()->initSelection(item);
    }
}

void RestoreFiles::finish()
{
    if (finished)
        return;
    finished = true;
    if (!errorText.isEmpty() && errorText != QLatin1String(kCanceled)) {
        // Ended early: every file it did not reach is listed as not restored.
        const QString reason = QString::fromLatin1(kNotTried) + errorText;
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            if (it.value().type == 1 && !monitor->errors().contains(it.value().serverPath))
                monitor->registerNotTried(new DownloadErrorRecord {it.value().serverPath, reason, 0});
        }
        if (monitor->errors().isEmpty())
            monitor->registerNotTried(new DownloadErrorRecord {current.serverPath, reason, 0});
    }
    if (errorText.isEmpty() && (!monitor->errors().isEmpty() || !skipped.isEmpty()))
        errorText = QString::fromLatin1(kSomeFailed);
    updateMarking();
    emit restoreCompleted();
}
