// FolderScannerThread: the folder walk, the change test against the upload cache and, on a first
// backup, the comparison with the server's file and block hash lists; all on the scanner's thread.

#include "FolderScannerThread.h"

#include "Directory.h"
#include "EntryContainer.h"
#include "EntryParser.h"
#include "File.h"
#include "FileTimes.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "StorageCommunication.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QFileInfoList>

#include <exception>
#include <memory>

namespace {

const char *const kFolderError = "Folder scanning error: ";
const char *const kFileError = "File scanning error: ";
const char *const kScanning = "Scanning directory ";
const char *const kEmptyFile = "File ";
const char *const kEmptyFileEnd = " is empty. Omitted from backup.";
const char *const kExcluded = "File excluded: ";
const char *const kFetchingFiles = "Fetching files list for ";
const char *const kNoFilesList = "Warning no files' list, error code: ";
const char *const kFetchingHashes = "Fetching hash list for ";

constexpr unsigned long kPauseUs = 100;

void addAtomically(std::atomic<quint64> *counter, quint64 value)
{
    if (counter)
        counter->fetch_add(value, std::memory_order_relaxed);
}

} // namespace

FolderScannerThread::FolderScannerThread(const QString &path, std::atomic<quint64> *filesFound,
                                         std::atomic<quint64> *foundSize, bool recursive,
                                         bool firstBackup)
    : firstBackup(firstBackup)
    , path(path)
    , filesFound(filesFound)
    , foundSize(foundSize)
    , recursive(recursive)
{
}

FolderScannerThread::~FolderScannerThread() = default;

void FolderScannerThread::stop()
{
    running = false;
    emit stopProcessing();
}

void FolderScannerThread::run()
{
    storage = LocalStorage::getInstance();
    if (!storage)
        return;
    storageCommunication.reset(new StorageCommunication());
    // Delivered by the waiting request's own event loop on this thread.
    connect(this, &FolderScannerThread::stopProcessing, storageCommunication.data(),
            &StorageCommunication::resetEvents, Qt::QueuedConnection);
    cpuUsage = storage->getCpuUsage();

    const QFileInfo target(path);
    if (target.isDir()) {
        try {
            scanDirectory(QDir(path), true);
        } catch (const std::exception &e) {
            qCritical() << kFolderError << e.what();
        }
    } else if (target.isFile()) {
        try {
            scanFile(QFile(path));
        } catch (const std::exception &e) {
            qCritical() << kFileError << e.what();
        }
    } else {
        storageCommunication.reset();
        return;
    }

    if (running) {
        for (const QString &file : std::as_const(foundFiles))
            storage->updateCheckedForFileInUploadCache(file, false);
    }
    // The server client belongs to this thread.
    storageCommunication.reset();
}

void FolderScannerThread::setExclusions()
{
    QStringList items = storage->getExcludedExtensions();
    items.removeAll(QString());
    if (items.isEmpty())
        return; // keeps what an earlier call built; a new scanner excludes nothing
    exclusionPattern = QRegularExpression(QStringLiteral("\\.(") + items.join(QLatin1Char('|'))
                                              + QStringLiteral(")$"),
                                          QRegularExpression::CaseInsensitiveOption);
}

bool FolderScannerThread::isExcluded(const QString &absolutePath) const
{
    return !exclusionPattern.pattern().isEmpty() && exclusionPattern.isValid()
           && exclusionPattern.match(absolutePath).hasMatch();
}

void FolderScannerThread::pause() const
{
    if (cpuUsage == 1)
        QThread::usleep(kPauseUs);
}

bool FolderScannerThread::fetchFilesList(QString &folderPath, EntryContainer &tree)
{
    sessionId = storage->getSessionId();
    if (folderPath.endsWith(QLatin1Char('/')))
        folderPath.chop(1);
    qDebug() << kFetchingFiles << folderPath;
    const std::unique_ptr<ServerReply> reply(
        storageCommunication->getFiles(sessionId, folderPath, QString(), QString(), false));
    if (!reply || !reply->success || !reply->data.isValid()) {
        qWarning() << kNoFilesList << (reply ? reply->status : 499);
        return false;
    }
    const EntryParser parser;
    Directory *node = parser.createPath(folderPath, tree.root(), false);
    parser.parseFiles(reply->data, node);
    return true;
}

void FolderScannerThread::fetchHashList(const QString &filePath, EntryContainer &tree)
{
    const File *node = tree.findFile(filePath);
    if (!node || node->type() != Entry::FileType || node->size <= 0)
        return;
    qDebug() << kFetchingHashes << filePath;
    const std::unique_ptr<HashListResult> result(storageCommunication->readHashList(
        sessionId, toServerPath(filePath), 0, QString(), QString()));
    if (!result || !result->success)
        return;
    for (const BlockHashEntry &entry : std::as_const(result->blocks))
        storage->storeFileBlock(filePath, entry.blockId, entry.blockHash);
}

bool FolderScannerThread::registerIfChanged(const QFileInfo &info)
{
    const QString filePath = info.absoluteFilePath();
    const QDateTime stored = storage->getFileDate(filePath);
    if (stored.isValid()
        && stored.toSecsSinceEpoch() == modificationSeconds(filePath))
        return false;
    if (isExcluded(filePath)) {
        qWarning() << kExcluded << filePath;
        return false;
    }
    addAtomically(filesFound, 1);
    addAtomically(foundSize, quint64(info.size()));
    storage->storeFileInUploadCache(filePath, true);
    foundFiles.append(filePath);
    return true;
}

void FolderScannerThread::scanDirectory(const QDir &folder, bool useServerLists)
{
    qDebug() << kScanning << folder.absolutePath();
    if (!folder.exists())
        return;
    setExclusions();

    QDir listing(folder);
    listing.setFilter(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::Readable
                      | QDir::NoDotAndDotDot);
    listing.setSorting(QDir::Name | QDir::IgnoreCase);

    EntryContainer tree;
    if (useServerLists && firstBackup) {
        QString folderPath = folder.absolutePath();
        useServerLists = fetchFilesList(folderPath, tree);
    }

    const QFileInfoList entries = listing.entryInfoList();
    for (const QFileInfo &entry : entries) {
        if (!running)
            return;
        if (entry.isRelative())
            continue;
        // Hidden entries, links and special files (devices, sockets, pipes) stay out.
        if (entry.fileName().startsWith(QLatin1Char('.')) || entry.isSymLink())
            continue;
        if (entry.isDir()) {
            pause();
            if (recursive)
                scanDirectory(QDir(entry.absoluteFilePath()), useServerLists);
        } else if (!entry.isFile()) {
            continue;
        } else if (entry.size() == 0) {
            qWarning() << kEmptyFile << entry.absoluteFilePath() << kEmptyFileEnd;
            continue;
        } else if (registerIfChanged(entry) && useServerLists) {
            fetchHashList(entry.absoluteFilePath(), tree);
        }
        pause();
    }
}

void FolderScannerThread::scanFile(const QFile &file)
{
    const QFileInfo info(file);
    if (info.size() == 0) {
        qWarning() << kEmptyFile << info.absoluteFilePath() << kEmptyFileEnd;
        return;
    }
    setExclusions();
    EntryContainer tree;
    QString folderPath = info.absolutePath();
    const bool listed = fetchFilesList(folderPath, tree);
    if (registerIfChanged(info) && firstBackup && listed)
        fetchHashList(info.absoluteFilePath(), tree);
}
