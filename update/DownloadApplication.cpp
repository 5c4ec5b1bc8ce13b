// Self-update helpers: the package download, its check and unpacking, the settings upload to
// the server and the installation helpers. Everything runs on the caller's thread.

#include "DownloadApplication.h"

#include "Autostart.h"
#include "LocalStorage.h"
#include "ProcessLauncher.h"
#include "ServiceConfig.h"
#include "ShellLinks.h"
#include "StorageCommunication.h"
#include "StreamLog.h"
#include "TransferWatch.h"
#include "UninstallEntry.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QVariantMap>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <limits>

namespace {

const char kProductWord[] = "Torvaline";
const char kDisplayName[] = "TorvalineClient";
const char kPublisher[] = "Kelvaros";
const char kPackageTooLarge[] = "Package larger than the limit, download stopped; limit in bytes:";
const char kPackageStalled[] = "Package download stalled, nothing received in seconds:";
const char kPackageTooSlow[] = "Package download too slow or too long, stopped after seconds:";
const char kPackageHashMismatch[] = "Package SHA-1 differs from the announced one; announced, received:";
// At most this much of a package waits in the network layer; the sink reads it in pieces of
// the second size.
constexpr qint64 kReplyBufferBytes = 1024 * 1024;
constexpr int kSinkChunkBytes = 256 * 1024;
// An empty, non-null text: the link maker refuses null ones.
const QString kNoText = QStringLiteral("");

// The web site's home address, ending in "/".
QString webSiteHomeAddress()
{
    return QStringLiteral("https://") + ServiceConfig::webSiteHost() + QLatin1Char('/');
}

// Files and folders of a folder, hidden ones included, without "." and "..".
QFileInfoList folderEntries(const QString &folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Size in KiB of the files lying directly in the folder (hidden ones left out).
int programFolderSizeKiB(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files))
        bytes += entry.size();
    return int(qMin<qint64>(bytes / 1024, std::numeric_limits<int>::max()));
}

// Whether an archive entry name stays inside the folder it is unpacked into: relative, without
// "..", backslashes or a drive.
bool isSafeEntryName(const QString &name)
{
    static const QRegularExpression drive(QStringLiteral("^[A-Za-z]:"));
    if (name.isEmpty() || name.startsWith(QLatin1Char('/')) || name.contains(QLatin1Char('\\'))
        || name.contains(drive))
        return false;
    const QStringList parts = name.split(QLatin1Char('/'));
    return !parts.contains(QStringLiteral(".."));
}

// Creates the folder with its missing parents below root; false when that fails or it lies
// outside root.
bool makeFolderInside(const QString &root, const QString &path)
{
    if (!QDir().mkpath(path))
        return false;
    const QString canonicalRoot = QFileInfo(root).canonicalFilePath();
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return !canonicalRoot.isEmpty()
           && (canonical == canonicalRoot || canonical.startsWith(canonicalRoot + QLatin1Char('/')));
}

// Whether anything (a folder, a file, a dangling link) has the path's name.
bool pathTaken(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() || info.isSymLink();
}

// renameat2 of one path onto another; errno tells why it failed.
bool renamePath(const QString &from, const QString &to, unsigned int flags)
{
    return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                       flags)
           == 0;
}

// Whether renameat2 failed for want of the flag's support (a file system without it).
bool flagUnsupported()
{
    return errno == EINVAL || errno == ENOSYS;
}

// Renames to a name nothing has; false when the name is taken.
bool renameToFreeName(const QString &from, const QString &to)
{
    if (renamePath(from, to, RENAME_NOREPLACE))
        return true;
    return flagUnsupported() && !pathTaken(to) && QDir().rename(from, to);
}

// Removes a folder tree, or a file or link, at the path.
void removeEntry(const QString &path)
{
    const QFileInfo info(path);
    if (info.isDir() && !info.isSymLink())
        DownloadApplication::removeDir(path);
    else
        QFile::remove(path);
}

// Called after each step of replaceFolder (tests only).
std::function<void(const QString &)> &swapHook()
{
    static std::function<void(const QString &)> hook;
    return hook;
}

void swapStep(const char *step)
{
    if (swapHook())
        swapHook()(QString::fromLatin1(step));
}

