// RunPaths: the paths one backup run has counted, so that each file counts once however often
// it is found, queued or uploaded. Shared by the engine's worker and the folder scanner's thread.
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

class RunPaths
{
public:
    // True when the path was not yet in the set (it is now).
    bool insert(const QString &path);
    bool contains(const QString &path) const;
    void clear();

private:
    mutable QMutex mutex;
    QSet<QString> paths;
};
