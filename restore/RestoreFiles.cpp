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
#include "RestoreEntryModel.h"
#include "StorageResults.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QNetworkReply>
#include <QProgressBar>
#include <QTemporaryFile>
#include <QTimer>
#include <QWidget>

#include <limits>
#include <memory>

namespace {

constexpr int kRetryLimit = 3;
constexpr int kErrorLimit = 10;
const char kTempTemplate[] = ".torvaline-restore-XXXXXX";

const char kCanceled[] = "Canceled by user";
const char kNoTempFile[] = "Unable to create temporary file";
const char kRemoveOriginalFile[] = "Unable to remove original file: ";
const char kCreatePath[] = "Could not create path: ";
const char kRemoveOriginalPath[] = "Unable to remove original path: ";
const char kCreateParent[] = "Unable to create parent path: ";
const char kMove[] = "Unable to move from temporary to original path: ";
const char kLimit[] = "Reached connections limit";
const char kSomeFailed[] = "Failed to restore some files";
const char kDecrypting[] = "Error while decrypting";
const char kDecryptingLast[] = "Error while decrypting last part";
const char kMismatch[] = "[VERIFICATION FAIL] Hashes mismatch at block: ";
const char kWriting[] = "Error writing decrypted data to the temporary file: ";
const char kZeroBytes[] = "[QNetworkReplyError] Downloaded 0 bytes.";
const char kDownloaded[] = "[QNetworkReplyError] Downloaded ";
const char kBytesOf[] = " bytes of ";
const char kRefused[] = "Refused restore target: ";
const char kSymlink[] = "Refused restore target behind a symbolic link: ";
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

} // namespace

RestoreFiles::RestoreFiles(const RestoreList &items, QObject *parent, QProgressBar *progressBar,
                           QLabel *fileLabel, const QString &computerName,
                           const QString &platform)
    : QObject(parent)
    , items(items)
    , progressBar(progressBar)
    , fileLabel(fileLabel)
    , monitor(new DownloadStateMonitor(kRetryLimit, kErrorLimit, this))
    , computerName(computerName)
    , platform(platform)
{
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        sessionId = storage->getSessionId();
    connect(monitor, &DownloadStateMonitor::errorLimitReached, this, &RestoreFiles::stopRestore,
            Qt::DirectConnection);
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
}

