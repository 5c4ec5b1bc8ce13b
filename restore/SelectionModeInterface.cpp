// SelectionModeInterface: selection root search and restore list building of both modes.

#include "SelectionModeInterface.h"

#include "ContentModel.h"
#include "DirectoryItem.h"

#include <QDateTime>

namespace {
const char kListedDateFormat[] = "hh:mm:ss dd.MM.yyyy";
const char kVersionDateFormat[] = "dd-MM-yyyy hh.mm.ss";
}

SelectionModeInterface::~SelectionModeInterface() = default;

QString datedVersionPath(const QString &path, const QString &date)
{
    const int slash = int(path.lastIndexOf(QLatin1Char('/')));
    const QString directory = slash >= 0 ? path.left(slash) : QString();
    const QString name = slash >= 0 ? path.mid(slash + 1) : path;
    const int dot = int(name.lastIndexOf(QLatin1Char('.')));
    const QString base = dot >= 0 ? name.left(dot) : name;
    const QString suffix = dot >= 0 ? name.mid(dot + 1) : QString();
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
        if (selectedDirs == 0)
            return own ? item : nullptr;
        if (selectedDirs >= 2 || own)
            return item;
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
    // turn, worked out after theirs; a stack of its own stands for the recursion.
    struct Level
    {
        DirectoryItem *item;
        QString serverPath;
        QString targetPath;
        RestoreList list;
        QList<DirectoryItem *> subdirs;
        qsizetype next;
    };
    QList<Level> levels;
    RestoreList result;
    const auto enter = [&](DirectoryItem *at, QString server, QString target) {
        if (!at)
            return false;
        if (firstItemText.isEmpty()) {
            firstItemText = at->text();
            firstItemDirCount = int(at->checkedChildren.size() + at->partialChildren.size());
        }
        if (storedCheckState(at) == Qt::Unchecked)
            return false;
        if (scratch) {
            scratch->clear();
            scratch->setDirectory(at, QString(), QString(), false);
        }
        const QSet<DirectoryItem *> subdirs = at->checkedChildren + at->partialChildren;
        Level level {at, std::move(server), std::move(target), RestoreList(),
                     QList<DirectoryItem *>(subdirs.cbegin(), subdirs.cend()), 0};
        ownRecords(level.item, level.serverPath, level.targetPath, originalPath, level.list);
        levels.append(std::move(level));
        return true;
    };
    if (!enter(item, std::move(serverPath), std::move(targetPath)))
        return result;
    while (!levels.isEmpty()) {
        Level &level = levels.last();
        if (level.next < level.subdirs.size()) {
            DirectoryItem *subdir = level.subdirs.at(level.next++);
            const QString server = level.serverPath;
            const QString target = level.targetPath;
            enter(subdir, server, target);
            continue;
        }
        level.item->contentRoot = nullptr;
        RestoreList done = std::move(level.list);
        levels.removeLast();
        if (levels.isEmpty())
            return done;
        levels.last().list.unite(done);
    }
    return result;
}

void SelectionModeInterface::ownRecords(DirectoryItem *item, QString &serverPath,
                                        QString &targetPath, bool originalPath, RestoreList &list)
{
    if (item->parent()) {
        // Names keep every character: a ":" is an ordinary character of a folder name here.
        if (firstItemDirCount > 0)
            targetPath += QLatin1Char('/') + item->text();
        if (serverPath == QLatin1String("/"))
            serverPath += item->text();
        else
            serverPath += QLatin1Char('/') + item->text();
    }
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
        const QString t = targetPath + QLatin1Char('/') + name;
        const QString base = originalPath ? s : t;
        RestoreFileRecord record;
        record.targetPath = version == 0 ? base : datedVersionPath(base, it.value().first);
        record.serverPath = s;
        record.type = 1;
        record.version = version;
        record.size = it.value().second;
        record.date = it.value().first;
        record.item = item;
        list.replace(record.targetPath, record);
    }
}

void SelectionModeInterface::reset()
{
    firstItemText.clear();
    firstItemDirCount = 0;
}
