// Directory: a folder node of the server entry tree; owns its subdirectories and files.
// A tree belongs to one thread and is not locked.
#pragma once

#include "Entry.h"

#include <QList>

class File;

class Directory : public Entry
{
public:
    explicit Directory(const QString &name);
    ~Directory() override;

    // Subdirectories go to subdirs, files to files; both also to children. The caller sets the
    // child's root.
    void addEntry(Entry *child) override;
    int type() const override;

    // Replaces the directory's files by the server's "files" list of it (up to three tries).
    // False, with nothing added, when the listing fails. Waits in a local event loop.
    bool loadFiles(const QString &computerName, const QString &platform, bool showExcluded);
    // Destroys the files (and their versions), keeping the subdirectories, and gives the
    // memory of the lists back.
    void releaseFiles();

    QList<Directory *> subdirs;  // owned, in the order added
    QList<File *> files;         // owned, in the order added
    QList<Entry *> children;     // every child in the order added; not owning
};
