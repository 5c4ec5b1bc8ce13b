// File: file node of the server entry tree.

#include "File.h"

#include "EntryContainer.h"
#include "EntryParser.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "StorageResults.h"
#include "Version.h"
#include "VersionRequest.h"

#include <QDateTime>
#include <QDebug>

namespace {
const char kGettingVersions[] = "Getting versions for: ";
const char kVersionsListError[] = "Error downloading versions list (path: ";
const char kResponseStatus[] = ", response status: ";
const char kClose[] = ")";
}

File::File(const QString &name, const QString &date, qint64 size)
    : date(date)
    , size(size)
{
    setName(name);
}

File::~File()
{
    qDeleteAll(versions);
}

void File::addEntry(Entry *)
{
}

int File::type() const
{
    return FileType;
}

QPair<int, Version *> File::latestVersionEntry() const
{
    const auto last = std::prev(versions.constEnd());
    return qMakePair(last.key(), last.value());
}

int File::latestVersion() const
{
    return versions.isEmpty() ? 0 : versions.lastKey();
}

qint64 File::latestVersionSize() const
{
    return versions.isEmpty() ? -1 : versions.last()->size;
}

bool File::loadVersions(const QString &computerName, const QString &platform,
                        std::vector<std::unique_ptr<Version>> *replaced,
                        const ListingBound &bound)
{
    const QString serverPath = toServerPath(EntryContainer::path(this));
    qDebug() << kGettingVersions << name();
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    VersionRequest request(storage ? storage->getSessionId() : QString(), serverPath, computerName,
                           platform);
    request.execute();
    // Only now, after the wait: what is held goes to the caller, or with this call.
    std::vector<std::unique_ptr<Version>> dropped;
    std::vector<std::unique_ptr<Version>> &held = replaced ? *replaced : dropped;
    for (Version *version : std::as_const(versions))
        held.emplace_back(version);
    versions.clear();
    if (!request.reply || !request.reply->success || !request.reply->data.isValid()) {
        qCritical() << kVersionsListError << serverPath << kResponseStatus
                    << (request.reply ? request.reply->status : 499) << kClose;
        return false;
    }
    const QVariantList list = request.reply->data.toList();
    if (!bound.takes(list.size()))
        return false;
    if (list.isEmpty()) {
        const QString now = QDateTime::currentDateTime().toString(Qt::TextDate);
        versions.insert(0, new Version(0, now, 0, this));
        return false;
    }
    for (const QVariant &element : list) {
        if (element.typeId() != QMetaType::QVariantMap)
            continue; // no version
        const QVariantMap object = element.toMap();
        const int number = object.value(QStringLiteral("version")).toInt();
        const uint date = listedSeconds(object.value(QStringLiteral("date")));
        const qint64 size = object.value(QStringLiteral("size")).toLongLong();
        delete versions.value(number, nullptr);
        versions.insert(number, new Version(number, formatTimestamp(date), size, this));
    }
    versionsLoaded = true;
    return true;
}
