// EntryNames: refusal of listed names that could leave the restore target.

#include "EntryNames.h"

#include <QDebug>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

namespace {

// Filters server listings by name before they are used: file names must be a single path part,
// while directory names may hold several parts joined by slashes. Refused entries are logged and
// left out, and the rest of the list is kept.
const char kRefusedName[] = "Refused listed name:";
const QString kName = QStringLiteral("name");
const QString kSubdirs = QStringLiteral("subdirs");

QVariantList safeDirectoryList(const QVariantList &list)
{
    QVariantList out;
    for (const QVariant &element : list) {
        // An element that is not a map becomes an empty one, so its name is empty and it is
        // refused.
        QVariantMap object = element.toMap();
        const QString name = object.value(kName).toString();
        if (!EntryNames::isSafePath(name)) {
            qWarning() << kRefusedName << name;
            // Skipping the entry drops everything below it as well, since its subdirectories are
            // not visited.
            continue;
        }
        if (object.contains(kSubdirs))
            object.insert(kSubdirs, safeDirectoryList(object.value(kSubdirs).toList()));
        out.append(object);
    }
    return out;
}

} // namespace

namespace EntryNames {

bool isSafeName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        return false;
    for (const QChar c : name) {
        // The backslash is a path separator on Windows, and a null character ends a string in C
        // interfaces.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.unicode() == 0)
            return false;
    }
    return true;
}

bool isSafePath(const QString &path)
{
    // Empty parts are kept by the split, so "/a" and "a//b" are refused, as is "a/../b".
    const QStringList parts = path.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (!isSafeName(part))
            return false;
    }
    return true;
}

QVariant safeFiles(const QVariant &reply)
{
    // A reply that is not a list is handed back unchanged for the caller to deal with.
    if (reply.typeId() != QMetaType::QVariantList)
        return reply;
    QVariantList out;
    const QVariantList list = reply.toList();
    for (const QVariant &element : list) {
        const QVariantMap object = element.toMap();
        if (!isSafeName(object.value(kName).toString())) {
            qWarning() << kRefusedName << object.value(kName).toString();
            continue;
        }
        out.append(element);
    }
    return out;
}

QVariant safeDirectories(const QVariant &reply)
{
    if (reply.typeId() != QMetaType::QVariantList)
        return reply;
    return safeDirectoryList(reply.toList());
}

} // namespace EntryNames
