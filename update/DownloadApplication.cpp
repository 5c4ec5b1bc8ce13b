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
#include "UninstallEntry.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QVariantMap>

#include <limits>

namespace {

const char kProductWord[] = "Torvaline";
const char kDisplayName[] = "TorvalineClient";
const char kPublisher[] = "Kelvaros";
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

// What one unpack wrote, so that a failed unpack can take it back.
class UnpackRecord
{
public:
    explicit UnpackRecord(const QString &root) : root(QDir(root).canonicalPath()) {}

    // Creates the folder with its missing parents; false when that fails or it lies outside.
    bool makeFolder(const QString &path)
    {
        QStringList missing;
        for (QString p = QDir::cleanPath(path); !QFileInfo::exists(p); p = QFileInfo(p).path())
            missing.prepend(p);
        if (!QDir().mkpath(path))
            return false;
        folders += missing;
        return isInside(path);
    }
    bool isInside(const QString &path) const
    {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        return !root.isEmpty() && (canonical == root || canonical.startsWith(root + QLatin1Char('/')));
    }
    void addFile(const QString &path) { files << path; }
    void takeBack()
    {
        for (const QString &file : std::as_const(files))
            QFile::remove(file);
        for (int i = folders.size() - 1; i >= 0; --i)
            QDir().rmdir(folders.at(i));
    }

private:
    QString root;
    QStringList files;
    QStringList folders;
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

// One entry: the current file of the archive into the target folder. false on any failure
// (the reason logged).
bool unpackEntry(QuaZip &zip, const QString &targetDir, UnpackRecord &record)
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
    if (slash >= 0 && !record.makeFolder(targetDir + QLatin1Char('/') + name.left(slash))) {
        qWarning("unpack(): cannot create directory: %s", qUtf8Printable(name.left(slash)));
        return false;
    }
    if (!name.endsWith(QLatin1Char('/'))) {
        if (QFileInfo(path).isSymLink() || QFileInfo(path).isDir()) {
            qWarning("unpack(): cannot write file: %s", qUtf8Printable(name));
            return false;
        }
        QFile out(path);
        record.addFile(path);
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            qWarning("unpack(): cannot write file: %s", qUtf8Printable(name));
            return false;
        }
        char buffer[4096];
        qint64 n;
        while ((n = file.read(buffer, sizeof buffer)) > 0) {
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
    const QString packagePath = targetDir + QLatin1Char('/') + QFileInfo(url.path()).fileName();
    packageFile = new QFile(packagePath);

    networkManager = new QNetworkAccessManager(this);
    reply = networkManager->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::downloadProgress, this, &DownloadApplication::updateDownloadProgress);
    QEventLoop loop;
    connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();

    if (isCancelled(cancelled)) {
        reply->deleteLater();
        packageFile->remove();
        return false;
    }
    if (reply->error() != QNetworkReply::NoError) {
        StreamLog::critical("Error ", reply->errorString());
        return false;
    }
    if (packageFile->exists())
        packageFile->remove();
    if (!packageFile->open(QIODevice::WriteOnly)) {
        StreamLog::critical("Unable to save the file: ", packageFile->errorString());
        return false;
    }
    if (isCancelled(cancelled)) {
        reply->deleteLater();
        packageFile->remove();
        return false;
    }
    const QByteArray body = reply->readAll();
    if (!verifyHash(body)) {
        packageFile->remove();
        reply->deleteLater();
        return false;
    }
    const bool written = packageFile->write(body) == body.size();
    packageFile->close();
    reply->deleteLater();
    if (!written) {
        StreamLog::critical("Unable to save the file: ", packageFile->errorString());
        packageFile->remove();
        return false;
    }
    if (isCancelled(cancelled)) {
        packageFile->remove();
        return false;
    }
    if (!unpack(packagePath, targetDir)) {
        StreamLog::critical("Unpacking failed");
        packageFile->remove();
        return false;
    }
    return true;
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

bool DownloadApplication::verifyHash(const QByteArray &data) const
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex() == expectedHash;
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

bool DownloadApplication::unpack(const QString &zipPath, const QString &targetDir)
{
    QuaZip zip(QDir::toNativeSeparators(zipPath));
    if (!zip.open(QuaZip::mdUnzip)) {
        if (isEmptyArchive(zipPath))
            return true;
        qWarning("unpack(): zip.open(): %d", zip.getZipError());
        return false;
    }
    zip.setFileNameCodec("IBM866");

    const QString target = QDir::toNativeSeparators(targetDir);
    UnpackRecord record(target);
    bool ok = true;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        if (!unpackEntry(zip, target, record)) {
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
    if (!ok)
        record.takeBack();
    return ok;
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
    for (const QFileInfo &entry : folderEntries(sourceFolder)) {
        const QString target = targetFolder + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!QDir().mkdir(target))
                StreamLog::critical("Could not create directory: ", entry.fileName());
            copyDir(entry.filePath(), target);
        } else if (!QFile::copy(entry.filePath(), target)) {
            StreamLog::critical("Could not copy file", entry.absoluteFilePath());
        }
    }
    return true;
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
