// Removal of stored folders and files, and their inclusion in and exclusion from backups;
// server thread, state mutex held.

#include "DevHandlers.h"

#include <QJsonArray>

namespace {

// Answers {"dirs": [{path: status}...], "files": [...]}, 200 for each known entry, 404 else.
DevHttpResponse changeEntries(DevRequest &request, bool remove, bool exclude)
{
    const QJsonValue dirsValue = request.json.value(QStringLiteral("dirs"));
    const QJsonValue filesValue = request.json.value(QStringLiteral("files"));
    if (!dirsValue.isArray() || !filesValue.isArray())
        return errorReply(400, QStringLiteral("dirs and files must be arrays"));
    // Both lists are checked in full before the first change, so a 400 from here leaves the store
    // as it was.
    for (const QJsonArray &list : {dirsValue.toArray(), filesValue.toArray()}) {
        for (const QJsonValue &v : list) {
            if (!v.isString())
                return errorReply(400, QStringLiteral("dirs and files hold strings"));
        }
    }
    DevComputer *computer = request.store.computerOf(request.sessionId);
    auto entry = [](const QString &path, int status) {
        QJsonObject o;
        o.insert(path, status);
        return o;
    };
    QJsonArray dirsOut;
    for (const QJsonValue &v : dirsValue.toArray()) {
        QString dir = v.toString();
        // "a/b//" becomes "a/b". A path of slashes alone becomes empty, which the tests below
        // answer with 404 and no change.
        while (dir.endsWith(QLatin1Char('/')))
            dir.chop(1);
        const QStringList inside = DevStore::filesUnder(*computer, dir);
        // A folder is known by the files under it or by its exclusion. The second case lets an
        // excluded folder without files be included again.
        const bool known = !inside.isEmpty() || computer->excludedDirs.contains(dir);
        if (known && !dir.isEmpty()) {
            if (remove) {
                for (const QString &p : inside)
                    request.store.removeFile(*computer, p);
            }
            // This runs for removals too, so removing a folder also sets or lifts its exclusion
            // according to the flag.
            request.store.setDirExcluded(*computer, dir, exclude);
        }
        // The path goes back as it was sent, trailing slashes included, so the sender can match it
        // to its own entry.
        dirsOut.append(entry(v.toString(), known && !dir.isEmpty() ? 200 : 404));
    }
    QJsonArray filesOut;
    for (const QJsonValue &v : filesValue.toArray()) {
        const QString path = v.toString();
        // Looked up after the folders are done, so the answer reflects what they changed in this
        // same request.
        const bool known = computer->files.contains(path);
        if (known) {
            if (remove)
                request.store.removeFile(*computer, path);
            else
                request.store.setFileExcluded(*computer, path, exclude);
        }
        filesOut.append(entry(path, known ? 200 : 404));
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("dirs"), dirsOut);
    reply.insert(QStringLiteral("files"), filesOut);
    return jsonReply(reply);
}

} // namespace

namespace RemovalHandlers {

DevHttpResponse remove(DevRequest &request)
{
    // A missing or non-numeric "exclude" reads as 0. For a removal the flag reaches folders only;
    // the files branch does not use it.
    return changeEntries(request, true, request.json.value(QStringLiteral("exclude")).toInt() != 0);
}

DevHttpResponse include(DevRequest &request)
{
    return changeEntries(request, false, false);
}

DevHttpResponse exclude(DevRequest &request)
{
    return changeEntries(request, false, true);
}

} // namespace RemovalHandlers
