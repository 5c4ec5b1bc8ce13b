// Directory: a folder node of the server entry tree; owns its subdirectories and files.
// A tree belongs to one thread and is not locked.
#pragma once

#include "Entry.h"
#include "ListingBound.h"

#include <QList>

#include <memory>
#include <vector>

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
    // False, with no files left, when the listing fails or bound refuses it. Waits in a local
    // event loop; the files held before live through the wait, in which rows that show them
    // may be painted, and go to replaced when given (for the caller to destroy once nothing
    // shows them), else they are destroyed after the wait.
    bool loadFiles(const QString &computerName, const QString &platform, bool showExcluded,
                   std::vector<std::unique_ptr<File>> *replaced = nullptr,
                   const ListingBound &bound = {});
    // Destroys the files (and their versions), keeping the subdirectories, and gives the
    // memory of the lists back.
    void releaseFiles();

    QList<Directory *> subdirs;  // owned, in the order added
    QList<File *> files;         // owned, in the order added
    QList<Entry *> children;     // every child in the order added; not owning
};
