// The development server's stored state and its request handlers. Called from the server
// thread and from tests; every public method takes the one mutex.

#include "DevServerState.h"

#include "MultipartBody.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStringDecoder>

#include <functional>

namespace {

constexpr qint64 BlockSize = 65536;

const QString StateFileName = QStringLiteral("state.json");

struct Route
{
    const char *path;
    const char *method;
};

DevHttpResponse jsonReply(const QJsonValue &value)
{
    DevHttpResponse r;
    r.status = 200;
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

DevHttpResponse errorReply(int status, const QString &why)
{
    DevHttpResponse r;
    r.status = status;
    QJsonObject o;
    o.insert(QStringLiteral("error"), why);
    r.body = QJsonDocument(o).toJson(QJsonDocument::Compact);
    return r;
}

DevHttpResponse okReply()
{
    return jsonReply(QJsonObject());
}

qint64 roundUp16(qint64 n)
{
    return (n + 15) / 16 * 16;
}

qint64 blockCount(qint64 size)
{
    return (size + BlockSize - 1) / BlockSize;
}

// The ciphertext length block `number` of a file of `size` plain bytes must have.
qint64 expectedCipherLength(qint64 size, quint32 number)
{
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

bool isIntegral(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return d == double(qint64(d));
}

QString parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString leafOf(const QString &path)
{
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

bool isUnder(const QString &path, const QString &dir)
{
    return path.startsWith(dir + QLatin1Char('/'));
}

QString platformFromUserAgent(const QByteArray &userAgent)
{
    const QList<QByteArray> fields = userAgent.split('/');
    return fields.size() >= 3 && !fields.at(2).isEmpty() ? QString::fromUtf8(fields.at(2))
                                                        : QStringLiteral("linux");
}

QString versionFromUserAgent(const QByteArray &userAgent)
{
    const QList<QByteArray> fields = userAgent.split('/');
    return fields.size() >= 2 ? QString::fromUtf8(fields.at(1)) : QString();
}

QByteArray passwordHash(const QString &email, const QString &password)
{
    return QCryptographicHash::hash((email.toLower() + QLatin1Char('\n') + password).toUtf8(),
                                    QCryptographicHash::Sha256)
        .toHex();
}

QString jsonEscaped(const QString &s)
{
    const QByteArray quoted = QJsonDocument(QJsonArray {s}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(quoted.mid(2, quoted.size() - 4));
}

} // namespace

struct DevServerState::Context
{
    const RecordedRequest &request;
    QString baseUrl;
    QJsonObject json;
    QList<MultipartPart> parts;
    QString sessionId;
    bool changed = false;
};

DevServerState::DevServerState(const QString &stateDir) : m_stateDir(stateDir)
{
    if (!m_stateDir.isEmpty())
        loadFromDisk();
}

QString DevServerState::newId()
{
    QByteArray raw(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), 4);
    return QString::fromLatin1(raw.toHex());
}

// ---- request entry ---------------------------------------------------------------------------

DevHttpResponse DevServerState::handle(const RecordedRequest &request, const QString &baseUrl)
{
    QMutexLocker lock(&m_mutex);
    Context ctx {request, baseUrl, {}, {}, {}, false};
    DevHttpResponse response = dispatch(ctx);
    if (ctx.changed)
        persistLocked();
    return response;
}

DevHttpResponse DevServerState::dispatch(Context &ctx)
{
    const RecordedRequest &req = ctx.request;
    const QString &path = req.path;

    if (path.startsWith(QLatin1String("download/"))) {
        if (req.method != "GET")
            return errorReply(405, QStringLiteral("GET only"));
        return handleDownload(ctx);
    }
    static const QStringList getPaths {QStringLiteral("heartbeat"), QStringLiteral("update")};
    static const QStringList multipartPaths {QStringLiteral("write/block"), QStringLiteral("write/quick"),
                                             QStringLiteral("reporterror")};
    static const QStringList jsonPaths {
        QStringLiteral("login"), QStringLiteral("user/register"), QStringLiteral("user/computers"),
        QStringLiteral("status"), QStringLiteral("advert"), QStringLiteral("config/read"),
        QStringLiteral("config/write"), QStringLiteral("backup/open"), QStringLiteral("backup/close"),
        QStringLiteral("write/open"), QStringLiteral("write/close"), QStringLiteral("directories"),
        QStringLiteral("files"), QStringLiteral("versions"), QStringLiteral("read/hashlist"),
        QStringLiteral("read/file"), QStringLiteral("backup/remove"), QStringLiteral("backup/include"),
        QStringLiteral("backup/exclude")};

    if (getPaths.contains(path)) {
        if (req.method != "GET")
            return errorReply(405, QStringLiteral("GET only"));
        if (path == QLatin1String("heartbeat")) {
            DevHttpResponse r;
            r.body = "OK";
            r.contentType = "text/plain";
            return r;
        }
        return handleUpdate(ctx);
    }
    if (multipartPaths.contains(path)) {
        if (req.method != "POST")
            return errorReply(405, QStringLiteral("POST only"));
        const QByteArray boundary = MultipartBody::boundaryOf(req.header("Content-Type"));
        if (boundary.isEmpty())
            return errorReply(400, QStringLiteral("Content-Type is not multipart/form-data with a boundary"));
        QString why;
        if (!MultipartBody::parse(req.body, boundary, &ctx.parts, &why))
            return errorReply(400, why);
        if (path == QLatin1String("write/block"))
            return handleWriteBlock(ctx);
        if (path == QLatin1String("write/quick"))
            return handleWriteQuick(ctx);
        return handleReportError(ctx);
    }
    if (!jsonPaths.contains(path))
        return errorReply(404, QStringLiteral("no such request"));
    if (req.method != "POST")
        return errorReply(405, QStringLiteral("POST only"));
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(req.body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        return errorReply(400, QStringLiteral("body is not a JSON object"));
    ctx.json = doc.object();

    if (path == QLatin1String("login"))
        return handleLogin(ctx);
    if (path == QLatin1String("user/register"))
        return handleRegister(ctx);

    const QJsonValue session = ctx.json.value(QStringLiteral("session_id"));
    if (!session.isString() || !m_sessions.contains(session.toString()))
        return errorReply(401, QStringLiteral("unknown session"));
    ctx.sessionId = session.toString();

    if (path == QLatin1String("user/computers"))
        return handleComputers(ctx);
    if (path == QLatin1String("status"))
        return handleStatus(ctx);
    if (path == QLatin1String("advert"))
        return handleAdvert(ctx);
    if (path == QLatin1String("config/read"))
        return handleConfigRead(ctx);
    if (path == QLatin1String("config/write"))
        return handleConfigWrite(ctx);
    if (path == QLatin1String("backup/open"))
        return handleBackupOpen(ctx);
    if (path == QLatin1String("backup/close"))
        return handleBackupClose(ctx);
    if (path == QLatin1String("write/open"))
        return handleWriteOpen(ctx);
    if (path == QLatin1String("write/close"))
        return handleWriteClose(ctx);
    if (path == QLatin1String("directories"))
        return handleDirectories(ctx);
    if (path == QLatin1String("files"))
        return handleFiles(ctx);
    if (path == QLatin1String("versions"))
        return handleVersions(ctx);
    if (path == QLatin1String("read/hashlist"))
        return handleHashList(ctx);
    if (path == QLatin1String("read/file"))
        return handleReadFile(ctx);
    if (path == QLatin1String("backup/remove"))
        return handleRemove(ctx, true, false);
    if (path == QLatin1String("backup/include"))
        return handleRemove(ctx, false, false);
    return handleRemove(ctx, false, true);
}

namespace {

// Keys outside `allowed` or a missing key of `required` make the request malformed.
bool keysFit(const QJsonObject &o, const QStringList &required, const QStringList &optional, QString *why)
{
    for (const QString &k : required) {
        if (!o.contains(k)) {
            *why = QStringLiteral("missing key ") + k;
            return false;
        }
    }
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!required.contains(it.key()) && !optional.contains(it.key())) {
            *why = QStringLiteral("unexpected key ") + it.key();
            return false;
        }
    }
    return true;
}

bool stringsAt(const QJsonObject &o, const QStringList &keys, QString *why)
{
    for (const QString &k : keys) {
        if (o.contains(k) && !o.value(k).isString()) {
            *why = k + QStringLiteral(" is not a string");
            return false;
        }
    }
    return true;
}

bool integersAt(const QJsonObject &o, const QStringList &keys, QString *why)
{
    for (const QString &k : keys) {
        if (o.contains(k) && !isIntegral(o.value(k))) {
            *why = k + QStringLiteral(" is not an integer");
            return false;
        }
    }
    return true;
}

bool validServerPath(const QString &path)
{
    return !path.isEmpty() && !path.startsWith(QLatin1Char('/'));
}

} // namespace

// ---- accounts ----------------------------------------------------------------------------------

DevServerState::Account *DevServerState::accountOf(const QString &sessionId)
{
    const auto it = m_sessions.constFind(sessionId);
    if (it == m_sessions.constEnd())
        return nullptr;
    const auto acc = m_accounts.find(it->email.toLower());
    return acc == m_accounts.end() ? nullptr : &acc.value();
}

DevServerState::Computer *DevServerState::computerOf(const QString &sessionId)
{
    Account *account = accountOf(sessionId);
    if (!account)
        return nullptr;
    const auto it = account->computers.find(m_sessions.value(sessionId).computer);
    return it == account->computers.end() ? nullptr : &it.value();
}

DevServerState::Computer &DevServerState::ensureComputer(Account &account, const QString &name,
                                                         const QString &platform)
{
    auto it = account.computers.find(name);
    if (it == account.computers.end()) {
        Computer c;
        c.name = name;
        c.platform = platform;
        it = account.computers.insert(name, c);
    }
    return it.value();
}

// The computer a listing request reads: another one of the account when "name" and
// "platform" are both given, else the session's own.
DevServerState::Computer *DevServerState::targetComputer(Context &ctx, int &status)
{
    const QString name = ctx.json.value(QStringLiteral("name")).toString();
    const QString platform = ctx.json.value(QStringLiteral("platform")).toString();
    if (ctx.json.contains(QStringLiteral("name")) != ctx.json.contains(QStringLiteral("platform"))) {
        status = 400;
        return nullptr;
    }
    if (name.isEmpty() || platform.isEmpty()) {
        if (ctx.json.contains(QStringLiteral("name"))) {
            status = 400;
            return nullptr;
        }
        return computerOf(ctx.sessionId);
    }
    Account *account = accountOf(ctx.sessionId);
    const auto it = account->computers.find(name);
    if (it == account->computers.end() || it->platform != platform) {
        status = 404;
        return nullptr;
    }
    return &it.value();
}

DevHttpResponse DevServerState::handleLogin(Context &ctx)
{
    const QStringList keys {QStringLiteral("account_type"), QStringLiteral("computer"),
                            QStringLiteral("password"), QStringLiteral("user")};
    QString why;
    if (!keysFit(ctx.json, keys, {}, &why) || !stringsAt(ctx.json, keys, &why))
        return errorReply(400, why);
    const QString email = ctx.json.value(QStringLiteral("user")).toString();
    const QString password = ctx.json.value(QStringLiteral("password")).toString();
    const auto it = m_accounts.find(email.toLower());
    // A Facebook user the server does not know yet is told so, and then registers.
    if (it == m_accounts.end() && ctx.json.value(QStringLiteral("account_type")).toString() == QLatin1String("FB"))
        return errorReply(404, QStringLiteral("unknown user"));
    if (it == m_accounts.end() || it->password != QString::fromLatin1(passwordHash(email, password)))
        return errorReply(401, QStringLiteral("wrong user or password"));
    const QString computer = ctx.json.value(QStringLiteral("computer")).toString();
    ensureComputer(it.value(), computer, platformFromUserAgent(ctx.request.header("User-Agent")));
    const QString sessionId = newId();
    m_sessions.insert(sessionId, Session {it->email, computer});
    ctx.changed = true;
    QJsonObject reply;
    reply.insert(QStringLiteral("session_id"), sessionId);
    reply.insert(QStringLiteral("key"), QString::fromLatin1(it->dataKey.toBase64()));
    return jsonReply(reply);
}

DevHttpResponse DevServerState::handleRegister(Context &ctx)
{
    const QStringList keys {QStringLiteral("account_type"), QStringLiteral("email"),
                            QStringLiteral("password"), QStringLiteral("username")};
    QString why;
    if (!keysFit(ctx.json, keys, {}, &why) || !stringsAt(ctx.json, keys, &why))
        return errorReply(400, why);
    const QString email = ctx.json.value(QStringLiteral("email")).toString();
    const QString password = ctx.json.value(QStringLiteral("password")).toString();
    if (email.isEmpty() || password.isEmpty())
        return errorReply(400, QStringLiteral("empty e-mail or password"));
    if (m_accounts.contains(email.toLower()))
        return errorReply(400, QStringLiteral("account exists"));
    Account account;
    account.email = email;
    account.userName = ctx.json.value(QStringLiteral("username")).toString();
    account.password = QString::fromLatin1(passwordHash(email, password));
    account.accountType = ctx.json.value(QStringLiteral("account_type")).toString();
    account.dataKey.resize(32);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(account.dataKey.data()), 8);
    m_accounts.insert(email.toLower(), account);
    ctx.changed = true;
    return okReply();
}

DevHttpResponse DevServerState::handleComputers(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("session_id")}, {}, &why))
        return errorReply(400, why);
    const Account *account = accountOf(ctx.sessionId);
    QJsonArray list;
    for (const Computer &c : account->computers) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), c.name);
        o.insert(QStringLiteral("platform"), c.platform);
        o.insert(QStringLiteral("usedspace"), QString::number(usedBytesLocked(c)));
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse DevServerState::handleStatus(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("session_id")}, {QStringLiteral("advert")}, &why))
        return errorReply(400, why);
    Account *account = accountOf(ctx.sessionId);
    if (ctx.json.contains(QStringLiteral("advert"))) {
        const QJsonObject advert = ctx.json.value(QStringLiteral("advert")).toObject();
        const QStringList keys {QStringLiteral("id"), QStringLiteral("status")};
        if (!ctx.json.value(QStringLiteral("advert")).isObject() || !keysFit(advert, keys, {}, &why)
            || !integersAt(advert, keys, &why))
            return errorReply(400, why.isEmpty() ? QStringLiteral("advert is not an object") : why);
        const int id = advert.value(QStringLiteral("id")).toInt();
        const int status = advert.value(QStringLiteral("status")).toInt();
        if (status < 1 || status > 3)
            return errorReply(400, QStringLiteral("advert status out of range"));
        account->advertReactions.insert(id, status);
        m_reactionLog.append(AdvertReaction {account->email, id, status});
        ctx.changed = true;
    }
    int files = 0;
    for (const Computer &c : account->computers) {
        for (const File &f : c.files) {
            if (!f.versions.isEmpty())
                ++files;
        }
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("files"), files);
    reply.insert(QStringLiteral("usedspace"), (usedBytesLocked(*account) + 1023) / 1024);
    reply.insert(QStringLiteral("diskspace"), account->totalSpaceKiB);
    if (!m_update.version.isEmpty()
        && m_update.version != versionFromUserAgent(ctx.request.header("User-Agent")))
        reply.insert(QStringLiteral("update"), 1);
    for (auto it = m_adverts.constBegin(); it != m_adverts.constEnd(); ++it) {
        const int reaction = account->advertReactions.value(it.key(), 0);
        if (reaction != 1 && reaction != 2) {
            reply.insert(QStringLiteral("advert_id"), it.key());
            break;
        }
    }
    return jsonReply(reply);
}

