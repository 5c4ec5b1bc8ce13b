// FileScannerThread: uploads one file per run on the worker's own thread: decides whether the file
// may go now, reads, hashes and encrypts its blocks and sends the changed tail of the file.

#include "FileScannerThread.h"

#include "FileCipher.h"
#include "FileTimes.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "StorageCommunication.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>

#include <botan/hash.h>

#include <exception>

namespace {

// Log texts.
const char *const kStarting = "Starting upload thread ";
const char *const kNoLocalStorage = "FileScannerThread::run could not get pointer to local storage";
const char *const kNoServerStorage = "FileScannerThread::run could not get pointer to server storage";
const char *const kExcluded = "File excluded: ";
const char *const kChanging = "File has been changed during backup, ";
const char *const kNoKey = "No cryptographic key to file data encryption";
const char *const kFileOpen = "File open [thread ";
const char *const kThreadEnd = "]";
const char *const kCouldNotOpen = "Could not open file ";
const char *const kFileRead = "File read ";
const char *const kFilePos = "File pos [thread ";
const char *const kBlockSizeText = "], block size: ";
const char *const kReadFailed = "File read failed, ";
const char *const kOpenFailed = "File open failed, ";
const char *const kBlocksWriteFailed = "File blocks write failed, ";
const char *const kQuickWriteFailed = "File block quick write failed, ";
const char *const kBlockText = ",  block ";
const char *const kFileClose = "File close [thread ";
const char *const kLastWriteFailed = "File block write failed, ";
const char *const kCloseFailed = "File close failed, ";
const char *const kConnectionError = "Conncetion error while uploading file: ";
const char *const kNoSpace = "No space for file: ";
const char *const kUploadFailed = "File upload failed:  ";
const char *const kWriteOpenLabel = "WriteOpen:";
const char *const kWriteLabel = "Write:";
const char *const kWriteCloseLabel = "WriteClose:";
const char *const kCloseNotExpected = "WriteClose shouldn't be called";
const char *const kCloseNeedsOpen = "WriteClose should call WriteOpen and retry process";

// Counts the first try too: a step is sent at most three times.
constexpr int kTries = 3;
constexpr int kOpenTries = 3;
constexpr unsigned long kOpenRetryUs = 5000;
constexpr unsigned long kFailurePauseUs = 15000;
constexpr unsigned long kClosePauseUs = 500;
// A file modified at second 1000 is put off at 1029 and may go from 1030 on.
constexpr qint64 kChangeWindowSeconds = 30;

qint64 modificationTime(const QFileInfo &info)
{
    return modificationSeconds(info.filePath());
}

// Up to kTries tries of one request step while the worker runs. A request that throws is logged
// under the step's label and counts as a try; the next one follows at once. handle() judges a
// reply and returns true when the step is done.
template <typename Reply, typename Send, typename Handle>
void withTries(const std::atomic<bool> &running, const char *label, Send send, Handle handle)
{
    // A stop is noticed between tries. If no try is made, handle() is not called and the caller's
    // own flag still says that the step failed.
    for (int attempt = 0; attempt < kTries && running; ++attempt) {
        Reply reply;
        try {
            reply = send();
        } catch (const std::exception &e) {
            qCritical() << label << e.what();
            // handle() is skipped, so a status the caller kept from an earlier reply stays as it
            // was.
            continue;
        }
        if (handle(reply))
            return;
    }
}

// Two lowercase digits per byte, the high half first: 0xA5 gives "a5", and a 20-byte digest gives
// 40 characters.
QString toHex(const uint8_t *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    QString text(int(length * 2), Qt::Uninitialized);
    QChar *out = text.data();
    for (size_t i = 0; i < length; ++i) {
        *out++ = QLatin1Char(digits[bytes[i] >> 4]);
        *out++ = QLatin1Char(digits[bytes[i] & 0x0f]);
    }
    return text;
}

} // namespace

// create() returns null when the Botan build has no SHA-1; next() then answers EncryptFailed.
BlockReader::BlockReader(FileCipher &cipher)
    : cipher(cipher)
    , sha1(Botan::HashFunction::create("SHA-1"))
{
}

BlockReader::~BlockReader() = default;

