// SelectionModeInterface: selection root search and restore list building of both modes.

#include "SelectionModeInterface.h"

#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "File.h"
#include "TreeWalk.h"

#include <QDateTime>

namespace {
const char kListedDateFormat[] = "hh:mm:ss dd.MM.yyyy";
const char kVersionDateFormat[] = "dd-MM-yyyy hh.mm.ss";
const char kListNotFetched[] = "Not restored: the folder's file list could not be fetched";
const char kNoLongerListed[] = "Not restored: the server no longer lists it";
const char kFoldersNotFetched[] = "Not restored: the server's folder list could not be fetched";

// The names of the item's selection that its loaded file list does not hold.
QSet<QString> unlistedNames(DirectoryItem *item)
{
    QSet<QString> unlisted;
    const Directory *dir = item->directory();
    // A list not loaded, or released since, proves nothing about what the server holds, so no name
    // is reported then.
    if (!dir || item->selectedContent.isEmpty() || !item->filesLoaded || item->filesReleased)
        return unlisted;
    QSet<QString> listed;
    listed.reserve(dir->files.size());
    for (const File *file : dir->files)
        listed.insert(file->name());
    for (auto it = item->selectedContent.cbegin(); it != item->selectedContent.cend(); ++it) {
        // The selection's keys are name and version, the listing has names only: versions 0 and 3
        // of one file are both covered by a single name here.
        if (!listed.contains(it.key().first))
            unlisted.insert(it.key().first);
    }
    return unlisted;
}
} // namespace

SelectionModeInterface::~SelectionModeInterface() = default;

// Puts the formatted date before the last dot of the file name: "/docs/a.tar.gz" becomes
// "/docs/a.tar(stamp).gz". A name without a dot still gets one after the bracket, and a path
// without a slash gains a leading one.
QString datedVersionPath(const QString &path, const QString &date)
{
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    const QString directory = slash >= 0 ? path.left(slash) : QString();
    const QString name = slash >= 0 ? path.mid(slash + 1) : path;
    // Searched in the name alone, so that a dot in a folder's name cannot split the path.
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    const QString base = dot >= 0 ? name.left(dot) : name;
    const QString suffix = dot >= 0 ? name.mid(dot + 1) : QString();
    // A date that does not match the listed format gives an empty stamp, leaving "()" in the name.
    const QString stamp = QDateTime::fromString(date, QLatin1String(kListedDateFormat))
                              .toString(QLatin1String(kVersionDateFormat));
    return directory + QLatin1Char('/') + base + QLatin1Char('(') + stamp + QLatin1String(").")
           + suffix;
}

DirectoryItem *SelectionModeInterface::findSelectionRoot(DirectoryItem *item)
{
    while (item) {
        const int selectedDirs = int(item->checkedChildren.size() + item->partialChildren.size());
        const bool own = !item->selectedContent.isEmpty() || item->selectAllPending;
        // Nothing is selected further down, so the search ends here: at this item if it has a
        // selection of its own, otherwise without a root.
        if (selectedDirs == 0)
            return own ? item : nullptr;
        if (selectedDirs >= 2 || own)
            return item;
        // Exactly one subdirectory is selected and nothing else, so the root lies in it or below.
        // With one partial child A, whose one partial child B has two selected files, the loop
        // passes A and returns B.
        item = !item->checkedChildren.isEmpty() ? *item->checkedChildren.cbegin()
                                                : *item->partialChildren.cbegin();
    }
    return nullptr;
}

