// Client of the backup data server: request building, blocking waits, status mapping,
// certificate check and reply reading. Runs on the thread that made the object.

#include "StorageCommunication.h"

#include "JsonReader.h"
#include "PathUtils.h"
#include "RequestScope.h"
#include "ServiceConfig.h"
#include "TransferWatch.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <string>

namespace {

// A request that receives nothing for this long is aborted.
constexpr int kDefaultStallTimeoutMs = 120 * 1000;
std::atomic<int> g_stallTimeoutMs{kDefaultStallTimeoutMs};
std::atomic<quint64> g_requestsSent{0};
// Used on the GUI thread only.
GuiWaitWatcher *g_guiWaitWatcher = nullptr;
// The longest a request may take in all: one read for its status, one with a JSON reply. An
// upload has as long again as its body takes at the lowest rate of a bulk transfer, and a JSON
// reply as long as what it has received takes at the counted rate, so that none fails for its
// size alone.
constexpr qint64 kCountedReplyBytesPerSecond = 16 * 1024;
constexpr int kDefaultStatusLimitMs = 3 * 60 * 1000;
constexpr int kDefaultJsonLimitMs = 5 * 60 * 1000;
// However fast a JSON reply keeps coming, its limit grows no further than this.
constexpr int kDefaultJsonCeilingMs = 20 * 60 * 1000;
std::atomic<int> g_statusLimitMs{kDefaultStatusLimitMs};
std::atomic<int> g_jsonLimitMs{kDefaultJsonLimitMs};
std::atomic<int> g_jsonCeilingMs{kDefaultJsonCeilingMs};

const char kNetworkErrorWarning[] = " Network error:";
const char kPlainNetworkErrorWarning[] = "Network error:";
const char kUnknownStatusCode[] = " Unknown Status Code";
const char kCertificateFailed[] = "SSL certificate verification failed";
const char kQuickWriteStatus[] = "Quick write status: ";
const char kEmptyPathWarning[] = "Storage request warning: empty path (original: ";
const char kReplyTooLarge[] = "Server reply too large, not read: ";
const char kMalformedReply[] = "Malformed server reply: ";

// A JSON reply or an advertisement larger than this is refused.
constexpr qint64 kJsonReplyLimit = 64 * 1024 * 1024;
// What a JSON reply may hold parsed. Its values (array items, object members and the reply
// itself) cost the time of parsing them: every listing of real entries that fits the reply
// limit is read, up to the shortest versions, {"date":0,"size":0,"version":0} (32 bytes, four
// values each), and whether its entries fit a window is the window's own count. Its heap bytes,
// priced from the text before it is parsed, with the reply itself and what the reading holds
// besides stay within a gigabyte; by that price a real file of the development server's shape
// takes 600-700 bytes (member names shared), the shortest files filling the reply limit 659 MiB.
constexpr qint64 kMaxReplyValues = 8 * 1024 * 1024 + 1024;
constexpr qint64 kMaxReplyBytes = 800 * 1024 * 1024;
// How deep a JSON reply may nest: a folder listing nests two levels a folder, and the longest
// local path (4,096 bytes) holds 2,048 folders.
constexpr int kMaxReplyDepth = 2 * 2048 + 8;
// A reply read only for its status is drained up to this size; a longer one is refused.
constexpr qint64 kStatusReplyLimit = 64 * 1024;
// At most this much of a reply waits in the network layer for the client to take it.
constexpr qint64 kReplyReadBuffer = 1024 * 1024;
const char kOversizeProperty[] = "torvalineOversize";
// The data key is an AES-256 key.
constexpr int kDataKeyLength = 32;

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

const char kSessionPartHeaders[] =
    "\r\nContent-Disposition: form-data; name=\"session\"\r\nContent-Type: plain/text\r\n\r\n";
const char kBlockPartName[] = "\r\nContent-Disposition: form-data; name=\"";
const char kBlockPartFileName[] = "\"; filename=\"";
const char kBlockPartType[] = "\"\r\nContent-Type: application/octet-stream\r\n\r\n";

constexpr qsizetype textLength(const char *text) { return qsizetype(std::char_traits<char>::length(text)); }

void appendDelimiter(QByteArray &body, const QByteArray &boundary)
{
    body.append("--", 2);
    body.append(boundary);
}

// The opening part that carries the session text.
void appendSessionPart(QByteArray &body, const QByteArray &boundary, const QByteArray &session)
{
    appendDelimiter(body, boundary);
    body.append(kSessionPartHeaders, textLength(kSessionPartHeaders));
    body.append(session);
}

qsizetype sessionPartSize(const QByteArray &boundary, const QByteArray &session)
{
    return 2 + boundary.size() + textLength(kSessionPartHeaders) + session.size();
}

QByteArray sessionPart(const QByteArray &boundary, const QByteArray &session)
{
    QByteArray part;
    part.reserve(sessionPartSize(boundary, session));
    appendSessionPart(part, boundary, session);
    return part;
}

void appendClosingDelimiter(QByteArray &body, const QByteArray &boundary)
{
    body.append("\r\n", 2);
    appendDelimiter(body, boundary);
    body.append("--\r\n", 4);
}

QByteArray closingDelimiter(const QByteArray &boundary)
{
    QByteArray delimiter;
    delimiter.reserve(8 + boundary.size());
    appendClosingDelimiter(delimiter, boundary);
    return delimiter;
}

// The session part and the data parts of a block upload, closed by the final delimiter. The
// body is sized first, so each byte of block data is copied once, into the body.
QByteArray blockUploadBody(const QByteArray &boundary, const QByteArray &session,
                           const QList<QPair<QByteArray, QByteArray>> &parts)
{
    const qsizetype partOverhead = 4 + boundary.size() + textLength(kBlockPartName)
                                   + textLength(kBlockPartFileName) + textLength(kBlockPartType);
    qsizetype size = sessionPartSize(boundary, session) + 8 + boundary.size();
    for (const auto &part : parts)
        size += partOverhead + 2 * part.first.size() + part.second.size();

    QByteArray body;
    body.reserve(size);
    appendSessionPart(body, boundary, session);
    for (const auto &part : parts) {
        body.append("\r\n", 2);
        appendDelimiter(body, boundary);
        body.append(kBlockPartName, textLength(kBlockPartName));
        body.append(part.first);
        body.append(kBlockPartFileName, textLength(kBlockPartFileName));
        body.append(part.first);
        body.append(kBlockPartType, textLength(kBlockPartType));
        body.append(part.second);
    }
    appendClosingDelimiter(body, boundary);
    Q_ASSERT(body.size() == size);
    return body;
}

// The delimiter and headers of an error report's text part.
QByteArray reportPartHeader(const QByteArray &boundary, const QByteArray &name)
{
    return "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name
           + "\" filename=\"" + name + "\"\r\nContent-Type: plain/text\r\n\r\n";
}

// The manager of one request; deleting it also destroys the reply.
using RequestManager = std::unique_ptr<QNetworkAccessManager>;

// The proxy Qt would choose for the data server (https_proxy, no_proxy and the like), looked
// up once per server address: a look-up for every request would cost more than the request.
QNetworkProxy serverProxy()
{
    static QMutex mutex;
    static bool resolved = false;
    static QString resolvedHost;
    static QNetworkProxy proxy(QNetworkProxy::NoProxy);
    const QString host = ServiceConfig::dataServerHost();
    const QMutexLocker lock(&mutex);
    if (!resolved || host != resolvedHost) {
        proxy = QNetworkProxy(QNetworkProxy::NoProxy);
        // As Qt does for an encrypted connection: the first proxy that can tunnel it.
        const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(
            QNetworkProxyQuery(QUrl(QStringLiteral("https://") + host + QLatin1Char('/'))));
        for (const QNetworkProxy &candidate : proxies) {
            if (candidate.type() != QNetworkProxy::DefaultProxy
                && candidate.capabilities().testFlag(QNetworkProxy::TunnelingCapability)) {
                proxy = candidate;
                break;
            }
        }
        resolvedHost = host;
        resolved = true;
    }
    return proxy;
}

// Every manager is given the proxy, so that Qt looks none up for its requests.
QNetworkAccessManager *newManager(QObject *parent)
{
    auto *net = new QNetworkAccessManager(parent);
    net->setProxy(serverProxy());
    return net;
}

// An overall limit by the reply read (its status only, or JSON); a JSON reply's grows with
// what has arrived. A bulk upload is also held to the lowest rate and has its body's time at
// that rate on top.
TransferWatch::Limits requestLimits(qint64 replyLimit, const QByteArray *postBody, bool bulk)
{
    TransferWatch::Limits limits = bulk ? TransferWatch::slowTransfer() : TransferWatch::Limits();
    const bool json = replyLimit > kStatusReplyLimit;
    limits.overallMs = json ? g_jsonLimitMs : g_statusLimitMs;
    if (json) {
        limits.countedBytesPerSecond = kCountedReplyBytesPerSecond;
        limits.ceilingMs = g_jsonCeilingMs;
    }
    if (bulk && postBody && limits.minBytesPerSecond > 0)
        limits.overallMs += postBody->size() * 1000 / limits.minBytesPerSecond;
    return limits;
}

// The value under key, or null after clearing success when the reply lacks the key.
const QVariant *required(const QVariantMap &map, const QString &key, bool &success)
{
    const auto it = map.constFind(key);
    if (it != map.cend())
        return &it.value();
    success = false;
    return nullptr;
}

// The text under key, or null after clearing success when the reply lacks the key or holds
// something else under it.
const QVariant *requiredText(const QVariantMap &map, const QString &key, bool &success)
{
    const QVariant *value = required(map, key, success);
    if (value && value->typeId() != QMetaType::QString) {
        success = false;
        return nullptr;
    }
    return value;
}

// An integer in [0, max], sent as a JSON number or as decimal digits. Negative, fractional,
// wider or other values give false, so they cannot wrap into a field.
bool readCount(const QVariant &value, quint64 max, quint64 &out)
{
    quint64 number = 0;
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong: {
        const qlonglong signedNumber = value.toLongLong();
        if (signedNumber < 0)
            return false;
        number = quint64(signedNumber);
        break;
    }
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        number = value.toULongLong();
        break;
    case QMetaType::Double: {
        const double d = value.toDouble();
        // Doubles are exact integers only up to 2^53.
        if (!std::isfinite(d) || d < 0 || d != std::floor(d) || d > 9007199254740992.0)
            return false;
        number = quint64(d);
        break;
    }
    case QMetaType::QString: {
        const QString text = value.toString();
        if (text.isEmpty() || text.size() > 20)
            return false;
        for (const QChar c : text) {
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return false;
        }
        bool ok = false;
        number = text.toULongLong(&ok);
        if (!ok)
            return false;
        break;
    }
    default:
        return false;
    }
    if (number > max)
        return false;
    out = number;
    return true;
}

