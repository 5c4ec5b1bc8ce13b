// Entry: a node of the server-side tree of backed-up entries (directory, file or version).
// A tree belongs to one thread and is not locked.
#pragma once

#include <QString>

class Entry
{
public:
    enum Type { DirectoryType = 0, FileType = 1, VersionType = 2 };

    Entry() = default;
    virtual ~Entry();

    Entry(const Entry &) = delete;
    Entry &operator=(const Entry &) = delete;

    // Files a child under this entry; only directories hold children.
    virtual void addEntry(Entry *child) = 0;
    virtual void setParent(Entry *parent);
    virtual Entry *parent() const;
    virtual Entry *root() const;
    virtual void setRoot(Entry *root);
    virtual QString name() const;
    virtual void setName(const QString &name);
    virtual void setExcluded(bool excluded);
    virtual bool isExcluded() const;
    // 0 directory, 1 file, 2 version.
    virtual int type() const = 0;

private:
    Entry *parentEntry = nullptr;
    Entry *rootEntry = nullptr;
    QString entryName;
    bool excluded = false;
};
