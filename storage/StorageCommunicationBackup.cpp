// The data server client's backup requests: backup and write sessions, block uploads and the
// removal, inclusion and exclusion of backed-up folders and files. Runs on the thread that
// made the object.

#include "StorageCommunication.h"
#include "StorageCommunication_p.h"

#include <QDebug>

namespace {

const char kQuickWriteStatus[] = "Quick write status: ";

} // namespace

using namespace StorageCommunicationHelpers;

// ---- Backup and write sessions ---------------------------------------------------------------

BackupOpenResult StorageCommunication::openBackup(const QString &sessionId)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);

    const JsonReply reply = postJsonRequest(QStringLiteral("backup/open"), body, ReplyRead::Json);
    BackupOpenResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    result.success = true;
    // Any scalar is the id as text; a missing or other value leaves it empty, and the run's
    // uploads then go without one.
    const QVariant id = asMap(reply.value).value(QStringLiteral("backup_session_id"));
    // A JSON number 42 becomes "42" and true becomes "true"; an object, a list or null falls
    // through to the default. The id stays empty then, which closeWrite(), writeBlocks() and
    // writeQuick() take as the sign to leave the field out.
    switch (id.typeId()) {
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        result.backupSessionId = id.toString();
        break;
    default:
        break;
    }
    return result;
}

// The outcome of the run travels as the word "success" or "error". The return value is about the
// request alone: true means that the server took the message, even when it reported a failed
// backup. The backup session id is sent here even when it is empty.
bool StorageCommunication::closeBackup(const QString &sessionId, const QString &backupSessionId,
                                       bool succeeded)
{
    QVariantMap body;
    body.insert(QStringLiteral("backup_session_id"), backupSessionId);
    body.insert(QStringLiteral("result"),
                succeeded ? QStringLiteral("success") : QStringLiteral("error"));
    body.insert(QStringLiteral("session_id"), sessionId);
    return sendPlain(jsonRequest(QStringLiteral("backup/close")), toJson(body), nullptr);
}

WriteOpenResult StorageCommunication::openWrite(const QString &sessionId, const QString &path,
                                                qint64 size, quint32 version)
{
    QVariantMap body;
    body.insert(QStringLiteral("path"), path);
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("size"), size);
    body.insert(QStringLiteral("version"), version);

    const JsonReply reply = postJsonRequest(QStringLiteral("write/open"), body, ReplyRead::Json);
    WriteOpenResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    result.success = true;
    const QVariantMap map = asMap(reply.value);
    // Both the id and the version must be in the reply, or success is cleared and the reply is
    // reported as malformed. An id sent as a number is turned into text, and the version handed
    // back is the reply's, not the one passed in.
    if (const QVariant *value = required(map, QStringLiteral("write_session_id"), result.success))
        result.writeSessionId = value->toString();
    result.version = quint32(requiredCount(map, QStringLiteral("version"), kMaxUInt32, result.success));
    if (!result.success)
        warnMalformed("write/open");
    return result;
}

RequestResult StorageCommunication::closeWrite(const QString &sessionId,
                                               const QString &writeSessionId,
                                               const QString &backupSessionId)
{
    QVariantMap body;
    // Without a backup session the field is left out altogether, not sent as an empty string.
    if (!backupSessionId.isEmpty())
        body.insert(QStringLiteral("backup_session_id"), backupSessionId);
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("write_session_id"), writeSessionId);
    return statusResult(
        postJsonRequest(QStringLiteral("write/close"), body, ReplyRead::StatusOnly).status);
}

// ---- Block uploads ---------------------------------------------------------------------------

RequestResult StorageCommunication::writeBlocks(const QString &sessionId,
                                                const QString &writeSessionId,
                                                const QMap<QString, QByteArray> &blocks,
                                                const QString &backupSessionId)
{
    QList<QPair<QByteArray, QString>> entries{{"session_id", sessionId},
                                              {"write_session_id", writeSessionId}};
    if (!backupSessionId.isEmpty())
        entries.append({"backup_session_id", backupSessionId});
    // The parts follow the map's order, which is by text and not by block number: "10/..." comes
    // before "2/...". The number in each part name is therefore what tells the blocks apart, not
    // their position.
    QList<QPair<QByteArray, QByteArray>> parts;
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it)
        parts.append({it.key().toLatin1(), it.value()});

    const QByteArray boundary = makeBoundary();
    // exchange() gets only a pointer to the body, which works because it blocks until the request
    // is over. The reply is read for its status alone, so one result covers the whole batch and
    // does not say which block failed.
    const QByteArray body = blockUploadBody(boundary, sessionText(entries), parts);
    return statusResult(exchange(multipartRequest(QStringLiteral("write/block"), boundary), &body,
                                 ReplyRead::StatusOnly, this, true)
                            .status);
}

// A batch of one: block 3 is sent under the part name "3/" followed by its hash, the form that
// writeBlocks() expects of its keys.
RequestResult StorageCommunication::writeBlock(const QString &sessionId,
                                               const QString &writeSessionId,
                                               quint32 blockNumber, const QByteArray &data,
                                               const QString &hash,
                                               const QString &backupSessionId)
{
    QMap<QString, QByteArray> blocks;
    blocks.insert(QString::number(blockNumber) + QLatin1Char('/') + hash, data);
    return writeBlocks(sessionId, writeSessionId, blocks, backupSessionId);
}