DevHttpResponse DevServerState::handleAdvert(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("advert_id"), QStringLiteral("session_id")}, {}, &why)
        || !integersAt(ctx.json, {QStringLiteral("advert_id")}, &why))
        return errorReply(400, why);
    const int id = ctx.json.value(QStringLiteral("advert_id")).toInt();
    if (!m_adverts.contains(id))
        return errorReply(404, QStringLiteral("no such advert"));
    DevHttpResponse r;
    // The client reads the advert's bytes as Latin-1.
    r.body = m_adverts.value(id).toLatin1();
    r.contentType = "text/html; charset=iso-8859-1";
    return r;
}

// ---- update and configuration -----------------------------------------------------------------

DevHttpResponse DevServerState::handleUpdate(Context &ctx)
{
    if (m_update.version.isEmpty())
        return errorReply(404, QStringLiteral("no package offered"));
    QJsonObject reply;
    reply.insert(QStringLiteral("location"), ctx.baseUrl + QStringLiteral("download/") + m_update.fileName);
    reply.insert(QStringLiteral("hash"),
                 QString::fromLatin1(QCryptographicHash::hash(m_update.package, QCryptographicHash::Sha1).toHex()));
    reply.insert(QStringLiteral("version"), m_update.version);
    return jsonReply(reply);
}

