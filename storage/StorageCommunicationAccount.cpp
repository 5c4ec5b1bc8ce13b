// The data server client's account requests: login, registration, the computers, status and
// advertisement, the heartbeat, the update check, the configuration and the error report. Runs
// on the thread that made the object.

#include "StorageCommunication.h"
#include "StorageCommunication_p.h"

#include "PathUtils.h"

#include <QDateTime>
#include <QFile>
#include <QUrl>

namespace {

// The data key is an AES-256 key.
constexpr int kDataKeyLength = 32;

const QString kLogFileName = QStringLiteral("/application.log");

} // namespace

using namespace StorageCommunicationHelpers;

// ---- Account and status ------------------------------------------------------------------

LoginResult StorageCommunication::login(const QString &user, const QString &password,
                                        const QString &computer, const QString &accountType)
{
    LoginResult result;
    // An empty name or password is answered as 401 right here, with no request sent.
    if (user.isEmpty() || password.isEmpty()) {
        result.httpStatus = 401;
        return result;
    }
    QVariantMap body;
    body.insert(QStringLiteral("user"), user);
    body.insert(QStringLiteral("password"), password);
    body.insert(QStringLiteral("computer"), computer);
    body.insert(QStringLiteral("account_type"), accountType);

    // Blocks until the reply is in or a limit ends the wait. The peer certificate is checked
    // before the body is read; if that fails, or the status is not 200, the value is invalid and
    // no session id or key is looked at.
    const JsonReply reply = postJsonRequest(QStringLiteral("login"), body, ReplyRead::CheckedJson);
    result.httpStatus = reply.status;
    if (!reply.value.isValid())
        return result;
    const QVariantMap map = asMap(reply.value);
    // Starts as true because the checks below only take it away; one missing or bad field is
    // enough.
    result.success = true;
    if (const QVariant *value = required(map, QStringLiteral("session_id"), result.success)) {
        if (value->typeId() == QMetaType::QString && !value->toString().isEmpty())
            result.sessionId = value->toString();
        else
            result.success = false;
    }
    // The key must be text holding strict base64 of exactly 32 bytes, which is 44 characters with
    // padding: 44 / 4 * 3 = 33, less one for the single "=". A value of another type becomes an
    // empty array, which decodes without error to 0 bytes and then fails the length check.
    if (const QVariant *value = required(map, QStringLiteral("key"), result.success)) {
        const auto decoded = QByteArray::fromBase64Encoding(
            value->typeId() == QMetaType::QString ? value->toString().toLatin1() : QByteArray(),
            QByteArray::AbortOnBase64DecodingErrors);
        if (decoded && decoded.decoded.size() == kDataKeyLength)
            result.key = decoded.decoded;
        else
            result.success = false;
    }
    // The status stays 200 in this case, so a caller has to test success and not httpStatus alone.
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

// Computers are appended, so entries already in the list stay; a failed request leaves the list as
// it was.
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
        // A missing field gives an empty string, and a number is turned into text: a usedspace of
        // 1024 arrives as "1024".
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
    // The advert entry goes along only when both numbers are non-zero: id 7 with state 0 sends the
    // session id alone.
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
    // The bound passed for files is the largest quint32, so the cast cannot cut the value;
    // advert_id is held to the int range in the same way. A bad count clears success but not the
    // fields already filled, so callers test success first.
    result.files = quint32(requiredCount(map, QStringLiteral("files"), kMaxUInt32, result.success));
    result.usedSpace = requiredCount(map, QStringLiteral("usedspace"), kMaxInt64, result.success);
    result.totalSpace = requiredCount(map, QStringLiteral("diskspace"), kMaxInt64, result.success);
    // The presence of the key decides, whatever its value.
    result.updateAvailable = map.contains(QStringLiteral("update"));
    // This field is optional: when absent, advertId keeps its default, but once present it must be
    // a valid count or the whole status is refused.
    if (map.contains(QStringLiteral("advert_id")))
        result.advertId = int(requiredCount(map, QStringLiteral("advert_id"), kMaxInt32, result.success));
    if (!result.success)
        warnMalformed("status");
    return result;
}

// An empty string comes back both for a failed request and for an empty advertisement; callers
// cannot tell them apart.
QString StorageCommunication::getAdvert(const QString &sessionId, int advertId)
{
    QVariantMap body;
    body.insert(QStringLiteral("advert_id"), advertId);
    body.insert(QStringLiteral("session_id"), sessionId);

    QByteArray content;
    if (!sendPlain(jsonRequest(QStringLiteral("advert")), toJson(body), &content))
        return QString();
    // The text ends at the first zero byte: the bytes a, b, 0, c give "ab". What is left is read
    // as Latin-1, one character per byte.
    const int zero = content.indexOf('\0');
    if (zero >= 0)
        content.truncate(zero);
    return QString::fromLatin1(content);
}

// The null body makes this a GET, and it carries no session id; only the status of the reply is
// used.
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
    // The hash is kept as the bytes of its text, not decoded, so it has to be compared in the same
    // written form.
    if (const QVariant *value = requiredText(map, QStringLiteral("hash"), result.success))
        result.hash = value->toString().toUtf8();
    if (const QVariant *value = requiredText(map, QStringLiteral("version"), result.success))
        result.version = value->toString();
    if (!result.success)
        warnMalformed("update");
    return result;
}

// The map is replaced as a whole, and only once a JSON reply came; a reply without a "config"
// object leaves it empty with success set.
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
    // The settings are nested under a key of their own, so none of their names can clash with
    // session_id.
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
    // The parts, the closing delimiter and the request header must all carry this same boundary,
    // or the body could not be split again.
    const QByteArray boundary = makeBoundary();
    // One time stamp names both parts, so they can be paired: at second 1000 they are "dump/1000"
    // and "report/1000".
    const QByteArray t = QByteArray::number(QDateTime::currentSecsSinceEpoch());

    QByteArray body = sessionPart(boundary, sessionText({{"session_id", sessionId}}));
    body += reportPartHeader(boundary, "dump/" + t);
    body += report;
    if (attachLog) {
        // The part header is added before the log is opened, so an unreadable log gives a part
        // without content and the dump still goes out.
        body += reportPartHeader(boundary, "report/" + t);
        QFile log(getDataDirectory() + kLogFileName);
        if (log.open(QIODevice::ReadOnly | QIODevice::Text))
            body += log.readAll();
    }
    body += closingDelimiter(boundary);

    // The result is dropped because sendPlain() logs a failure itself. The last argument marks a
    // bulk upload, which is also held to the lowest rate.
    sendPlain(multipartRequest(QStringLiteral("reporterror"), boundary), body, nullptr, true);
}
