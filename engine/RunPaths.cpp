// RunPaths: a locked set of path digests; any thread.

#include "RunPaths.h"

#include <QCryptographicHash>
#include <QMutexLocker>

#include <cstring>

// Reduces a path to the first eight bytes of the SHA-1 of its UTF-16 text and keeps those digests
// in a mutex-guarded set. Hashing happens before the lock is taken, so threads wait for each other
// only during set access.
RunPaths::Digest RunPaths::digest(const QString &path)
{
    const QByteArray hash = QCryptographicHash::hash(
        QByteArrayView(reinterpret_cast<const char *>(path.utf16()), path.size() * 2),
        QCryptographicHash::Sha1);
    Digest out = 0;
    std::memcpy(&out, hash.constData(), sizeof(out));
    return out;
}

bool RunPaths::insert(const QString &path)
{
    const Digest key = digest(path);
    QMutexLocker lock(&mutex);
    // Growth reveals a new path; comparing under one lock lets only one of two simultaneous
    // inserts return true.
    const qsizetype before = paths.size();
    paths.insert(key);
    return paths.size() != before;
}

bool RunPaths::contains(const QString &path) const
{
    const Digest key = digest(path);
    QMutexLocker lock(&mutex);
    return paths.contains(key);
}

void RunPaths::clear()
{
    QMutexLocker lock(&mutex);
    paths.clear();
}
