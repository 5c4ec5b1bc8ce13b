// Version: stored version node of the server entry tree.

#include "Version.h"

#include "File.h"

Version::Version(int version, const QString &date, qint64 size, File *file)
    : version(version)
    , date(date)
    , size(size)
    , file(file)
{
    if (file)
        setName(file->name());
}

void Version::addEntry(Entry *)
{
}

int Version::type() const
{
    return VersionType;
}
