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
    if (!item)
        return nullptr;
    const int selectedDirs = int(item->checkedChildren.size() + item->partialChildren.size());
    const bool own = !item->selectedContent.isEmpty() || item->selectAllPending;
    if (selectedDirs == 0)
        return own ? item : nullptr;
    if (selectedDirs >= 2 || own)
        return item;
    DirectoryItem *only = !item->checkedChildren.isEmpty() ? *item->checkedChildren.cbegin()
                                                           : *item->partialChildren.cbegin();
    return findSelectionRoot(only);
}

RestoreList SelectionModeInterface::collectRestoreItems(DirectoryItem *item, QString serverPath,
                                                        QString targetPath,
                                                        ContentModel *scratch,
                                                        bool originalPath)
{
    RestoreList list;
    if (!item)
        return list;
    if (firstItemText.isEmpty()) {
        firstItemText = item->text();
        firstItemDirCount = int(item->checkedChildren.size() + item->partialChildren.size());
    }
    if (storedCheckState(item) == Qt::Unchecked)
        return list;

    if (scratch) {
        scratch->clear();
        scratch->setDirectory(item, QString(), QString(), false);
    }
    const QSet<DirectoryItem *> subdirs = item->checkedChildren + item->partialChildren;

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

    for (DirectoryItem *subdir : subdirs)
        list.unite(collectRestoreItems(subdir, serverPath, targetPath, scratch, originalPath));

    item->contentRoot = nullptr;
    return list;
}

void SelectionModeInterface::reset()
{
    firstItemText.clear();
    firstItemDirCount = 0;
}
