// Directory: folder node of the server entry tree.

#include "Directory.h"

#include "EntryContainer.h"
#include "EntryNames.h"
#include "EntryParser.h"
#include "File.h"
#include "FilesRequest.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "StorageResults.h"

#include <QDebug>
#include <QSet>

#include <utility>

namespace {
// Manages a folder node in which subdirs and files own their objects while children only points at
// the same ones, so a file that leaves its owning list must leave children too. loadFiles()
// collects a listing in a FileListReader during the wait, then moves the old files out and lets
// the reader attach the new ones through addEntry(). releaseFiles() drops the files without asking
// the server.
const char *const kNoSuchType = "No such Entry Type: ";
const char kFilesListError[] = "Error downloading files list (path: ";
const char kResponseStatus[] = ", response status: ";
const char kClose[] = ")";
}

Directory::Directory(const QString &name)
{
    setName(name);
}

Directory::~Directory()
{
    qDeleteAll(files);
    // Without recursion: a listing nests folders as deep as it likes.
    QList<Directory *> pending = std::move(subdirs);
    subdirs.clear();
    while (!pending.isEmpty()) {
        Directory *dir = pending.takeLast();
        pending.append(dir->subdirs);
        // Emptied before the delete, or dir's own destructor would free folders that pending now
        // holds. As it finds no subdirs, the destructor calls never nest deeper than one level
        // below this one.
        dir->subdirs.clear();
        delete dir;
    }
}

void Directory::addEntry(Entry *child)
{
    if (!child)
        return;
    switch (child->type()) {
    case DirectoryType:
        subdirs.append(static_cast<Directory *>(child));
        break;
    case FileType:
        files.append(static_cast<File *>(child));
        break;
    default:
        qWarning() << kNoSuchType << child->type();
        // An entry of another type is neither listed nor given a parent, so this directory does
        // not take it over.
        return;
    }
    children.append(child);
    child->setParent(this);
}

void Directory::releaseFiles()
{
    if (files.isEmpty())
        return;
    // Filled while the files still exist, because type() is called on each child.
    QList<Entry *> kept;
    kept.reserve(subdirs.size());
    for (Entry *child : std::as_const(children)) {
        if (child->type() != FileType)
            kept.append(child);
    }
    children = std::move(kept);
    qDeleteAll(files);
    // A fresh list instead of clear(), which may keep the allocated block.
    files = QList<File *>();
}

int Directory::type() const
{
    return DirectoryType;
}

bool Directory::loadFiles(const QString &computerName, const QString &platform, bool showExcluded,
                          std::vector<std::unique_ptr<File>> *replaced, const ListingBound &bound)
{
    const QString serverPath = toServerPath(EntryContainer::path(this));
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    FilesRequest request(storage ? storage->getSessionId() : QString(), serverPath, computerName,
                         platform, showExcluded ? 1 : 0);
    // The files are made as the reply is read.
    FileListReader reader(this, bound.most);
    request.restart = [&reader] { reader.restart(); };
    request.takeItem = [&reader](QVariant &&item) { return reader.take(std::move(item)); };
    request.execute();
    // Only now, after the wait: what is held goes to the caller, or with this call.
    std::vector<std::unique_ptr<File>> dropped;
    std::vector<std::unique_ptr<File>> &held = replaced ? *replaced : dropped;
    // Done before the reply is checked: a failed or refused listing must leave no files. The set
    // lets one pass over children drop them all.
    if (!files.isEmpty()) {
        const QSet<Entry *> old(files.cbegin(), files.cend());
        children.removeIf([&old](Entry *child) { return old.contains(child); });
        for (File *file : std::as_const(files))
            held.emplace_back(file);
        files.clear();
    }
    if (!request.reply || !request.reply->success || !request.reply->data.isValid()) {
        qCritical() << kFilesListError << serverPath << kResponseStatus
                    << (request.reply ? request.reply->status : 499) << kClose;
        return false;
    }
    // Anything but a list reads as no files.
    if (!bound.takes(reader.count()))
        return false;
    // The old files are already out of both lists, so old and new never stand side by side.
    reader.finish(this);
    return true;
}
