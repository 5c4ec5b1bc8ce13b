// The data server client's request pattern: request building, the blocking wait, status
// mapping, the certificate check and reply reading, and the helpers its requests share. Runs
// on the thread that made the object.

#include "StorageCommunication.h"
#include "StorageCommunication_p.h"

#include "JsonReader.h"
#include "RequestScope.h"
#include "ServiceConfig.h"
#include "TransferWatch.h"
#include "WindowLoop.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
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
#include <memory>
#include <optional>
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

const char kClientName[] = "TorvalineClient";
const char kProtocolVersion[] = "1.2";
const char kBoundaryFormat[] = "ddMMyyyyhhmmsszzz";
// What the HTTP layer would add to a post without a content type; set here so that it does not
// warn on every request.
const char kJsonPostContentType[] = "application/x-www-form-urlencoded";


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

void appendClosingDelimiter(QByteArray &body, const QByteArray &boundary)
{
    body.append("\r\n", 2);
    appendDelimiter(body, boundary);
    body.append("--\r\n", 4);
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

} // namespace

namespace StorageCommunicationHelpers {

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

QByteArray sessionPart(const QByteArray &boundary, const QByteArray &session)
{
    QByteArray part;
    part.reserve(sessionPartSize(boundary, session));
    appendSessionPart(part, boundary, session);
    return part;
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

RequestResult statusResult(int status)
{
    RequestResult result;
    result.status = status;
    result.success = status == 200;
    return result;
}

} // namespace StorageCommunicationHelpers

using namespace StorageCommunicationHelpers;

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
        const bool guiThread = application && QThread::currentThread() == application->thread();
        // No window opens inside the wait: its loop would hold the wait until it closed.
        std::optional<GuiRequestWait> guiWait;
        if (guiThread)
            guiWait.emplace();
        GuiWaitWatcher *watcher = guiThread ? g_guiWaitWatcher : nullptr;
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
