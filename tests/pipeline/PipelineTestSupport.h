// Helpers shared by the pipeline tests: files with a chosen age, generated contents and
// decryption of what the server stores. Test thread only.
#pragma once

#include "FileCipher.h"
#include "PlainKeyProtector.h"
#include "TestData.h"

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>

namespace pipeline {

constexpr int kBlock = 65536;

inline bool setAge(const QString &path, qint64 ageSeconds)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    const QDateTime when = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() - ageSeconds);
    return file.setFileTime(when, QFileDevice::FileModificationTime);
}

inline QString writeFile(const QString &path, const QByteArray &contents, qint64 ageSeconds = 3600)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    if (file.write(contents) != contents.size())
        return QString();
    file.close();
    if (!setAge(path, ageSeconds))
        return QString();
    return QFileInfo(path).absoluteFilePath();
}

// The plain text of a whole stored file: one stream from the path IV.
inline QByteArray decryptStored(const QByteArray &key, const QString &serverPath,
                                QByteArray cipherText, int plainSize)
{
    FileCipher cipher(key, 0);
    cipher.init(FileCipher::pathIv(serverPath), 0);
    if (!cipher.decrypt(cipherText, plainSize))
        return QByteArray();
    return cipherText;
}

} // namespace pipeline
