// EntryParser: server list replies into entry tree nodes, and the date text of listed entries.

#include "EntryParser.h"

#include "Directory.h"
#include "File.h"
#include "LocalStorage.h"
#include "Version.h"

#include <QDateTime>
#include <QStringList>

namespace {

// Turns list replies into directory and file nodes below a given parent. Nodes are attached from
// the top down, because a child takes its root from its parent, which must have one by then.
// Elements that are not maps are skipped, and missing fields read as empty or zero.
const char *const kDefaultDateTimeFormat = "hh:mm:ss dd.MM.yyyy";

} // namespace

QString formatTimestamp(uint seconds)
{
    QString format;
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        format = storage->getDateTimeFormat();
    // Reached with an empty format both when there is no storage and when it holds no format. With
    // the default, 0 seconds reads "00:00:00 01.01.1970" where local time equals UTC.
    if (format.isEmpty())
        format = QString::fromLatin1(kDefaultDateTimeFormat);
    return QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::LocalTime).toString(format);
}

void EntryParser::attach(Directory *child, Directory *parent) const
{
    // Without a parent the child stays unattached and has no owner in the tree.
    if (!parent)
        return;
    parent->addEntry(child);
    child->setRoot(parent->root());
}

Directory *EntryParser::createPath(const QString &path, Directory *parent, bool excluded) const
{
    // Iterative form of "first part here, the rest below it".
    const QStringList parts = path.split(QLatin1Char('/'));
    Directory *current = parent;
    Directory *deepest = nullptr;
    for (const QString &part : parts) {
        // "a/b/c" makes three nested directories. Existing ones of the same name are not looked
        // up, so a repeated name adds another node.
        Directory *dir = new Directory(part);
        attach(dir, current);
        current = dir;
        deepest = dir;
    }
    // The split yields at least one part even for an empty path, so deepest is set here. The
    // directories above it do not get the flag.
    deepest->setExcluded(excluded);
    return deepest;
}

void EntryParser::parseDirectories(const QVariant &reply, Directory *parent) const
{
    // A reply that is not a list converts to an empty one and adds nothing.
    parseDirectories(parent, reply.toList());
}

void EntryParser::parseDirectories(Directory *parent, const QVariantList &list) const
{
    for (const QVariant &element : list) {
        if (element.typeId() != QMetaType::QVariantMap)
            continue; // no entry
        const QVariantMap object = element.toMap();
        const QString name = object.value(QStringLiteral("name")).toString();
        const bool excluded = object.value(QStringLiteral("excluded")).toInt() != 0;
        Directory *deepest = createPath(name, parent, excluded);
        // The nested list goes below the deepest directory of the name, not the first. A missing
        // "subdirs" gives an empty list, which ends the recursion.
        parseDirectories(deepest, object.value(QStringLiteral("subdirs")).toList());
    }
}

void EntryParser::parseFiles(const QVariant &reply, Directory *parent) const
{
    const QVariantList list = reply.toList();
    for (const QVariant &element : list) {
        if (element.typeId() != QMetaType::QVariantMap)
            continue; // no entry
        const QVariantMap object = element.toMap();
        const QString name = object.value(QStringLiteral("name")).toString();
        const qint64 size = object.value(QStringLiteral("size")).toLongLong();
        const int version = object.value(QStringLiteral("version")).toInt();
        const uint date = uint(object.value(QStringLiteral("date")).toInt());
        const bool hasHistory = object.value(QStringLiteral("has_history")).toInt() != 0;
        // The returned pointer is not kept, so the parent has to be non-null for the file to get
        // an owner.
        createFile(name, formatTimestamp(date), size, version, parent, hasHistory);
    }
}

File *EntryParser::createFile(const QString &name, const QString &date, qint64 size, int version,
                              Directory *parent, bool hasHistory) const
{
    File *file = new File(name, date, size);
    if (hasHistory && version > 1) {
        // Lets the file show as expandable before its versions are loaded.
        const QString now = QDateTime::currentDateTime().toString(Qt::TextDate);
        // A file listed at version 3 with history gets this one placeholder under key 0, while one
        // at version 1 gets none. latestVersion() answers 0 in both cases.
        file->versions.insert(0, new Version(0, now, 0, file));
    }
    if (!parent)
        return file; // unattached: the caller owns it
    parent->addEntry(file);
    file->setRoot(parent->root());
    return file;
}
