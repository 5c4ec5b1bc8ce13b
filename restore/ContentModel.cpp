// ContentModel: rows of one directory's content and the version rows of its files.

#include "ContentModel.h"

#include "ContentItem.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "EntryContainer.h"
#include "File.h"
#include "PathUtils.h"
#include "ShownListing.h"
#include "Version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QIcon>
#include <QLocale>
#include <QSignalBlocker>

#include <algorithm>

namespace {
const char kTypeError[] = "[ContentModel] Type Error";
const char kDateFormat[] = "hh:mm:ss dd.MM.yyyy";
constexpr int kEventsEvery = 500;

// The size or date cell of a file row: its text is made from the file when asked for, and
// its flags and alignment are those prepareItem gives, so that the cell stores nothing.
class ListedCell : public QStandardItem
{
public:
    ListedCell(const File *file, bool date, Qt::ItemFlags flags)
        : file(file)
        , date(date)
        , cellFlags(flags)
    {
    }

    QVariant data(int role) const override
    {
        QVariant stored = QStandardItem::data(role);
        if (stored.isValid())
            return stored;
        switch (role) {
        case Qt::DisplayRole:
        case Qt::EditRole:
            return date ? file->date : ContentModel::formatFileSize(file->size);
        case Qt::TextAlignmentRole:
            return int(Qt::AlignRight);
        case Qt::UserRole - 1: // where QStandardItem keeps its flags
            return int(cellFlags);
        default:
            return stored;
        }
    }

private:
    const File *file;
    bool date;
    Qt::ItemFlags cellFlags;
};

QList<QStandardItem *> versionRow(ContentModel *model, Version *version, DirectoryItem *owner)
{
    auto *name = new ContentItem(version, owner);
    name->setIcon(restoreIcon(QStringLiteral(":icon-file")));
    auto *size = new QStandardItem(ContentModel::formatFileSize(version->size));
    size->setData(int(Qt::AlignRight), Qt::TextAlignmentRole);
    auto *date = new QStandardItem(version->date);
    date->setData(QDateTime::fromString(version->date, QLatin1String(kDateFormat)), Qt::UserRole);
    model->prepareCheckableItem(name);
    return {name, size, date};
}
// The file's versions but latest, newest date first and of one date in number order: the order
// sorting the rows by the date column, descending, would give them, so no row is moved after
// it is made (a moved row makes each later look-up of its index search for it).
std::vector<Version *> versionsInRowOrder(const File *file, int latest)
{
    std::vector<std::pair<QDateTime, Version *>> keyed;
    keyed.reserve(size_t(file->versions.size()));
    for (auto it = file->versions.constBegin(); it != file->versions.constEnd(); ++it) {
        if (it.key() != latest)
            keyed.emplace_back(QDateTime::fromString(it.value()->date, QLatin1String(kDateFormat)), it.value());
    }
    std::stable_sort(keyed.begin(), keyed.end(),
                     [](const auto &a, const auto &b) { return b.first < a.first; });
    std::vector<Version *> ordered;
    ordered.reserve(keyed.size());
    for (const auto &entry : keyed)
        ordered.push_back(entry.second);
    return ordered;
}

} // namespace

ContentModel::ContentModel() = default;

QString ContentModel::formatFileSize(qint64 size)
{
    QLocale locale;
    locale.setNumberOptions(QLocale::OmitGroupSeparator);
    if (size >= (qint64(1) << 40))
        return QStringLiteral("%1 TB").arg(locale.toString(double(size) / double(qint64(1) << 40), 'f', 3));
    if (size >= (qint64(1) << 30))
        return QStringLiteral("%1 GB").arg(locale.toString(double(size) / double(qint64(1) << 30), 'f', 2));
    if (size >= (qint64(1) << 20))
        return QStringLiteral("%1 MB").arg(locale.toString(double(size) / double(qint64(1) << 20), 'f', 1));
    if (size >= 1024)
        return QStringLiteral("%1 KB").arg(locale.toString(size / 1024));
    return QStringLiteral("%1 bytes").arg(locale.toString(size));
}

QVariant ContentModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    switch (section) {
    case 0: return QStringLiteral("Name");
    case 1: return QStringLiteral("Size");
    case 2: return QStringLiteral("Date");
    default: return QVariant();
    }
}

void ContentModel::stop()
{
    running = false;
}