// The count under key; clears success when the key is missing or its value is out of range.
// The caller warns once for the whole reply.
quint64 requiredCount(const QVariantMap &map, const QString &key, quint64 max, bool &success)
{
    quint64 number = 0;
    const QVariant *value = required(map, key, success);
    if (value && !readCount(*value, max, number))
        success = false;
    return number;
}

constexpr quint64 kMaxUInt32 = std::numeric_limits<quint32>::max();
constexpr quint64 kMaxInt32 = quint64(std::numeric_limits<qint32>::max());
constexpr quint64 kMaxInt64 = quint64(std::numeric_limits<qint64>::max());

RequestResult statusResult(int status)
{
    RequestResult result;
    result.status = status;
    result.success = status == 200;
    return result;
}

} // namespace
StorageCommunication::StorageCommunication()
    : QObject(nullptr)
    , manager(newManager(nullptr))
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

void StorageCommunication::setTimeLimitForTesting(int msecs)
{
    g_statusLimitMs = msecs > 0 ? msecs : kDefaultStatusLimitMs;
    g_jsonLimitMs = msecs > 0 ? msecs : kDefaultJsonLimitMs;
}

void StorageCommunication::setTimeCeilingForTesting(int msecs)
{
    g_jsonCeilingMs = msecs > 0 ? msecs : kDefaultJsonCeilingMs;
}