void RestoreFiles::setTargetFolder(const QString &folder)
{
    targetFolder = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

QString RestoreFiles::errorReason() const
{
    return errorText;
}

QMap<QString, DownloadErrorRecord *> RestoreFiles::failedFiles() const
{
    return monitor->errors();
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
    QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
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
    if (inside && targetFolder.isEmpty())
        inside = QDir::cleanPath(local) == LocalPathMapper::localPath(current.serverPath);
    if (!inside)
        return QString::fromLatin1(kRefused) + current.targetPath;
    QString linkBase = targetFolder;
    if (linkBase.isEmpty()) {
        // Back in place: no link below the backed-up folder that holds the target.
        if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance()) {
            const QStringList folders = storage->getDirectories();
            for (const QString &folder : folders) {
                if (LocalPathMapper::staysInside(local, folder) && folder.size() > linkBase.size())
                    linkBase = QDir::cleanPath(folder);
            }
        }
    }
    if (!linkBase.isEmpty()) {
        const QString link = LocalPathMapper::symbolicLinkOnTheWay(local, linkBase);
        if (!link.isEmpty())
            return QString::fromLatin1(kSymlink) + link;
    }
    return QString();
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
    if (fileLabel)
        fileLabel->setText(current.serverPath);
    if (!selectEntry()) {
        finish();
        return;
    }
    for (;;) {
        const QString local = localOf(current);
        const QString refused = refusal(local);
        if (!refused.isEmpty()) {
            qCritical() << refused;
            monitor->registerGivenUp(new DownloadErrorRecord {current.serverPath, refused, 0});
            items.remove(current.targetPath);
            if (current.type == 1 && progressBar) {
                progressMaximum -= current.size;
                progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
            }
        } else if (current.type == 1) {
            setUpCipher();
            prepareDownload();
            return;
        } else {
            const QFileInfo info(local);
            if (info.exists() && !info.isDir() && !QFile::remove(local)) {
                errorText = QString::fromLatin1(kRemoveOriginalFile) + local;
                finish();
                return;
            }
            if (!QFileInfo(local).exists()) {
                if (!QDir().mkpath(local)) {
                    errorText = QString::fromLatin1(kCreatePath) + local;
                    finish();
                    return;
                }
                qDebug() << "Created path: " << local;
            }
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
        if (stopped)
            return false;
        if (resolveConflict())
            return true;
        bool skip = false;
        switch (conflictPolicy) {
        case ReplaceOnce:
            conflictPolicy = Ask;
            return true;
        case SkipOnce:
            conflictPolicy = Ask;
            skip = true;
            break;
        case SkipAll:
            skip = true;
            break;
        default:
            return true;
        }
        if (!skip)
            return true;
        if (current.type == 1) {
            if (progressBar) {
                progressMaximum -= current.size;
                progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
            }
            items.remove(current.targetPath);
        } else {
            // File names are case-sensitive here: "photos" and "PHOTOS" are two folders.
            const QString prefix = current.targetPath + QLatin1Char('/');
            for (auto it = items.begin(); it != items.end();) {
                if (it.key() == current.targetPath || it.key().startsWith(prefix))
                    it = items.erase(it);
                else
                    ++it;
            }
        }
        if (items.isEmpty())
            return false;
        current = items.first();
    }
}

bool RestoreFiles::resolveConflict()
{
    const QString local = localOf(current);
    const QFileInfo info(local);
    if (conflictPolicy != Ask || !info.exists())
        return false;
    QString text;
    if (info.isDir() && current.type == 1)
        text = QStringLiteral("Path: \n") + local + QString::fromLatin1(kConflictDirectory);
    else if (!info.isDir() && current.type == 0)
        text = QStringLiteral("Path: \n") + local + QString::fromLatin1(kConflictFile);
    else
        return true;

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
    if (tempFile) {
        tempFile->close();
        tempFile->remove();
        tempFile.reset();
    }
}

void RestoreFiles::prepareDownload()
{
    if (finished)
        return;
    ++attempt;
    fileBytesReceived = 0;
    blockBuffer.clear();
    dropTempFile();

    // The temporary file lies beside its target, so that placing it is a rename.
    const QString local = localOf(current);
    const QString parentPath = QFileInfo(local).absolutePath();
    if (!QFileInfo(parentPath).isDir() && !QDir().mkpath(parentPath)) {
        errorText = QString::fromLatin1(kCreateParent) + parentPath;
        qCritical() << errorText;
        finish();
        return;
    }
    tempFile.reset(new QTemporaryFile(parentPath + QLatin1Char('/') + QLatin1String(kTempTemplate)));
    if (!tempFile->open()) {
        tempFile.reset();
        errorText = QString::fromLatin1(kNoTempFile);
        qCritical() << errorText;
        finish();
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

bool RestoreFiles::verifyBlock(const QByteArray &block)
{
    const QString hash =
        QString::fromLatin1(QCryptographicHash::hash(block, QCryptographicHash::Sha1).toHex());
    const bool ok = hash == blockHashes.value(blockNumber);
    ++blockNumber;
    return ok;
}

void RestoreFiles::downloadReadyRead()
{
    if (!reply)
        return;
    const QByteArray data = reply->readAll();
    if (data.isEmpty())
        return;
    fileBytesReceived += data.size();
    totalBytesReceived += data.size();
    blockBuffer += data;
    downloadProgress(0, 0);

    const qint64 contentLength = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
    bool afterBlock = false;
    for (;;) {
        QByteArray block;
        qint64 plainSize = 0;
        bool last = false;
        if (blockBuffer.size() >= BlockSize) {
            block = blockBuffer.left(BlockSize);
            plainSize = qMin<qint64>(current.size, BlockSize);
        } else if (!blockBuffer.isEmpty() && fileBytesReceived == contentLength) {
            block = blockBuffer;
            plainSize = current.size % BlockSize;
            last = true;
        } else {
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
        if (tempFile->write(block) != block.size()) {
            errorText = QString::fromLatin1(kWriting) + tempFile->fileName();
            abortReply();
            blockBuffer.clear();
            return;
        }
        if (plainSize < BlockSize) {
            blockBuffer.clear();
            return;
        }
        blockBuffer.remove(0, BlockSize);
        afterBlock = true;
    }
}

void RestoreFiles::downloadFinished()
{
    qDebug() << "downloadFinished";
    if (finished)
        return;
    const qint64 written = tempFile ? tempFile->size() : 0;
    if (written == 0 && current.size != 0 && errorText.isEmpty())
        errorText = QString::fromLatin1(kZeroBytes);
    if (written != current.size && errorText.isEmpty())
        errorText = QString::fromLatin1(kDownloaded) + QString::number(written)
                    + QString::fromLatin1(kBytesOf) + QString::number(current.size);
    if (tempFile)
        tempFile->close();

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
        const DownloadErrorAction action =
            monitor->registerError(new DownloadErrorRecord {current.serverPath, reason, 0});
        if (action == Retry) {
            totalBytesReceived -= fileBytesReceived;
            qDebug() << "[downloadFinished] prepare new download";
            dropTempFile();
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
            dropTempFile();
            QTimer::singleShot(GiveUpDelayMs, this, &RestoreFiles::startNextDownload);
        } else {
            qDebug() << "[downloadFinished] error limit reached";
            errorText = QString::fromLatin1(kLimit);
            qCritical() << "Download error: " << errorText;
            dropTempFile();
            finish();
        }
        return;
    }

    qWarning() << "Downloaded " << current.targetPath;
    const QString local = localOf(current);
    const QFileInfo info(local);
    if (info.exists() || info.isSymLink()) {
        bool removed = true;
        if (info.isSymLink() || info.isFile())
            removed = QFile::remove(local);
        else if (info.isDir())
            removed = removeTree(local);
        if (!removed) {
            errorText = QString::fromLatin1(kRemoveOriginalPath) + current.targetPath;
            dropTempFile();
            finish();
            return;
        }
        qDebug() << "Original path removed";
    }
    const QString parentPath = local.left(local.lastIndexOf(QLatin1Char('/')));
    if (!parentPath.isEmpty() && !QFileInfo(parentPath).isDir() && !QDir().mkpath(parentPath)) {
        errorText = QString::fromLatin1(kCreateParent) + parentPath;
        qCritical() << errorText;
        dropTempFile();
        finish();
        return;
    }
    if (!tempFile || !tempFile->rename(local)) {
        errorText = QString::fromLatin1(kMove) + local;
        qCritical() << errorText;
        dropTempFile();
        finish();
        return;
    }
    qDebug() << "Successfully renamed to " << tempFile->fileName();
    monitor->removePath(current.serverPath);
    tempFile->setAutoRemove(false);
    tempFile->close();
    tempFile.reset();
    fileBytesReceived = 0;
    blockBuffer.clear();
    markRestored();
    QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
}

bool RestoreFiles::removeTree(const QString &path)
{
    QDirIterator files(path, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                       QDirIterator::Subdirectories);
    QStringList dirs;
    while (files.hasNext()) {
        if (!QFile::remove(files.next()))
            return false;
    }
    QDirIterator subdirs(path, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot,
                         QDirIterator::Subdirectories);
    while (subdirs.hasNext())
        dirs.append(subdirs.next());
    std::sort(dirs.begin(), dirs.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    for (const QString &dir : std::as_const(dirs)) {
        if (!QDir().rmdir(dir))
            return false;
    }
    return QDir().rmdir(path);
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
    for (auto it = item->selectedContent.cbegin(); it != item->selectedContent.cend(); ++it) {
        if (it.value() == value) {
            valueKey = it.key();
            haveValueKey = true;
            break;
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
        } else {
            QStandardItem *root = item->contentRoot;
            for (int row = 0; row < root->rowCount(); ++row) {
                QStandardItem *cell = root->child(row, 0);
                if (!cell || cell->text() != name)
                    continue;
                for (int sub = 0; sub < cell->rowCount(); ++sub) {
                    QStandardItem *child = cell->child(sub, 0);
                    if (child && storedCheckState(child) == Qt::Checked)
                        child->setData(Qt::Unchecked, Qt::CheckStateRole);
                }
                cell->setData(Qt::Unchecked, Qt::CheckStateRole);
                item->selectedContent.remove(qMakePair(name, current.version));
                break;
            }
        }
        item->updateCheckState();
        item->propagateCheckState(true, true);
    }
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
    if (errorText.isEmpty() && !monitor->errors().isEmpty())
        errorText = QString::fromLatin1(kSomeFailed);
    emit restoreCompleted();
}
