// EntryParser: builds server entry tree nodes from the "directories" and "files" list replies.
// Stateless; runs on the thread of the tree it fills.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>
#include <QtGlobal>

#include <memory>
#include <vector>

class Directory;
class Entry;
class File;

class EntryParser
{
public:
    EntryParser() = default;

    // Creates one new directory per "/"-separated part of path, each below the one before, the
    // first below parent. Returns the deepest, which alone takes the excluded flag.
    Directory *createPath(const QString &path, Directory *parent, bool excluded) const;
    // A "directories" reply into directories under parent, "subdirs" to any depth. An element
    // whose path below the root would be longer than a local path can be is left out with its
    // subdirectories; one warning per reply. Returns the number left out.
    int parseDirectories(const QVariant &reply, Directory *parent) const;
    int parseDirectories(Directory *parent, const QVariantList &list) const;
    // The same, releasing each element of a reply held nowhere else once it is read, so that
    // the reply and the tree made of it are never both held whole.
    int parseDirectories(QVariant &&reply, Directory *parent) const;
    // A "files" reply into files under parent, too long paths left out as above.
    int parseFiles(const QVariant &reply, Directory *parent) const;
    int parseFiles(QVariant &&reply, Directory *parent) const;
    // One new file under parent (not null); a file with history above version 1 gets a
    // placeholder version 0.
    File *createFile(const QString &name, const QString &date, qint64 size, int version,
                     Directory *parent, bool hasHistory) const;

private:
    void attach(Directory *child, Directory *parent) const;
    // With consume, each element is taken out of its list as it is read.
    int parseDirectoryList(Directory *parent, QVariantList list, bool consume) const;
    int parseFileList(Directory *parent, QVariantList list, bool consume) const;
};

// The files of a "files" reply made one item at a time as the reply is read, so that the reply
// is never held whole as variants; the same files, refusals and warnings as safeFiles and
// parseFiles give, logged once the reply is taken.
class FileListReader
{
public:
    // Files to go under parent (the path length is counted below it); past most items the
    // reply is refused whole and only counted.
    FileListReader(const Directory *parent, qsizetype most);
    ~FileListReader();

    // Forgets what earlier items made (a new try of the request).
    void restart();
    // One item of the reply; always true.
    bool take(QVariant &&item);
    // The items read.
    qsizetype count() const { return items; }
    // Logs the refused names, files the made files under parent and warns once when too long
    // paths were left out; returns their number.
    int finish(Directory *parent);

private:
    qsizetype parentBytes;
    qsizetype most;
    qsizetype items = 0;
    std::vector<std::unique_ptr<File>> made;
    QStringList refused;
    int leftOut = 0;
    // Files listed with the same date share its text.
    uint lastDate = 0;
    QString lastDateText;
};

// Seconds since 1970 (UTC) as local date-time text in the storage's display format.
QString formatTimestamp(uint seconds);
// A listed "date": the server's unsigned 32-bit count of seconds (up to 2106), a negative
// 32-bit value taken as that count; 0 for anything else.
uint listedSeconds(const QVariant &date);

// The longest local path, in bytes of its UTF-8 form, that a listed entry may stand for.
constexpr qsizetype kMaxLocalPathBytes = 4096;
// The bytes of the UTF-8 form of text, counted without making it.
qsizetype utf8Length(QStringView text);
// The bytes of the local form of an entry's path below its root ("/" and each name).
qsizetype localPathBytes(const Entry *entry);