quint64 StorageCommunication::requestsSent()
{
    return g_requestsSent.load();
}

void StorageCommunication::setGuiWaitWatcher(GuiWaitWatcher *watcher)
{
    g_guiWaitWatcher = watcher;
}

void StorageCommunication::setTimeLimit(int msecs)
{
    timeLimitMs = qMax(0, msecs);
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
    // A manager of its own per request has no cookies to send or keep.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(g_stallTimeoutMs);

    // The program's default configuration is used as it is when it already asks for both;
    // a changed copy per request would cost a copy of its lists.
    QSslConfiguration ssl = QSslConfiguration::defaultConfiguration();
    if (ssl.peerVerifyMode() != QSslSocket::VerifyPeer || ssl.protocol() != QSsl::SecureProtocols) {
        ssl.setPeerVerifyMode(QSslSocket::VerifyPeer);
        ssl.setProtocol(QSsl::SecureProtocols);
        request.setSslConfiguration(ssl);
    }
    return request;
}

QNetworkRequest StorageCommunication::jsonRequest(const QString &path)
{
    QNetworkRequest request = createRequest(requestUrl(path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray(kJsonPostContentType));
    return request;
}

QNetworkRequest StorageCommunication::multipartRequest(const QString &path,
                                                       const QByteArray &boundary)
{
    QNetworkRequest request = createRequest(requestUrl(path));
    request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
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
    RequestScope *scope = RequestScope::current();
    if (!reply->isFinished() && !(scope && scope->isEnded())) {
        QEventLoop loop;
        events.append(&loop);
        if (scope)
            scope->loops.append(&loop);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit, Qt::QueuedConnection);
        const QCoreApplication *application = QCoreApplication::instance();
        GuiWaitWatcher *watcher =
            application && QThread::currentThread() == application->thread() ? g_guiWaitWatcher : nullptr;
        if (watcher) {
            watcher->waitBegins();
            loop.exec(QEventLoop::AllEvents);
            watcher->waitEnds();
        } else {
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        }
        if (scope)
            scope->loops.removeAll(&loop);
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

void StorageCommunication::warnMalformed(const char *request)
{
    qWarning() << kMalformedReply << request;
}

QVariant StorageCommunication::parseJson(QByteArray body)
{
    return JsonReader::read(std::move(body), {kMaxReplyDepth, kMaxReplyValues, kMaxReplyBytes},
                            listItemReader);
}

void StorageCommunication::setListItemReader(std::function<bool(QVariant &&)> take)
{
    listItemReader = std::move(take);
}

QNetworkReply *StorageCommunication::transfer(QNetworkAccessManager &net,
                                              const QNetworkRequest &request,
                                              const QByteArray *postBody, qint64 replyLimit,
                                              QByteArray *content, bool bulk)
{
    QNetworkReply *reply = postBody ? net.post(request, *postBody) : net.get(request);
    g_requestsSent.fetch_add(1, std::memory_order_relaxed);
    TransferWatch::Limits limits = requestLimits(replyLimit, postBody, bulk);
    if (timeLimitMs > 0 && timeLimitMs < limits.overallMs)
        limits.overallMs = timeLimitMs;
    TransferWatch::watch(reply, limits);
    // A small read buffer makes the network layer wait for the client, so that no more than
    // the limit and one buffer of a reply is ever held.
    reply->setReadBufferSize(qMin(replyLimit, kReplyReadBuffer));
    bool oversize = false;
    qint64 received = 0;
    const auto refuse = [reply, &oversize] {
        oversize = true;
        reply->setProperty(kOversizeProperty, true);
        reply->abort();
    };
    const auto checkLength = [reply, replyLimit, &oversize, refuse] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!oversize && length.isValid() && length.toLongLong() > replyLimit)
            refuse();
    };
    const auto take = [reply, replyLimit, content, &oversize, &received, refuse] {
        while (!oversize && reply->bytesAvailable() > 0) {
            const QByteArray piece = reply->read(kReplyReadBuffer);
            received += piece.size();
            if (received > replyLimit)
                refuse();
            else if (content)
                content->append(piece);
        }
    };
    const QMetaObject::Connection lengthSeen =
        connect(reply, &QNetworkReply::metaDataChanged, reply, checkLength);
    const QMetaObject::Connection dataSeen = connect(reply, &QNetworkReply::readyRead, reply, take);
    waitForReply(reply);
    disconnect(lengthSeen);
    disconnect(dataSeen);
    if (reply->isFinished())
        take();
    if (oversize)
        qWarning() << kReplyTooLarge << request.url().path();
    reply->deleteLater();
    return reply;
}

