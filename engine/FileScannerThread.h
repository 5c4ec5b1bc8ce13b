// FileScannerThread: the upload worker; run() uploads one file of the upload queue in encrypted
// 65536-byte blocks on its own thread. The pool sets it up and reads its outcome from its thread.
#pragma once

#include "EngineClock.h"
#include "NetworkThrottle.h"

#include <QByteArray>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <memory>

namespace Botan {
class HashFunction;
}

class FileCipher;
class LocalStorage;
class QIODevice;
class StorageCommunication;

// Outcome of one file upload.
enum UploadResult {
    UPLOAD_OK = 0,
    UPLOAD_ALREADY_STORED = 1,   // "write/open" answered 409; a finished worker reports UPLOAD_OK
    UPLOAD_CONNECTION_ERROR = 2, // failed, and a request was answered 503
    UPLOAD_NO_SPACE = 3,         // failed, and a request was answered 403
    UPLOAD_FILE_CHANGING = 4,    // modified less than 30 s before the run, or during it
    UPLOAD_FAILED = 5
};

// The read-hash-encrypt step of the upload worker: reads the next block of an open file into one
// reused buffer, hashes the plain bytes with SHA-1 and encrypts the block in place, continuing the
// cipher's stream. Used on one thread.
class BlockReader
{
public:
    enum Outcome { Read, ReadFailed, EncryptFailed };

    static constexpr int BlockSize = 65536;

    explicit BlockReader(FileCipher &cipher);
    ~BlockReader();

    BlockReader(const BlockReader &) = delete;
    BlockReader &operator=(const BlockReader &) = delete;

    // Reads up to BlockSize bytes. A read error, or no bytes before the end of the file, fails.
    Outcome next(QIODevice &file);

    // The encrypted block (made up to a multiple of 16), its plain length and plain SHA-1 (hex).
    const QByteArray &data() const { return block; }
    int plainSize() const { return plainLength; }
    const QString &hash() const { return blockHash; }
    // Hands the encrypted block over without a copy; the next read uses a fresh buffer.
    QByteArray takeData();

private:
    FileCipher &cipher;
    std::unique_ptr<Botan::HashFunction> sha1;
    QByteArray block;
    int plainLength = 0;
    QString blockHash;
};

class FileScannerThread : public QThread
{
    Q_OBJECT

public:
    FileScannerThread();
    ~FileScannerThread() override;

    void setBackupSessionId(const QString &id);
    // The time the change window is measured against; set before start().
    void setClock(EngineClock clock);
    // Gives the worker its next file; also arms it, so that a stop before the start sticks.
    void setFile(const QString &path, const QString &sessionId);
    // Callable from any thread; ends a waiting request through stopProcessing().
    void stop();
    bool isSuccess() const;
    UploadResult result() const;
    // The id of the thread of the latest run (-1 before the first), for log lines.
    int threadId() const;

signals:
    void stopProcessing();
    void dataUploaded(quint64 dataSentSize);
    void forceCheckStatus();

protected:
    void run() override;

private:
    struct FileRun;

    // The steps of one file: may it go now; read, hash, encrypt and send the changed blocks
    // (false when the file could not be opened: no closing steps); close; record.
    void upload();
    bool admitFile(FileRun &run);
    bool sendChangedBlocks(FileRun &run);
    void closeFile(FileRun &run);
    void recordFile(FileRun &run);

    bool openFile(FileRun &run);
    static bool carriesNewSize(const FileRun &run);
    static bool isBlockToSend(const FileRun &run, const QString &stored, const QString &hash);
    // Opens the write session at the file's first changed block; false ends the block loop.
    bool openWriteSession(FileRun &run);
    void sendBlock(FileRun &run, BlockReader &reader);
    // After a quick or block write: logs a failure with the block number, or reports the bytes.
    void reportSent(FileRun &run, bool sent, const char *failure);
    bool changedDuringRun(const FileRun &run) const;
    void markChanging();

    QString WriteOpen(qint64 fileSize, quint32 &version);
    bool WriteQuick(const QByteArray &block, const QString &hash, qint64 fileSize,
                    quint32 &version);
    bool Write(const QString &writeSessionId);
    // What a failed quick or block write means for the file, then the pause before the next try.
    void failedWriteTry(int status);
    bool WriteClose(const QString &writeSessionId);
    bool isExcluded() const;
    // Drops the file's stored block hashes (blocks 1..lastBlock and any stored beyond).
    void forgetBlockHashes(uint lastBlock);
    void dropHashesPastEnd(uint lastBlock);

    std::atomic<bool> running{false};
    std::atomic<bool> success{false};
    std::atomic<UploadResult> uploadResult{UPLOAD_FAILED};
    QString sessionId;
    QSharedPointer<StorageCommunication> storageCommunication;
    NetworkThrottle throttle;
    QSharedPointer<LocalStorage> localStorage;
    QMap<QString, QByteArray> blocks;
    QString backupSessionId;
    std::atomic<int> uploadThreadId{-1};
    QString filePath;
    QString serverPath;
    EngineClock clock = systemClock();
};
