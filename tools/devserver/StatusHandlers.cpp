// Heartbeat, account status, advertisements, the offered client update and error reports;
// server thread, state mutex held.

#include "DevHandlers.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// Answers the client's periodic questions from the store and takes in its error reports. status
// first records an advert reaction sent along, then reports space, a differing package version and
// one advert still to show. The advert_id it returns is the key that advert looks up, and update
// hands out a location whose last part download compares with the offered file name. The version
// is the second "/" field of the User-Agent: "x/1.2/y" gives "1.2", and without a slash it is
// empty, which differs from every offered version.
QString versionFromUserAgent(const QByteArray &userAgent)
{
    const QList<QByteArray> fields = userAgent.split('/');
    return fields.size() >= 2 ? QString::fromUtf8(fields.at(1)) : QString();
}

// Records the reaction to an advert a status request carries; false with a reason when it is malformed.
bool recordAdvertReaction(DevRequest &request, DevAccount &account, QString *why)
{
    const QJsonValue value = request.json.value(QStringLiteral("advert"));
    const QJsonObject advert = value.toObject();
    if (!value.isObject() || !membersFit(advert, {{"id", DevMemberType::Integer, true},
                                                  {"status", DevMemberType::Integer, true}},
                                         why)) {
        // For a value that is not an object membersFit is not called, and why is still empty as
        // status passed it, so the reason is supplied here.
        if (why->isEmpty())
            *why = QStringLiteral("advert is not an object");
        return false;
    }
    const int id = advert.value(QStringLiteral("id")).toInt();
    const int status = advert.value(QStringLiteral("status")).toInt();
    if (status < 1 || status > 3) {
        *why = QStringLiteral("advert status out of range");
        return false;
    }
    request.store.setAdvertReaction(account, id, status);
    // The log gains an entry for each accepted reaction, so a repeated one appears again.
    request.store.reactionLog.append(AdvertReaction {account.email, id, status});
    return true;
}

} // namespace

namespace StatusHandlers {

DevHttpResponse heartbeat(DevRequest &)
{
    DevHttpResponse r;
    r.body = "OK";
    r.contentType = "text/plain";
    return r;
}

DevHttpResponse status(DevRequest &request)
{
    DevStore &store = request.store;
    DevAccount *account = store.accountOf(request.sessionId);
    QString why;
    // This comes before the advert is chosen, so that the choice below can take the new reaction
    // into account. A malformed reaction refuses the whole status request.
    if (request.json.contains(QStringLiteral("advert")) && !recordAdvertReaction(request, *account, &why))
        return errorReply(400, why);
    QJsonObject reply;
    reply.insert(QStringLiteral("files"), DevStore::fileCount(*account));
    // The used space is rounded up to whole KiB: 1 byte and 1024 bytes both give 1, 1025 bytes
    // give 2.
    reply.insert(QStringLiteral("usedspace"), (DevStore::usedBytes(*account) + 1023) / 1024);
    reply.insert(QStringLiteral("diskspace"), account->totalSpaceKiB);
    // An empty version means that no package is offered. The versions are compared for inequality,
    // not order, so an older package is announced as well.
    if (!store.update.version.isEmpty()
        && store.update.version != versionFromUserAgent(request.http.header("User-Agent")))
        reply.insert(QStringLiteral("update"), 1);
    for (auto it = store.adverts.constBegin(); it != store.adverts.constEnd(); ++it) {
        const int reaction = account->advertReactions.value(it.key(), 0);
        // Reactions 1 and 2 stop an advert from being offered; 3, or none at all (0), keeps it in
        // turn. The loop ends at the first match, so a reply names at most one.
        if (reaction != 1 && reaction != 2) {
            reply.insert(QStringLiteral("advert_id"), it.key());
            break;
        }
    }
    return jsonReply(reply);
}

DevHttpResponse advert(DevRequest &request)
{
    // A missing or non-numeric id reads as 0 and is then looked up like any other.
    const int id = request.json.value(QStringLiteral("advert_id")).toInt();
    if (!request.store.adverts.contains(id))
        return errorReply(404, QStringLiteral("no such advert"));
    DevHttpResponse r;
    // The client reads the advert's bytes as Latin-1.
    r.body = request.store.adverts.value(id).toLatin1();
    r.contentType = "text/html; charset=iso-8859-1";
    return r;
}

DevHttpResponse update(DevRequest &request)
{
    const DevUpdate &update = request.store.update;
    if (update.version.isEmpty())
        return errorReply(404, QStringLiteral("no package offered"));
    QJsonObject reply;
    // No slash is added between the parts, so baseUrl has to end with one.
    reply.insert(QStringLiteral("location"), request.baseUrl + QStringLiteral("download/") + update.fileName);
    // Computed from the package bytes on each request, so the hash follows the package when that
    // is replaced.
    reply.insert(QStringLiteral("hash"),
                 QString::fromLatin1(QCryptographicHash::hash(update.package, QCryptographicHash::Sha1).toHex()));
    reply.insert(QStringLiteral("version"), update.version);
    return jsonReply(reply);
}

DevHttpResponse download(DevRequest &request)
{
    const DevUpdate &update = request.store.update;
    // The path has to begin with "download/": nine characters are cut without a check, and the
    // rest must equal the file name exactly.
    const QString name = request.http.path.mid(int(qstrlen("download/")));
    if (update.version.isEmpty() || name != update.fileName)
        return errorReply(404, QStringLiteral("no such package"));
    DevHttpResponse r;
    r.body = update.package;
    r.contentType = "application/zip";
    return r;
}

DevHttpResponse reportError(DevRequest &request)
{
    const QList<MultipartPart> &parts = request.parts;
    if (parts.size() < 2 || parts.size() > 3)
        return errorReply(400, QStringLiteral("an error report has two or three parts"));
    const MultipartPart &session = parts.at(0);
    // The type compared is "plain/text", in that order; a part sent as "text/plain" is refused.
    if (session.name != "session" || session.hasFilename || session.contentType != "plain/text")
        return errorReply(400, QStringLiteral("first part is not the session part"));
    const QJsonDocument sessionDoc = QJsonDocument::fromJson(session.data);
    const QJsonObject sessionObject = sessionDoc.object();
    QString why;
    // Unparsable JSON gives a null document, so isObject refuses it along with arrays.
    if (!sessionDoc.isObject()
        || !membersFit(sessionObject, {{"session_id", DevMemberType::String, true}}, &why))
        return errorReply(400, QStringLiteral("session part is not {\"session_id\": \"...\"}"));
    static const QRegularExpression dumpName(QStringLiteral("^dump/[0-9]+$"));
    static const QRegularExpression reportName(QStringLiteral("^report/[0-9]+$"));
    // The filename must repeat the part name, and a single space must stand before the parameter,
    // unlike the "; " that block parts need.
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
        // The flag tells a report with an empty log from one sent without a log part.
        record.hasLog = true;
        record.logName = QString::fromLatin1(parts.at(2).name);
        record.log = parts.at(2).data;
    }
    request.store.errorReports.append(record);
    return okReply();
}

} // namespace StatusHandlers