StorageCommunication::JsonReply StorageCommunication::exchange(const QNetworkRequest &request,
                                                               const QByteArray *postBody,
                                                               ReplyRead read,
                                                               QObject *managerParent, bool bulk)
{
    RequestManager net(newManager(managerParent));
    const bool statusOnly = read == ReplyRead::StatusOnly;
    QByteArray body;
    QNetworkReply *reply = transfer(*net, request, postBody,
                                    statusOnly ? kStatusReplyLimit : kJsonReplyLimit,
                                    statusOnly ? nullptr : &body, bulk);
    JsonReply result;
    if (reply->property(kOversizeProperty).toBool()) {
        // A malformed reply: no value, and for a request judged by its status alone, no 200.
        if (statusOnly)
            result.status = 499;
        return result;
    }
    result.status = replyStatus(reply);
    if (statusOnly || result.status != 200)
        return result;
    if (read == ReplyRead::CheckedJson && !verifyPeerCertificate(reply->sslConfiguration()))
        return result;
    result.value = parseJson(std::move(body));
    if (!result.value.isValid())
        warnMalformed(request.url().path().mid(1).toUtf8().constData());
    return result;
}

StorageCommunication::JsonReply StorageCommunication::postJsonRequest(const QString &path,
                                                                      const QVariantMap &body,
                                                                      ReplyRead read)
{
    const QByteArray bytes = toJson(body);
    return exchange(jsonRequest(path), &bytes, read, this);
}