// Reads one block, hashes its plain bytes and then encrypts it in place. The hash must come first,
// because it is compared with the recorded one to find out whether the contents changed.
BlockReader::Outcome BlockReader::next(QIODevice &file)
{
    // A block that was handed away leaves an empty array: only then is a buffer allocated.
    block.resize(BlockSize);
    const qint64 read = file.read(block.data(), BlockSize);
    // Zero bytes at the end of the file is a valid empty block; zero bytes before the end is a
    // failed read.
    if (read < 0 || (read == 0 && !file.atEnd())) {
        block.resize(0);
        plainLength = 0;
        return ReadFailed;
    }
    block.resize(int(read));
    // Kept apart from the block, so that the size can still be asked for after takeData().
    plainLength = int(read);

    uint8_t digest[20];
    if (!sha1)
        return EncryptFailed;
    sha1->update(reinterpret_cast<const uint8_t *>(block.constData()), size_t(read));
    // final() also resets the hash object, so the next block starts afresh.
    sha1->final(digest);
    blockHash = toHex(digest, sizeof digest);

    // Each block with contents passes through the cipher, even one that is not sent later: the
    // file is one cipher stream, and skipping a block here would shift the position for the blocks
    // after it.
    if (plainLength > 0 && !cipher.encrypt(block))
        return EncryptFailed;
    return Read;
}

// Hands the ciphertext over without a copy. The hash and the plain size stay valid until the next
// call of next().
QByteArray BlockReader::takeData()
{
    return std::move(block);
}

FileScannerThread::FileScannerThread() = default;

FileScannerThread::~FileScannerThread() = default;

void FileScannerThread::setBackupSessionId(const QString &id)
{
    backupSessionId = id;
}

void FileScannerThread::setClock(EngineClock engineClock)
{
    clock = std::move(engineClock);
}

// Arms the worker for one file and must come before the run: with running unset no block is read
// and no request is sent. The result starts as UPLOAD_FAILED and turns to UPLOAD_OK only in
// recordFile().
void FileScannerThread::setFile(const QString &path, const QString &sessionId)
{
    filePath = path;
    success = true;
    this->sessionId = sessionId;
    uploadResult = UPLOAD_FAILED;
    running = true;
}

// Also called by the worker itself when a file cannot go at all. It overwrites the result with
// UPLOAD_FAILED, so a more precise reason must be set without calling it.
void FileScannerThread::stop()
{
    running = false;
    success = false;
    uploadResult = UPLOAD_FAILED;
    emit stopProcessing();
}

bool FileScannerThread::isSuccess() const
{
    return success;
}

UploadResult FileScannerThread::result() const
{
    return uploadResult;
}

int FileScannerThread::threadId() const
{
    return uploadThreadId;
}

void FileScannerThread::run()
{
    uploadThreadId = int(reinterpret_cast<quintptr>(QThread::currentThreadId()));
    qDebug() << kStarting << uploadThreadId.load();

    localStorage = LocalStorage::getInstance();
    if (!localStorage) {
        qCritical() << kNoLocalStorage;
        return;
    }
    // Made here and not in the constructor, so that the client belongs to the thread that runs the
    // upload.
    storageCommunication.reset(new StorageCommunication());
    if (!storageCommunication) {
        qCritical() << kNoServerStorage;
        return;
    }
    // Queued, so resetEvents() runs in the client's own thread whichever thread calls stop(). The
    // connection ends with the client at the end of the run.
    connect(this, &FileScannerThread::stopProcessing, storageCommunication.data(),
            &StorageCommunication::resetEvents, Qt::QueuedConnection);
    blocks.clear();

    upload();

    // The server client belongs to this thread: let it go here, not on the pool's thread.
    storageCommunication.reset();
}

bool FileScannerThread::isExcluded() const
{
    QStringList items = localStorage->getExcludedExtensions();
    // An empty entry would become an empty alternative: "\.(tmp|)$" would also exclude names that
    // end in a dot.
    items.removeAll(QString());
    if (items.isEmpty())
        return false;
    // The entries "tmp" and "bak" give "\.(tmp|bak)$", which matches "a.TMP" as well, as case is
    // ignored.
    const QRegularExpression pattern(QStringLiteral("\\.(") + items.join(QLatin1Char('|'))
                                         + QStringLiteral(")$"),
                                     QRegularExpression::CaseInsensitiveOption);
    // A list that does not form a valid pattern excludes nothing.
    return pattern.isValid() && pattern.match(filePath).hasMatch();
}

// What the worker knows of the file of one run.
struct FileScannerThread::FileRun
{
    explicit FileRun(const QString &path)
        : info(path)
        , file(path)
    {
        // Every query of size or time reads the file system anew.
        info.setCaching(false);
    }

