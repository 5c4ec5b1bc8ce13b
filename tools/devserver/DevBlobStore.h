// The development server's block bytes, each distinct ciphertext once under its SHA-1: files
// named by the hash in a folder, or in memory when no folder is set. Blobs never change once
// stored. Caller holds the state's mutex; pieces may be read on any thread.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

// One piece of a body streamed from the store: in-memory bytes, or a whole file.
struct DevBodyPiece
{
    QByteArray bytes;
    QString file;   // read from disk when not empty
    qint64 size = 0;
};

class DevBlobStore
{
public:
    // Blobs go to files in the folder (made when missing); empty = kept in memory.
    bool setDirectory(const QString &dir);
    bool onDisk() const { return !m_dir.isEmpty(); }

    // Stores the bytes and returns their id (lower-case hex SHA-1); empty when they cannot be written.
    QByteArray put(const QByteArray &bytes);
    // The bytes of a blob; empty when it is unknown.
    QByteArray bytes(const QByteArray &id) const;
    DevBodyPiece piece(const QByteArray &id, qint64 size) const;
    // Forgets the in-memory blobs; files stay.
    void clearMemory();

private:
    QString pathOf(const QByteArray &id) const;

    QString m_dir;
    QHash<QByteArray, QByteArray> m_memory;
};