bool StorageCommunication::sendPlain(const QNetworkRequest &request, const QByteArray &body,
                                     QByteArray *content, bool bulk)
{
    RequestManager net(newManager(this));
    QByteArray received;
    QNetworkReply *reply = transfer(*net, request, &body,
                                    content ? kJsonReplyLimit : kStatusReplyLimit,
                                    content ? &received : nullptr, bulk);
    if (!reply->isFinished() || reply->error() != QNetworkReply::NoError) {
        qWarning() << kPlainNetworkErrorWarning << reply->errorString();
        return false;
    }
    if (content)
        *content = received;
    return true;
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

    const JsonReply reply = postJsonRequest(QStringLiteral("login"), body, ReplyRead::CheckedJson);
    result.httpStatus = reply.status;
    if (!reply.value.isValid())
        return result;
    const QVariantMap map = asMap(reply.value);
    result.success = true;
    if (const QVariant *value = required(map, QStringLiteral("session_id"), result.success)) {
        if (value->typeId() == QMetaType::QString && !value->toString().isEmpty())
            result.sessionId = value->toString();
        else
            result.success = false;
    }
    if (const QVariant *value = required(map, QStringLiteral("key"), result.success)) {
        const auto decoded = QByteArray::fromBase64Encoding(
            value->typeId() == QMetaType::QString ? value->toString().toLatin1() : QByteArray(),
            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == kDataKeyLength)
            result.key = decoded.decoded;
        else
            result.success = false;
    }
    if (!result.success) {
        // Half a login is no login: nothing of it is handed on.
        warnMalformed("login");
        result.sessionId.clear();
        result.key.clear();
    }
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
    return statusResult(
        postJsonRequest(QStringLiteral("user/register"), body, ReplyRead::StatusOnly).status);
}