DevHttpResponse DevServerState::handleDownload(Context &ctx)
{
    const QString name = ctx.request.path.mid(int(qstrlen("download/")));
    if (m_update.version.isEmpty() || name != m_update.fileName)
        return errorReply(404, QStringLiteral("no such package"));
    DevHttpResponse r;
    r.body = m_update.package;
    r.contentType = "application/zip";
    return r;
}

DevHttpResponse DevServerState::handleConfigRead(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("session_id")}, {}, &why))
        return errorReply(400, why);
    QJsonObject reply;
    reply.insert(QStringLiteral("config"), QJsonObject::fromVariantMap(computerOf(ctx.sessionId)->config));
    return jsonReply(reply);
}

DevHttpResponse DevServerState::handleConfigWrite(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("config"), QStringLiteral("session_id")}, {}, &why))
        return errorReply(400, why);
    if (!ctx.json.value(QStringLiteral("config")).isObject())
        return errorReply(400, QStringLiteral("config is not an object"));
    computerOf(ctx.sessionId)->config = ctx.json.value(QStringLiteral("config")).toObject().toVariantMap();
    ctx.changed = true;
    return okReply();
}

// ---- error reports ----------------------------------------------------------------------------

DevHttpResponse DevServerState::handleReportError(Context &ctx)
{
    const QList<MultipartPart> &parts = ctx.parts;
    if (parts.size() < 2 || parts.size() > 3)
        return errorReply(400, QStringLiteral("an error report has two or three parts"));
    const MultipartPart &session = parts.at(0);
    if (session.name != "session" || session.hasFilename || session.contentType != "plain/text")
        return errorReply(400, QStringLiteral("first part is not the session part"));
    const QJsonDocument sessionDoc = QJsonDocument::fromJson(session.data);
    const QJsonObject sessionObject = sessionDoc.object();
    QString why;
    if (!sessionDoc.isObject() || !keysFit(sessionObject, {QStringLiteral("session_id")}, {}, &why)
        || !sessionObject.value(QStringLiteral("session_id")).isString())
        return errorReply(400, QStringLiteral("session part is not {\"session_id\": \"...\"}"));
    static const QRegularExpression dumpName(QStringLiteral("^dump/[0-9]+$"));
    static const QRegularExpression reportName(QStringLiteral("^report/[0-9]+$"));
    auto fileLike = [](const MultipartPart &p, const QRegularExpression &re) {
        return re.match(QString::fromLatin1(p.name)).hasMatch() && p.hasFilename && p.filename == p.name
               && p.filenameSeparator == " " && p.contentType == "plain/text";
    };
    if (!fileLike(parts.at(1), dumpName))
        return errorReply(400, QStringLiteral("second part is not the dump part"));
    ErrorReportRecord record;
    record.sessionId = sessionObject.value(QStringLiteral("session_id")).toString();
    record.dumpName = QString::fromLatin1(parts.at(1).name);
    record.report = parts.at(1).data;
    if (parts.size() == 3) {
        if (!fileLike(parts.at(2), reportName))
            return errorReply(400, QStringLiteral("third part is not the log part"));
        record.hasLog = true;
        record.logName = QString::fromLatin1(parts.at(2).name);
        record.log = parts.at(2).data;
    }
    m_errorReports.append(record);
    return okReply();
}

// ---- backup and write sessions ---------------------------------------------------------------

DevHttpResponse DevServerState::handleBackupOpen(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("session_id")}, {}, &why))
        return errorReply(400, why);
    const Session session = m_sessions.value(ctx.sessionId);
    BackupSessionRecord record;
    record.id = newId();
    record.email = session.email;
    record.computer = session.computer;
    m_backupSessions.insert(record.id, record);
    ctx.changed = true;
    QJsonObject reply;
    reply.insert(QStringLiteral("backup_session_id"), record.id);
    return jsonReply(reply);
}

namespace {

// Status for a backup session id used by a request of `email`: 0 when it is open.
template <typename Map>
int backupSessionStatus(const Map &sessions, const QString &id, const QString &email)
{
    const auto it = sessions.constFind(id);
    if (it == sessions.constEnd() || it->email.compare(email, Qt::CaseInsensitive) != 0)
        return 404;
    return it->open ? 0 : 410;
}

} // namespace

DevHttpResponse DevServerState::handleBackupClose(Context &ctx)
{
    const QStringList keys {QStringLiteral("backup_session_id"), QStringLiteral("result"),
                            QStringLiteral("session_id")};
    QString why;
    if (!keysFit(ctx.json, keys, {}, &why) || !stringsAt(ctx.json, keys, &why))
        return errorReply(400, why);
    const QString result = ctx.json.value(QStringLiteral("result")).toString();
    if (result != QLatin1String("success") && result != QLatin1String("error"))
        return errorReply(400, QStringLiteral("result is neither success nor error"));
    const QString id = ctx.json.value(QStringLiteral("backup_session_id")).toString();
    const int status = backupSessionStatus(m_backupSessions, id, m_sessions.value(ctx.sessionId).email);
    if (status != 0)
        return errorReply(status, QStringLiteral("backup session not open"));
    BackupSessionRecord &record = m_backupSessions[id];
    record.open = false;
    record.result = result;
    ctx.changed = true;
    return okReply();
}

