// Client of the backup data server: request building, blocking waits, status mapping,
// certificate check and reply reading. Runs on the thread that made the object.

#include "StorageCommunication.h"

#include "PathUtils.h"
#include "ServiceConfig.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QUrl>

#include <atomic>
#include <memory>

namespace {

// A request that receives nothing for this long is aborted.
constexpr int kDefaultStallTimeoutMs = 120 * 1000;
std::atomic<int> g_stallTimeoutMs{kDefaultStallTimeoutMs};

const char kNetworkErrorWarning[] = " Network error:";
const char kPlainNetworkErrorWarning[] = "Network error:";
const char kUnknownStatusCode[] = " Unknown Status Code";
const char kCertificateFailed[] = "SSL certificate verification failed";
const char kQuickWriteStatus[] = "Quick write status: ";
const char kEmptyPathWarning[] = "Storage request warning: empty path (original: ";

const char kClientName[] = "TorvalineClient";
const char kProtocolVersion[] = "1.2";
const char kBoundaryFormat[] = "ddMMyyyyhhmmsszzz";
// What the HTTP layer would add to a post without a content type; set here so that it does not
// warn on every request.
const char kJsonPostContentType[] = "application/x-www-form-urlencoded";

const QString kLogFileName = QStringLiteral("/application.log");

bool isKeptStatus(int status)
{
    switch (status) {
    case 400: case 401: case 402: case 403: case 404: case 409:
    case 410: case 412: case 416: case 417: case 503:
        return true;
    default:
        return false;
    }
}

QString requestUrl(const QString &path)
{
    return QStringLiteral("https://") + ServiceConfig::dataServerHost() + QLatin1Char('/') + path;
}

QVariantMap asMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap ? value.toMap() : QVariantMap();
}

QVariantList asList(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantList ? value.toList() : QVariantList();
}

// A JSON string's contents in pure ASCII, for the hand-built session text of multipart bodies.
QByteArray jsonEscaped(const QString &text)
{
    QByteArray out;
    out.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
        } else if (u >= 0x20 && u < 0x7f) {
            out += char(u);
        } else {
            out += "\\u";
            out += QByteArray::number(u, 16).rightJustified(4, '0');
        }
    }
    return out;
}

// {"key": "value", ...} written out directly.
QByteArray sessionText(const QList<QPair<QByteArray, QString>> &entries)
{
    QByteArray out = "{";
    for (int i = 0; i < entries.size(); ++i) {
        if (i > 0)
            out += ", ";
        out += '"' + entries[i].first + "\": \"" + jsonEscaped(entries[i].second) + '"';
    }
    out += '}';
    return out;
}

QByteArray makeBoundary()
{
    return QDateTime::currentDateTime().toString(QLatin1String(kBoundaryFormat)).toLatin1();
}

// The session part and the data parts of a block upload, closed by the final delimiter.
QByteArray blockUploadBody(const QByteArray &boundary, const QByteArray &session,
                           const QList<QPair<QByteArray, QByteArray>> &parts)
{
    QByteArray body;
    body += "--" + boundary;
    body += "\r\nContent-Disposition: form-data; name=\"session\"\r\n";
    body += "Content-Type: plain/text\r\n\r\n";
    body += session;
    for (const auto &part : parts) {
        body += "\r\n--" + boundary;
        body += "\r\nContent-Disposition: form-data; name=\"" + part.first + "\"; filename=\""
                + part.first + '"';
        body += "\r\nContent-Type: application/octet-stream\r\n\r\n";
        body += part.second;
    }
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// The manager of one request; deleting it also destroys the reply.
using RequestManager = std::unique_ptr<QNetworkAccessManager>;

QNetworkReply *postJson(QNetworkAccessManager &net, QNetworkRequest request, const QByteArray &body)
{
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kJsonPostContentType));
    return net.post(request, body);
}

} // namespace

StorageCommunication::StorageCommunication()
    : QObject(nullptr)
    , manager(new QNetworkAccessManager)
{
}

StorageCommunication::~StorageCommunication()
{
    resetEvents();
    delete manager;
}

void StorageCommunication::setStallTimeoutForTesting(int msecs)
{
    g_stallTimeoutMs = msecs > 0 ? msecs : kDefaultStallTimeoutMs;
}

void StorageCommunication::resetEvents()
{
    for (QEventLoop *loop : std::as_const(events)) {
        if (loop)
            loop->quit();
    }
    events.clear();
}

