// Version: one stored version of a file in the server entry tree; held only in its file's map.
// A tree belongs to one thread and is not locked.
#pragma once

#include "Entry.h"

class File;

class Version : public Entry
{
public:
    // Number 0 marks the placeholder that stands for versions not yet loaded.
    Version(int version, const QString &date, qint64 size, File *file);

    void addEntry(Entry *child) override;
    int type() const override;

    int version;
    QString date;
    qint64 size;
    File *file; // not owned
};