DevHttpResponse DevServerState::handleWriteOpen(Context &ctx)
{
    const QStringList keys {QStringLiteral("path"), QStringLiteral("session_id"), QStringLiteral("size"),
                            QStringLiteral("version")};
    QString why;
    if (!keysFit(ctx.json, keys, {}, &why) || !stringsAt(ctx.json, {QStringLiteral("path")}, &why)
        || !integersAt(ctx.json, {QStringLiteral("size"), QStringLiteral("version")}, &why))
        return errorReply(400, why);
    const QString path = ctx.json.value(QStringLiteral("path")).toString();
    const qint64 size = qint64(ctx.json.value(QStringLiteral("size")).toDouble());
    const qint64 clientVersion = qint64(ctx.json.value(QStringLiteral("version")).toDouble());
    if (!validServerPath(path) || size < 0 || clientVersion < 0 || clientVersion > 0xffffffffLL)
        return errorReply(400, QStringLiteral("bad path, size or version"));
    const Account *account = accountOf(ctx.sessionId);
    if ((usedBytesLocked(*account) + 1023) / 1024 + (size + 1023) / 1024 > account->totalSpaceKiB)
        return errorReply(403, QStringLiteral("no space left"));
    const Computer *computer = computerOf(ctx.sessionId);
    const auto file = computer->files.constFind(path);
    const quint32 latest = file == computer->files.constEnd() || file->versions.isEmpty()
                               ? 0
                               : file->versions.lastKey();
    WriteSession session;
    session.record.id = newId();
    session.record.email = account->email;
    session.record.computer = computer->name;
    session.record.path = path;
    session.record.size = size;
    session.record.clientVersion = quint32(clientVersion);
    session.record.version = latest + 1;
    m_writeSessions.insert(session.record.id, session);
    QJsonObject reply;
    reply.insert(QStringLiteral("write_session_id"), session.record.id);
    reply.insert(QStringLiteral("version"), qint64(session.record.version));
    return jsonReply(reply);
}