RequestResult StorageCommunication::getComputers(const QString &sessionId,
                                                 QList<ComputerInfo> &computers)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);

    const JsonReply reply =
        postJsonRequest(QStringLiteral("user/computers"), body, ReplyRead::Json);
    RequestResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    // Anything but a list holds no computers; an entry that is no object is left out.
    result.success = true;
    const QVariantList list = asList(reply.value);
    for (const QVariant &element : list) {
        if (element.typeId() != QMetaType::QVariantMap)
            continue;
        const QVariantMap map = element.toMap();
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

    const JsonReply reply = postJsonRequest(QStringLiteral("status"), body, ReplyRead::CheckedJson);
    StatusResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    if (reply.value.typeId() != QMetaType::QVariantMap) {
        warnMalformed("status");
        return result;
    }
    const QVariantMap map = reply.value.toMap();
    result.success = true;
    result.files = quint32(requiredCount(map, QStringLiteral("files"), kMaxUInt32, result.success));
    result.usedSpace = requiredCount(map, QStringLiteral("usedspace"), kMaxInt64, result.success);
    result.totalSpace = requiredCount(map, QStringLiteral("diskspace"), kMaxInt64, result.success);
    result.updateAvailable = map.contains(QStringLiteral("update"));
    if (map.contains(QStringLiteral("advert_id")))
        result.advertId = int(requiredCount(map, QStringLiteral("advert_id"), kMaxInt32, result.success));
    if (!result.success)
        warnMalformed("status");
    return result;
}

QString StorageCommunication::getAdvert(const QString &sessionId, int advertId)
{
    QVariantMap body;
    body.insert(QStringLiteral("advert_id"), advertId);
    body.insert(QStringLiteral("session_id"), sessionId);

    QByteArray content;
    if (!sendPlain(jsonRequest(QStringLiteral("advert")), toJson(body), &content))
        return QString();
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    return QString::fromLatin1(content);
}

RequestResult StorageCommunication::heartbeat()
{
    return statusResult(exchange(createRequest(requestUrl(QStringLiteral("heartbeat"))), nullptr,
                                 ReplyRead::StatusOnly, nullptr)
                            .status);
}

// ---- Update and configuration --------------------------------------------------------------

UpdateInfo StorageCommunication::checkUpdate(const QString &userAgent)
{
    const QNetworkRequest request = createRequest(requestUrl(QStringLiteral("update")), userAgent);
    const JsonReply reply = exchange(request, nullptr, ReplyRead::CheckedJson, this);
    UpdateInfo result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    if (reply.value.typeId() != QMetaType::QVariantMap) {
        warnMalformed("update");
        return result;
    }
    const QVariantMap map = reply.value.toMap();
    result.success = true;
    if (const QVariant *value = requiredText(map, QStringLiteral("location"), result.success))
        result.location = QUrl(value->toString());
    if (const QVariant *value = requiredText(map, QStringLiteral("hash"), result.success))
        result.hash = value->toString().toUtf8();
    if (const QVariant *value = requiredText(map, QStringLiteral("version"), result.success))
        result.version = value->toString();
    if (!result.success)
        warnMalformed("update");
    return result;
}

RequestResult StorageCommunication::readConfig(const QString &sessionId, QVariantMap &config)
{
    QVariantMap body;
    body.insert(QStringLiteral("session_id"), sessionId);

    const JsonReply reply = postJsonRequest(QStringLiteral("config/read"), body, ReplyRead::Json);
    RequestResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    result.success = true;
    config = asMap(asMap(reply.value).value(QStringLiteral("config")));
    return result;
}

