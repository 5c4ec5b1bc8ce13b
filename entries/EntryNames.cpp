// EntryNames: refusal of listed names that could leave the restore target.

#include "EntryNames.h"

#include <QDebug>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace {

// Filters listing replies by name before they are used. Both filters walk a FilteredList, which
// hands back the original list until an element is dropped and only then builds a second one. For
// directories a stack of such lists follows the nested "subdirs", and a change below makes each
// list above it rebuild the element that leads there.
const char kRefusedName[] = "Refused listed name:";
const QString kName = QStringLiteral("name");
const QString kSubdirs = QStringLiteral("subdirs");

// One list of a "directories" reply being filtered: the elements kept so far once one was left
// out (until then the list itself stands), and the element whose "subdirs" it is.
struct FilteredList
{
    explicit FilteredList(QVariantList list) : in(std::move(list)) {}

    QVariantList in;
    qsizetype next = 0;
    bool changed = false;
    QVariantList out;
    QVariantMap owner;

    void keep(const QVariant &element)
    {
        if (changed)
            out.append(element);
    }
    // The current element is at next - 1, as next has already moved on. For [a, .., b] the refusal
    // comes with next at 2, so out starts as mid(0, 1) = [a]; keep() then appends b.
    void leaveOutCurrent()
    {
        if (!changed)
            out = in.mid(0, next - 1);
        changed = true;
    }
};

// Without recursion, and without copying what keeps every element.
QVariantList safeDirectoryList(const QVariantList &list)
{
    QList<FilteredList> levels;
    levels.append(FilteredList(list));
    for (;;) {
        FilteredList &level = levels.last();
        if (level.next >= level.in.size()) {
            // Everything needed is moved out first, since removeLast() destroys what level refers
            // to.
            const bool changed = level.changed;
            QVariantList result = changed ? std::move(level.out) : std::move(level.in);
            QVariantMap owner = std::move(level.owner);
            levels.removeLast();
            if (levels.isEmpty())
                return result;
            FilteredList &up = levels.last();
            if (changed) {
                // The owner goes in with its new "subdirs" in place of the element at next - 1, so
                // the prefix copied here stops just before it.
                if (!up.changed)
                    up.out = up.in.mid(0, up.next - 1);
                up.changed = true;
                owner.insert(kSubdirs, result);
                up.out.append(owner);
            } else {
                up.keep(up.in.at(up.next - 1));
            }
            continue;
        }
        const QVariant &element = level.in.at(level.next++);
        const QVariantMap object = element.toMap();
        const QString name = object.value(kName).toString();
        // A listed directory name may join several components, as "a/b". Refusing an element drops
        // its whole subtree. An element without a name, or one that is no map, has an empty name
        // and is refused too.
        if (!EntryNames::isSafePath(name)) {
            EntryNames::logRefusedName(name);
            level.leaveOutCurrent();
            continue;
        }
        const auto subdirs = object.constFind(kSubdirs);
        if (subdirs == object.cend()) {
            level.keep(element);
            continue;
        }
        FilteredList below(subdirs.value().toList());
        below.owner = object;
        // A "subdirs" that is no list reads as an empty one.
        below.changed = subdirs.value().typeId() != QMetaType::QVariantList;
        // The append may move the stack's storage, so level must not be used after it.
        levels.append(std::move(below));
    }
}

} // namespace

namespace EntryNames {

void logRefusedName(const QString &name)
{
    qWarning() << kRefusedName << name;
}

bool isSafeName(const QString &name)
{
    // Only the exact names are refused; "..." passes.
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            return false;
    }
    return true;
}

bool isSafePath(const QString &path)
{
    // Empty parts are kept by split(), so "", "/a" and "a//b" are all refused.
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (!isSafeName(part))
            return false;
    }
    return true;
}

QVariant safeFiles(const QVariant &reply)
{
    if (reply.typeId() != QMetaType::QVariantList)
        return reply;
    // The reply itself when every name is safe.
    FilteredList level(reply.toList());
    while (level.next < level.in.size()) {
        const QVariant &element = level.in.at(level.next++);
        const QString name = element.toMap().value(kName).toString();
        // Stricter than for directories: "a/b" is refused as a file name.
        if (!isSafeName(name)) {
            EntryNames::logRefusedName(name);
            level.leaveOutCurrent();
            continue;
        }
        level.keep(element);
    }
    return level.changed ? level.out : level.in;
}

QVariant safeDirectories(const QVariant &reply)
{
    if (reply.typeId() != QMetaType::QVariantList)
        return reply;
    return safeDirectoryList(reply.toList());
}

} // namespace EntryNames