namespace {

// The session part of a block upload: exactly the entries of `keys` that have a value, in
// that order, written as {"k": "v", "k2": "v2"}.
bool readSessionPart(const MultipartPart &part, const QStringList &required, const QStringList &optional,
                     QJsonObject *out, QString *why)
{
    if (part.name != "session" || part.hasFilename || part.contentType != "plain/text") {
        *why = QStringLiteral("first part is not the session part");
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(part.data);
    if (!doc.isObject()) {
        *why = QStringLiteral("session part is not a JSON object");
        return false;
    }
    const QJsonObject o = doc.object();
    if (!keysFit(o, required, optional, why) || !stringsAt(o, required + optional, why))
        return false;
    QStringList entries;
    for (const QString &k : required + optional) {
        if (o.contains(k))
            entries.append(QStringLiteral("\"%1\": \"%2\"").arg(k, jsonEscaped(o.value(k).toString())));
    }
    const QString expected = QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    if (QString::fromUtf8(part.data) != expected) {
        *why = QStringLiteral("session part is not written as ") + expected;
        return false;
    }
    *out = o;
    return true;
}

bool isDataPart(const MultipartPart &part)
{
    return part.hasFilename && part.filename == part.name && part.filenameSeparator == "; "
           && part.contentType == "application/octet-stream";
}

} // namespace

DevHttpResponse DevServerState::handleWriteBlock(Context &ctx)
{
    QJsonObject session;
    QString why;
    if (!readSessionPart(ctx.parts.at(0), {QStringLiteral("session_id"), QStringLiteral("write_session_id")},
                         {QStringLiteral("backup_session_id")}, &session, &why))
        return errorReply(400, why);
    if (ctx.parts.size() < 2)
        return errorReply(400, QStringLiteral("no block in the request"));
    static const QRegularExpression blockName(QStringLiteral("^([1-9][0-9]{0,9})/([0-9a-f]{40})$"));
    QMap<quint32, Block> received;
    QList<quint32> order;
    for (int i = 1; i < ctx.parts.size(); ++i) {
        const MultipartPart &part = ctx.parts.at(i);
        const QRegularExpressionMatch m = blockName.match(QString::fromLatin1(part.name));
        if (!isDataPart(part) || !m.hasMatch())
            return errorReply(400, QStringLiteral("malformed block part ") + QString::fromLatin1(part.name.left(80)));
        const qint64 number = m.captured(1).toLongLong();
        if (number > 0xffffffffLL || received.contains(quint32(number)))
            return errorReply(400, QStringLiteral("block number repeated or too large"));
        received.insert(quint32(number), Block {m.captured(2), QSharedPointer<const QByteArray>::create(part.data), 0});
        order.append(quint32(number));
    }
    const QString sessionId = session.value(QStringLiteral("session_id")).toString();
    if (!m_sessions.contains(sessionId))
        return errorReply(401, QStringLiteral("unknown session"));
    const QString email = m_sessions.value(sessionId).email;
    const auto ws = m_writeSessions.find(session.value(QStringLiteral("write_session_id")).toString());
    if (ws == m_writeSessions.end() || ws->record.email.compare(email, Qt::CaseInsensitive) != 0)
        return errorReply(404, QStringLiteral("unknown write session"));
    if (!ws->record.open)
        return errorReply(409, QStringLiteral("write session closed"));
    if (session.contains(QStringLiteral("backup_session_id"))) {
        const int status = backupSessionStatus(
            m_backupSessions, session.value(QStringLiteral("backup_session_id")).toString(), email);
        if (status != 0)
            return errorReply(status, QStringLiteral("backup session not open"));
    }
    for (auto it = received.begin(); it != received.end(); ++it) {
        it->sentInVersion = ws->record.version;
        ws->blocks.insert(it.key(), it.value());
    }
    ws->record.blocksReceived += order;
    return okReply();
}

DevHttpResponse DevServerState::handleWriteQuick(Context &ctx)
{
    QJsonObject session;
    QString why;
    if (!readSessionPart(ctx.parts.at(0), {QStringLiteral("session_id")}, {QStringLiteral("backup_session_id")},
                         &session, &why))
        return errorReply(400, why);
    if (ctx.parts.size() != 2 || !isDataPart(ctx.parts.at(1)))
        return errorReply(400, QStringLiteral("a quick write carries exactly one data part"));
    const MultipartPart &part = ctx.parts.at(1);
    // size/version/sha1/base64(path); only the first three "/" separate fields.
    QList<QByteArray> fields;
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
    if (!decoded || decoded.decoded.toBase64() != fields.at(3))
        return errorReply(400, QStringLiteral("quick write path is not standard Base64"));
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString path = utf8(decoded.decoded);
    if (utf8.hasError() || !validServerPath(path))
        return errorReply(400, QStringLiteral("quick write path is not a server path"));
    bool ok = false;
    const qint64 size = fields.at(0).toLongLong(&ok);
    if (!ok || size > BlockSize || part.data.size() != roundUp16(size))
        return errorReply(400, QStringLiteral("quick write data length does not fit the size"));
    const QString sessionId = session.value(QStringLiteral("session_id")).toString();
    if (!m_sessions.contains(sessionId))
        return errorReply(401, QStringLiteral("unknown session"));
    const QString email = m_sessions.value(sessionId).email;
    const QString backupId = session.value(QStringLiteral("backup_session_id")).toString();
    if (session.contains(QStringLiteral("backup_session_id"))) {
        const int status = backupSessionStatus(m_backupSessions, backupId, email);
        if (status != 0)
            return errorReply(status, QStringLiteral("backup session not open"));
    }
    const Account *account = accountOf(sessionId);
    QJsonObject element;
    element.insert(QStringLiteral("path"), path);
    if ((usedBytesLocked(*account) + 1023) / 1024 + (size + 1023) / 1024 > account->totalSpaceKiB) {
        element.insert(QStringLiteral("status"), 403);
        element.insert(QStringLiteral("version"), 0);
        return jsonReply(QJsonArray {element});
    }
    Version version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    version.method = QStringLiteral("write/quick");
    version.backupSessionId = backupId;
    if (size > 0)
        version.blocks.insert(1, Block {QString::fromLatin1(fields.at(2)),
                                        QSharedPointer<const QByteArray>::create(part.data), 0});
    const quint32 number = commitVersion(*computerOf(sessionId), path, version);
    if (!backupId.isEmpty())
        m_backupSessions[backupId].pathsWritten.append(path);
    ctx.changed = true;
    element.insert(QStringLiteral("status"), 200);
    element.insert(QStringLiteral("version"), qint64(number));
    return jsonReply(QJsonArray {element});
}

DevHttpResponse DevServerState::handleWriteClose(Context &ctx)
{
    const QStringList keys {QStringLiteral("session_id"), QStringLiteral("write_session_id")};
    QString why;
    if (!keysFit(ctx.json, keys, {QStringLiteral("backup_session_id")}, &why)
        || !stringsAt(ctx.json, keys + QStringList {QStringLiteral("backup_session_id")}, &why))
        return errorReply(400, why);
    const QString email = m_sessions.value(ctx.sessionId).email;
    const auto ws = m_writeSessions.find(ctx.json.value(QStringLiteral("write_session_id")).toString());
    if (ws == m_writeSessions.end() || ws->record.email.compare(email, Qt::CaseInsensitive) != 0)
        return errorReply(404, QStringLiteral("unknown write session"));
    if (!ws->record.open)
        return errorReply(409, QStringLiteral("write session closed"));
    const QString backupId = ctx.json.value(QStringLiteral("backup_session_id")).toString();
    if (ctx.json.contains(QStringLiteral("backup_session_id"))) {
        const int status = backupSessionStatus(m_backupSessions, backupId, email);
        if (status != 0)
            return errorReply(status, QStringLiteral("backup session not open"));
    }
    Computer *computer = computerOf(ctx.sessionId);
    if (!computer || computer->name != ws->record.computer) {
        Account *account = accountOf(ctx.sessionId);
        computer = &ensureComputer(*account, ws->record.computer, QStringLiteral("linux"));
    }
    const qint64 size = ws->record.size;
    const qint64 n = blockCount(size);
    Version version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    version.method = QStringLiteral("write/open");
    version.backupSessionId = backupId;
    const auto file = computer->files.constFind(ws->record.path);
    if (file != computer->files.constEnd() && !file->versions.isEmpty()) {
        const Version &previous = file->versions.last();
        for (auto it = previous.blocks.constBegin(); it != previous.blocks.constEnd(); ++it) {
            if (qint64(it.key()) <= n)
                version.blocks.insert(it.key(), it.value());
        }
    }
    for (auto it = ws->blocks.constBegin(); it != ws->blocks.constEnd(); ++it) {
        if (qint64(it.key()) > n)
            return errorReply(400, QStringLiteral("block %1 lies beyond the end of the file").arg(it.key()));
        version.blocks.insert(it.key(), it.value());
    }
    for (qint64 b = 1; b <= n; ++b) {
        const auto it = version.blocks.constFind(quint32(b));
        if (it == version.blocks.constEnd())
            return errorReply(400, QStringLiteral("block %1 is missing").arg(b));
        if (it->data->size() != expectedCipherLength(size, quint32(b)))
            return errorReply(400, QStringLiteral("block %1 has %2 bytes, expected %3")
                                       .arg(b)
                                       .arg(it->data->size())
                                       .arg(expectedCipherLength(size, quint32(b))));
    }
    version.number = ws->record.version;
    const quint32 number = commitVersion(*computer, ws->record.path, version);
    ws->record.version = number;
    ws->record.open = false;
    ws->record.committed = true;
    ws->record.backupSessionId = backupId;
    ws->blocks.clear();
    if (!backupId.isEmpty())
        m_backupSessions[backupId].pathsWritten.append(ws->record.path);
    ctx.changed = true;
    return okReply();
}

// Stores a version; a number already taken (or 0) becomes the next free one.
quint32 DevServerState::commitVersion(Computer &computer, const QString &path, Version version)
{
    File &file = computer.files[path];
    const quint32 latest = file.versions.isEmpty() ? 0 : file.versions.lastKey();
    if (version.number == 0 || version.number <= latest)
        version.number = latest + 1;
    for (auto it = version.blocks.begin(); it != version.blocks.end(); ++it) {
        if (it->sentInVersion == 0)
            it->sentInVersion = version.number;
    }
    file.versions.insert(version.number, version);
    return version.number;
}

// ---- listings and reads -----------------------------------------------------------------------

namespace {

struct DirNode
{
    QMap<QString, DirNode> children;
};

bool pathExcluded(const QSet<QString> &excludedDirs, const QString &dir)
{
    for (const QString &x : excludedDirs) {
        if (dir == x || isUnder(dir, x))
            return true;
    }
    return false;
}

} // namespace

DevHttpResponse DevServerState::handleDirectories(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("session_id"), QStringLiteral("show_excluded")},
                 {QStringLiteral("name"), QStringLiteral("platform")}, &why)
        || !integersAt(ctx.json, {QStringLiteral("show_excluded")}, &why)
        || !stringsAt(ctx.json, {QStringLiteral("name"), QStringLiteral("platform")}, &why))
        return errorReply(400, why);
    int status = 0;
    const Computer *computer = targetComputer(ctx, status);
    if (!computer)
        return errorReply(status, QStringLiteral("no such computer"));
    const bool showExcluded = ctx.json.value(QStringLiteral("show_excluded")).toInt() != 0;
    DirNode root;
    auto addDir = [&root](const QString &dir) {
        DirNode *node = &root;
        for (const QString &part : dir.split(QLatin1Char('/')))
            node = &node->children[part];
    };
    for (auto it = computer->files.constBegin(); it != computer->files.constEnd(); ++it) {
        if (it->versions.isEmpty())
            continue;
        const QString dir = parentOf(it.key());
        if (!dir.isEmpty())
            addDir(dir);
    }
    std::function<QJsonArray(const DirNode &, const QString &)> build =
        [&](const DirNode &node, const QString &prefix) {
            QJsonArray list;
            for (auto it = node.children.constBegin(); it != node.children.constEnd(); ++it) {
                const QString dir = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('/') + it.key();
                const bool excluded = computer->excludedDirs.contains(dir);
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

DevHttpResponse DevServerState::handleFiles(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("path"), QStringLiteral("session_id")},
                 {QStringLiteral("show_excluded"), QStringLiteral("name"), QStringLiteral("platform")}, &why)
        || !integersAt(ctx.json, {QStringLiteral("show_excluded")}, &why)
        || !stringsAt(ctx.json, {QStringLiteral("path"), QStringLiteral("name"), QStringLiteral("platform")}, &why))
        return errorReply(400, why);
    int status = 0;
    const Computer *computer = targetComputer(ctx, status);
    if (!computer)
        return errorReply(status, QStringLiteral("no such computer"));
    QString dir = ctx.json.value(QStringLiteral("path")).toString();
    while (dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    if (!validServerPath(dir))
        return errorReply(400, QStringLiteral("bad path"));
    const bool showExcluded = ctx.json.value(QStringLiteral("show_excluded")).toInt() != 0;
    const bool dirExcluded = pathExcluded(computer->excludedDirs, dir);
    QJsonArray list;
    for (auto it = computer->files.constBegin(); it != computer->files.constEnd(); ++it) {
        if (it->versions.isEmpty() || parentOf(it.key()) != dir)
            continue;
        if ((it->excluded || dirExcluded) && !showExcluded)
            continue;
        const Version &latest = it->versions.last();
        QJsonObject o;
        o.insert(QStringLiteral("name"), leafOf(it.key()));
        o.insert(QStringLiteral("size"), latest.size);
        o.insert(QStringLiteral("version"), qint64(latest.number));
        o.insert(QStringLiteral("date"), latest.date);
        o.insert(QStringLiteral("has_history"), it->versions.size() > 1 ? 1 : 0);
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse DevServerState::handleVersions(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("path"), QStringLiteral("session_id")},
                 {QStringLiteral("name"), QStringLiteral("platform")}, &why)
        || !stringsAt(ctx.json, {QStringLiteral("path"), QStringLiteral("name"), QStringLiteral("platform")}, &why))
        return errorReply(400, why);
    int status = 0;
    const Computer *computer = targetComputer(ctx, status);
    if (!computer)
        return errorReply(status, QStringLiteral("no such computer"));
    const auto file = computer->files.constFind(ctx.json.value(QStringLiteral("path")).toString());
    if (file == computer->files.constEnd() || file->versions.isEmpty())
        return errorReply(404, QStringLiteral("no such file"));
    QJsonArray list;
    for (const Version &v : file->versions) {
        QJsonObject o;
        o.insert(QStringLiteral("version"), qint64(v.number));
        o.insert(QStringLiteral("date"), v.date);
        o.insert(QStringLiteral("size"), v.size);
        list.append(o);
    }
    return jsonReply(list);
}

