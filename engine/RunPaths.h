// RunPaths: the paths one backup run has counted, so that each file counts once however often
// it is found, queued or uploaded. Shared by the engine's worker and the folder scanner's thread.
#pragma once

#include <QMutex>
#include <QSet>
#include <QString>

#include <utility>

class RunPaths
{
public:
    // True when the path was not yet in the set (it is now).
    bool insert(const QString &path);
    bool contains(const QString &path) const;
    void clear();

private:
    // A path is kept as a 128-bit digest of its text: a run of many files would otherwise hold
    // every path in full, in each set.
    using Digest = std::pair<quint64, quint64>;
    static Digest digest(const QString &path);

    mutable QMutex mutex;
    QSet<Digest> paths;
};
