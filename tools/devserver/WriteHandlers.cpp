// Backup sessions, write sessions and their blocks, and quick writes of small files; server
// thread, state mutex held.

#include "DevHandlers.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRegularExpression>
#include <QStringDecoder>

namespace {

// Turns uploads into file versions. A large file takes three steps: writeOpen creates a write
// session, writeBlock fills it with blocks, and writeClose lays them over the previous version,
// checks the result and commits it. writeQuick does the same for a file of at most one block in a
// single request. A backup session can span such writes: they name its id, and committed paths are
// listed in it until backupClose ends it. File sizes count plain bytes, while block lengths count
// ciphertext rounded up to 16.
constexpr qint64 BlockSize = 65536;

// 17 gives 32, while 16 stays 16 and 0 stays 0, so a full multiple gains no extra padding.
qint64 roundUp16(qint64 n)
{
    return (n + 15) / 16 * 16;
}

// 65536 bytes make one block and 65537 make two. An empty file has none, so writeClose can commit
// it without an upload.
qint64 blockCount(qint64 size)
{
    return (size + BlockSize - 1) / BlockSize;
}

// The ciphertext length block `number` of a file of `size` plain bytes must have.
qint64 expectedCipherLength(qint64 size, quint32 number)
{
    // number counts from 1 up to the block count. For 70001 bytes n is 2: block 1 must have 65536
    // bytes, and block 2 holds the remaining 4465, rounded up to 4480.
    const qint64 n = blockCount(size);
    if (qint64(number) < n)
        return BlockSize;
    return roundUp16(size - BlockSize * (n - 1));
}

bool isLowerHexSha1(const QString &s)
{
    static const QRegularExpression re(QStringLiteral("^[0-9a-f]{40}$"));
    return re.match(s).hasMatch();
}

// Accepts "0" and "12" but not "007", a sign or an empty field. Twenty digits can still exceed a
// qint64, so a caller that converts the text has to check the conversion too.
bool isCanonicalDecimal(const QByteArray &s)
{
    if (s.isEmpty() || s.size() > 20)
        return false;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
    }
    return s == "0" || s.at(0) != '0';
}

bool isDataPart(const MultipartPart &part)
{
    return part.hasFilename && part.filename == part.name && part.filenameSeparator == "; "
           && part.contentType == "application/octet-stream";
}

// Status for a backup session id used by a request of `email`: 0 when it is open.
int backupSessionStatus(const DevStore &store, const QString &id, const QString &email)
{
    const auto it = store.backupSessions.constFind(id);
    // A session of another account gets the same 404 as an unknown id; 410 is kept for the
    // account's own session that has been closed.
    if (it == store.backupSessions.constEnd() || it->email.compare(email, Qt::CaseInsensitive) != 0)
        return 404;
    return it->open ? 0 : 410;
}

DevHttpResponse backupNotOpenReply(int status)
{
    return errorReply(status, QStringLiteral("backup session not open"));
}

// Status for the request's optional "backup_session_id": 0 when it is absent or open.
int optionalBackupStatus(const DevRequest &request, const QString &email)
{
    if (!request.json.contains(QStringLiteral("backup_session_id")))
        return 0;
    return backupSessionStatus(request.store, request.text("backup_session_id"), email);
}

// The open write session the request names, or null with the reply to give.
DevWriteSession *openWriteSession(DevRequest &request, const QString &email, DevHttpResponse *refusal)
{
    const auto ws = request.store.writeSessions.find(request.text("write_session_id"));
    if (ws == request.store.writeSessions.end() || ws->record.email.compare(email, Qt::CaseInsensitive) != 0) {
        *refusal = errorReply(404, QStringLiteral("unknown write session"));
        return nullptr;
    }
    if (!ws->record.open) {
        *refusal = errorReply(409, QStringLiteral("write session closed"));
        return nullptr;
    }
    // The pointer leads into the entry in writeSessions, so callers change the stored session
    // directly and must not insert or remove write sessions while they hold it.
    return &ws.value();
}

} // namespace

