// EntryParser: server list replies into entry tree nodes, and the date text of listed entries.

#include "EntryParser.h"

#include "Directory.h"
#include "EntryNames.h"
#include "File.h"
#include "LocalStorage.h"
#include "StorageCommunication.h"
#include "Version.h"

#include <QDateTime>
#include <QDebug>
#include <QStringList>

#include <limits>
#include <utility>

namespace {

// Turns listing replies into Directory and File nodes, leaving out entries whose path would exceed
// kMaxLocalPathBytes. EntryParser works on a complete reply and attaches nodes as it goes, walking
// nested "subdirs" with its own stack. FileListReader takes the files one at a time, holds them
// unattached and gives them to a directory only in finish(), so an abandoned listing never touches
// the tree. Both make files through listedFile(), which reuses the date text of the previous file.
const char *const kDefaultDateTimeFormat = "hh:mm:ss dd.MM.yyyy";
const QString kName = QStringLiteral("name");
const QString kExcluded = QStringLiteral("excluded");
const QString kSubdirs = QStringLiteral("subdirs");
const QString kSize = QStringLiteral("size");
const QString kVersion = QStringLiteral("version");
const QString kDate = QStringLiteral("date");
const QString kHasHistory = QStringLiteral("has_history");

} // namespace

// Counts the bytes of the UTF-8 form without building it. "aé€" gives 1 + 2 + 3 = 6. A surrogate
// pair counts 4 and uses up two units; a lone surrogate falls to the last branch and counts 3.
qsizetype utf8Length(QStringView text)
{
    qsizetype bytes = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < 0x80) {
            bytes += 1;
        } else if (c < 0x800) {
            bytes += 2;
        } else if (QChar::isHighSurrogate(c) && i + 1 < text.size()
                   && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
            bytes += 4;
            ++i;
        } else {
            bytes += 3;
        }
    }
    return bytes;
}

// Counts one separator and the name for each node below the root, so "Users" holding "me" gives 6
// + 3 = 9. The root itself and null give 0.
qsizetype localPathBytes(const Entry *entry)
{
    qsizetype bytes = 0;
    for (const Entry *at = entry; at && at != at->root(); at = at->parent())
        bytes += 1 + utf8Length(at->name());
    return bytes;
}

QString formatTimestamp(uint seconds)
{
    QString format;
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        format = storage->getDateTimeFormat();
    if (format.isEmpty())
        format = QString::fromLatin1(kDefaultDateTimeFormat);
    return QDateTime::fromSecsSinceEpoch(qint64(seconds), Qt::LocalTime).toString(format);
}

// Accepts what fits a signed or an unsigned 32-bit number; text that is no number, or a value
// outside that range, gives 0. Negative values wrap: -1 becomes 4294967295.
uint listedSeconds(const QVariant &date)
{
    bool ok = false;
    const qint64 seconds = date.toLongLong(&ok);
    if (!ok || seconds < std::numeric_limits<qint32>::min()
        || seconds > std::numeric_limits<quint32>::max())
        return 0;
    return uint(quint64(seconds));
}

void EntryParser::attach(Directory *child, Directory *parent) const
{
    if (!parent)
        return;
    parent->addEntry(child);
    // The root is copied from the parent, so a chain has to be attached from the top down.
    child->setRoot(parent->root());
}

// Makes a new directory for every part without looking for an existing one of that name: "a/b"
// followed by "a/c" gives two directories "a". Only the deepest one gets the excluded mark.
// split() returns at least one part, so the result is never null.
Directory *EntryParser::createPath(const QString &path, Directory *parent, bool excluded) const
{
    // Iterative form of "first part here, the rest below it".
    const QStringList parts = path.split(QLatin1Char('/'));
    Directory *current = parent;
    Directory *deepest = nullptr;
    for (const QString &part : parts) {
        Directory *dir = new Directory(part);
        attach(dir, current);
        current = dir;
        deepest = dir;
    }
    deepest->setExcluded(excluded);
    return deepest;
}