    QFileInfo info;
    QFile file;
    // Time and size as admitFile() found them. Later checks compare the file with these, and
    // recordFile() stores this time, not a newer one.
    qint64 modTime = 0;
    qint64 startSize = 0;
    // At most one block: sent with "write/quick"; decided once, at the start.
    bool small = false;
    // The file's last block now, and whether hashes are recorded beyond it (it got shorter).
    uint lastBlock = 0;
    bool shorter = false;
    std::unique_ptr<FileCipher> cipher;
    // Empty until the first block of a larger file has to be sent; a small file goes without a
    // session.
    QString writeSessionId;
    // A request that may change the server's copy has been sent.
    bool writeTried = false;
    // A changed block was met: every block from here on is sent.
    bool sendRest = false;
    // Hashes of the blocks handed over for sending, held back here until the whole upload has
    // succeeded.
    QMap<uint, QString> recordedHashes;
    // Starts as the locally stored version and is replaced by the one in the server's reply.
    quint32 version = 0;
    // Counts from 1, like the recorded hashes; 0 means that nothing has been read.
    uint blockNumber = 0;
    // Plain bytes read since the last progress signal, those of unchanged blocks included.
    quint64 unreportedBytes = 0;
};

// A refused or unopenable file ends here at once. Other failures in the block loop still pass
// through closeFile(), which closes the file and settles the recorded hashes; only a successful
// run is recorded.
void FileScannerThread::upload()
{
    FileRun run(filePath);
    if (!admitFile(run))
        return;
    if (!sendChangedBlocks(run))
        return;
    closeFile(run);
    if (success)
        recordFile(run);
}

bool FileScannerThread::admitFile(FileRun &run)
{
    if (isExcluded()) {
        qDebug() << kExcluded << filePath;
        stop();
        return false;
    }

    run.modTime = modificationTime(run.info);
    run.startSize = run.info.size();
    run.small = run.startSize <= BlockReader::BlockSize;

    if (clock().toSecsSinceEpoch() < run.modTime + kChangeWindowSeconds) {
        qCritical() << kChanging << filePath;
        // Set without stop(), which would replace this result with UPLOAD_FAILED.
        uploadResult = UPLOAD_FILE_CHANGING;
        success = false;
        return false;
    }

    const QByteArray dataKey = localStorage->getDataKey();
    if (dataKey.isEmpty()) {
        qCritical() << kNoKey;
        stop();
        return false;
    }

    // Needed before the cipher is set up, as the IV is made from this path, and used again by the
    // requests that name the file.
    serverPath = toServerPath(filePath);
    run.cipher.reset(new FileCipher(dataKey, localStorage->getCpuUsage()));
    run.cipher->init(FileCipher::pathIv(serverPath), 1);
    run.version = quint32(localStorage->getFileVersion(filePath));
    // Rounded up: with a block size of B, 2B bytes give 2 blocks, 2B + 1 bytes give 3, and an
    // empty file gives 0.
    run.lastBlock = uint((run.startSize + BlockReader::BlockSize - 1) / BlockReader::BlockSize);
    // One hash just past the end is proof enough: with 5 blocks recorded and 3 left, the hash of
    // block 4 is found.
    run.shorter = run.lastBlock > 0
                  && !localStorage->getFileBlock(filePath, run.lastBlock + 1).isNull();
    return true;
}