void ContentModel::setReleasesLeftFolders(qsizetype heldFiles, DirectoryItem *kept)
{
    releasing = true;
    heldBound = heldFiles;
    keptDirectory = kept;
}

void ContentModel::forgetDirectory()
{
    directoryItem = nullptr;
    heldLeft.clear();
    heldFiles = 0;
}

void ContentModel::leave(DirectoryItem *item)
{
    if (!releasing || item == keptDirectory)
        return;
    const Directory *dir = item->directory();
    if (!dir || dir->files.isEmpty())
        return;
    heldLeft.append({item, dir->files.size()});
    heldFiles += dir->files.size();
}

void ContentModel::releasePast(qsizetype shownFiles)
{
    while (!heldLeft.isEmpty() && heldFiles + shownFiles > heldBound) {
        const QPair<DirectoryItem *, qsizetype> oldest = heldLeft.takeFirst();
        heldFiles -= oldest.second;
        oldest.first->releaseFiles();
    }
}

void ContentModel::leaveDirectory()
{
    clear();
    if (directoryItem)
        leave(directoryItem);
    directoryItem = nullptr;
    releasePast(0);
}

void ContentModel::clear()
{
    QStandardItemModel::clear();
    if (directoryItem)
        directoryItem->contentRoot = nullptr;
}

bool ContentModel::setDirectory(DirectoryItem *item, const QString &computerName,
                                const QString &platform, bool showExcluded)
{
    if (directoryItem) {
        directoryItem->contentRoot = nullptr;
        if (directoryItem != item)
            leave(directoryItem);
    }
    // Shown again: no longer among the ones left.
    for (qsizetype i = 0; i < heldLeft.size(); ++i) {
        if (heldLeft.at(i).first == item) {
            heldFiles -= heldLeft.takeAt(i).second;
            break;
        }
    }
    // Before a load, so that the files left and the reply are not held at once past the bound.
    releasePast(0);
    directoryItem = item;
    if (!computerName.isEmpty() && !platform.isEmpty()) {
        this->computerName = computerName;
        this->platform = platform;
    }
    if (!item)
        return false;
    item->contentRoot = invisibleRootItem();
    if (!item->parent()) {
        fill();
        return true;
    }
    Directory *dir = item->directory();
    if ((!item->filesLoaded || item->filesReleased) && dir && dir->files.isEmpty()) {
        item->selectWholeIfAllSelected();
        if (!dir->loadFiles(this->computerName, this->platform, showExcluded, nullptr,
                           shownBound(ShownListing::Files)))
            return false;
        item->filesReleased = false;
    }
    if (dir)
        releasePast(dir->files.size());
    running = true;
    fill();
    item->filesLoaded = true;
    return true;
}

void ContentModel::fill()
{
    DirectoryItem *item = directoryItem;
    if (!item)
        return;
    Entry *shown = item->entry();
    directoryPath = toServerPath(EntryContainer::path(shown));
    std::vector<BuiltRow> rows;
    if (item->parent()) {
        auto *up = new QStandardItem(restoreIcon(QStringLiteral(":icon-folder")), QStringLiteral(".."));
        up->setData(QString(), Qt::UserRole);
        auto *second = new QStandardItem;
        second->setData(QDateTime::currentDateTime(), Qt::UserRole);
        rows.push_back({{up, second, nullptr}, 2});
    }
    const Directory *dir = item->directory();
    const QList<Entry *> children = inRowOrder(dir ? dir->children : QList<Entry *>());
    // Nothing lies here below a folder whose place is missing: no look-up on the disk.
    const bool placeMissing = item->parent() && !item->isMarkable();
    // Checked as a whole: every listed file enters the selection before any row is made, so
    // that a fill cut short (another folder shown meanwhile) leaves none of them out.
    if (item->selectAllPending) {
        if (dir) {
            item->selectedContent.reserve(item->selectedContent.size() + dir->files.size());
            for (const File *file : dir->files)
                item->selectedContent.insert(qMakePair(file->name(), 0), qMakePair(file->date, file->size));
        }
        item->selectAllPending = false;
    }
    int n = 1;
    for (Entry *entry : children) {
        if (!running)
            continue;
        if (n % kEventsEvery == 0)
            QCoreApplication::processEvents();
        ++n;
        // The event loop may have cleared this model or shown another directory meanwhile.
        if (directoryItem != item) {
            for (const BuiltRow &row : rows)
                qDeleteAll(row.cells, row.cells + row.count);
            return;
        }
        if (!running)
            break;
        if (entry->type() == Entry::FileType) {
            File *file = static_cast<File *>(entry);
            auto *name = new ContentItem(file, item);
            auto *size = new ListedCell(file, false, itemFlags);
            auto *date = new ListedCell(file, true, itemFlags);
            name->setDefaultIcon(":icon-file");
            name->setMarkable(placeMissing ? markMissing(name)
                                           : checkLocalPath(directoryPath + QLatin1Char('/')
                                                                + file->name(),
                                                            name));
            name->setCheckableByDefault(itemFlags);
            rows.push_back({{name, size, date}, 3});
            if (item->selectedContent.contains(qMakePair(file->name(), 0)))
                name->setData(Qt::Checked, Qt::CheckStateRole);
            for (Version *version : versionsInRowOrder(file, -1))
                name->appendRow(versionRow(this, version, item));
        } else if (entry->type() == Entry::DirectoryType) {
            auto *name = new ContentItem(entry, item);
            name->setDefaultIcon(":icon-folder");
            // The empty key, as at the top: subfolders sort before the files, in list order,
            // and after the ".." row, which is added first.
            name->setData(QString(), Qt::UserRole);
            name->setMarkable(placeMissing ? markMissing(name)
                                           : checkLocalPath(directoryPath + QLatin1Char('/')
                                                                + entry->name(),
                                                            name));
            name->setFlags(itemFlags | Qt::ItemIsSelectable);
            name->setCheckable(false);
            rows.push_back({{name, nullptr, nullptr}, 1});
        } else {
            qCritical() << kTypeError;
            appendBuiltRows(rows);
            return;
        }
    }
    appendBuiltRows(rows);
}

