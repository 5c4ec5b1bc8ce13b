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
#include "RunPaths.h"
#include "StorageCommunication.h"

#include <QDateTime>
#include <QDebug>
#include <QFileInfo>
#include <QFileInfoList>

#include <exception>
#include <memory>

#include <dirent.h>
#include <sys/stat.h>

namespace {

// Walks a folder, or looks at a single file, and records in the upload cache the files whose
// modification time differs from the stored one. run() does all of it on the scanner's thread:
// scanDirectory() or scanFile() passes each candidate to registerIfChanged(), and once the walk is
// over the collected files get their checked flag set to false, unless the scan was stopped. On a
// first backup the server's file list is fetched before a folder's files are tested, since it
// decides which files have their block hashes fetched into local storage. Entries that cannot be
// read or decoded are counted and logged rather than dropped silently.
const char *const kFolderError = "Folder scanning error: ";
const char *const kFileError = "File scanning error: ";
const char *const kScanning = "Scanning directory ";
const char *const kEmptyFile = "File ";
const char *const kEmptyFileEnd = " is empty. Omitted from backup.";
const char *const kExcluded = "File excluded: ";
const char *const kFetchingFiles = "Fetching files list for ";
const char *const kNoFilesList = "Warning no files' list, error code: ";
const char *const kFetchingHashes = "Fetching hash list for ";
const char *const kUnreadable = "Cannot be backed up, no read permission: ";
const char *const kUndecodable = "Cannot be backed up, the name is not valid UTF-8: ";

constexpr unsigned long kPauseUs = 100;

void addAtomically(std::atomic<quint64> *counter, quint64 value)
{
    // The counters are optional. Relaxed order is enough because they are plain totals and no
    // other data is published through them.
    if (counter)
        counter->fetch_add(value, std::memory_order_relaxed);
}

bool isAscii(const QByteArray &bytes)
{
    for (const char c : bytes) {
        // The cast matters where char is signed: byte 0xC3 would otherwise be -61 and pass as
        // ASCII.
        if (uchar(c) >= 0x80)
            return false;
    }
    return true;
}

// The raw bytes of a name as printable text: bytes outside printable ASCII as \xHH.
QByteArray escapedName(const QByteArray &raw)
{
    QByteArray out;
    for (const char c : raw) {
        const uchar u = uchar(c);
        // The backslash is escaped as well, so a name that really contains the text \xff cannot be
        // confused with the byte 0xFF. Byte 0x09 gives "9", padded to \x09.
        if (u < 0x20 || u >= 0x7f || u == '\\')
            out += "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        else
            out += c;
    }
    return out;
}

} // namespace

// The counters are borrowed, not owned, and must outlive the run; either may be null.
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
    // The flag is set before the signal, so a request ended by the signal returns into a walk that
    // already sees the stop.
    running = false;
    emit stopProcessing();
}

void FolderScannerThread::setRunPaths(RunPaths *paths)
{
    runPaths = paths;
}

void FolderScannerThread::setProbes(std::function<void()> starting, std::function<void()> queueing)
{
    startingProbe = std::move(starting);
    queueingProbe = std::move(queueing);
}

void FolderScannerThread::run()
{
    if (startingProbe)
        startingProbe();
    storage = LocalStorage::getInstance();
    if (!storage)
        return;
    // Made here and not in the constructor, because a QObject belongs to the thread that creates
    // it and the queued stop below must be delivered on this one.
    storageCommunication.reset(new StorageCommunication());
    // Delivered by the waiting request's own event loop on this thread.
    connect(this, &FolderScannerThread::stopProcessing, storageCommunication.data(),
            &StorageCommunication::resetEvents, Qt::QueuedConnection);
    cpuUsage = storage->getCpuUsage();

    // QFileInfo follows links, so a start path that is a link to a folder is scanned, although
    // links met inside a folder are left out.
    const QFileInfo target(path);
    if (target.isDir()) {
        // An exception must not leave run(), as that would end the program. It cuts the walk
        // short, but files registered before it are still handled below.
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

    if (queueingProbe)
        queueingProbe();
    // Done only after the whole walk; a stopped scan leaves its entries as registerIfChanged()
    // stored them.
    if (running) {
        foundFiles.forEach([this](const QString &file) {
            storage->updateCheckedForFileInUploadCache(file, false);
        });
    }
    // The server client belongs to this thread.
    storageCommunication.reset();
}

void FolderScannerThread::setExclusions()
{
    QStringList items = storage->getExcludedExtensions();
    // An empty item would add an empty alternative, which excludes every path ending in a dot. The
    // items tmp and log give \.(tmp|log)$, which matches /a/X.LOG but not /a/xlog.
    items.removeAll(QString());
    if (items.isEmpty())
        return; // keeps what an earlier call built; a new scanner excludes nothing
    exclusionPattern = QRegularExpression(QStringLiteral("\\.(") + items.join(QLatin1Char('|'))
                                              + QStringLiteral(")$"),
                                          QRegularExpression::CaseInsensitiveOption);
}

bool FolderScannerThread::isExcluded(const QString &absolutePath) const
{
    // The check for an empty pattern is needed because an empty expression matches every path. An
    // invalid pattern excludes nothing.
    return !exclusionPattern.pattern().isEmpty() && exclusionPattern.isValid()
           && exclusionPattern.match(absolutePath).hasMatch();
}

void FolderScannerThread::pause() const
{
    if (cpuUsage == 1)
        QThread::usleep(kPauseUs);
}

// Changes folderPath by dropping a trailing slash, and sets the sessionId that fetchHashList()
// sends, so it has to run first. False means there is no usable list; a missing reply is logged as
// 499.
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
    // Only files the server lists with some content are worth a request; for others there are no
    // block hashes to fetch.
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
    // Compares whole seconds for equality, so a file restored with an older date counts as changed
    // too. Without a valid stored date the file is always taken as changed.
    if (stored.isValid()
        && stored.toSecsSinceEpoch() == modificationSeconds(filePath))
        return false;
    if (isExcluded(filePath)) {
        qWarning() << kExcluded << filePath;
        return false;
    }
    // The result is ignored on purpose: a path already counted in this run is not added to the
    // totals again, but is still registered here.
    countFound(filePath, quint64(info.size()));
    storage->storeFileInUploadCache(filePath, true);
    foundFiles.append(filePath);
    return true;
}

