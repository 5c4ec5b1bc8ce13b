// Unpacking a package archive: every entry, within the size limits, into a new folder beside
// the target (StagingFolder), renamed to the target once complete. On the caller's thread.

#include "DownloadApplication.h"
#include "DownloadApplication_p.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <limits>

using UpdateFiles::extract;
using UpdateFiles::pathTaken;
using UpdateFiles::StagingFolder;

namespace {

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

} // namespace

namespace UpdateFiles {

StagingFolder::StagingFolder(const QString &path)
    : target(QDir::cleanPath(path)),
      dir(QFileInfo(target).path() + QStringLiteral("/.") + QFileInfo(target).fileName() + QStringLiteral("-XXXXXX"))
{
}

bool StagingFolder::isValid() const
{
    return dir.isValid() && !QFileInfo(target).fileName().isEmpty();
}

QString StagingFolder::path() const
{
    return dir.path();
}

bool StagingFolder::moveIntoPlace()
{
    if (!renameToFreeName(dir.path(), target))
        return false;
    dir.setAutoRemove(false);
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

} // namespace UpdateFiles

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