namespace {

// A new file of a listed element with its name, under parent (none: unattached); files listed
// with the same date as the one before share its text.
File *listedFile(const QVariantMap &object, const QString &name, Directory *parent, uint &lastDate,
                 QString &lastDateText)
{
    const qint64 size = object.value(kSize).toLongLong();
    const int version = object.value(kVersion).toInt();
    const uint date = listedSeconds(object.value(kDate));
    const bool hasHistory = object.value(kHasHistory).toInt() != 0;
    // lastDate and lastDateText must stay a matching pair; callers start with 0 and the text for
    // 0, so a first file dated 0 needs no formatting.
    if (date != lastDate) {
        lastDate = date;
        lastDateText = formatTimestamp(date);
    }
    return EntryParser().createFile(name, lastDateText, size, version, parent, hasHistory);
}

// The element at index: a copy, or with consume the element itself, left null in the list.
QVariant elementAt(QVariantList &list, qsizetype index, bool consume)
{
    // Writing through list[index] copies the list if it is shared, so consuming saves memory only
    // when the caller holds the sole reference.
    return consume ? std::exchange(list[index], QVariant()) : list.at(index);
}

} // namespace

int EntryParser::parseDirectories(const QVariant &reply, Directory *parent) const
{
    return parseDirectoryList(parent, reply.toList(), false);
}

int EntryParser::parseDirectories(QVariant &&reply, Directory *parent) const
{
    QVariantList list = reply.toList();
    // Drops the variant's reference, leaving list as the only holder before its elements are taken
    // out.
    reply = QVariant();
    return parseDirectoryList(parent, std::move(list), true);
}

int EntryParser::parseDirectories(Directory *parent, const QVariantList &list) const
{
    return parseDirectoryList(parent, list, false);
}

int EntryParser::parseDirectoryList(Directory *parent, QVariantList list, bool consume) const
{
    // Depth first with a stack of its own: "subdirs" nest as deep as a reply makes them.
    struct SubdirList
    {
        QVariantList list;
        qsizetype next;
        Directory *parent;
        qsizetype pathBytes;
    };
    QList<SubdirList> levels;
    levels.append({std::move(list), 0, parent, localPathBytes(parent)});
    int leftOut = 0;
    while (!levels.isEmpty()) {
        SubdirList &level = levels.last();
        if (level.next >= level.list.size()) {
            levels.removeLast();
            continue;
        }
        QVariantMap object;
        {
            // next advances before any continue, so the walk resumes at the following sibling once
            // a nested list is done.
            const QVariant element = elementAt(level.list, level.next++, consume);
            if (element.typeId() != QMetaType::QVariantMap)
                continue; // no entry
            object = element.toMap();
        }
        const QString name = object.value(kName).toString();
        // A joined name costs the same as its separate nodes: "a/b" adds 1 + 3 = 4, as do two
        // one-letter directories at 2 each.
        const qsizetype pathBytes = level.pathBytes + 1 + utf8Length(name);
        // The subtree goes with the entry but adds just one to leftOut.
        if (pathBytes > kMaxLocalPathBytes) {
            ++leftOut;
            continue;
        }
        const bool excluded = object.value(kExcluded).toInt() != 0;
        Directory *deepest = createPath(name, level.parent, excluded);
        QVariantList subdirs = object.value(kSubdirs).toList();
        object = QVariantMap(); // its subdirs held only by the list now
        // Appending may move the stack, so level is not read afterwards; pathBytes and deepest
        // were worked out before. The new top is handled first, which makes the walk depth first.
        if (!subdirs.isEmpty())
            levels.append({std::move(subdirs), 0, deepest, pathBytes});
    }
    // One warning for the whole reply, however many entries were left out.
    if (leftOut > 0)
        StorageCommunication::warnMalformed("directories");
    return leftOut;
}