// The announced hash as a log item: only a SHA-1's 40 hexadecimal digits are shown as they came.
QString shownHash(const QByteArray &hash)
{
    static const QRegularExpression sha1(QStringLiteral("^[0-9A-Fa-f]{40}$"));
    const QString text = QString::fromLatin1(hash);
    return sha1.match(text).hasMatch() ? text : QStringLiteral("(not a SHA-1)");
}

// A new, empty, private folder beside the path ("." + its name + a random suffix), removed with
// everything in it when the object ends unless it was moved to the path.
class StagingFolder
{
public:
    explicit StagingFolder(const QString &path)
        : target(QDir::cleanPath(path)),
          dir(QFileInfo(target).path() + QStringLiteral("/.") + QFileInfo(target).fileName()
              + QStringLiteral("-XXXXXX"))
    {
    }
    bool isValid() const { return dir.isValid() && !QFileInfo(target).fileName().isEmpty(); }
    QString path() const { return dir.path(); }
    // Renames the folder to the path, which must not exist.
    bool moveIntoPlace()
    {
        if (!renameToFreeName(dir.path(), target))
            return false;
        dir.setAutoRemove(false);
        return true;
    }

private:
    QString target;
    QTemporaryDir dir;
};

// An archive of nothing but its end record: the unzip code cannot open it, yet it is a valid,
// empty archive.
bool isEmptyArchive(const QString &zipPath)
{
    QFile file(zipPath);
    if (!file.open(QIODevice::ReadOnly) || file.size() < 22 || file.size() > 22 + 0xffff)
        return false;
    const QByteArray bytes = file.readAll();
    const auto u16 = [&bytes](int at) { return quint8(bytes[at]) | (quint8(bytes[at + 1]) << 8); };
    return bytes.startsWith(QByteArray("PK\x05\x06", 4)) && u16(8) == 0 && u16(10) == 0
           && bytes.size() == 22 + u16(20);
}

// Unix mode bits of an entry: executables stay executable, nothing beyond rwxr-xr-x.
QFile::Permissions unpackedPermissions(const QuaZipFileInfo64 &info)
{
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser
                                     | QFile::ReadGroup | QFile::ReadOther;
    if (info.getPermissions() & (QFile::ExeOwner | QFile::ExeUser))
        permissions |= QFile::ExeOwner | QFile::ExeUser | QFile::ExeGroup | QFile::ExeOther;
    return permissions;
}

// a * b, or the largest qint64 where that does not fit (a crafted compressed size).
qint64 saturatedProduct(quint64 a, qint64 b)
{
    constexpr quint64 largest = quint64(std::numeric_limits<qint64>::max());
    if (b <= 0)
        return 0;
    if (a > largest / quint64(b))
        return std::numeric_limits<qint64>::max();
    return qint64(a * quint64(b));
}

// One entry: the current file of the archive into the target folder. false on any failure
// (the reason logged).
bool unpackEntry(QuaZip &zip, const QString &targetDir, const UnpackLimits &limits, qint64 &total)
{
    QuaZipFileInfo64 info;
    if (!zip.getCurrentFileInfo(&info)) {
        qWarning("unpack(): getCurrentFileInfo(): %d\n", zip.getZipError());
        return false;
    }
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("unpack(): file.open(): %d", file.getZipError());
        return false;
    }
    const QString name = file.getActualFileName();
    if (file.getZipError() != UNZ_OK) {
        qWarning("unpack(): file.getFileName(): %d", file.getZipError());
        return false;
    }
    if (!isSafeEntryName(name)) {
        qWarning("unpack(): unsafe entry name: %s", qUtf8Printable(name));
        return false;
    }
    const QString path = targetDir + QLatin1Char('/') + name;
    const int slash = name.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0 && !makeFolderInside(targetDir, targetDir + QLatin1Char('/') + name.left(slash))) {
        qWarning("unpack(): cannot create directory: %s", qUtf8Printable(name.left(slash)));
        return false;
    }
    if (!name.endsWith(QLatin1Char('/'))) {
        if (QFileInfo(path).isSymLink() || QFileInfo(path).isDir()) {
            qWarning("unpack(): cannot write file: %s", qUtf8Printable(name));
            return false;
        }
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qWarning("unpack(): cannot write file: %s", qUtf8Printable(name));
            return false;
        }
        // The bytes really read count, not the sizes the archive claims.
        const qint64 entryLimit = qMax(limits.ratioFloorBytes, saturatedProduct(info.compressedSize, limits.expansionRatio));
        qint64 written = 0;
        char buffer[4096];
        qint64 n;
        while ((n = file.read(buffer, sizeof buffer)) > 0) {
            written += n;
            total += n;
            if (written > entryLimit || total > limits.totalBytes) {
                qWarning("unpack(): entry too large: %s", qUtf8Printable(name));
                return false;
            }
            if (out.write(buffer, n) != n) {
                qWarning("unpack(): cannot write file: %s", qUtf8Printable(name));
                return false;
            }
        }
        out.setPermissions(unpackedPermissions(info));
        if (!out.flush()) {
            qWarning("unpack(): cannot write file: %s", qUtf8Printable(name));
            return false;
        }
        out.close();
    }
    if (file.getZipError() != UNZ_OK) {
        qWarning("update(): file.getFileName(): %d", file.getZipError());
        return false;
    }
    if (!file.atEnd()) {
        qWarning("update(): read all but not EOF");
        return false;
    }
    file.close();
    if (file.getZipError() != UNZ_OK) {
        qWarning("update(): file.close(): %d", file.getZipError());
        return false;
    }
    return true;
}

