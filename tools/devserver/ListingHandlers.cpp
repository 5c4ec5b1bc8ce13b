// Listings of stored folders, files and versions, and reads of block hashes and file bytes;
// server thread, state mutex held.

#include "DevHandlers.h"

#include <QJsonArray>

#include <algorithm>
#include <functional>

namespace {

// Answers read-only requests about stored files from the maps of the store. The handlers first
// pick the computer through targetComputer(), directly or by way of requestedVersion(), and return
// its error reply if there is none. Folder listings are built from leavesByDir, which knows only
// folders that directly hold files, so directories() grows a tree of DirNode to supply the folders
// in between. The other handlers look up a file's versions and turn them, or their blocks, into
// JSON or into pieces for streaming.
struct DirNode
{
    // Sorted by name, which gives the subfolders of a reply their order.
    QMap<QString, DirNode> children;
};

// True for an excluded folder and everything below it: with "a" excluded, "a" and "a/b" match but
// "ab" does not.
bool pathExcluded(const QSet<QString> &excludedDirs, const QString &dir)
{
    for (const QString &x : excludedDirs) {
        if (dir == x || DevStore::isUnder(dir, x))
            return true;
    }
    return false;
}

// The computer a listing request reads: another one of the account when "name" and
// "platform" are both given, else the session's own. Null with the status to answer.
const DevComputer *targetComputer(DevRequest &request, int *status)
{
    const bool hasName = request.json.contains(QStringLiteral("name"));
    const QString name = request.text("name");
    const QString platform = request.text("platform");
    // Presence is compared before content: one member without the other is a bad request. Past
    // this check hasName speaks for both, so the test below can tell empty values, which are
    // refused, from absent ones, which select the session's computer.
    if (hasName != request.json.contains(QStringLiteral("platform"))) {
        *status = 400;
        return nullptr;
    }
    if (name.isEmpty() || platform.isEmpty()) {
        if (hasName) {
            *status = 400;
            return nullptr;
        }
        return request.store.computerOf(request.sessionId);
    }
    DevAccount *account = request.store.accountOf(request.sessionId);
    const auto it = account->computers.find(name);
    // Computers are keyed by name alone, so the platform is compared afterwards; the right name
    // with another platform is also answered with 404.
    if (it == account->computers.end() || it->platform != platform) {
        *status = 404;
        return nullptr;
    }
    return &it.value();
}

DevHttpResponse noSuchComputerReply(int status)
{
    return errorReply(status, QStringLiteral("no such computer"));
}

// The version a read names ("version" 0 or absent: the latest), or null with the reply to give.
const DevVersion *requestedVersion(DevRequest &request, DevHttpResponse *refusal)
{
    int status = 0;
    const DevComputer *computer = targetComputer(request, &status);
    if (!computer) {
        *refusal = noSuchComputerReply(status);
        return nullptr;
    }
    // The result points into the store, so the reply has to be built from it before the file
    // changes.
    const DevVersion *version = DevStore::findVersion(
        *computer, request.text("path"), quint32(request.json.value(QStringLiteral("version")).toInteger()));
    if (!version)
        *refusal = errorReply(404, QStringLiteral("no such file or version"));
    return version;
}

} // namespace