const DevServerState::Version *DevServerState::findVersion(const Computer &computer, const QString &path,
                                                           quint32 number) const
{
    const auto file = computer.files.constFind(path);
    if (file == computer.files.constEnd() || file->versions.isEmpty())
        return nullptr;
    if (number == 0)
        return &file->versions.last();
    const auto it = file->versions.constFind(number);
    return it == file->versions.constEnd() ? nullptr : &it.value();
}

DevHttpResponse DevServerState::handleHashList(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("path"), QStringLiteral("session_id"), QStringLiteral("version")},
                 {QStringLiteral("name"), QStringLiteral("platform")}, &why)
        || !integersAt(ctx.json, {QStringLiteral("version")}, &why)
        || !stringsAt(ctx.json, {QStringLiteral("path"), QStringLiteral("name"), QStringLiteral("platform")}, &why))
        return errorReply(400, why);
    int status = 0;
    const Computer *computer = targetComputer(ctx, status);
    if (!computer)
        return errorReply(status, QStringLiteral("no such computer"));
    const Version *version = findVersion(*computer, ctx.json.value(QStringLiteral("path")).toString(),
                                         quint32(ctx.json.value(QStringLiteral("version")).toInteger()));
    if (!version)
        return errorReply(404, QStringLiteral("no such file or version"));
    QJsonArray list;
    for (auto it = version->blocks.constBegin(); it != version->blocks.constEnd(); ++it) {
        QJsonObject o;
        o.insert(QStringLiteral("block_id"), qint64(it.key()));
        o.insert(QStringLiteral("block_hash"), it->hash);
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse DevServerState::handleReadFile(Context &ctx)
{
    QString why;
    if (!keysFit(ctx.json, {QStringLiteral("path"), QStringLiteral("session_id")},
                 {QStringLiteral("version"), QStringLiteral("name"), QStringLiteral("platform")}, &why)
        || !integersAt(ctx.json, {QStringLiteral("version")}, &why)
        || !stringsAt(ctx.json, {QStringLiteral("path"), QStringLiteral("name"), QStringLiteral("platform")}, &why))
        return errorReply(400, why);
    int status = 0;
    const Computer *computer = targetComputer(ctx, status);
    if (!computer)
        return errorReply(status, QStringLiteral("no such computer"));
    const Version *version = findVersion(*computer, ctx.json.value(QStringLiteral("path")).toString(),
                                         quint32(ctx.json.value(QStringLiteral("version")).toInteger()));
    if (!version)
        return errorReply(404, QStringLiteral("no such file or version"));
    DevHttpResponse r;
    for (const Block &b : version->blocks)
        r.body += *b.data;
    r.contentType = "application/octet-stream";
    return r;
}

// ---- removal, inclusion, exclusion -------------------------------------------------------------

DevHttpResponse DevServerState::handleRemove(Context &ctx, bool remove, bool exclude)
{
    QString why;
    const QStringList required = remove ? QStringList {QStringLiteral("dirs"), QStringLiteral("exclude"),
                                                      QStringLiteral("files"), QStringLiteral("session_id")}
                                        : QStringList {QStringLiteral("dirs"), QStringLiteral("files"),
                                                      QStringLiteral("session_id")};
    if (!keysFit(ctx.json, required, {}, &why) || !integersAt(ctx.json, {QStringLiteral("exclude")}, &why))
        return errorReply(400, why);
    const QJsonValue dirsValue = ctx.json.value(QStringLiteral("dirs"));
    const QJsonValue filesValue = ctx.json.value(QStringLiteral("files"));
    if (!dirsValue.isArray() || !filesValue.isArray())
        return errorReply(400, QStringLiteral("dirs and files must be arrays"));
    for (const QJsonArray &list : {dirsValue.toArray(), filesValue.toArray()}) {
        for (const QJsonValue &v : list) {
            if (!v.isString())
                return errorReply(400, QStringLiteral("dirs and files hold strings"));
        }
    }
    if (remove)
        exclude = ctx.json.value(QStringLiteral("exclude")).toInt() != 0;
    Computer *computer = computerOf(ctx.sessionId);
    auto entry = [](const QString &path, int status) {
        QJsonObject o;
        o.insert(path, status);
        return o;
    };
    QJsonArray dirsOut;
    for (const QJsonValue &v : dirsValue.toArray()) {
        QString dir = v.toString();
        while (dir.endsWith(QLatin1Char('/')))
            dir.chop(1);
        QStringList inside;
        for (auto it = computer->files.constBegin(); it != computer->files.constEnd(); ++it) {
            if (isUnder(it.key(), dir))
                inside.append(it.key());
        }
        const bool known = !inside.isEmpty() || computer->excludedDirs.contains(dir);
        if (known && !dir.isEmpty()) {
            if (remove) {
                for (const QString &p : inside)
                    computer->files.remove(p);
            }
            if (exclude)
                computer->excludedDirs.insert(dir);
            else if (!remove)
                computer->excludedDirs.remove(dir);
            if (remove && !exclude)
                computer->excludedDirs.remove(dir);
            ctx.changed = true;
        }
        dirsOut.append(entry(v.toString(), known && !dir.isEmpty() ? 200 : 404));
    }
    QJsonArray filesOut;
    for (const QJsonValue &v : filesValue.toArray()) {
        const QString path = v.toString();
        const auto it = computer->files.find(path);
        const bool known = it != computer->files.end() && !it->versions.isEmpty();
        if (known) {
            if (remove)
                computer->files.erase(it);
            else
                it->excluded = exclude;
            ctx.changed = true;
        }
        filesOut.append(entry(path, known ? 200 : 404));
    }
    QJsonObject reply;
    reply.insert(QStringLiteral("dirs"), dirsOut);
    reply.insert(QStringLiteral("files"), filesOut);
    return jsonReply(reply);
}

// ---- space ------------------------------------------------------------------------------------

qint64 DevServerState::usedBytesLocked(const Computer &computer) const
{
    QSet<const QByteArray *> seen;
    qint64 total = 0;
    for (const File &f : computer.files) {
        for (const Version &v : f.versions) {
            for (const Block &b : v.blocks) {
                if (!seen.contains(b.data.data())) {
                    seen.insert(b.data.data());
                    total += b.data->size();
                }
            }
        }
    }
    return total;
}

qint64 DevServerState::usedBytesLocked(const Account &account) const
{
    qint64 total = 0;
    for (const Computer &c : account.computers)
        total += usedBytesLocked(c);
    return total;
}

// ---- direct set-up ----------------------------------------------------------------------------

AccountSession DevServerState::createAccount(const QString &email, const QString &password,
                                             const QString &computer, const QString &platform)
{
    QMutexLocker lock(&m_mutex);
    AccountSession result;
    if (email.isEmpty() || password.isEmpty())
        return result;
    auto it = m_accounts.find(email.toLower());
    if (it == m_accounts.end()) {
        Account account;
        account.email = email;
        account.userName = email.section(QLatin1Char('@'), 0, 0);
        account.password = QString::fromLatin1(passwordHash(email, password));
        account.accountType = QStringLiteral("ST");
        account.dataKey.resize(32);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(account.dataKey.data()), 8);
        it = m_accounts.insert(email.toLower(), account);
    } else if (it->password != QString::fromLatin1(passwordHash(email, password))) {
        return result;
    }
    ensureComputer(it.value(), computer, platform);
    result.sessionId = newId();
    m_sessions.insert(result.sessionId, Session {it->email, computer});
    result.ok = true;
    result.email = it->email;
    result.password = password;
    result.computer = computer;
    result.dataKey = it->dataKey;
    persistLocked();
    return result;
}