int EntryParser::parseFiles(const QVariant &reply, Directory *parent) const
{
    return parseFileList(parent, reply.toList(), false);
}

int EntryParser::parseFiles(QVariant &&reply, Directory *parent) const
{
    QVariantList list = reply.toList();
    reply = QVariant();
    return parseFileList(parent, std::move(list), true);
}

int EntryParser::parseFileList(Directory *parent, QVariantList list, bool consume) const
{
    // The parent's path is the same for the whole list, so it is measured once.
    const qsizetype parentBytes = localPathBytes(parent);
    int leftOut = 0;
    // Files listed with the same date share its text.
    uint lastDate = 0;
    QString lastDateText = formatTimestamp(0);
    for (qsizetype i = 0; i < list.size(); ++i) {
        const QVariant element = elementAt(list, i, consume);
        if (element.typeId() != QMetaType::QVariantMap)
            continue; // no entry
        const QVariantMap object = element.toMap();
        const QString name = object.value(kName).toString();
        if (parentBytes + 1 + utf8Length(name) > kMaxLocalPathBytes) {
            ++leftOut;
            continue;
        }
        listedFile(object, name, parent, lastDate, lastDateText);
    }
    if (leftOut > 0)
        StorageCommunication::warnMalformed("files");
    return leftOut;
}

File *EntryParser::createFile(const QString &name, const QString &date, qint64 size, int version,
                              Directory *parent, bool hasHistory) const
{
    File *file = new File(name, date, size);
    // Both conditions count: a file with history but version 1 gets no placeholder.
    if (hasHistory && version > 1) {
        // Lets the file show as expandable before its versions are loaded.
        const QString now = QDateTime::currentDateTime().toString(Qt::TextDate);
        file->versions.insert(0, new Version(0, now, 0, file));
    }
    if (!parent)
        return file; // unattached: the caller owns it
    parent->addEntry(file);
    file->setRoot(parent->root());
    return file;
}

FileListReader::FileListReader(const Directory *parent, qsizetype most)
    : parentBytes(localPathBytes(parent))
    , most(most)
    , lastDateText(formatTimestamp(0))
{
}

FileListReader::~FileListReader() = default;

// Discards what an interrupted or failed try delivered, so its files cannot mix with the next
// try's. The cached date and its text still match and may stay.
void FileListReader::restart()
{
    items = 0;
    made.clear();
    refused.clear();
    leftOut = 0;
}

bool FileListReader::take(QVariant &&item)
{
    // Counted before any check, so refused and overlong names also use up the limit. With most at
    // 2, the third item clears the files made so far and later items are only counted.
    ++items;
    if (items > most) {
        // Refused whole: only counted from here on.
        made.clear();
        refused.clear();
        return true;
    }
    const QVariant element = std::move(item);
    const QVariantMap object = element.toMap();
    const QString name = object.value(kName).toString();
    // An item that is no map has an empty name and is refused here, whereas parseFileList() skips
    // it silently.
    if (!EntryNames::isSafeName(name)) {
        // Kept for finish() to log, so a try that is thrown away logs nothing.
        refused.append(name);
        return true;
    }
    if (parentBytes + 1 + utf8Length(name) > kMaxLocalPathBytes) {
        ++leftOut;
        return true;
    }
    // Made without a parent: until finish() the unique_ptr owns the file.
    made.emplace_back(listedFile(object, name, nullptr, lastDate, lastDateText));
    return true;
}

int FileListReader::finish(Directory *parent)
{
    for (const QString &name : std::as_const(refused))
        EntryNames::logRefusedName(name);
    refused.clear();
    for (std::unique_ptr<File> &file : made) {
        parent->addEntry(file.get());
        // addEntry() has made the directory the owner, so the unique_ptr must let go or the file
        // would be deleted twice.
        file.release()->setRoot(parent->root());
    }
    made.clear();
    if (leftOut > 0)
        StorageCommunication::warnMalformed("files");
    return leftOut;
}