QList<Entry *> ContentModel::inRowOrder(QList<Entry *> entries) const
{
    // The rows are made in the order sorting the model by column 0 would give them, rather
    // than sorted in the model: a row the model's sort moves keeps its old place as the hint
    // where to look for it, so every later look-up of its index (each check-state change, the
    // teardown of the rows) would search from there. Made in that order, neighbouring rows
    // also lie side by side in memory when they are torn down.
    // The sort keys of the rows: a subdirectory's is empty under the user role, a file's its
    // name.
    const bool byKey = sortRole() == Qt::UserRole;
    std::vector<std::pair<QString, Entry *>> keyed;
    keyed.reserve(size_t(entries.size()));
    for (Entry *entry : std::as_const(entries))
        keyed.emplace_back(byKey && entry->type() == Entry::DirectoryType ? QString() : entry->name(), entry);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto &a, const auto &b) {
        return a.first.compare(b.first, Qt::CaseSensitive) < 0;
    });
    for (size_t i = 0; i < keyed.size(); ++i)
        entries[qsizetype(i)] = keyed[i].second;
    return entries;
}

void ContentModel::appendBuiltRows(const std::vector<BuiltRow> &rows)
{
    if (rows.empty())
        return;
    const int first = rowCount();
    beginInsertRows(QModelIndex(), first, first + int(rows.size()) - 1);
    {
        const QSignalBlocker quiet(this);
        for (const BuiltRow &row : rows)
            appendRow(QList<QStandardItem *>(row.cells, row.cells + row.count));
    }
    endInsertRows();
}

bool ContentModel::appendFileRows(const QModelIndex &index, const QString &computerName,
                                  const QString &platform)
{
    ContentItem *item = dynamic_cast<ContentItem *>(itemFromIndex(index));
    if (!item || !item->entry() || item->entry()->type() != Entry::FileType)
        return false;
    File *file = static_cast<File *>(item->entry());
    // The rows below the file show the versions held before the load: those live until the
    // rows are gone.
    std::vector<std::unique_ptr<Version>> replaced;
    if (!file->versionsLoaded || file->versions.isEmpty()) {
        if (!file->loadVersions(computerName, platform, &replaced,
                                shownBound(ShownListing::Versions))) {
            if (!replaced.empty())
                item->removeRows(0, item->rowCount());
            return false;
        }
    }
    item->removeRows(0, item->rowCount());
    for (Version *version : versionsInRowOrder(file, file->latestVersion())) {
        const QList<QStandardItem *> row = versionRow(this, version, item->owner);
        item->appendRow(row);
        if (item->owner && item->owner->selectedContent.contains(qMakePair(file->name(), version->version)))
            row.first()->setData(Qt::Checked, Qt::CheckStateRole);
    }
    return true;
}