QString DevServerState::openSession(const QString &email, const QString &computer, const QString &platform)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.find(email.toLower());
    if (it == m_accounts.end())
        return QString();
    ensureComputer(it.value(), computer, platform);
    const QString id = newId();
    m_sessions.insert(id, Session {it->email, computer});
    persistLocked();
    return id;
}

void DevServerState::setTotalSpace(const QString &email, qint64 totalKiB)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.find(email.toLower());
    if (it != m_accounts.end()) {
        it->totalSpaceKiB = totalKiB;
        persistLocked();
    }
}

void DevServerState::setUpdate(const QString &version, const QByteArray &package, const QString &fileName)
{
    QMutexLocker lock(&m_mutex);
    m_update.version = version;
    m_update.package = package;
    m_update.fileName = fileName.isEmpty() ? QStringLiteral("Torvaline-%1-linux.zip").arg(version) : fileName;
}

void DevServerState::clearUpdate()
{
    QMutexLocker lock(&m_mutex);
    m_update = Update();
}

void DevServerState::addAdvert(int id, const QString &html)
{
    QMutexLocker lock(&m_mutex);
    m_adverts.insert(id, html);
}

quint32 DevServerState::storeVersion(const QString &email, const QString &computer, const QString &path,
                                     qint64 size, const QList<QPair<QString, QByteArray>> &blocks)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.find(email.toLower());
    if (it == m_accounts.end())
        return 0;
    Computer &c = ensureComputer(it.value(), computer, QStringLiteral("linux"));
    Version version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    version.method = QStringLiteral("stored");
    for (int i = 0; i < blocks.size(); ++i)
        version.blocks.insert(quint32(i + 1), Block {blocks.at(i).first,
                                                     QSharedPointer<const QByteArray>::create(blocks.at(i).second), 0});
    const quint32 number = commitVersion(c, path, version);
    persistLocked();
    return number;
}

void DevServerState::setExcluded(const QString &email, const QString &computer, const QString &path, bool excluded)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.find(email.toLower());
    if (it == m_accounts.end())
        return;
    Computer &c = ensureComputer(it.value(), computer, QStringLiteral("linux"));
    if (c.files.contains(path))
        c.files[path].excluded = excluded;
    else if (excluded)
        c.excludedDirs.insert(path);
    else
        c.excludedDirs.remove(path);
    persistLocked();
}

void DevServerState::setConfig(const QString &email, const QString &computer, const QVariantMap &config)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.find(email.toLower());
    if (it == m_accounts.end())
        return;
    ensureComputer(it.value(), computer, QStringLiteral("linux")).config = config;
    persistLocked();
}

void DevServerState::reset()
{
    QMutexLocker lock(&m_mutex);
    m_accounts.clear();
    m_sessions.clear();
    m_backupSessions.clear();
    m_writeSessions.clear();
    m_errorReports.clear();
    m_reactionLog.clear();
    m_adverts.clear();
    m_update = Update();
    persistLocked();
}

// ---- snapshots --------------------------------------------------------------------------------

QList<StoredFile> DevServerState::files() const
{
    QMutexLocker lock(&m_mutex);
    QList<StoredFile> result;
    for (const Account &a : m_accounts) {
        for (const Computer &c : a.computers) {
            for (auto it = c.files.constBegin(); it != c.files.constEnd(); ++it) {
                if (it->versions.isEmpty())
                    continue;
                StoredFile f;
                f.email = a.email;
                f.computer = c.name;
                f.path = it.key();
                f.excluded = it->excluded;
                for (const Version &v : it->versions) {
                    StoredVersion sv;
                    sv.version = v.number;
                    sv.size = v.size;
                    sv.date = v.date;
                    sv.method = v.method;
                    sv.backupSessionId = v.backupSessionId;
                    for (auto b = v.blocks.constBegin(); b != v.blocks.constEnd(); ++b)
                        sv.blocks.append(StoredBlock {b.key(), b->hash, *b->data, b->sentInVersion});
                    f.versions.append(sv);
                }
                result.append(f);
            }
        }
    }
    return result;
}

StoredFile DevServerState::file(const QString &path, const QString &email, const QString &computer) const
{
    for (const StoredFile &f : files()) {
        if (f.path == path && (email.isEmpty() || f.email.compare(email, Qt::CaseInsensitive) == 0)
            && (computer.isEmpty() || f.computer == computer))
            return f;
    }
    return StoredFile();
}

QList<BackupSessionRecord> DevServerState::backupSessions() const
{
    QMutexLocker lock(&m_mutex);
    return m_backupSessions.values();
}

QList<WriteSessionRecord> DevServerState::writeSessions() const
{
    QMutexLocker lock(&m_mutex);
    QList<WriteSessionRecord> result;
    for (const WriteSession &w : m_writeSessions)
        result.append(w.record);
    return result;
}

QList<ErrorReportRecord> DevServerState::errorReports() const
{
    QMutexLocker lock(&m_mutex);
    return m_errorReports;
}

QList<AdvertReaction> DevServerState::advertReactions() const
{
    QMutexLocker lock(&m_mutex);
    return m_reactionLog;
}

QList<ComputerRecord> DevServerState::computers() const
{
    QMutexLocker lock(&m_mutex);
    QList<ComputerRecord> result;
    for (const Account &a : m_accounts) {
        for (const Computer &c : a.computers)
            result.append(ComputerRecord {a.email, c.name, c.platform, usedBytesLocked(c), c.config});
    }
    return result;
}

QVariantMap DevServerState::config(const QString &email, const QString &computer) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.constFind(email.toLower());
    if (it == m_accounts.constEnd())
        return QVariantMap();
    return it->computers.value(computer).config;
}

qint64 DevServerState::usedSpaceBytes(const QString &email) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_accounts.constFind(email.toLower());
    return it == m_accounts.constEnd() ? 0 : usedBytesLocked(*it);
}

// ---- persistence ------------------------------------------------------------------------------
// state.json holds everything but the block bytes; each distinct block lives once in
// blocks/<SHA-1 of its ciphertext>.