QNetworkRequest StorageCommunication::createRequest(const QString &url, const QString &userAgent)
{
    QNetworkRequest request{QUrl(url)};
    const QString standardAgent = QLatin1String(kClientName) + QLatin1Char('/')
                                  + ServiceConfig::clientVersion() + QLatin1Char('/')
                                  + ServiceConfig::platformName() + QLatin1Char('/')
                                  + QLatin1String(kProtocolVersion);
    // Set once, first: replacing a raw header later moves it behind the others.
    request.setRawHeader("User-Agent", (userAgent.isEmpty() ? standardAgent : userAgent).toUtf8());
    request.setRawHeader("Connection", "Close");
    request.setRawHeader("Accept-Encoding", " ");

    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setTransferTimeout(g_stallTimeoutMs);

    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
    ssl.setProtocol(QSsl::SecureProtocols);
    request.setSslConfiguration(ssl);
    return request;
}

QByteArray StorageCommunication::toJson(const QVariant &value)
{
    return QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
}

void StorageCommunication::waitForReply(QNetworkReply *reply)
{
    if (!reply)
        return;
    if (!reply->isFinished()) {
        QEventLoop loop;
        events.append(&loop);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        loop.exec(QEventLoop::ExcludeUserInputEvents);
        events.removeAll(&loop);
        disconnect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    }
    // A wait ended early leaves the reply running; abort it so that it reads as a failure.
    if (!reply->isFinished())
        reply->abort();
}

int StorageCommunication::replyStatus(QNetworkReply *reply)
{
    if (!reply)
        return 499;
    if (reply->error() == QNetworkReply::NoError)
        return 200;
    qWarning() << kNetworkErrorWarning << reply->errorString();
    const QVariant attribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    bool ok = false;
    const int httpStatus = attribute.toInt(&ok);
    if (!attribute.isValid() || !ok) {
        qDebug() << kUnknownStatusCode;
        return 499;
    }
    return isKeptStatus(httpStatus) ? httpStatus : 499;
}

bool StorageCommunication::verifyPeerCertificate(const QSslConfiguration &configuration)
{
    const QSslCertificate certificate = configuration.peerCertificate();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    bool valid = !certificate.isNull() && certificate.effectiveDate() <= now
                 && now <= certificate.expiryDate();
    if (valid) {
        const QStringList names = certificate.subjectInfo(QSslCertificate::CommonName);
        const QString suffix = QLatin1Char('.') + ServiceConfig::serviceDomain();
        valid = !names.isEmpty() && names.first().endsWith(suffix, Qt::CaseSensitive);
    }
    if (!valid)
        qWarning() << kCertificateFailed;
    return valid;
}

QVariant StorageCommunication::parseJson(const QByteArray &body)
{
    // Wrapped in an array so that a scalar at the top level parses too.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + body + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return QVariant();
    const QJsonArray array = document.array();
    if (array.size() != 1)
        return QVariant();
    return array.first().toVariant();
}

// ---- Account and status ------------------------------------------------------------------

