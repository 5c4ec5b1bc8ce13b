// Test content that several subsystems' tests share: one generator of file and key bytes, and
// the SHA-1 the client names blocks by. Any thread.
#pragma once

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QString>

// The SHA-1 of the data as 40 lower-case hex digits, as the client names blocks.
inline QString sha1Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

// Bytes of the given size that look random: the same for the same seed in every run, different
// for different seeds.
inline QByteArray pattern(qsizetype size, quint32 seed = 0)
{
    QByteArray data(size, Qt::Uninitialized);
    quint32 x = 2166136261u ^ seed;
    for (qsizetype i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        data[i] = char(x >> 16);
    }
    return data;
}

// Bytes different in every run.
inline QByteArray randomBytes(int size)
{
    return pattern(size, QRandomGenerator::global()->generate());
}
