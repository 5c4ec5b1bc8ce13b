// FileScannerThread: uploads one file per run on the worker's own thread: decides whether the file
// may go now, reads, hashes and encrypts its blocks and sends the changed tail of the file.

#include "FileScannerThread.h"

#include "FileCipher.h"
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

constexpr int kTries = 3;
constexpr int kOpenTries = 3;
constexpr unsigned long kOpenRetryUs = 5000;
constexpr unsigned long kFailurePauseUs = 15000;
constexpr unsigned long kClosePauseUs = 500;
constexpr qint64 kChangeWindowSeconds = 30;

qint64 modificationTime(const QFileInfo &info)
{
    return info.lastModified().toSecsSinceEpoch();
}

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

BlockReader::BlockReader(FileCipher &cipher)
    : cipher(cipher)
    , sha1(Botan::HashFunction::create("SHA-1"))
{
}

BlockReader::~BlockReader() = default;

BlockReader::Outcome BlockReader::next(QIODevice &file)
{
    // A block that was handed away leaves an empty array: only then is a buffer allocated.
    block.resize(BlockSize);
    const qint64 read = file.read(block.data(), BlockSize);
    if (read < 0 || (read == 0 && !file.atEnd())) {
        block.resize(0);
        plainLength = 0;
        return ReadFailed;
    }
    block.resize(int(read));
    plainLength = int(read);

    uint8_t digest[20];
    if (!sha1)
        return EncryptFailed;
    sha1->update(reinterpret_cast<const uint8_t *>(block.constData()), size_t(read));
    sha1->final(digest);
    blockHash = toHex(digest, sizeof digest);

    if (plainLength > 0 && !cipher.encrypt(block))
        return EncryptFailed;
    return Read;
}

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

void FileScannerThread::setFile(const QString &path, const QString &sessionId)
{
    filePath = path;
    success = true;
    this->sessionId = sessionId;
    uploadResult = UPLOAD_FAILED;
    running = true;
}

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
    storageCommunication.reset(new StorageCommunication());
    if (!storageCommunication) {
        qCritical() << kNoServerStorage;
        return;
    }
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
    items.removeAll(QString());
    if (items.isEmpty())
        return false;
    const QRegularExpression pattern(QStringLiteral("\\.(") + items.join(QLatin1Char('|'))
                                         + QStringLiteral(")$"),
                                     QRegularExpression::CaseInsensitiveOption);
    return pattern.isValid() && pattern.match(filePath).hasMatch();
}