// Every entry of the archive into the folder, which exists and is empty.
bool extract(const QString &zipPath, const QString &folder, const UnpackLimits &limits)
{
    QuaZip zip(QDir::toNativeSeparators(zipPath));
    if (!zip.open(QuaZip::mdUnzip)) {
        if (isEmptyArchive(zipPath))
            return true;
        qWarning("unpack(): zip.open(): %d", zip.getZipError());
        return false;
    }
    zip.setFileNameCodec("IBM866");

    const QString target = QDir::toNativeSeparators(folder);
    qint64 total = 0;
    bool ok = true;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (!unpackEntry(zip, target, limits, total)) {
            ok = false;
            break;
        }
    }
    if (ok && zip.getZipError() != UNZ_OK) {
        qWarning("unpack(): goToNextFile(): %d", zip.getZipError());
        ok = false;
    }
    zip.close();
    if (ok && zip.getZipError() != UNZ_OK) {
        qWarning("update(): zip.close(): %d", zip.getZipError());
        ok = false;
    }
    return ok;
}

// The overall limit alone, for a second watch once the body's length is known.
TransferWatch::Limits overallOnly(TransferWatch::Limits limits)
{
    limits.minBytesPerSecond = 0;
    return limits;
}

// Whether the reply's current answer is a successful one (2xx): the package itself, not a
// redirect or an error page.
bool isSuccessAnswer(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

// Where a package body goes as it arrives: the package file, opened at the first bytes of a
// successful answer, and the SHA-1 over the same bytes. The body of any other answer is read
// and dropped, and counts toward no limit. Past the size limit, or when the file fails, the
// sink takes nothing more.
class PackageSink
{
public:
    enum Fault { None, TooLarge, FileFailed };

    PackageSink(QFile *file, qint64 maxBytes) : file(file), maxBytes(maxBytes) {}

    // Whether the announced length of the package's body is within the limit (none announced: yes).
    bool acceptsLength(const QVariant &length)
    {
        bool known = false;
        const qint64 bytes = length.toLongLong(&known);
        if (known && bytes > maxBytes)
            failure = TooLarge;
        return failure == None;
    }
    // Takes what the reply holds; false once the sink has failed.
    bool take(QNetworkReply *reply)
    {
        const bool kept = isSuccessAnswer(reply);
        if (kept && failure == None && !open())
            return false;
        while (failure == None && reply->bytesAvailable() > 0) {
            const qint64 n = reply->read(buffer.data(), buffer.size());
            if (n <= 0)
                break;
            if (!kept)
                continue;
            received += n;
            if (received > maxBytes) {
                failure = TooLarge;
            } else {
                hash.addData(QByteArrayView(buffer.constData(), n));
                if (file->write(buffer.constData(), n) != n)
                    failure = FileFailed;
            }
        }
        return failure == None;
    }
    // Closes the file (made empty when no bytes came); false when it could not be written.
    bool finish()
    {
        if (!open())
            return false;
        const bool flushed = file->flush();
        file->close();
        return flushed;
    }
    Fault fault() const { return failure; }
    QByteArray digest() const { return hash.result(); }

private:
    bool open()
    {
        if (!file->isOpen() && !file->open(QIODevice::WriteOnly))
            failure = FileFailed;
        return failure == None;
    }

    QFile *file;
    qint64 maxBytes;
    qint64 received = 0;
    Fault failure = None;
    QCryptographicHash hash{QCryptographicHash::Sha1};
    QByteArray buffer = QByteArray(kSinkChunkBytes, Qt::Uninitialized);
};

} // namespace

