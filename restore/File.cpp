// File: file node of the server entry tree.

#include "File.h"

#include "Version.h"

// Holds a file's name, date text and size, and owns its versions, which are ordered by number so
// that the last one is the latest.
File::File(const QString &name, const QString &date, qint64 size)
    : date(date)
    , size(size)
    , fileName(name)
{
}

File::~File()
{
    qDeleteAll(versions);
}

void File::addEntry(Entry *)
{
}

int File::type() const
{
    return FileType;
}

QString File::name() const
{
    return fileName;
}

void File::setName(const QString &name)
{
    fileName = name;
}

QPair<int, Version *> File::latestVersionEntry() const
{
    // Needs at least one version: an empty map has no element before its end.
    const auto last = std::prev(versions.constEnd());
    return qMakePair(last.key(), last.value());
}

int File::latestVersion() const
{
    return versions.isEmpty() ? 0 : versions.lastKey();
}

qint64 File::latestVersionSize() const
{
    // The -1 tells a file without versions from a version of size 0.
    return versions.isEmpty() ? -1 : versions.last()->size;
}