LoginResult StorageCommunication::login(const QString &user, const QString &password,
                                        const QString &computer, const QString &accountType)
{
    LoginResult result;
    if (user.isEmpty() || password.isEmpty()) {
        result.httpStatus = 401;
        return result;
    }
    QVariantMap body;
    body.insert(QStringLiteral("user"), user);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("computer"), computer);
    body.insert(QStringLiteral("account_type"), accountType);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(*net, createRequest(requestUrl(QStringLiteral("login"))),
                                    toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    result.httpStatus = replyStatus(reply);
    if (result.httpStatus != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    const QVariantMap map = asMap(parsed);
    result.success = true;
    if (map.contains(QStringLiteral("session_id")))
        result.sessionId = map.value(QStringLiteral("session_id")).toString();
    else
        result.success = false;
    if (map.contains(QStringLiteral("key")))
        result.key = QByteArray::fromBase64(map.value(QStringLiteral("key")).toString().toLatin1());
    else
        result.success = false;
    return result;
}

RequestResult StorageCommunication::registerUser(const QString &userName, const QString &email,
                                                 const QString &password,
                                                 const QString &accountType)
{
    QVariantMap body;
    body.insert(QStringLiteral("username"), userName);
    body.insert(QStringLiteral("email"), email);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("account_type"), accountType);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("user/register"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    result.success = result.status == 200;
    return result;
}

RequestResult StorageCommunication::getComputers(const QString &sessionId,
                                                 QList<ComputerInfo> &computers)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("user/computers"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    if (result.status != 200)
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result.success = true;
    const QVariantList list = asList(parsed);
    for (const QVariant &element : list) {
        const QVariantMap map = asMap(element);
        ComputerInfo info;
        info.name = map.value(QStringLiteral("name")).toString();
        info.platform = map.value(QStringLiteral("platform")).toString();
        info.usedSpace = map.value(QStringLiteral("usedspace")).toString();
        computers.append(info);
    }
    return result;
}

StatusResult StorageCommunication::getStatus(const QString &sessionId, int advertId,
                                             int advertState)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    if (advertId != 0 && advertState != 0) {
        QVariantMap advert;
        advert.insert(QStringLiteral("id"), advertId);
        advert.insert(QStringLiteral("status"), advertState);
        body.insert(QStringLiteral("advert"), advert);
    }

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(*net, createRequest(requestUrl(QStringLiteral("status"))),
                                    toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    StatusResult result;
    result.status = replyStatus(reply);
    if (result.status != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    const QVariantMap map = asMap(parsed);
    result.success = true;
    if (map.contains(QStringLiteral("files")))
        result.files = map.value(QStringLiteral("files")).toUInt();
    else
        result.success = false;
    if (map.contains(QStringLiteral("usedspace")))
        result.usedSpace = map.value(QStringLiteral("usedspace")).toULongLong();
    else
        result.success = false;
    if (map.contains(QStringLiteral("diskspace")))
        result.totalSpace = map.value(QStringLiteral("diskspace")).toULongLong();
    else
        result.success = false;
    result.updateAvailable = map.contains(QStringLiteral("update"));
    result.advertId = map.value(QStringLiteral("advert_id")).toInt();
    return result;
}

QString StorageCommunication::getAdvert(const QString &sessionId, int advertId)
{
    QVariantMap body;
    body.insert(QStringLiteral("advert_id"), advertId);
    body.insert(QStringLiteral("session_id"), sessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(*net, createRequest(requestUrl(QStringLiteral("advert"))),
                                    toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        qWarning() << kPlainNetworkErrorWarning << reply->errorString();
        return QString();
    }
    QByteArray content = reply->readAll();
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    return QString::fromLatin1(content);
}

RequestResult StorageCommunication::heartbeat()
{
    RequestManager net(new QNetworkAccessManager);
    QNetworkReply *reply = net->get(createRequest(requestUrl(QStringLiteral("heartbeat"))));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    result.success = result.status == 200;
    return result;
}

// ---- Update and configuration --------------------------------------------------------------

UpdateInfo StorageCommunication::checkUpdate(const QString &userAgent)
{
    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = net->get(createRequest(requestUrl(QStringLiteral("update")), userAgent));
    waitForReply(reply);
    reply->deleteLater();
    UpdateInfo result;
    result.status = replyStatus(reply);
    if (result.status != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    const QVariantMap map = asMap(parsed);
    result.success = true;
    if (map.contains(QStringLiteral("location")))
        result.location = QUrl(map.value(QStringLiteral("location")).toString());
    else
        result.success = false;
    if (map.contains(QStringLiteral("hash")))
        result.hash = map.value(QStringLiteral("hash")).toString().toUtf8();
    else
        result.success = false;
    if (map.contains(QStringLiteral("version")))
        result.version = map.value(QStringLiteral("version")).toString();
    else
        result.success = false;
    return result;
}

RequestResult StorageCommunication::readConfig(const QString &sessionId, QVariantMap &config)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("config/read"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    if (result.status != 200)
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result.success = true;
    config = asMap(asMap(parsed).value(QStringLiteral("config")));
    return result;
}

RequestResult StorageCommunication::writeConfig(const QString &sessionId,
                                                const QVariantMap &config)
{
    QVariantMap body;
    body.insert(QStringLiteral("config"), config);
    body.insert(QStringLiteral("session_id"), sessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("config/write"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    result.success = result.status == 200;
    return result;
}

// ---- Error report ------------------------------------------------------------------------------

void StorageCommunication::reportError(const QString &sessionId, const QByteArray &report,
                                       bool attachLog)
{
    const QByteArray boundary = makeBoundary();
    const QByteArray t = QByteArray::number(QDateTime::currentSecsSinceEpoch());

    QByteArray body;
    body += "--" + boundary;
    body += "\r\nContent-Disposition: form-data; name=\"session\"\r\n";
    body += "Content-Type: plain/text\r\n\r\n";
    body += sessionText({{"session_id", sessionId}});
    body += "\r\n--" + boundary;
    body += "\r\nContent-Disposition: form-data; name=\"dump/" + t + "\" filename=\"dump/" + t
            + "\"\r\nContent-Type: plain/text\r\n\r\n";
    body += report;
    if (attachLog) {
        body += "\r\n--" + boundary;
        body += "\r\nContent-Disposition: form-data; name=\"report/" + t
                + "\" filename=\"report/" + t + "\"\r\nContent-Type: plain/text\r\n\r\n";
        QFile log(getDataDirectory() + kLogFileName);
        if (log.open(QIODevice::ReadOnly | QIODevice::Text))
            body += log.readAll();
    }
    body += "\r\n--" + boundary + "--\r\n";

    QNetworkRequest request = createRequest(requestUrl(QStringLiteral("reporterror")));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = net->post(request, body);
    waitForReply(reply);
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError)
        qWarning() << kPlainNetworkErrorWarning << reply->errorString();
}

// ---- Backup and write sessions ---------------------------------------------------------------

BackupOpenResult StorageCommunication::openBackup(const QString &sessionId)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("backup/open"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    BackupOpenResult result;
    result.status = replyStatus(reply);
    if (result.status != 200)
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result.success = true;
    const QVariantMap map = asMap(parsed);
    if (map.contains(QStringLiteral("backup_session_id")))
        result.backupSessionId = map.value(QStringLiteral("backup_session_id")).toString();
    return result;
}

bool StorageCommunication::closeBackup(const QString &sessionId, const QString &backupSessionId,
                                       bool succeeded)
{
    QVariantMap body;
    body.insert(QStringLiteral("backup_session_id"), backupSessionId);
    body.insert(QStringLiteral("result"),
                succeeded ? QStringLiteral("success") : QStringLiteral("error"));
    body.insert(QStringLiteral("session_id"), sessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("backup/close"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    if (reply->isFinished() && reply->error() == QNetworkReply::NoError)
        return true;
    qWarning() << kPlainNetworkErrorWarning << reply->errorString();
    return false;
}

WriteOpenResult StorageCommunication::openWrite(const QString &sessionId, const QString &path,
                                                qint64 size, quint32 version)
{
    QVariantMap body;
    body.insert(QStringLiteral("path"), path);
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("size"), size);
    body.insert(QStringLiteral("version"), version);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("write/open"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    WriteOpenResult result;
    result.status = replyStatus(reply);
    if (result.status != 200)
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result.success = true;
    const QVariantMap map = asMap(parsed);
    if (map.contains(QStringLiteral("write_session_id")))
        result.writeSessionId = map.value(QStringLiteral("write_session_id")).toString();
    else
        result.success = false;
    if (map.contains(QStringLiteral("version")))
        result.version = map.value(QStringLiteral("version")).toUInt();
    else
        result.success = false;
    return result;
}

RequestResult StorageCommunication::closeWrite(const QString &sessionId,
                                               const QString &writeSessionId,
                                               const QString &backupSessionId)
{
    QVariantMap body;
    if (!backupSessionId.isEmpty())
        body.insert(QStringLiteral("backup_session_id"), backupSessionId);
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("write_session_id"), writeSessionId);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("write/close"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    result.success = result.status == 200;
    return result;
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
    QList<QPair<QByteArray, QByteArray>> parts;
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it)
        parts.append({it.key().toLatin1(), it.value()});

    const QByteArray boundary = makeBoundary();
    QNetworkRequest request = createRequest(requestUrl(QStringLiteral("write/block")));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply =
        net->post(request, blockUploadBody(boundary, sessionText(entries), parts));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    result.success = result.status == 200;
    return result;
}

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
    const QByteArray partName = QByteArray::number(size) + '/' + QByteArray::number(version) + '/'
                                + hash.toLatin1() + '/' + path.toUtf8().toBase64();

    const QByteArray boundary = makeBoundary();
    QNetworkRequest request = createRequest(requestUrl(QStringLiteral("write/quick")));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply =
        net->post(request, blockUploadBody(boundary, sessionText(entries), {{partName, data}}));
    waitForReply(reply);
    reply->deleteLater();
    WriteResult result;
    result.status = replyStatus(reply);
    if (result.status != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    const QVariantList list = asList(parsed);
    for (const QVariant &element : list) {
        const QVariantMap map = asMap(element);
        if (map.value(QStringLiteral("path")).toString() != path)
            continue;
        const uint elementStatus = map.value(QStringLiteral("status")).toUInt();
        if (elementStatus == 200) {
            result.success = true;
            result.version = map.value(QStringLiteral("version")).toUInt();
        } else {
            result.status = elementStatus == 403 ? 403 : 499;
            qCritical() << kQuickWriteStatus << elementStatus;
        }
        break;
    }
    return result;
}

// ---- Listing and reading ---------------------------------------------------------------------

namespace {

void addOtherComputer(QVariantMap &body, const QString &name, const QString &platform)
{
    if (!name.isEmpty() && !platform.isEmpty()) {
        body.insert(QStringLiteral("name"), name);
        body.insert(QStringLiteral("platform"), platform);
    }
}

} // namespace

ServerReply *StorageCommunication::getDirectories(const QString &sessionId, const QString &name,
                                                  const QString &platform, bool showExcluded)
{
    auto *result = new ServerReply;
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    addOtherComputer(body, name, platform);
    body.insert(QStringLiteral("show_excluded"), showExcluded ? 1 : 0);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("directories"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    result->status = replyStatus(reply);
    if (result->status != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result->data = parsed;
    result->success = true;
    return result;
}

ServerReply *StorageCommunication::getFiles(const QString &sessionId, const QString &path,
                                            const QString &name, const QString &platform,
                                            bool showExcluded)
{
    auto *result = new ServerReply;
    const QString serverPath = toServerPath(path);
    if (serverPath.isEmpty()) {
        qWarning() << kEmptyPathWarning << path << ")";
        return result;
    }
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("path"), serverPath);
    addOtherComputer(body, name, platform);
    if (showExcluded)
        body.insert(QStringLiteral("show_excluded"), 1);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(*net, createRequest(requestUrl(QStringLiteral("files"))),
                                    toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    result->status = replyStatus(reply);
    if (result->status != 200)
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result->data = parsed;
    result->success = true;
    return result;
}

ServerReply *StorageCommunication::getVersions(const QString &sessionId, const QString &path,
                                               const QString &name, const QString &platform)
{
    auto *result = new ServerReply;
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("path"), toServerPath(path));
    addOtherComputer(body, name, platform);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("versions"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    result->status = replyStatus(reply);
    if (result->status != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    result->data = parsed;
    result->success = true;
    return result;
}

HashListResult *StorageCommunication::readHashList(const QString &sessionId, const QString &path,
                                                   int version, const QString &name,
                                                   const QString &platform)
{
    auto *result = new HashListResult;
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);
    body.insert(QStringLiteral("path"), path);
    body.insert(QStringLiteral("version"), version);
    addOtherComputer(body, name, platform);

    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(
        *net, createRequest(requestUrl(QStringLiteral("read/hashlist"))), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    result->status = replyStatus(reply);
    if (result->status != 200 || !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    const QVariantList list = asList(parsed);
    for (const QVariant &element : list) {
        const QVariantMap map = asMap(element);
        BlockHashEntry entry;
        entry.blockId = map.value(QStringLiteral("block_id")).toUInt();
        entry.blockHash = map.value(QStringLiteral("block_hash")).toString();
        result->blocks.append(entry);
    }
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
    if (version != 0)
        body.insert(QStringLiteral("version"), version);
    addOtherComputer(body, name, platform);
    return postJson(*manager, createRequest(requestUrl(QStringLiteral("read/file"))),
                    toJson(body));
}

// ---- Removal -----------------------------------------------------------------------------------

namespace {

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
    body.insert(QStringLiteral("exclude"), exclude ? 1 : 0);
    return sendRemoval(QStringLiteral("backup/remove"), body, outDirs, outFiles);
}

RequestResult StorageCommunication::includeBackup(const QString &sessionId,
                                                  const QVariantList &dirs,
                                                  const QVariantList &files,
                                                  QVariantList &outDirs, QVariantList &outFiles)
{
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

RequestResult StorageCommunication::sendRemoval(const QString &path, const QVariantMap &body,
                                                QVariantList &outDirs, QVariantList &outFiles)
{
    RequestManager net(new QNetworkAccessManager(this));
    QNetworkReply *reply = postJson(*net, createRequest(requestUrl(path)), toJson(body));
    waitForReply(reply);
    reply->deleteLater();
    RequestResult result;
    result.status = replyStatus(reply);
    if (result.status != 200)
        return result;
    const QVariant parsed = parseJson(reply->readAll());
    if (!parsed.isValid())
        return result;
    const QVariantMap map = asMap(parsed);
    outFiles = asList(map.value(QStringLiteral("files")));
    outDirs = asList(map.value(QStringLiteral("dirs")));
    result.success = true;
    return result;
}
