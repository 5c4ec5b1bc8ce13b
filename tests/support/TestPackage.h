// Client packages for tests: ZIP archives built with QuaZip from a list of entries, and a
// program folder packed as one. Test's thread only; link QuaZip::QuaZip.
#pragma once

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QString>
#include <QTemporaryDir>

struct PackageEntry
{
    QString name;       // a name ending in "/" is a directory entry
    QByteArray data;
    bool executable = false;
};

// The archive's bytes; names are encoded with the codec, stored without compression when
// stored is set. Empty bytes when QuaZip fails.
inline QByteArray buildZip(const QList<PackageEntry> &entries, const char *codec = "UTF-8", bool stored = false)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("p.zip"));
    QuaZip zip(path);
    zip.setFileNameCodec(codec);
    if (!zip.open(QuaZip::mdCreate))
        return QByteArray();
    for (const PackageEntry &entry : entries) {
        QuaZipNewInfo info(entry.name);
        QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
        if (entry.executable)
            permissions |= QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
        info.setPermissions(permissions);
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, stored ? 0 : Z_DEFLATED))
            return QByteArray();
        file.write(entry.data);
        file.close();
        if (file.getZipError() != UNZ_OK)
            return QByteArray();
    }
    zip.close();
    QFile out(path);
    return out.open(QIODevice::ReadOnly) ? out.readAll() : QByteArray();
}

// Every file below the folder as an entry named "<top>/<relative path>" (top empty: the
// relative path alone), executables kept executable.
inline QList<PackageEntry> folderEntries(const QString &folder, const QString &top = QString())
{
    QList<PackageEntry> entries;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QString name = QDir(folder).relativeFilePath(path);
        if (!top.isEmpty())
            name = top + QLatin1Char('/') + name;
        entries.append({name, file.readAll(), QFileInfo(path).isExecutable()});
    }
    return entries;
}