bool FileScannerThread::openFile(FileRun &run)
{
    for (int attempt = 0; attempt < kOpenTries && !run.file.isOpen(); ++attempt) {
        qDebug() << kFileOpen << uploadThreadId.load() << kThreadEnd;
        if (!run.file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            QThread::usleep(kOpenRetryUs);
    }
    if (run.file.isOpen())
        return true;
    qCritical() << kCouldNotOpen << filePath;
    // Clears running as well; the false returned here makes upload() leave without closeFile(), as
    // nothing was opened or sent.
    stop();
    return false;
}

bool FileScannerThread::carriesNewSize(const FileRun &run)
{
    // A file that got shorter than its recorded blocks must reach the server with its new size
    // even when its remaining blocks are unchanged: its last block is sent again.
    return run.shorter && run.blockNumber == run.lastBlock;
}

bool FileScannerThread::isBlockToSend(const FileRun &run, const QString &stored,
                                      const QString &hash)
{
    // The whole file is one cipher stream, so from the first changed block on every block's
    // ciphertext differs from the stored one: the rest of the file is sent.
    if (run.sendRest || carriesNewSize(run))
        return true;
    // A block with no hash on record is new. If only block 3 of 5 has changed, blocks 1 and 2 are
    // skipped here and 3 to 5 are sent.
    return stored.isNull() || stored != hash;
}

// Returns false when the block loop has to end. Other failures of WriteOpen() return true with
// success already cleared, which the caller tests next.
bool FileScannerThread::openWriteSession(FileRun &run)
{
    // The version is passed by reference and comes back as the server's number.
    run.writeSessionId = WriteOpen(run.info.size(), run.version);
    run.writeTried = !run.writeSessionId.isEmpty();
    // The server needs no data: the whole size counts as uploaded, and the counter is cleared so
    // that recordFile() does not report it twice. success stays set, so the file can still be
    // recorded.
    if (uploadResult == UPLOAD_ALREADY_STORED) {
        emit dataUploaded(quint64(run.info.size()));
        run.unreportedBytes = 0;
        return false;
    }
    if (uploadResult == UPLOAD_NO_SPACE) {
        success = false;
        return false;
    }
    return true;
}

// Progress is signalled only for a request that went through; after a failure the count is kept.
void FileScannerThread::reportSent(FileRun &run, bool sent, const char *failure)
{
    if (!sent) {
        qCritical() << failure << filePath << kBlockText << run.blockNumber;
        return;
    }
    emit dataUploaded(run.unreportedBytes);
    run.unreportedBytes = 0;
}

void FileScannerThread::sendBlock(FileRun &run, BlockReader &reader)
{
    // Noted before the request is sent; it reaches local storage only if the whole run succeeds.
    run.recordedHashes.insert(run.blockNumber, reader.hash());
    if (run.small) {
        run.writeTried = true;
        reportSent(run, WriteQuick(reader.data(), reader.hash(), run.info.size(), run.version),
                   kQuickWriteFailed);
        return;
    }
    // The key is the block number and the hash of the plain bytes, such as "3/" followed by 40 hex
    // digits.
    blocks.insert(QString::number(run.blockNumber) + QLatin1Char('/') + reader.hash(),
                  reader.takeData());
    // A full batch goes out at once and the rest waits for closeFile(): with a steady limit of 4,
    // ten blocks go as 4, 4 and 2.
    if (blocks.size() >= NetworkThrottle::blocksPerRequest()) {
        reportSent(run, Write(run.writeSessionId), kBlocksWriteFailed);
        if (run.info.size() == 0)
            success = false;
    }
}

// The time is read from the file system anew, and a different one counts even if it is earlier.
bool FileScannerThread::changedDuringRun(const FileRun &run) const
{
    return modificationTime(run.info) != run.modTime;
}

// Leaves running set, so that the result keeps saying why the file failed.
void FileScannerThread::markChanging()
{
    success = false;
    uploadResult = UPLOAD_FILE_CHANGING;
    qCritical() << kChanging << filePath;
}

// Returns false only if the file could not be opened. Other failures return true with success
// cleared, so that closeFile() still runs.
bool FileScannerThread::sendChangedBlocks(FileRun &run)
{
    BlockReader reader(*run.cipher);
    // The file is opened inside the loop, so the first pass takes place even for an empty file,
    // which yields one block of no bytes.
    while (!(run.file.isOpen() && run.file.atEnd()) && running) {
        ++run.blockNumber;
        if (!run.file.isOpen() && !openFile(run))
            return false;

        qDebug() << kFileRead << BlockReader::BlockSize << uploadThreadId.load();
        const BlockReader::Outcome outcome = reader.next(run.file);
        qDebug() << kFilePos << uploadThreadId.load() << kBlockSizeText << reader.plainSize();
        if (outcome == BlockReader::ReadFailed) {
            qCritical() << kReadFailed << filePath;
            uploadResult = UPLOAD_FAILED;
            success = false;
            break;
        }
        // Counted before the comparison, so that progress also covers blocks that turn out to be
        // unchanged.
        run.unreportedBytes += quint64(reader.plainSize());
        if (outcome == BlockReader::EncryptFailed) {
            success = false;
            break;
        }

        const QString stored = localStorage->getFileBlock(filePath, run.blockNumber);
        if (!isBlockToSend(run, stored, reader.hash()))
            continue;
        if (stored.isNull() && run.info.size() == 0)
            break;
        if (reader.plainSize() > 0)
            run.sendRest = true;

        // The session is opened at the first block to send, so a larger file with no such block
        // causes no write request.
        if (!run.small && run.writeSessionId.isEmpty() && !openWriteSession(run))
            break;
        // Catches a WriteOpen() that ended without a session for a reason openWriteSession() does
        // not handle itself.
        if (!success) {
            qCritical() << kOpenFailed << filePath;
            break;
        }

        if (reader.plainSize() > 0)
            sendBlock(run, reader);

        // Looked at after each sent block, so a file being written to is given up early. Skipped
        // blocks do not get here; closeFile() checks once more for them.
        if (changedDuringRun(run))
            markChanging();
        if (!success)
            break;
    }
    return true;
}

void FileScannerThread::closeFile(FileRun &run)
{
    qDebug() << kFileClose << uploadThreadId.load() << kThreadEnd;
    run.file.close();

    // The last, partly filled batch. After a stop no request is made and Write() only empties the
    // batch.
    if (!blocks.isEmpty())
        reportSent(run, Write(run.writeSessionId), kLastWriteFailed);
    // Comes after the last batch, and only if the writes succeeded.
    if (!run.writeSessionId.isEmpty() && success) {
        if (!WriteClose(run.writeSessionId))
            qCritical() << kCloseFailed << filePath;
    }
    // What was read must still be what the file holds, or the time recorded for it would mark
    // newer contents as backed up.
    if (success && (changedDuringRun(run) || run.info.size() != run.startSize))
        markChanging();
    if (!running)
        emit stopProcessing();
    // A write that may have reached the server unconfirmed leaves the server's copy unknown.
    if (!success && run.writeTried)
        forgetBlockHashes(run.lastBlock);

    // Only chooses the log line; the result itself is left for the caller to read.
    if (!success) {
        if (uploadResult == UPLOAD_CONNECTION_ERROR)
            qCritical() << kConnectionError << filePath;
        else if (uploadResult == UPLOAD_NO_SPACE)
            qCritical() << kNoSpace << filePath;
        else
            qCritical() << kUploadFailed << filePath;
    }
}

void FileScannerThread::recordFile(FileRun &run)
{
    // What is left are bytes with no request after them, such as those of unchanged blocks at the
    // end or of a file with no change.
    if (run.unreportedBytes != 0)
        emit dataUploaded(run.unreportedBytes);
    // Also replaces an error left behind by a try that was repeated with success.
    uploadResult = UPLOAD_OK;
    localStorage->storeFileVersion(filePath, run.version);
    // Holds sent blocks only; the unchanged ones before them keep the hash already stored.
    for (auto it = run.recordedHashes.constBegin(); it != run.recordedHashes.constEnd(); ++it)
        localStorage->storeFileBlock(filePath, it.key(), it.value());
    dropHashesPastEnd(run.lastBlock);
    // The date goes last: it is what tells the next scan that the file is backed up, so it must
    // never be on record before the version and the hashes it stands for.
    localStorage->storeFileDate(filePath, QDateTime::fromSecsSinceEpoch(run.modTime, Qt::UTC));
}

void FileScannerThread::forgetBlockHashes(uint lastBlock)
{
    // The stored hashes no longer say what the server holds: the next upload sends every block.
    for (uint n = 1; n <= lastBlock; ++n)
        localStorage->removeFileBlock(filePath, n);
    dropHashesPastEnd(lastBlock);
}

void FileScannerThread::dropHashesPastEnd(uint lastBlock)
{
    // Hashes past the file's end would let a file that grows back skip its re-grown blocks.
    for (uint n = lastBlock + 1; !localStorage->getFileBlock(filePath, n).isNull(); ++n)
        localStorage->removeFileBlock(filePath, n);
}

// Returns the write session's id, or an empty string both on failure and when the file is already
// stored; uploadResult tells the caller which.
QString FileScannerThread::WriteOpen(qint64 fileSize, quint32 &version)
{
    QString writeSessionId;
    bool alreadyStored = false;
    int lastStatus = 0;
    withTries<WriteOpenResult>(
        running, kWriteOpenLabel,
        [&] { return storageCommunication->openWrite(sessionId, serverPath, fileSize, version); },
        [&](const WriteOpenResult &reply) {
            lastStatus = reply.status;
            if (reply.success) {
                version = reply.version;
                // A success without an id or a version cannot be used for writing, so it counts as
                // a failed try.
                if (reply.writeSessionId.isEmpty() || reply.version == 0)
                    return false;
                writeSessionId = reply.writeSessionId;
                return true;
            }
            switch (reply.status) {
            case 409:
                uploadResult = UPLOAD_ALREADY_STORED;
                // Keeps the empty id from being taken for a failure below.
                alreadyStored = true;
                return true;
            case 503:
                uploadResult = UPLOAD_CONNECTION_ERROR;
                return false;
            case 403:
                uploadResult = UPLOAD_NO_SPACE;
                // Ends the tries, as asking again would not make room; the empty id then marks the
                // run as failed.
                return true;
            case 412:
                // Asks for a new status check, then pauses like other failures before the next
                // try.
                emit forceCheckStatus();
                break;
            default:
                break;
            }
            QThread::usleep(kFailurePauseUs);
            return false;
        });
    if (writeSessionId.isEmpty() && !alreadyStored) {
        success = false;
        // Judged by the last reply that arrived; a try that threw leaves the earlier status in
        // place.
        if (lastStatus == 400)
            localStorage->removeFileFromUploadCache(filePath);
    }
    return writeSessionId;
}

// Sends a small file whole in one request, with no session to open or close. The block is only
// read, so each try sends the same ciphertext.
bool FileScannerThread::WriteQuick(const QByteArray &block, const QString &hash, qint64 fileSize,
                                   quint32 &version)
{
    bool sent = false;
    withTries<WriteResult>(
        running, kWriteLabel,
        [&] {
            throttle.start();
            return storageCommunication->writeQuick(sessionId, block, version, serverPath,
                                                    quint64(fileSize), hash, backupSessionId);
        },
        [&](const WriteResult &reply) {
            if (!reply.success) {
                failedWriteTry(reply.status);
                return false;
            }
            // Ends up in the run's version, which recordFile() stores.
            version = reply.version;
            throttle.wait(1);
            sent = true;
            return true;
        });
    if (!sent)
        success = false;
    return sent;
}

// Used by both kinds of write. It notes the reason but does not end the tries: the callers return
// false after it, so even a 403 is tried again.
void FileScannerThread::failedWriteTry(int status)
{
    if (status == 412)
        emit forceCheckStatus();
    else if (status == 503)
        uploadResult = UPLOAD_CONNECTION_ERROR;
    else if (status == 403)
        uploadResult = UPLOAD_NO_SPACE;
    QThread::usleep(kFailurePauseUs);
    throttle.wait(0);
}

// Sends the collected blocks as one batch, the same batch on each try.
bool FileScannerThread::Write(const QString &writeSessionId)
{
    bool sent = false;
    withTries<RequestResult>(
        running, kWriteLabel,
        [&] {
            throttle.start();
            return storageCommunication->writeBlocks(sessionId, writeSessionId, blocks,
                                                     backupSessionId);
        },
        [&](const RequestResult &reply) {
            if (!reply.success) {
                failedWriteTry(reply.status);
                return false;
            }
            // Must come before the batch is emptied, as it takes the number of blocks sent.
            throttle.wait(uint(blocks.size()));
            sent = true;
            return true;
        });
    // Emptied even after a failure, so closeFile() does not send a failed batch a second time.
    blocks.clear();
    if (!sent)
        success = false;
    return sent;
}

// Confirms the written session. Replies 412 and 409 get a short pause before the next try; after
// others it follows at once.
bool FileScannerThread::WriteClose(const QString &writeSessionId)
{
    bool closed = false;
    int lastStatus = 0;
    withTries<RequestResult>(
        running, kWriteCloseLabel,
        [&] { return storageCommunication->closeWrite(sessionId, writeSessionId, backupSessionId); },
        [&](const RequestResult &reply) {
            lastStatus = reply.status;
            if (reply.success) {
                closed = true;
                return true;
            }
            if (reply.status == 412) {
                emit forceCheckStatus();
                QThread::usleep(kClosePauseUs);
            } else if (reply.status == 409) {
                qWarning() << kCloseNotExpected;
                QThread::usleep(kClosePauseUs);
            } else if (reply.status == 400) {
                qWarning() << kCloseNeedsOpen;
            }
            return false;
        });
    if (closed)
        return true;
    // Only the last reply counts: a 404 followed by another status leaves the cache entry alone.
    if (lastStatus == 404)
        localStorage->removeFileFromUploadCache(filePath);
    // Keeps recordFile() from running and, since a session was open, makes closeFile() forget the
    // block hashes.
    success = false;
    return false;
}
