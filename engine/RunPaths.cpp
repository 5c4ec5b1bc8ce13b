// RunPaths: a locked set of paths; any thread.

#include "RunPaths.h"

#include <QMutexLocker>

bool RunPaths::insert(const QString &path)
{
    QMutexLocker lock(&mutex);
    const qsizetype before = paths.size();
    paths.insert(path);
    return paths.size() != before;
}

bool RunPaths::contains(const QString &path) const
{
    QMutexLocker lock(&mutex);
    return paths.contains(path);
}

void RunPaths::clear()
{
    QMutexLocker lock(&mutex);
    paths.clear();
}
