// The data server client's listings and reads: folders, files and versions, a file's block
// hashes and the streamed file itself. Runs on the thread that made the object.

#include "StorageCommunication.h"
#include "StorageCommunication_p.h"

#include "PathUtils.h"
#include "TransferWatch.h"

#include <QDebug>
#include <QNetworkAccessManager>

namespace {

// Each call gathers its arguments into a map and posts it as JSON to a named server path. The
// three listings share one route through requestListing, which waits for the parsed reply and
// passes it on unexamined, while the hash list is checked entry by entry before it counts as a
// success. The file read differs: it hands back a network reply still in progress, with a watch on
// its rate. Results made with new have no parent, so the caller must delete them.
const char kEmptyPathWarning[] = "Storage request warning: empty path (original: ";

void addOtherComputer(QVariantMap &body, const QString &name, const QString &platform)
{
    // Both values go in or neither does: a name without a platform leaves the body the same as if
    // no other computer had been given.
    if (!name.isEmpty() && !platform.isEmpty()) {
        body.insert(QStringLiteral("name"), name);
        body.insert(QStringLiteral("platform"), platform);
    }
}

} // namespace

using namespace StorageCommunicationHelpers;

ServerReply *StorageCommunication::requestListing(const QString &path, const QVariantMap &body,
                                                  ReplyRead read)
{
    const JsonReply reply = postJsonRequest(path, body, read);
    auto *result = new ServerReply;
    // The status is copied before the value is tested, so a failed request still tells the caller
    // why, with success left false and data invalid.
    result->status = reply.status;
    // Handed on whole, whatever its shape: the readers of the tree take what they understand.
    if (reply.value.isValid()) {
        result->data = reply.value;
        result->success = true;
    }
    return result;
}

ServerReply *StorageCommunication::getDirectories(const QString &sessionId, const QString &name,
                                                  const QString &platform, bool showExcluded)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    addOtherComputer(body, name, platform);
    // Sent as 1 or 0 on every call, whereas getFiles adds the key only when it is 1.
    body.insert(QStringLiteral("show_excluded"), showExcluded ? 1 : 0);
    return requestListing(QStringLiteral("directories"), body, ReplyRead::CheckedJson);
}

ServerReply *StorageCommunication::getFiles(const QString &sessionId, const QString &path,
                                            const QString &name, const QString &platform,
                                            bool showExcluded)
{
    const QString serverPath = toServerPath(path);
    // Nothing is posted for an empty server path. The result keeps its defaults, success false
    // with status 200, so the status alone does not show this failure.
    if (serverPath.isEmpty()) {
        qWarning() << kEmptyPathWarning << path << ")";
        return new ServerReply;
    }
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("path"), serverPath);
    addOtherComputer(body, name, platform);
    if (showExcluded)
        body.insert(QStringLiteral("show_excluded"), 1);
    return requestListing(QStringLiteral("files"), body, ReplyRead::Json);
}

ServerReply *StorageCommunication::getVersions(const QString &sessionId, const QString &path,
                                               const QString &name, const QString &platform)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("path"), toServerPath(path));
    addOtherComputer(body, name, platform);
    return requestListing(QStringLiteral("versions"), body, ReplyRead::CheckedJson);
}

HashListResult *StorageCommunication::readHashList(const QString &sessionId, const QString &path,
                                                   int version, const QString &name,
                                                   const QString &platform)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    // The path goes out as given here; getVersions and readFile pass theirs through toServerPath
    // first.
    body.insert(QStringLiteral("path"), path);
    body.insert(QStringLiteral("version"), version);
    addOtherComputer(body, name, platform);

    const JsonReply reply =
        postJsonRequest(QStringLiteral("read/hashlist"), body, ReplyRead::CheckedJson);
    auto *result = new HashListResult;
    result->status = reply.status;
    if (!reply.value.isValid())
        return result;
    // Every entry must be sound, or none is used: a wrong block id would file a hash under
    // another block.
    if (reply.value.typeId() != QMetaType::QVariantList) {
        warnMalformed("read/hashlist");
        return result;
    }
    const QVariantList list = reply.value.toList();
    for (const QVariant &element : list) {
        quint64 blockId = 0;
        const QVariantMap map = asMap(element);
        const QVariant hash = map.value(QStringLiteral("block_hash"));
        // The element's own type is tested because asMap has already turned it into some map. The
        // kMaxUInt32 bound makes the quint32 cast below lossless: an id of 4294967296 is refused
        // instead of wrapping to 0.
        if (element.typeId() != QMetaType::QVariantMap
            || !readCount(map.value(QStringLiteral("block_id")), kMaxUInt32, blockId) || blockId == 0
            || hash.typeId() != QMetaType::QString) {
            warnMalformed("read/hashlist");
            // Drops the entries already accepted: if the third of five is bad, the caller gets no
            // blocks, not two.
            result->blocks.clear();
            return result;
        }
        BlockHashEntry entry;
        entry.blockId = quint32(blockId);
        entry.blockHash = hash.toString();
        result->blocks.append(entry);
    }
    // An empty list also ends here, as a success with no blocks. Entries keep the reply's order,
    // and repeated ids are not merged.
    result->success = true;
    return result;
}

QNetworkReply *StorageCommunication::readFile(const QString &sessionId, const QString &path,
                                              int version, const QString &name,
                                              const QString &platform)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("path"), toServerPath(path));
    // Version 0 means no particular version was asked for, so the key is left out.
    if (version != 0)
        body.insert(QStringLiteral("version"), version);
    addOtherComputer(body, name, platform);
    QNetworkReply *reply = manager->post(jsonRequest(QStringLiteral("read/file")), toJson(body));
    // Must follow the post directly, since a reply that has already finished gets no watch. The
    // watch is the reply's child, so the caller has only the reply to dispose of.
    TransferWatch::watch(reply, TransferWatch::slowTransfer());
    return reply;
}