RequestResult StorageCommunication::writeConfig(const QString &sessionId,
                                                const QVariantMap &config)
{
    QVariantMap body;
    body.insert(QStringLiteral("config"), config);
    body.insert(QStringLiteral("session_id"), sessionId);
    return statusResult(
        postJsonRequest(QStringLiteral("config/write"), body, ReplyRead::StatusOnly).status);
}

// ---- Error report ------------------------------------------------------------------------------

void StorageCommunication::reportError(const QString &sessionId, const QByteArray &report,
                                       bool attachLog)
{
    const QByteArray boundary = makeBoundary();
    const QByteArray t = QByteArray::number(QDateTime::currentSecsSinceEpoch());

    QByteArray body = sessionPart(boundary, sessionText({{"session_id", sessionId}}));
    body += reportPartHeader(boundary, "dump/" + t);
    body += report;
    if (attachLog) {
        body += reportPartHeader(boundary, "report/" + t);
        QFile log(getDataDirectory() + kLogFileName);
        if (log.open(QIODevice::ReadOnly | QIODevice::Text))
            body += log.readAll();
    }
    body += closingDelimiter(boundary);

    sendPlain(multipartRequest(QStringLiteral("reporterror"), boundary), body, nullptr, true);
}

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
    QList<QPair<QByteArray, QByteArray>> parts;
    for (auto it = blocks.cbegin(); it != blocks.cend(); ++it)
        parts.append({it.key().toLatin1(), it.value()});

    const QByteArray boundary = makeBoundary();
    const QByteArray body = blockUploadBody(boundary, sessionText(entries), parts);
    return statusResult(exchange(multipartRequest(QStringLiteral("write/block"), boundary), &body,
                                 ReplyRead::StatusOnly, this, true)
                            .status);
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
    for (const QVariant &element : list) {
        const QVariantMap map = asMap(element);
        if (map.value(QStringLiteral("path")).toString() != path)
            continue;
        quint64 elementStatus = 0;
        if (!readCount(map.value(QStringLiteral("status")), 999, elementStatus)) {
            warnMalformed("write/quick");
            break;
        }
        if (elementStatus == 200) {
            result.success = true;
            result.version =
                quint32(requiredCount(map, QStringLiteral("version"), kMaxUInt32, result.success));
            if (!result.success)
                warnMalformed("write/quick");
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

ServerReply *StorageCommunication::requestListing(const QString &path, const QVariantMap &body,
                                                  ReplyRead read)
{
    const JsonReply reply = postJsonRequest(path, body, read);
    auto *result = new ServerReply;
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
    body.insert(QStringLiteral("show_excluded"), showExcluded ? 1 : 0);
    return requestListing(QStringLiteral("directories"), body, ReplyRead::CheckedJson);
}

ServerReply *StorageCommunication::getFiles(const QString &sessionId, const QString &path,
                                            const QString &name, const QString &platform,
                                            bool showExcluded)
{
    const QString serverPath = toServerPath(path);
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
        if (element.typeId() != QMetaType::QVariantMap
            || !readCount(map.value(QStringLiteral("block_id")), kMaxUInt32, blockId) || blockId == 0
            || hash.typeId() != QMetaType::QString) {
            warnMalformed("read/hashlist");
            result->blocks.clear();
            return result;
        }
        BlockHashEntry entry;
        entry.blockId = quint32(blockId);
        entry.blockHash = hash.toString();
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
    QNetworkReply *reply = manager->post(jsonRequest(QStringLiteral("read/file")), toJson(body));
    TransferWatch::watch(reply, TransferWatch::slowTransfer());
    return reply;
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
    const JsonReply reply = postJsonRequest(path, body, ReplyRead::Json);
    RequestResult result;
    result.status = reply.status;
    if (!reply.value.isValid())
        return result;
    const QVariantMap map = asMap(reply.value);
    outFiles = asList(map.value(QStringLiteral("files")));
    outDirs = asList(map.value(QStringLiteral("dirs")));
    result.success = true;
    return result;
}