namespace ListingHandlers {

DevHttpResponse directories(DevRequest &request)
{
    int status = 0;
    const DevComputer *computer = targetComputer(request, &status);
    if (!computer)
        return noSuchComputerReply(status);
    const bool showExcluded = request.json.value(QStringLiteral("show_excluded")).toInt() != 0;
    DirNode root;
    auto addDir = [&root](const QString &dir) {
        DirNode *node = &root;
        // operator[] creates the missing levels: "a/b/c" adds a, then b, then c, even if a and b
        // hold no files themselves.
        for (const QString &part : dir.split(QLatin1Char('/')))
            node = &node->children[part];
    };
    for (auto it = computer->leavesByDir.constBegin(); it != computer->leavesByDir.constEnd(); ++it) {
        // The empty key stands for files at the top level, which have no folder to list.
        if (!it.key().isEmpty())
            addDir(it.key());
    }
    // A std::function because the lambda calls itself for the subfolders.
    std::function<QJsonArray(const DirNode &, const QString &)> build =
        [&](const DirNode &node, const QString &prefix) {
            QJsonArray list;
            for (auto it = node.children.constBegin(); it != node.children.constEnd(); ++it) {
                const QString dir = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('/') + it.key();
                const bool excluded = computer->excludedDirs.contains(dir);
                // Skipping a folder leaves out its whole subtree, whether or not the folders below
                // are marked. When excluded folders are shown, the flag tells only of a folder's
                // own mark, not of one inherited from a parent.
                if (excluded && !showExcluded)
                    continue;
                QJsonObject o;
                o.insert(QStringLiteral("name"), it.key());
                o.insert(QStringLiteral("excluded"), excluded ? 1 : 0);
                o.insert(QStringLiteral("subdirs"), build(it.value(), dir));
                list.append(o);
            }
            return list;
        };
    return jsonReply(build(root, QString()));
}

DevHttpResponse files(DevRequest &request)
{
    int status = 0;
    const DevComputer *computer = targetComputer(request, &status);
    if (!computer)
        return noSuchComputerReply(status);
    QString dir = request.text("path");
    // The keys of leavesByDir have no trailing slash, so "docs//" is looked up as "docs". A path
    // of slashes alone ends up empty and is refused below.
    while (dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    if (!DevStore::isServerPath(dir))
        return errorReply(400, QStringLiteral("bad path"));
    const bool showExcluded = request.json.value(QStringLiteral("show_excluded")).toInt() != 0;
    // Worked out once, since an exclusion of the folder or of a parent holds for every file in it.
    const bool dirExcluded = pathExcluded(computer->excludedDirs, dir);
    QStringList leaves = computer->leavesByDir.value(dir).values();
    // A QSet has no fixed order; sorting keeps the reply the same from one request to the next.
    std::sort(leaves.begin(), leaves.end());
    QJsonArray list;
    for (const QString &leaf : std::as_const(leaves)) {
        const auto it = computer->files.constFind(dir + QLatin1Char('/') + leaf);
        if (it == computer->files.constEnd() || ((it->excluded || dirExcluded) && !showExcluded))
            continue;
        // Every stored file has at least one version, and the map is sorted by number, so the last
        // entry is the newest.
        const DevVersion &latest = it->versions.last();
        QJsonObject o;
        o.insert(QStringLiteral("name"), leaf);
        o.insert(QStringLiteral("size"), latest.size);
        o.insert(QStringLiteral("version"), qint64(latest.number));
        o.insert(QStringLiteral("date"), latest.date);
        o.insert(QStringLiteral("has_history"), it->versions.size() > 1 ? 1 : 0);
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse versions(DevRequest &request)
{
    int status = 0;
    const DevComputer *computer = targetComputer(request, &status);
    if (!computer)
        return noSuchComputerReply(status);
    const auto file = computer->files.constFind(request.text("path"));
    if (file == computer->files.constEnd() || file->versions.isEmpty())
        return errorReply(404, QStringLiteral("no such file"));
    QJsonArray list;
    // Oldest first, by version number. Exclusion is not looked at here, so the versions of an
    // excluded file are listed too.
    for (const DevVersion &v : file->versions) {
        QJsonObject o;
        o.insert(QStringLiteral("version"), qint64(v.number));
        o.insert(QStringLiteral("date"), v.date);
        o.insert(QStringLiteral("size"), v.size);
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse hashList(DevRequest &request)
{
    DevHttpResponse refusal;
    const DevVersion *version = requestedVersion(request, &refusal);
    if (!version)
        return refusal;
    QJsonArray list;
    for (auto it = version->blocks.constBegin(); it != version->blocks.constEnd(); ++it) {
        QJsonObject o;
        // The quint32 is widened to qint64 because QJsonValue has no constructor for unsigned
        // integers and the call would be ambiguous.
        o.insert(QStringLiteral("block_id"), qint64(it.key()));
        o.insert(QStringLiteral("block_hash"), it->hash);
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse readFile(DevRequest &request)
{
    DevHttpResponse refusal;
    const DevVersion *version = requestedVersion(request, &refusal);
    if (!version)
        return refusal;
    // Streamed by the server from the blob store, piece by piece.
    DevHttpResponse r;
    // Pieces follow ascending block numbers, so the body is the blocks' ciphertexts joined in file
    // order. The numbers themselves are not sent; hashList() gives them in the same order.
    for (const DevBlock &b : version->blocks)
        r.pieces.append(request.store.blobs.piece(b.blob, b.size));
    r.contentType = "application/octet-stream";
    return r;
}

} // namespace ListingHandlers
