// RestoreFiles: a file's fetch: its temporary file, the hash list, the streamed reply read in
// step with decryption, each block checked against its hash and written. GUI thread, driven
// by the reply's signals.

#include "RestoreFiles.h"
#include "RestoreFiles_p.h"

#include "FileCipher.h"
#include "PathUtils.h"
#include "RequestScope.h"
#include "StorageResults.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QNetworkReply>
#include <QProgressBar>
#include <QTimer>

#include <botan/hash.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <unistd.h>

namespace {

const char kDecrypting[] = "Error while decrypting";
const char kDecryptingLast[] = "Error while decrypting last part";
const char kMismatch[] = "[VERIFICATION FAIL] Hashes mismatch at block: ";
const char kWriting[] = "Error writing decrypted data to the temporary file: ";

} // namespace

using namespace RestoreFilesHelpers;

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