WriteResult StorageCommunication::writeQuick(const QString &sessionId, const QByteArray &data,
                                             quint32 version, const QString &path, quint64 size,
                                             const QString &hash,
                                             const QString &backupSessionId)
{
    QList<QPair<QByteArray, QString>> entries{{"session_id", sessionId}};
    if (!backupSessionId.isEmpty())
        entries.append({"backup_session_id", backupSessionId});
    // The name is size, version, hash and path, joined by slashes: 5 bytes of version 2 for the
    // path "a" give "5/2/<hash>/YQ==". Base64 keeps non-ASCII characters, quotes and line breaks
    // of the path out of the part header. It can contain slashes itself, so the path has to stay
    // last, after the third slash.
    const QByteArray partName = QByteArray::number(size) + '/' + QByteArray::number(version) + '/'
                                + hash.toLatin1() + '/' + path.toUtf8().toBase64();

    const QByteArray boundary = makeBoundary();
    const QByteArray body = blockUploadBody(boundary, sessionText(entries), {{partName, data}});
    const JsonReply reply = exchange(multipartRequest(QStringLiteral("write/quick"), boundary),
                                     &body, ReplyRead::CheckedJson, this, true);
    WriteResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    // A list that does not hold the path is no answer for it; anything but a list is malformed.
    if (reply.value.typeId() != QMetaType::QVariantList) {
        warnMalformed("write/quick");
        return result;
    }
    const QVariantList list = reply.value.toList();
    // Entries for other paths are passed over, and the first one whose path equals the one sent
    // decides; the loop ends there, so a repeated entry has no effect.
    for (const QVariant &element : list) {
        const QVariantMap map = asMap(element);
        if (map.value(QStringLiteral("path")).toString() != path)
            continue;
        quint64 elementStatus = 0;
        // A status that is missing, no count or above 999 ends the search without success, while
        // result.status keeps the 200 of the HTTP reply.
        if (!readCount(map.value(QStringLiteral("status")), 999, elementStatus)) {
            warnMalformed("write/quick");
            break;
        }
        if (elementStatus == 200) {
            // Has to be set before the version is read, because requiredCount() clears it again
            // when the version is missing or out of range.
            result.success = true;
            result.version =
                quint32(requiredCount(map, QStringLiteral("version"), kMaxUInt32, result.success));
            if (!result.success)
                warnMalformed("write/quick");
        } else {
            // The entry's own status replaces the 200 of the HTTP reply, so the caller sees the
            // refusal: 403 is passed on as it is, and any other value, such as 500, becomes 499.
            // The real number is found only in the log.
            result.status = elementStatus == 403 ? 403 : 499;
            qCritical() << kQuickWriteStatus << elementStatus;
        }
        break;
    }
    return result;
}

// ---- Removal -----------------------------------------------------------------------------------

namespace {

// The body shared by the three removal requests. Both lists are put in even when empty, so the
// server gets an empty array and not a missing field.
QVariantMap removalBody(const QString &sessionId, const QVariantList &dirs,
                        const QVariantList &files)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("dirs"), dirs);
    body.insert(QStringLiteral("files"), files);
    return body;
}

} // namespace

RequestResult StorageCommunication::removeBackup(const QString &sessionId,
                                                 const QVariantList &dirs,
                                                 const QVariantList &files, bool exclude,
                                                 QVariantList &outDirs, QVariantList &outFiles)
{
    QVariantMap body = removalBody(sessionId, dirs, files);
    // Sent as the number 1 or 0, not as a JSON boolean.
    body.insert(QStringLiteral("exclude"), exclude ? 1 : 0);
    return sendRemoval(QStringLiteral("backup/remove"), body, outDirs, outFiles);
}

RequestResult StorageCommunication::includeBackup(const QString &sessionId,
                                                  const QVariantList &dirs,
                                                  const QVariantList &files,
                                                  QVariantList &outDirs, QVariantList &outFiles)
{
    // Differs from excludeBackup() only in the request path; neither sends the "exclude" entry of
    // removeBackup().
    return sendRemoval(QStringLiteral("backup/include"), removalBody(sessionId, dirs, files),
                       outDirs, outFiles);
}

RequestResult StorageCommunication::excludeBackup(const QString &sessionId,
                                                  const QVariantList &dirs,
                                                  const QVariantList &files,
                                                  QVariantList &outDirs, QVariantList &outFiles)
{
    return sendRemoval(QStringLiteral("backup/exclude"), removalBody(sessionId, dirs, files),
                       outDirs, outFiles);
}

// The common end of removal, inclusion and exclusion: posts the body and hands out the two arrays
// of the reply. When no valid JSON came back, the out-lists keep what they held and only the
// status is set.
RequestResult StorageCommunication::sendRemoval(const QString &path, const QVariantMap &body,
                                                QVariantList &outDirs, QVariantList &outFiles)
{
    const JsonReply reply = postJsonRequest(path, body, ReplyRead::Json);
    RequestResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    const QVariantMap map = asMap(reply.value);
    // The lists are replaced, not appended to, and an array missing from the reply empties its
    // list. The body already holds its own copies of the lists sent, so a caller may pass the same
    // variable for input and output.
    outFiles = asList(map.value(QStringLiteral("files")));
    outDirs = asList(map.value(QStringLiteral("dirs")));
    result.success = true;
    return result;
}