RestoreList SelectionModeInterface::collectRestoreItems(DirectoryItem *item, QString serverPath,
                                                        QString targetPath,
                                                        ContentModel *scratch,
                                                        bool originalPath)
{
    // Each item's list is its own records united with its selected subdirectories' lists in
    // turn, worked out after theirs.
    struct Gathered
    {
        QString serverPath;
        QString targetPath;
        RestoreList list;
    };
    RestoreList result;
    const auto enter = [&](DirectoryItem *at, Gathered &gathered) {
        if (!at)
            return false;
        // The first item visited since reset() fixes firstItemDirCount, which ownRecords consults
        // for every later item. Without a reset() between two collections the second would use the
        // first one's count.
        if (firstItemText.isEmpty()) {
            firstItemText = at->text();
            firstItemDirCount = int(at->checkedChildren.size() + at->partialChildren.size());
        }
        if (storedCheckState(at) == Qt::Unchecked)
            return false;
        // Known empty: loaded with no file and not freed since.
        const bool knownEmpty = at->filesLoaded && !at->filesReleased && at->directory()
                                && at->directory()->files.isEmpty();
        // Like knownEmpty, read before the fetch below, so that the later test works with the
        // state the item had on arrival.
        const bool whole = at->selectAllPending;
        bool listed = false;
        // Without a scratch model nothing is fetched, listed stays false, and this function
        // reports neither missing files nor empty folders.
        if (scratch) {
            scratch->clear();
            listed = scratch->setDirectory(at, QString(), QString(), false);
        }
        // The top item's own files are never fetched; a listing fetched names what is gone.
        const bool checked = listed && at->parent();
        // Extends both gathered paths by this item's name. The entries noted below and the
        // subdirectories visited later rely on the extended paths, so this call has to precede
        // them.
        ownRecords(at, gathered.serverPath, gathered.targetPath, originalPath, gathered.list,
                   checked ? unlistedNames(at) : QSet<QString>());
        // Checked as a whole, its files unknown: none of them can be listed.
        if (scratch && !listed && at->parent() && at->selectAllPending)
            missing.insert(gathered.serverPath, QString::fromLatin1(kListNotFetched));
        if (checked && whole && !knownEmpty && at->directory() && at->directory()->files.isEmpty())
            emptyWhole.append(qMakePair(at, gathered.serverPath));
        return true;
    };
    Gathered top {std::move(serverPath), std::move(targetPath), RestoreList()};
    // The starting item is entered by hand, since the walk's enter handles subdirectories only. A
    // null or unchecked one gives an empty list.
    if (!enter(item, top))
        return result;
    DepthFirstWalk<DirectoryItem *, QList<DirectoryItem *>, Gathered> walk;
    walk.children = [](DirectoryItem *at) {
        // The set's order is arbitrary, which does no harm because the restore list sorts by
        // target path.
        const QSet<DirectoryItem *> subdirs = at->checkedChildren + at->partialChildren;
        return QList<DirectoryItem *>(subdirs.cbegin(), subdirs.cend());
    };
    walk.enter = [&enter](DirectoryItem *subdir, DirectoryItem *, const Gathered &parent,
                          Gathered &gathered) -> DirectoryItem * {
        // Each subdirectory starts from its own copy of the parent's paths, so siblings do not add
        // to one another's.
        gathered.serverPath = parent.serverPath;
        gathered.targetPath = parent.targetPath;
        return enter(subdir, gathered) ? subdir : nullptr;
    };
    walk.leave = [&result](DirectoryItem *at, Gathered &done, Gathered *parent) {
        at->contentRoot = nullptr;
        if (parent)
            parent->list.unite(done.list);
        else
            result = std::move(done.list);
    };
    walk.run(item, std::move(top));
    return result;
}

void SelectionModeInterface::ownRecords(DirectoryItem *item, QString &serverPath,
                                        QString &targetPath, bool originalPath, RestoreList &list,
                                        const QSet<QString> &unlisted)
{
    // An item without a parent adds no name. For folder docs, file a.txt and target "/out", a
    // firstItemDirCount of 0 puts the file at "/out/a.txt", while 1 gives "/out/docs/a.txt".
    if (item->parent()) {
        // Names keep every character: a ":" is an ordinary character of a folder name here.
        if (firstItemDirCount > 0)
            targetPath += QLatin1Char('/') + item->text();
        // Keeps "/" and "docs" from becoming "//docs".
        if (serverPath == QLatin1String("/"))
            serverPath += item->text();
        else
            serverPath += QLatin1Char('/') + item->text();
    }
    // The directory gets its own record only if both paths are non-empty, even when originalPath
    // makes the server path its target. Its selected files are recorded regardless.
    if (!serverPath.isEmpty() && !targetPath.isEmpty()) {
        RestoreFileRecord record;
        record.targetPath = originalPath ? serverPath : targetPath;
        record.serverPath = serverPath;
        record.type = 0;
        record.item = item;
        list.replace(record.targetPath, record);
    }
    for (auto it = item->selectedContent.cbegin(); it != item->selectedContent.cend(); ++it) {
        const QString &name = it.key().first;
        const int version = it.key().second;
        const QString s = serverPath + QLatin1Char('/') + name;
        // Several versions of a missing name share one server path, so they leave a single note.
        if (unlisted.contains(name)) {
            missing.insert(s, QString::fromLatin1(kNoLongerListed));
            continue;
        }
        const QString t = targetPath + QLatin1Char('/') + name;
        const QString base = originalPath ? s : t;
        RestoreFileRecord record;
        // Only older versions get the dated name, so version 0 and version 2 of one file can be
        // restored side by side.
        record.targetPath = version == 0 ? base : datedVersionPath(base, it.value().first);
        record.serverPath = s;
        record.type = 1;
        record.version = version;
        record.size = it.value().second;
        record.date = it.value().first;
        record.item = item;
        // Two versions with the same listed date have the same target here, and the later one in
        // the loop takes the earlier one's place.
        list.replace(record.targetPath, record);
    }
}

void SelectionModeInterface::noteNoLongerListed(const QString &serverPath, bool known)
{
    // A reason already noted for the same path is overwritten.
    missing.insert(serverPath, QString::fromLatin1(known ? kNoLongerListed : kFoldersNotFetched));
}

void SelectionModeInterface::reset()
{
    firstItemText.clear();
    firstItemDirCount = 0;
    missing.clear();
    emptyWhole.clear();
}
