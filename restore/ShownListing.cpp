// ShownListing: the restore window's bound on the listings it shows.

#include "ShownListing.h"

#include <QDebug>
#include <QList>
#include <QVariantList>
#include <QVariantMap>

namespace {

const char kListingTooLarge[] = "Server listing too large to show: ";
const QString kName = QStringLiteral("name");
const QString kSubdirs = QStringLiteral("subdirs");

} // namespace

ListingBound shownBound(ShownListing listing)
{
    const char *request = "files";
    qsizetype most = kMaxShownFiles;
    if (listing == ShownListing::Directories) {
        request = "directories";
        most = kMaxShownDirectories;
    } else if (listing == ShownListing::Versions) {
        request = "versions";
        most = kMaxShownVersions;
    }
    // request points to a string literal, so the copied pointer stays valid after this function
    // has returned.
    return {most, [request](qsizetype count) { qWarning() << kListingTooLarge << request << count; }};
}

bool isShownListing(const QVariant &reply, ShownListing listing)
{
    // These listings are flat, so the list's size is the count; a reply that is no list counts as
    // 0.
    if (listing != ShownListing::Directories)
        return shownBound(listing).takes(reply.toList().size());
    qsizetype count = 0;
    // A list of pending levels replaces recursion, so deep nesting does not use up the call stack.
    // The order of visits does not affect the sum.
    QList<QVariantList> pending {reply.toList()};
    while (!pending.isEmpty()) {
        const QVariantList list = pending.takeLast();
        for (const QVariant &element : list) {
            const QVariantMap object = element.toMap();
            // A name "a/b/c" has two slashes and counts as three folders; an element without a
            // name still counts as one.
            count += 1 + object.value(kName).toString().count(QLatin1Char('/'));
            const auto subdirs = object.constFind(kSubdirs);
            if (subdirs != object.cend())
                pending.append(subdirs.value().toList());
        }
    }
    return shownBound(listing).takes(count);
}