DownloadApplication::DownloadApplication(const QString &targetDir, const QUrl &url,
                                         const QByteArray &expectedHash, QProgressBar *progressBar)
    : targetDir(targetDir), url(url), expectedHash(expectedHash), progressBar(progressBar)
{
}

DownloadApplication::~DownloadApplication()
{
    delete packageFile;
}

bool DownloadApplication::download(const bool *cancelled)
{
    // Nothing is written into an existing folder; the package and its files go into a new one.
    if (pathTaken(targetDir)) {
        StreamLog::critical("Unable to save the file: ", QStringLiteral("folder exists: ") + targetDir);
        return false;
    }
    StagingFolder staging(targetDir);
    const QString fileName = QFileInfo(url.path()).fileName();
    packageFile = new QFile(staging.path() + QLatin1Char('/') + fileName);
    PackageSink sink(packageFile, limits.maxBytes);

    networkManager = new QNetworkAccessManager(this);
    const auto takeOrAbort = [this, &sink] {
        if (!sink.take(reply))
            reply->abort();
    };
    bool lengthWatched = false;
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    int redirectsLeft = QNetworkRequest().maximumRedirectsAllowed();
    QString refusedRedirect;
    // Redirects are followed here, a reply of its own for each answer: when the network layer
    // follows one itself, it may send the redirected request a second time.
    std::function<void(const QUrl &)> send = [&](const QUrl &location) {
        QNetworkRequest request(location);
        request.setTransferTimeout(limits.stallMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        reply = networkManager->get(request);
        // What the network layer holds for the sink stays small however fast the data comes.
        reply->setReadBufferSize(kReplyBufferBytes);
        connect(reply, &QNetworkReply::downloadProgress, this, &DownloadApplication::updateDownloadProgress);
        // The overall limit counts from the first request.
        TransferWatch::Limits watch = watchLimits(limits.maxBytes);
        watch.overallMs = qMax<qint64>(1, watch.overallMs - elapsed.elapsed());
        TransferWatch::watch(reply, watch);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, &sink, &lengthWatched] {
            // Only the package's own answer tells its length: not a redirect, not an error page.
            if (!isSuccessAnswer(reply))
                return;
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (!sink.acceptsLength(length)) {
                reply->abort();
            } else if (length.isValid() && !lengthWatched) {
                lengthWatched = true;
                TransferWatch::watch(reply, overallOnly(watchLimits(length.toLongLong())));
            }
        });
        connect(reply, &QNetworkReply::readyRead, this, takeOrAbort);
        connect(reply, &QNetworkReply::finished, this, [&] {
            const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
            if (!target.isValid() || isCancelled(cancelled) || sink.fault() != PackageSink::None
                || reply->error() != QNetworkReply::NoError) {
                loop.quit();
                return;
            }
            // As the network layer's own rules: a limited number, and never from https to http.
            const QUrl next = reply->url().resolved(target.toUrl());
            if (redirectsLeft-- <= 0)
                refusedRedirect = QStringLiteral("Too many redirects");
            else if (next.scheme() != QLatin1String("https")
                     && !(next.scheme() == QLatin1String("http") && reply->url().scheme() == QLatin1String("http")))
                refusedRedirect = QStringLiteral("Insecure redirect");
            if (!refusedRedirect.isEmpty()) {
                loop.quit();
                return;
            }
            disconnect(reply, nullptr, this, nullptr);
            reply->deleteLater();
            send(next);
        });
    };
    send(url);
    if (!reply->isFinished())
        loop.exec();
    if (!isCancelled(cancelled) && sink.fault() == PackageSink::None && reply->error() == QNetworkReply::NoError)
        takeOrAbort();
    // The lambdas hold this frame's sink.
    disconnect(reply, nullptr, this, nullptr);

    if (isCancelled(cancelled)) {
        reply->deleteLater();
        return false;
    }
    switch (sink.fault()) {
    case PackageSink::None:
        break;
    case PackageSink::TooLarge:
        StreamLog::critical(kPackageTooLarge, limits.maxBytes);
        reply->deleteLater();
        return false;
    case PackageSink::FileFailed:
        StreamLog::critical("Unable to save the file: ", packageFile->errorString());
        reply->deleteLater();
        return false;
    }
    if (TransferWatch::expired(reply)) {
        StreamLog::critical(kPackageTooSlow, (elapsed.elapsed() + 500) / 1000);
        reply->deleteLater();
        return false;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Not cancelled and not stopped by the sink or a watch: the request's transfer time-out.
        StreamLog::critical(kPackageStalled, limits.stallMs / 1000);
        reply->deleteLater();
        return false;
    }
    if (reply->error() != QNetworkReply::NoError) {
        StreamLog::critical("Error ", reply->errorString());
        return false;
    }
    if (!refusedRedirect.isEmpty()) {
        StreamLog::critical("Error ", refusedRedirect);
        reply->deleteLater();
        return false;
    }
    reply->deleteLater();
    if (!staging.isValid() || !sink.finish()) {
        StreamLog::critical("Unable to save the file: ",
                            staging.isValid() ? packageFile->errorString() : QStringLiteral("cannot create folder"));
        return false;
    }
    if (isCancelled(cancelled))
        return false;
    if (!hashMatches(sink.digest())) {
        StreamLog::warning(kPackageHashMismatch, shownHash(expectedHash), QString::fromLatin1(sink.digest().toHex()));
        return false;
    }
    if (!extract(packageFile->fileName(), staging.path(), UnpackLimits()) || !staging.moveIntoPlace()) {
        StreamLog::critical("Unpacking failed");
        return false;
    }
    packageFile->setFileName(targetDir + QLatin1Char('/') + fileName);
    return true;
}

