// Helpers the self-update files share: whether a path's name is taken, the rename to a free
// name, the staging folder a download or an unpack fills, and the extraction of an archive.
#pragma once

#include "DownloadApplication.h"

#include <QString>
#include <QTemporaryDir>

namespace UpdateFiles {

// Whether anything (a folder, a file, a dangling link) has the path's name.
bool pathTaken(const QString &path);
// Renames to a name nothing has; false when the name is taken.
bool renameToFreeName(const QString &from, const QString &to);
// Every entry of the archive into the folder, which exists and is empty.
bool extract(const QString &zipPath, const QString &folder, const UnpackLimits &limits);

// A new, empty, private folder beside the path ("." + its name + a random suffix), removed with
// everything in it when the object ends unless it was moved to the path.
class StagingFolder
{
public:
    explicit StagingFolder(const QString &path);
    bool isValid() const;
    QString path() const;
    // Renames the folder to the path, which must not exist.
    bool moveIntoPlace();

private:
    QString target;
    QTemporaryDir dir;
};

} // namespace UpdateFiles