namespace WriteHandlers {

DevHttpResponse backupOpen(DevRequest &request)
{
    const DevSession session = request.store.sessions.value(request.sessionId);
    BackupSessionRecord record;
    record.id = DevStore::newId();
    // The email ties the session to its account; later requests that name this id are compared
    // with it.
    record.email = session.email;
    record.computer = session.computer;
    request.store.backupSessions.insert(record.id, record);
    QJsonObject reply;
    reply.insert(QStringLiteral("backup_session_id"), record.id);
    return jsonReply(reply);
}

DevHttpResponse backupClose(DevRequest &request)
{
    const QString result = request.text("result");
    // Checked before the session is touched, so a wrong result leaves the backup open and the
    // close can be repeated.
    if (result != QLatin1String("success") && result != QLatin1String("error"))
        return errorReply(400, QStringLiteral("result is neither success nor error"));
    const QString id = request.text("backup_session_id");
    const int status = backupSessionStatus(request.store, id, request.store.sessions.value(request.sessionId).email);
    if (status != 0)
        return backupNotOpenReply(status);
    // operator[] would create a missing entry, but status 0 above has shown that this one exists.
    BackupSessionRecord &record = request.store.backupSessions[id];
    record.open = false;
    record.result = result;
    return okReply();
}

DevHttpResponse writeOpen(DevRequest &request)
{
    const QString path = request.text("path");
    // JSON numbers are read as doubles, which hold whole numbers exactly up to 2^53, so sizes
    // beyond 32 bits survive. A missing member reads as 0.
    const qint64 size = qint64(request.json.value(QStringLiteral("size")).toDouble());
    const qint64 clientVersion = qint64(request.json.value(QStringLiteral("version")).toDouble());
    // The upper bound on the version is what makes the cast to quint32 below lossless.
    if (!DevStore::isServerPath(path) || size < 0 || clientVersion < 0 || clientVersion > 0xffffffffLL)
        return errorReply(400, QStringLiteral("bad path, size or version"));
    const DevAccount *account = request.store.accountOf(request.sessionId);
    // The announced size is held against the free space before any block is sent.
    if (!DevStore::fits(*account, size))
        return errorReply(403, QStringLiteral("no space left"));
    const DevComputer *computer = request.store.computerOf(request.sessionId);
    const auto file = computer->files.constFind(path);
    // The keys are sorted, so lastKey is the highest version. A new file counts from 0 and gets
    // version 1. The client's own version is recorded but does not affect this number, which
    // writeClose replaces with the one the commit returns.
    const quint32 latest = file == computer->files.constEnd() || file->versions.isEmpty()
                               ? 0
                               : file->versions.lastKey();
    DevWriteSession session;
    session.record.id = DevStore::newId();
    session.record.email = account->email;
    // writeClose compares this name with the computer of the closing session, which may be a
    // different one.
    session.record.computer = computer->name;
    session.record.path = path;
    session.record.size = size;
    session.record.clientVersion = quint32(clientVersion);
    session.record.version = latest + 1;
    request.store.writeSessions.insert(session.record.id, session);
    QJsonObject reply;
    reply.insert(QStringLiteral("write_session_id"), session.record.id);
    // The cast picks one QJsonValue constructor; a bare quint32 would be ambiguous.
    reply.insert(QStringLiteral("version"), qint64(session.record.version));
    return jsonReply(reply);
}

DevHttpResponse writeBlock(DevRequest &request)
{
    const QList<MultipartPart> &parts = request.parts;
    if (parts.size() < 2)
        return errorReply(400, QStringLiteral("no block in the request"));
    static const QRegularExpression blockName(QStringLiteral("^([1-9][0-9]{0,9})/([0-9a-f]{40})$"));
    // The map points into request.parts instead of copying the data, so the parts must stay
    // unchanged until the blocks are stored below.
    QMap<quint32, QPair<QString, const QByteArray *>> received; // number -> (hash, ciphertext)
    // The map sorts by block number; this list keeps the order of arrival for the session record.
    QList<quint32> order;
    for (int i = 1; i < parts.size(); ++i) {
        const MultipartPart &part = parts.at(i);
        const QRegularExpressionMatch m = blockName.match(QString::fromLatin1(part.name));
        if (!isDataPart(part) || !m.hasMatch())
            return errorReply(400, QStringLiteral("malformed block part ") + QString::fromLatin1(part.name.left(80)));
        const qint64 number = m.captured(1).toLongLong();
        // The pattern lets ten digits through, up to 9999999999, so the range is tested before
        // narrowing. A repeated number would otherwise replace the earlier block unnoticed.
        if (number > 0xffffffffLL || received.contains(quint32(number)))
            return errorReply(400, QStringLiteral("block number repeated or too large"));
        received.insert(quint32(number), {m.captured(2), &part.data});
        order.append(quint32(number));
    }
    // The session id travels inside the request, so it has to be adopted before sessionId is used
    // to find the email.
    if (!request.adoptSession(request.text("session_id")))
        return unknownSessionReply();
    const QString email = request.store.sessions.value(request.sessionId).email;
    DevHttpResponse refusal;
    DevWriteSession *ws = openWriteSession(request, email, &refusal);
    if (!ws)
        return refusal;
    if (const int status = optionalBackupStatus(request, email))
        return backupNotOpenReply(status);
    for (auto it = received.constBegin(); it != received.constEnd(); ++it) {
        const DevBlock block = request.store.storeBlock(it->first, *it->second, ws->record.version);
        // An empty blob marks a failed store. Blocks stored before it stay in the session, while
        // blocksReceived grows only once the whole request is stored. Sending a block again
        // replaces the earlier one.
        if (block.blob.isEmpty())
            return errorReply(500, QStringLiteral("cannot store block %1").arg(it.key()));
        ws->blocks.insert(it.key(), block);
    }
    ws->record.blocksReceived += order;
    return okReply();
}

DevHttpResponse writeQuick(DevRequest &request)
{
    if (request.parts.size() != 2 || !isDataPart(request.parts.at(1)))
        return errorReply(400, QStringLiteral("a quick write carries exactly one data part"));
    const MultipartPart &part = request.parts.at(1);
    // size/version/sha1/base64(path); only the first three "/" separate fields.
    QList<QByteArray> fields;
    // For "3/0/<sha1>/L2E=" the loop takes size 3, version 0 and the hash, and the rest decodes to
    // "/a". The last field cannot be split the same way because "/" is itself a Base64 character.
    int from = 0;
    for (int i = 0; i < 3; ++i) {
        const int slash = part.name.indexOf('/', from);
        if (slash < 0)
            return errorReply(400, QStringLiteral("quick write part name has fewer than four fields"));
        fields.append(part.name.mid(from, slash - from));
        from = slash + 1;
    }
    fields.append(part.name.mid(from));
    if (!isCanonicalDecimal(fields.at(0)) || !isCanonicalDecimal(fields.at(1))
        || !isLowerHexSha1(QString::fromLatin1(fields.at(2))))
        return errorReply(400, QStringLiteral("quick write size, version or hash malformed"));
    const auto decoded = QByteArray::fromBase64Encoding(fields.at(3), QByteArray::AbortOnBase64DecodingErrors);
    // Encoding the result again must give the same text, so each path has one accepted spelling.
    if (!decoded || decoded.decoded.toBase64() != fields.at(3))
        return errorReply(400, QStringLiteral("quick write path is not standard Base64"));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The decoder returns a lazy object and decodes when it is assigned to a QString, so hasError
    // means something only after this line. Being stateless, it counts a sequence cut off at the
    // end as an error.
    const QString path = utf8(decoded.decoded);
    if (utf8.hasError() || !DevStore::isServerPath(path))
        return errorReply(400, QStringLiteral("quick write path is not a server path"));
    bool ok = false;
    const qint64 size = fields.at(0).toLongLong(&ok);
    // The limit keeps a quick write to one block. Size 5 needs 16 bytes of data and size 0 needs
    // none. ok is tested first because an overflowing number converts to 0.
    if (!ok || size > BlockSize || part.data.size() != roundUp16(size))
        return errorReply(400, QStringLiteral("quick write data length does not fit the size"));
    if (!request.adoptSession(request.text("session_id")))
        return unknownSessionReply();
    DevStore &store = request.store;
    const QString email = store.sessions.value(request.sessionId).email;
    const QString backupId = request.text("backup_session_id");
    if (const int status = optionalBackupStatus(request, email))
        return backupNotOpenReply(status);
    const DevAccount *account = store.accountOf(request.sessionId);
    QJsonObject element;
    element.insert(QStringLiteral("path"), path);
    // Lack of space is reported as a 403 inside the element, with version 0, where writeOpen
    // refuses the request itself.
    if (!DevStore::fits(*account, size)) {
        element.insert(QStringLiteral("status"), 403);
        element.insert(QStringLiteral("version"), 0);
        return jsonReply(QJsonArray {element});
    }
    DevVersion version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    version.method = QStringLiteral("write/quick");
    version.backupSessionId = backupId;
    // An empty file is committed without blocks, in line with blockCount(0) being 0; otherwise the
    // single block gets number 1.
    if (size > 0) {
        const DevBlock block = store.storeBlock(QString::fromLatin1(fields.at(2)), part.data);
        if (block.blob.isEmpty())
            return errorReply(500, QStringLiteral("cannot store the block"));
        version.blocks.insert(1, block);
    }
    const quint32 number = store.commitVersion(*store.computerOf(request.sessionId), path, version);
    if (!backupId.isEmpty())
        store.backupSessions[backupId].pathsWritten.append(path);
    element.insert(QStringLiteral("status"), 200);
    element.insert(QStringLiteral("version"), qint64(number));
    return jsonReply(QJsonArray {element});
}

DevHttpResponse writeClose(DevRequest &request)
{
    DevStore &store = request.store;
    const QString email = store.sessions.value(request.sessionId).email;
    DevHttpResponse refusal;
    DevWriteSession *ws = openWriteSession(request, email, &refusal);
    if (!ws)
        return refusal;
    const QString backupId = request.text("backup_session_id");
    if (const int status = optionalBackupStatus(request, email))
        return backupNotOpenReply(status);
    DevComputer *computer = store.computerOf(request.sessionId);
    // The version must go to the computer named when the write was opened, even if the session
    // closing it belongs to another.
    if (!computer || computer->name != ws->record.computer)
        computer = &store.ensureComputer(*store.accountOf(request.sessionId), ws->record.computer,
                                         QStringLiteral("linux"));
    const qint64 size = ws->record.size;
    const qint64 n = blockCount(size);
    DevVersion version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    version.method = QStringLiteral("write/open");
    version.backupSessionId = backupId;
    // Blocks of the latest version carry over, so a client need send only those that changed.
    // Blocks past the new end are left out when the file shrinks. The lookup happens at close, so
    // it sees versions committed since the write was opened.
    const auto file = computer->files.constFind(ws->record.path);
    if (file != computer->files.constEnd() && !file->versions.isEmpty()) {
        const DevVersion &previous = file->versions.last();
        for (auto it = previous.blocks.constBegin(); it != previous.blocks.constEnd(); ++it) {
            if (qint64(it.key()) <= n)
                version.blocks.insert(it.key(), it.value());
        }
    }
    // Inserted second, so an uploaded block replaces the one carried over. An uploaded block past
    // the end is an error, unlike an old one.
    for (auto it = ws->blocks.constBegin(); it != ws->blocks.constEnd(); ++it) {
        if (qint64(it.key()) > n)
            return errorReply(400, QStringLiteral("block %1 lies beyond the end of the file").arg(it.key()));
        version.blocks.insert(it.key(), it.value());
    }
    // The length check covers carried blocks as well. If a file grows from 70001 to 200000 bytes,
    // its old block 2 with 4480 bytes must now have 65536, so the close fails unless that block
    // was sent again. A refusal leaves the write session open, so the client can add blocks and
    // close once more.
    for (qint64 b = 1; b <= n; ++b) {
        const auto it = version.blocks.constFind(quint32(b));
        if (it == version.blocks.constEnd())
            return errorReply(400, QStringLiteral("block %1 is missing").arg(b));
        if (it->size != expectedCipherLength(size, quint32(b)))
            return errorReply(400, QStringLiteral("block %1 has %2 bytes, expected %3")
                                       .arg(b)
                                       .arg(it->size)
                                       .arg(expectedCipherLength(size, quint32(b))));
    }
    version.number = ws->record.version;
    const quint32 number = store.commitVersion(*computer, ws->record.path, version);
    // The number the commit returns is the final one and overwrites the number foreseen at
    // opening.
    ws->record.version = number;
    ws->record.open = false;
    ws->record.committed = true;
    ws->record.backupSessionId = backupId;
    // The committed version has its own block entries now, so the session can let go of its list.
    ws->blocks.clear();
    if (!backupId.isEmpty())
        store.backupSessions[backupId].pathsWritten.append(ws->record.path);
    return okReply();
}

} // namespace WriteHandlers