void DevServerState::persistLocked()
{
    if (m_stateDir.isEmpty())
        return;
    QDir dir(m_stateDir);
    dir.mkpath(QStringLiteral("blocks"));
    QJsonArray accounts;
    for (const Account &a : m_accounts) {
        QJsonArray computers;
        for (const Computer &c : a.computers) {
            QJsonArray files;
            for (auto f = c.files.constBegin(); f != c.files.constEnd(); ++f) {
                QJsonArray versions;
                for (const Version &v : f->versions) {
                    QJsonArray blocks;
                    for (auto b = v.blocks.constBegin(); b != v.blocks.constEnd(); ++b) {
                        const QString blob = QString::fromLatin1(
                            QCryptographicHash::hash(*b->data, QCryptographicHash::Sha1).toHex());
                        const QString blobPath = dir.filePath(QStringLiteral("blocks/") + blob);
                        if (!QFile::exists(blobPath)) {
                            QSaveFile out(blobPath);
                            if (out.open(QIODevice::WriteOnly)) {
                                out.write(*b->data);
                                out.commit();
                            }
                        }
                        blocks.append(QJsonObject {{QStringLiteral("number"), qint64(b.key())},
                                                   {QStringLiteral("hash"), b->hash},
                                                   {QStringLiteral("blob"), blob},
                                                   {QStringLiteral("sent_in"), qint64(b->sentInVersion)}});
                    }
                    versions.append(QJsonObject {{QStringLiteral("number"), qint64(v.number)},
                                                 {QStringLiteral("size"), v.size},
                                                 {QStringLiteral("date"), v.date},
                                                 {QStringLiteral("method"), v.method},
                                                 {QStringLiteral("backup"), v.backupSessionId},
                                                 {QStringLiteral("blocks"), blocks}});
                }
                files.append(QJsonObject {{QStringLiteral("path"), f.key()},
                                          {QStringLiteral("excluded"), f->excluded},
                                          {QStringLiteral("versions"), versions}});
            }
            computers.append(QJsonObject {{QStringLiteral("name"), c.name},
                                          {QStringLiteral("platform"), c.platform},
                                          {QStringLiteral("config"), QJsonObject::fromVariantMap(c.config)},
                                          {QStringLiteral("excluded_dirs"), QJsonArray::fromStringList(c.excludedDirs.values())},
                                          {QStringLiteral("files"), files}});
        }
        QJsonObject reactions;
        for (auto r = a.advertReactions.constBegin(); r != a.advertReactions.constEnd(); ++r)
            reactions.insert(QString::number(r.key()), r.value());
        accounts.append(QJsonObject {{QStringLiteral("email"), a.email},
                                     {QStringLiteral("user_name"), a.userName},
                                     {QStringLiteral("password_hash"), a.password},
                                     {QStringLiteral("account_type"), a.accountType},
                                     {QStringLiteral("key"), QString::fromLatin1(a.dataKey.toBase64())},
                                     {QStringLiteral("total_kib"), a.totalSpaceKiB},
                                     {QStringLiteral("advert_reactions"), reactions},
                                     {QStringLiteral("computers"), computers}});
    }
    QJsonObject sessions;
    for (auto s = m_sessions.constBegin(); s != m_sessions.constEnd(); ++s)
        sessions.insert(s.key(), QJsonObject {{QStringLiteral("email"), s->email},
                                              {QStringLiteral("computer"), s->computer}});
    QJsonObject root {{QStringLiteral("accounts"), accounts}, {QStringLiteral("sessions"), sessions}};
    QSaveFile out(dir.filePath(StateFileName));
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
        if (!out.commit())
            qWarning("devserver: could not write the state file");
    }
}

void DevServerState::loadFromDisk()
{
    QDir dir(m_stateDir);
    QFile in(dir.filePath(StateFileName));
    if (!in.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
    QHash<QString, QSharedPointer<const QByteArray>> blobs;
    auto blob = [&](const QString &id) {
        auto it = blobs.constFind(id);
        if (it != blobs.constEnd())
            return it.value();
        QFile f(dir.filePath(QStringLiteral("blocks/") + id));
        QByteArray bytes;
        if (f.open(QIODevice::ReadOnly))
            bytes = f.readAll();
        const auto data = QSharedPointer<const QByteArray>::create(bytes);
        blobs.insert(id, data);
        return data;
    };
    for (const QJsonValue &av : root.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject ao = av.toObject();
        Account a;
        a.email = ao.value(QStringLiteral("email")).toString();
        a.userName = ao.value(QStringLiteral("user_name")).toString();
        a.password = ao.value(QStringLiteral("password_hash")).toString();
        a.accountType = ao.value(QStringLiteral("account_type")).toString();
        a.dataKey = QByteArray::fromBase64(ao.value(QStringLiteral("key")).toString().toLatin1());
        a.totalSpaceKiB = ao.value(QStringLiteral("total_kib")).toInteger(DefaultTotalSpaceKiB);
        const QJsonObject reactions = ao.value(QStringLiteral("advert_reactions")).toObject();
        for (auto r = reactions.begin(); r != reactions.end(); ++r)
            a.advertReactions.insert(r.key().toInt(), r.value().toInt());
        for (const QJsonValue &cv : ao.value(QStringLiteral("computers")).toArray()) {
            const QJsonObject co = cv.toObject();
            Computer c;
            c.name = co.value(QStringLiteral("name")).toString();
            c.platform = co.value(QStringLiteral("platform")).toString();
            c.config = co.value(QStringLiteral("config")).toObject().toVariantMap();
            for (const QJsonValue &x : co.value(QStringLiteral("excluded_dirs")).toArray())
                c.excludedDirs.insert(x.toString());
            for (const QJsonValue &fv : co.value(QStringLiteral("files")).toArray()) {
                const QJsonObject fo = fv.toObject();
                File f;
                f.excluded = fo.value(QStringLiteral("excluded")).toBool();
                for (const QJsonValue &vv : fo.value(QStringLiteral("versions")).toArray()) {
                    const QJsonObject vo = vv.toObject();
                    Version v;
                    v.number = quint32(vo.value(QStringLiteral("number")).toInteger());
                    v.size = vo.value(QStringLiteral("size")).toInteger();
                    v.date = vo.value(QStringLiteral("date")).toInteger();
                    v.method = vo.value(QStringLiteral("method")).toString();
                    v.backupSessionId = vo.value(QStringLiteral("backup")).toString();
                    for (const QJsonValue &bv : vo.value(QStringLiteral("blocks")).toArray()) {
                        const QJsonObject bo = bv.toObject();
                        v.blocks.insert(quint32(bo.value(QStringLiteral("number")).toInteger()),
                                        Block {bo.value(QStringLiteral("hash")).toString(),
                                               blob(bo.value(QStringLiteral("blob")).toString()),
                                               quint32(bo.value(QStringLiteral("sent_in")).toInteger())});
                    }
                    f.versions.insert(v.number, v);
                }
                c.files.insert(fo.value(QStringLiteral("path")).toString(), f);
            }
            a.computers.insert(c.name, c);
        }
        m_accounts.insert(a.email.toLower(), a);
    }
    const QJsonObject sessions = root.value(QStringLiteral("sessions")).toObject();
    for (auto s = sessions.begin(); s != sessions.end(); ++s) {
        const QJsonObject so = s.value().toObject();
        m_sessions.insert(s.key(), Session {so.value(QStringLiteral("email")).toString(),
                                            so.value(QStringLiteral("computer")).toString()});
    }
}
