// EntryContainer: owner of one server entry tree, rooted in the directory "Stored Data".
// A tree belongs to one thread and is not locked.
#pragma once

#include <QString>

class Directory;
class Entry;
class File;

class EntryContainer
{
public:
    EntryContainer();
    ~EntryContainer();

    EntryContainer(const EntryContainer &) = delete;
    EntryContainer &operator=(const EntryContainer &) = delete;

    Directory *root() const;
    // The file at a "/"-separated path below the root, or null.
    File *findFile(const QString &path) const;
    // The path of an entry from its root ("/" for a root, empty for null), read from the entry's
    // own parents.
    static QString path(const Entry *entry);

private:
    Directory *rootDirectory;
};
