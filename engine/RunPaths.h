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
    // A path is kept as a 64-bit digest of its text: a run of many files would otherwise hold
    // every path in full, in each set. Two paths of a run of n files share a digest with a
    // chance of about n * n / 2^65 (one in 400 million at 300,000), which only counts one of
    // them once too few.
    using Digest = quint64;
    static Digest digest(const QString &path);

    mutable QMutex mutex;
    QSet<Digest> paths;
};