bool FolderScannerThread::countFound(const QString &path, quint64 size)
{
    // With runPaths set, a path reached twice, say through /a and again through /a/b, counts once;
    // without it every call counts.
    if (runPaths && !runPaths->insert(path))
        return false;
    addAtomically(filesFound, 1);
    addAtomically(foundSize, size);
    return true;
}

void FolderScannerThread::reportSkipped(const QString &shownPath, const char *reason)
{
    // Size 0 makes the entry count as found without adding bytes, and a path already counted is
    // not logged a second time.
    if (!countFound(shownPath, 0))
        return;
    // Quoted by hand and streamed as a plain char pointer, because QDebug would escape the
    // backslashes of an escaped name again in a QString.
    const QByteArray quoted = '"' + shownPath.toUtf8() + '"';
    qWarning() << reason << quoted.constData();
}

void FolderScannerThread::reportUndecodableNames(const QDir &folder)
{
    const QByteArray folderBytes = QFile::encodeName(folder.absolutePath());
    DIR *dir = ::opendir(folderBytes.constData());
    if (!dir)
        return;
    while (const dirent *item = ::readdir(dir)) {
        const QByteArray raw(item->d_name);
        // A name is undecodable when decoding and encoding do not give the same bytes back: a lone
        // 0xE9 becomes the replacement character, which encodes to EF BF BD. Names starting with a
        // dot stay out, as in scanDirectory().
        if (raw.startsWith('.') || isAscii(raw) || QFile::encodeName(QFile::decodeName(raw)) == raw)
            continue;
        struct stat status;
        // The raw bytes are used because the decoded name would not lead to the file; lstat() does
        // not follow links, so they stay out here too.
        if (::lstat((folderBytes + '/' + raw).constData(), &status) != 0
            || !(S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)))
            continue;
        if (S_ISREG(status.st_mode) && status.st_size == 0)
            continue;
        reportSkipped(folder.absolutePath() + QLatin1Char('/') + QString::fromLatin1(escapedName(raw)),
                      kUndecodable);
    }
    ::closedir(dir);
}

// Handles one folder and calls itself for subfolders, each with its own tree.
void FolderScannerThread::scanDirectory(const QDir &folder, bool useServerLists)
{
    qDebug() << kScanning << folder.absolutePath();
    if (!folder.exists())
        return;
    setExclusions();

    QDir listing(folder);
    // Unreadable entries are listed so that they can be reported, not silently left out.
    listing.setFilter(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    listing.setSorting(QDir::Name | QDir::IgnoreCase);

    EntryContainer tree;
    if (useServerLists && firstBackup) {
        QString folderPath = folder.absolutePath();
        // A failed fetch turns the server lists off for this folder and everything below it, but
        // not for its siblings. On a later backup the flag stays true while the tree stays empty,
        // so fetchHashList() finds no file to ask about.
        useServerLists = fetchFilesList(folderPath, tree);
    }

    const QFileInfoList entries = listing.entryInfoList();
    for (const QFileInfo &entry : entries) {
        // Callers further up the recursion return at their next entry, since the flag stays false.
        if (!running)
            return;
        if (entry.isRelative())
            continue;
        // Hidden entries, links and special files (devices, sockets, pipes) stay out.
        if (entry.fileName().startsWith(QLatin1Char('.')) || entry.isSymLink())
            continue;
        if (entry.isDir()) {
            pause();
            // Listing a folder needs read permission and reaching its entries needs execute
            // permission, so lacking either one is reported.
            if (recursive && !(entry.isReadable() && entry.isExecutable()))
                reportSkipped(entry.absoluteFilePath(), kUnreadable);
            else if (recursive)
                scanDirectory(QDir(entry.absoluteFilePath()), useServerLists);
        } else if (!entry.isFile()) {
            continue;
        } else if (!entry.isReadable()) {
            reportSkipped(entry.absoluteFilePath(), kUnreadable);
        } else if (entry.size() == 0) {
            qWarning() << kEmptyFile << entry.absoluteFilePath() << kEmptyFileEnd;
            continue;
        } else if (registerIfChanged(entry) && useServerLists) {
            fetchHashList(entry.absoluteFilePath(), tree);
        }
        pause();
    }
    // The listing leaves out names that are not valid UTF-8 without a word.
    if (running)
        reportUndecodableNames(folder);
}

void FolderScannerThread::scanFile(const QFile &file)
{
    const QFileInfo info(file);
    if (!info.isReadable()) {
        reportSkipped(info.absoluteFilePath(), kUnreadable);
        return;
    }
    if (info.size() == 0) {
        qWarning() << kEmptyFile << info.absoluteFilePath() << kEmptyFileEnd;
        return;
    }
    setExclusions();
    EntryContainer tree;
    QString folderPath = info.absolutePath();
    // The list covers the parent folder and must come before fetchHashList(), which looks the file
    // up in this tree.
    const bool listed = fetchFilesList(folderPath, tree);
    if (registerIfChanged(info) && firstBackup && listed)
        fetchHashList(info.absoluteFilePath(), tree);
}
