// Block bytes of the development server by their SHA-1; called with the state's mutex held.

#include "DevBlobStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

bool DevBlobStore::setDirectory(const QString &dir)
{
    m_dir = dir;
    return QDir().mkpath(dir);
}

QString DevBlobStore::pathOf(const QByteArray &id) const
{
    return m_dir + QLatin1Char('/') + QString::fromLatin1(id);
}

QByteArray DevBlobStore::put(const QByteArray &bytes)
{
    const QByteArray id = QCryptographicHash::hash(bytes, QCryptographicHash::Sha1).toHex();
    if (!onDisk()) {
        m_memory.insert(id, bytes);
        return id;
    }
    const QString path = pathOf(id);
    if (QFile::exists(path))
        return id;
    // Written under a passing name and renamed, so a blob file is always whole; not synced to
    // disk, which a development server can do without.
    const QString partial = path + QStringLiteral(".part");
    QFile out(partial);
    const bool written = out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size() && out.flush();
    out.close();
    if (!written || !QFile::rename(partial, path)) {
        QFile::remove(partial);
        return QFile::exists(path) ? id : QByteArray();
    }
    return id;
}

QByteArray DevBlobStore::bytes(const QByteArray &id) const
{
    if (!onDisk())
        return m_memory.value(id);
    QFile in(pathOf(id));
    return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
}

DevBodyPiece DevBlobStore::piece(const QByteArray &id, qint64 size) const
{
    DevBodyPiece p;
    p.size = size;
    if (onDisk())
        p.file = pathOf(id);
    else
        p.bytes = m_memory.value(id);
    return p;
}

void DevBlobStore::clearMemory()
{
    m_memory.clear();
}
