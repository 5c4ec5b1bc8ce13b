// File times as UTC seconds since 1970, for comparing instants without a time-zone lookup.
// Any thread.
#pragma once

#include <QString>
#include <QtGlobal>

// The file's last modification time, read anew from the file system; 0 when it cannot be read.
qint64 modificationSeconds(const QString &path);