void FileScannerThread::upload()
{
    if (isExcluded()) {
        qDebug() << kExcluded << filePath;
        stop();
        return;
    }

    QFileInfo info(filePath);
    info.setCaching(false);
    const qint64 modTime = modificationTime(info);
    const qint64 startSize = info.size();
    const bool small = startSize <= BlockReader::BlockSize;

    if (QDateTime::currentSecsSinceEpoch() < modTime + kChangeWindowSeconds) {
        qCritical() << kChanging << filePath;
        uploadResult = UPLOAD_FILE_CHANGING;
        success = false;
        return;
    }

    const QByteArray dataKey = localStorage->getDataKey();
    if (dataKey.isEmpty()) {
        qCritical() << kNoKey;
        stop();
        return;
    }

    serverPath = toServerPath(filePath);
    FileCipher cipher(dataKey, localStorage->getCpuUsage());
    cipher.init(FileCipher::pathIv(serverPath), 1);

    QString writeSessionId;
    // Set once a request that may change the server's copy has been sent.
    bool writeTried = false;
    QMap<uint, QString> recordedHashes;
    quint32 version = quint32(localStorage->getFileVersion(filePath));
    uint blockNumber = 0;
    quint64 unreportedBytes = 0;

    // The whole file is one cipher stream, so from the first changed block on every block's
    // ciphertext differs from the stored one: send the rest of the file.
    bool sendRest = false;
    // A file that got shorter than its recorded blocks must reach the server with its new size
    // even when its remaining blocks are unchanged: its last block is sent again.
    const uint lastBlock = uint((startSize + BlockReader::BlockSize - 1) / BlockReader::BlockSize);
    const bool shorter = lastBlock > 0
                         && !localStorage->getFileBlock(filePath, lastBlock + 1).isNull();

    QFile file(filePath);
    BlockReader reader(cipher);

    while (!(file.isOpen() && file.atEnd()) && running) {
        ++blockNumber;
        if (!file.isOpen()) {
            for (int attempt = 0; attempt < kOpenTries && !file.isOpen(); ++attempt) {
                qDebug() << kFileOpen << uploadThreadId.load() << kThreadEnd;
                if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
                    QThread::usleep(kOpenRetryUs);
            }
            if (!file.isOpen()) {
                qCritical() << kCouldNotOpen << filePath;
                stop();
                return;
            }
        }

        qDebug() << kFileRead << BlockReader::BlockSize << uploadThreadId.load();
        const BlockReader::Outcome outcome = reader.next(file);
        qDebug() << kFilePos << uploadThreadId.load() << kBlockSizeText << reader.plainSize();
        if (outcome == BlockReader::ReadFailed) {
            qCritical() << kReadFailed << filePath;
            uploadResult = UPLOAD_FAILED;
            success = false;
            break;
        }
        unreportedBytes += quint64(reader.plainSize());
        if (outcome == BlockReader::EncryptFailed) {
            success = false;
            break;
        }

        const QString stored = localStorage->getFileBlock(filePath, blockNumber);
        const bool forced = sendRest || (shorter && blockNumber == lastBlock);
        if (!forced && !stored.isNull() && stored == reader.hash())
            continue;
        if (stored.isNull() && info.size() == 0)
            break;
        if (reader.plainSize() > 0)
            sendRest = true;

        if (!small && writeSessionId.isEmpty()) {
            writeSessionId = WriteOpen(info.size(), version);
            writeTried = !writeSessionId.isEmpty();
            if (uploadResult == UPLOAD_ALREADY_STORED) {
                emit dataUploaded(quint64(info.size()));
                unreportedBytes = 0;
                break;
            }
            if (uploadResult == UPLOAD_NO_SPACE) {
                success = false;
                break;
            }
        }
        if (!success) {
            qCritical() << kOpenFailed << filePath;
            break;
        }

        if (reader.plainSize() > 0) {
            recordedHashes.insert(blockNumber, reader.hash());
            if (!small) {
                blocks.insert(QString::number(blockNumber) + QLatin1Char('/') + reader.hash(),
                              reader.takeData());
                if (blocks.size() >= NetworkThrottle::blocksPerRequest()) {
                    if (!Write(writeSessionId)) {
                        qCritical() << kBlocksWriteFailed << filePath << kBlockText << blockNumber;
                    } else {
                        emit dataUploaded(unreportedBytes);
                        unreportedBytes = 0;
                    }
                    if (info.size() == 0)
                        success = false;
                }
            } else {
                writeTried = true;
                if (!WriteQuick(reader.data(), reader.hash(), info.size(), version)) {
                    qCritical() << kQuickWriteFailed << filePath << kBlockText << blockNumber;
                } else {
                    emit dataUploaded(unreportedBytes);
                    unreportedBytes = 0;
                }
            }
        }

        if (modificationTime(info) != modTime) {
            success = false;
            uploadResult = UPLOAD_FILE_CHANGING;
            qCritical() << kChanging << filePath;
        }
        if (!success)
            break;
    }

    qDebug() << kFileClose << uploadThreadId.load() << kThreadEnd;
    file.close();

    if (!blocks.isEmpty()) {
        if (!Write(writeSessionId)) {
            qCritical() << kLastWriteFailed << filePath << kBlockText << blockNumber;
        } else {
            emit dataUploaded(unreportedBytes);
            unreportedBytes = 0;
        }
    }
    if (!writeSessionId.isEmpty() && success) {
        if (!WriteClose(writeSessionId))
            qCritical() << kCloseFailed << filePath;
    }
    // What was read must still be what the file holds, or the time stored below would mark
    // newer contents as backed up.
    if (success && (modificationTime(info) != modTime || info.size() != startSize)) {
        success = false;
        uploadResult = UPLOAD_FILE_CHANGING;
        qCritical() << kChanging << filePath;
    }
    if (!running)
        emit stopProcessing();
    // A write that may have reached the server unconfirmed leaves the server's copy unknown:
    // the stored hashes no longer say what it holds, so the next upload sends every block.
    if (!success && writeTried)
        forgetBlockHashes(lastBlock);

    if (!success) {
        if (uploadResult == UPLOAD_CONNECTION_ERROR)
            qCritical() << kConnectionError << filePath;
        else if (uploadResult == UPLOAD_NO_SPACE)
            qCritical() << kNoSpace << filePath;
        else
            qCritical() << kUploadFailed << filePath;
        return;
    }

    if (unreportedBytes != 0)
        emit dataUploaded(unreportedBytes);
    uploadResult = UPLOAD_OK;
    localStorage->storeFileVersion(filePath, version);
    localStorage->storeFileDate(filePath, QDateTime::fromSecsSinceEpoch(modTime));
    for (auto it = recordedHashes.constBegin(); it != recordedHashes.constEnd(); ++it)
        localStorage->storeFileBlock(filePath, it.key(), it.value());
    // Hashes past the new end would let a file that grows back skip its re-grown blocks.
    for (uint n = lastBlock + 1; !localStorage->getFileBlock(filePath, n).isNull(); ++n)
        localStorage->removeFileBlock(filePath, n);
}