TransferWatch::Limits DownloadApplication::watchLimits(qint64 expectedBytes) const
{
    TransferWatch::Limits watch = TransferWatch::slowTransfer();
    const qint64 rate = qMax<qint64>(1, limits.overallBytesPerSecond);
    watch.overallMs = limits.overallBaseMs + qMax<qint64>(0, expectedBytes) / rate * 1000;
    return watch;
}

void DownloadApplication::setLimits(const DownloadLimits &downloadLimits)
{
    limits = downloadLimits;
}

QString DownloadApplication::programFolderName(const QString &version)
{
    return QStringLiteral("Torvaline-%1-%2").arg(version, ServiceConfig::platformName());
}

bool DownloadApplication::isAcceptablePackage(const QString &version, const QUrl &location)
{
    static const QRegularExpression versionForm(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    const QString expectedFile = programFolderName(version) + QStringLiteral(".zip");
    return versionForm.match(version).hasMatch() && location.isValid()
           && location.scheme() == QLatin1String("https") && !location.host().isEmpty()
           && location.path().endsWith(QLatin1Char('/') + expectedFile);
}

bool DownloadApplication::isNewerVersion(const QString &version, const QString &than)
{
    static const QRegularExpression versionForm(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (!versionForm.match(version).hasMatch() || !versionForm.match(than).hasMatch())
        return false;
    const QStringList a = version.split(QLatin1Char('.'));
    const QStringList b = than.split(QLatin1Char('.'));
    for (int i = 0; i < qMax(a.size(), b.size()); ++i) {
        // Leading zeros carry no value; a part too long for a number still compares by length.
        QString x = i < a.size() ? a.at(i) : QStringLiteral("0");
        QString y = i < b.size() ? b.at(i) : QStringLiteral("0");
        while (x.size() > 1 && x.startsWith(QLatin1Char('0')))
            x.remove(0, 1);
        while (y.size() > 1 && y.startsWith(QLatin1Char('0')))
            y.remove(0, 1);
        if (x.size() != y.size())
            return x.size() > y.size();
        if (x != y)
            return x > y;
    }
    return false;
}

bool DownloadApplication::verifyHash(const QByteArray &data) const
{
    return hashMatches(QCryptographicHash::hash(data, QCryptographicHash::Sha1));
}

bool DownloadApplication::hashMatches(const QByteArray &digest) const
{
    return digest.toHex() == expectedHash;
}

void DownloadApplication::updateDownloadProgress(qint64 received, qint64 total)
{
    bytesReceived = received;
    bytesTotal = total;
    if (progressBar)
        refreshProgress();
}

void DownloadApplication::abort()
{
    aborted = true;
    if (reply)
        reply->abort();
}

void DownloadApplication::refreshProgress()
{
    progressBar->setMaximum(int(bytesTotal));
    progressBar->setValue(int(bytesReceived));
}

bool DownloadApplication::unpack(const QString &zipPath, const QString &targetDir, const UnpackLimits &limits)
{
    if (pathTaken(targetDir)) {
        qWarning("unpack(): target exists: %s", qUtf8Printable(targetDir));
        return false;
    }
    StagingFolder staging(targetDir);
    if (!staging.isValid()) {
        qWarning("unpack(): cannot create directory: %s", qUtf8Printable(targetDir));
        return false;
    }
    if (!extract(zipPath, staging.path(), limits))
        return false;
    if (!staging.moveIntoPlace()) {
        qWarning("unpack(): cannot create directory: %s", qUtf8Printable(targetDir));
        return false;
    }
    return true;
}

bool DownloadApplication::saveConfigurationToServer()
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QSharedPointer<StorageCommunication> communication(new StorageCommunication());
    if (!storage || !communication)
        return false;

    const QString sessionId = storage->getSessionId();

    QVariantMap config;
    config.insert(QStringLiteral("directories"), storage->getDirectories().join(QLatin1Char(',')));
    config.insert(QStringLiteral("restore_paths"),
                  storage->getRestoreDestinationFolders().join(QLatin1Char(',')));
    config.insert(QStringLiteral("exclusions"), storage->getExcludedExtensions().join(QLatin1Char('|')));
    config.insert(QStringLiteral("cpu_usage"), storage->getCpuUsage());
    config.insert(QStringLiteral("throughput_value"), uint(storage->getNetworkThroughput()));
    config.insert(QStringLiteral("backup_delta"), uint(storage->getBackupDelta()));

    const RequestResult result = communication->writeConfig(sessionId, config);
    if (!result.success) {
        StreamLog::critical("Error while saving configuration");
        return false;
    }
    return true;
}

bool DownloadApplication::addAutostart(const QString &executablePath)
{
    Autostart::add(QFileInfo(executablePath).absoluteFilePath());
    return true;
}

bool DownloadApplication::removeAutostart()
{
    Autostart::remove();
    return true;
}

bool DownloadApplication::writeUninstallEntry(const QString &executablePath)
{
    const QString version = ServiceConfig::clientVersion();
    const int lastDot = version.lastIndexOf(QLatin1Char('.'));
    UninstallEntry::Values values;
    values << qMakePair(QStringLiteral("DisplayName"), QVariant(QString::fromLatin1(kDisplayName)));
    values << qMakePair(QStringLiteral("UninstallString"),
                        QVariant(executablePath + QStringLiteral(" -uninstall")));
    values << qMakePair(QStringLiteral("Publisher"), QVariant(QString::fromLatin1(kPublisher)));
    values << qMakePair(QStringLiteral("DisplayVersion"), QVariant(version));
    values << qMakePair(QStringLiteral("DisplayIcon"), QVariant(executablePath));
    values << qMakePair(QStringLiteral("InstallLocation"), QVariant(executablePath));
    values << qMakePair(QStringLiteral("MajorVersion"), QVariant(version.left(lastDot)));
    values << qMakePair(QStringLiteral("MinorVersion"), QVariant(version.mid(lastDot + 1)));
    const QString programFolder = QFileInfo(QFileInfo(executablePath).absoluteFilePath()).path();
    values << qMakePair(QStringLiteral("EstimatedSize"), QVariant(programFolderSizeKiB(programFolder)));
    UninstallEntry::write(values);
    return true;
}

bool DownloadApplication::removeUninstallEntry()
{
    UninstallEntry::remove();
    return true;
}

QString DownloadApplication::startMenuFolder()
{
    return startMenuProgramsFolder() + QLatin1Char('/') + QLatin1String(kProductWord);
}

bool DownloadApplication::createShortcuts(const QString &executablePath)
{
    const QString folder = startMenuFolder();
    QDir().mkpath(folder);
    // The links start the client in its own program folder.
    const QString workingDirectory =
        QFileInfo(QDir(startMenuProgramsFolder()).absoluteFilePath(executablePath)).path();
    CreateShellLink(executablePath, kNoText,
                    folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Torvaline")),
                    QStringLiteral("Run Torvaline"), 0, workingDirectory, kNoText, 0);
    CreateShellLink(executablePath, QStringLiteral("-uninstall"),
                    folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Uninstall")),
                    QStringLiteral("Uninstall Torvaline Application"), 0, workingDirectory,
                    kNoText, 0);
    CreateWebLink(webSiteHomeAddress(),
                  folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Torvaline Website")),
                  QStringLiteral("Torvaline Website"));
    writeUninstallEntry(executablePath);
    return true;
}

bool DownloadApplication::removeStartMenuFolder()
{
    removeDir(startMenuFolder());
    return true;
}

void DownloadApplication::disableWindowsBackupMonitoring()
{
}

bool DownloadApplication::startProgram(const QString &folder, const QString &executableName)
{
    return ProcessLauncher::instance()->startDetached(folder + executableName, QStringList{QString()},
                                                      folder);
}

bool DownloadApplication::copyDir(const QString &sourceFolder, const QString &targetFolder)
{
    if (!QFileInfo(sourceFolder).isDir())
        return false;
    if (!QFileInfo(targetFolder).isDir() && !QDir().mkdir(targetFolder))
        return false;
    bool ok = true;
    for (const QFileInfo &entry : folderEntries(sourceFolder)) {
        const QString target = targetFolder + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!QDir().mkdir(target)) {
                StreamLog::critical("Could not create directory: ", entry.fileName());
                if (!QFileInfo(target).isDir())
                    ok = false;
            }
            if (!copyDir(entry.filePath(), target))
                ok = false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            StreamLog::critical("Could not copy file", entry.absoluteFilePath());
            ok = false;
        }
    }
    return ok;
}

bool DownloadApplication::replaceFolder(const QString &newFolder, const QString &target)
{
    const QFileInfo fresh(newFolder);
    if (!fresh.isDir() || fresh.isSymLink())
        return false;
    if (!pathTaken(target)) {
        if (!renameToFreeName(newFolder, target))
            return false;
        swapStep("renamed");
        return true;
    }
    // One step: the target's name never goes without a complete folder; the old one takes the
    // new folder's name until it is removed.
    if (renamePath(newFolder, target, RENAME_EXCHANGE)) {
        swapStep("exchanged");
        removeEntry(newFolder);
        swapStep("removed");
        return true;
    }
    if (!flagUnsupported())
        return false;
    // A file system without the exchange: the old folder goes aside first.
    QString aside = target + QStringLiteral(".old");
    for (int i = 1; pathTaken(aside); ++i)
        aside = target + QStringLiteral(".old%1").arg(i);
    if (!QDir().rename(target, aside))
        return false;
    swapStep("moved aside");
    if (!QDir().rename(newFolder, target)) {
        QDir().rename(aside, target);
        return false;
    }
    swapStep("renamed");
    removeEntry(aside);
    swapStep("removed");
    return true;
}

void DownloadApplication::removeSwapLeftovers(const QString &folder)
{
    // The program folder names, and what a cut-short swap or unpack leaves beside one: the new
    // folders made hidden beside it (random suffix or ".new") and the old ones moved aside.
    const QString program = QStringLiteral("Torvaline-[0-9]+(?:\\.[0-9]+)*-")
                            + QRegularExpression::escape(ServiceConfig::platformName());
    const QRegularExpression leftover(
        QStringLiteral("^(?:\\.\\.?%1(?:\\.new)?-[A-Za-z0-9]{6}|\\.%1\\.new|%1\\.old[0-9]*)$").arg(program));
    for (const QFileInfo &entry : folderEntries(folder)) {
        if (leftover.match(entry.fileName()).hasMatch()) {
            StreamLog::warning("Removing what an earlier installation left:", entry.fileName());
            removeEntry(entry.filePath());
        }
    }
}

void DownloadApplication::setSwapHookForTesting(std::function<void(const QString &step)> hook)
{
    swapHook() = std::move(hook);
}

bool DownloadApplication::removeDir(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return false;
    for (const QFileInfo &entry : folderEntries(folder)) {
        if (entry.isDir() && !entry.isSymLink()) {
            removeDir(entry.filePath());
        } else if (!QFile::remove(entry.filePath())) {
            StreamLog::critical("could not remove file", entry.absoluteFilePath());
        }
    }
    if (!QDir().rmdir(folder))
        StreamLog::critical("could not remove dir", folder);
    return true;
}