void FileScannerThread::forgetBlockHashes(uint lastBlock)
{
    for (uint n = 1; n <= lastBlock; ++n)
        localStorage->removeFileBlock(filePath, n);
    for (uint n = lastBlock + 1; !localStorage->getFileBlock(filePath, n).isNull(); ++n)
        localStorage->removeFileBlock(filePath, n);
}

QString FileScannerThread::WriteOpen(qint64 fileSize, quint32 &version)
{
    QString writeSessionId;
    int lastStatus = 0;
    for (int attempt = 0; attempt < kTries && running; ++attempt) {
        WriteOpenResult reply;
        try {
            reply = storageCommunication->openWrite(sessionId, serverPath, fileSize, version);
        } catch (const std::exception &e) {
            qCritical() << kWriteOpenLabel << e.what();
            continue;
        }
        lastStatus = reply.status;
        if (reply.success) {
            version = reply.version;
            if (!reply.writeSessionId.isEmpty() && reply.version > 0) {
                writeSessionId = reply.writeSessionId;
                break;
            }
            continue;
        }
        if (reply.status == 409) {
            uploadResult = UPLOAD_ALREADY_STORED;
            return QString();
        }
        if (reply.status == 503) {
            uploadResult = UPLOAD_CONNECTION_ERROR;
            continue;
        }
        if (reply.status == 403) {
            uploadResult = UPLOAD_NO_SPACE;
            break;
        }
        if (reply.status == 412)
            emit forceCheckStatus();
        QThread::usleep(kFailurePauseUs);
    }
    if (writeSessionId.isEmpty()) {
        success = false;
        if (lastStatus == 400)
            localStorage->removeFileFromUploadCache(filePath);
    }
    return writeSessionId;
}

bool FileScannerThread::WriteQuick(const QByteArray &block, const QString &hash, qint64 fileSize,
                                   quint32 &version)
{
    for (int attempt = 0; attempt < kTries && running; ++attempt) {
        throttle.start();
        WriteResult reply;
        try {
            reply = storageCommunication->writeQuick(sessionId, block, version, serverPath,
                                                     quint64(fileSize), hash, backupSessionId);
        } catch (const std::exception &e) {
            qCritical() << kWriteLabel << e.what();
            continue;
        }
        if (reply.success) {
            version = reply.version;
            throttle.wait(1);
            return true;
        }
        failedWriteTry(reply.status);
    }
    success = false;
    return false;
}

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

bool FileScannerThread::Write(const QString &writeSessionId)
{
    bool sent = false;
    for (int attempt = 0; attempt < kTries && running; ++attempt) {
        throttle.start();
        RequestResult reply;
        try {
            reply = storageCommunication->writeBlocks(sessionId, writeSessionId, blocks,
                                                      backupSessionId);
        } catch (const std::exception &e) {
            qCritical() << kWriteLabel << e.what();
            continue;
        }
        if (reply.success) {
            throttle.wait(uint(blocks.size()));
            sent = true;
            break;
        }
        failedWriteTry(reply.status);
    }
    blocks.clear();
    if (!sent)
        success = false;
    return sent;
}

bool FileScannerThread::WriteClose(const QString &writeSessionId)
{
    int lastStatus = 0;
    for (int attempt = 0; attempt < kTries && running; ++attempt) {
        RequestResult reply;
        try {
            reply = storageCommunication->closeWrite(sessionId, writeSessionId, backupSessionId);
        } catch (const std::exception &e) {
            qCritical() << kWriteCloseLabel << e.what();
            continue;
        }
        lastStatus = reply.status;
        if (reply.success)
            return true;
        if (reply.status == 412) {
            emit forceCheckStatus();
            QThread::usleep(kClosePauseUs);
        } else if (reply.status == 409) {
            qWarning() << kCloseNotExpected;
            QThread::usleep(kClosePauseUs);
        } else if (reply.status == 400) {
            qWarning() << kCloseNeedsOpen;
        }
    }
    if (lastStatus == 404)
        localStorage->removeFileFromUploadCache(filePath);
    success = false;
    return false;
}
