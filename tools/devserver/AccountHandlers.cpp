// Log-in, registration, the account's computers and a computer's configuration; server
// thread, state mutex held.

#include "DevHandlers.h"

#include <QJsonArray>

namespace {

// Answers from the DevStore that each request carries. registerUser adds the account that login
// later finds, and login hands out the session id by which the other handlers reach their account
// or computer. Those handlers use the looked-up pointer directly, so they depend on the session
// having been checked before they run.
QString platformFromUserAgent(const QByteArray &userAgent)
{
    // The third field counts: "App/2.0/windows" gives "windows", while "App/2.0" has two fields
    // and falls back to "linux".
    const QList<QByteArray> fields = userAgent.split('/');
    return fields.size() >= 3 && !fields.at(2).isEmpty() ? QString::fromUtf8(fields.at(2))
                                                        : QStringLiteral("linux");
}

} // namespace

namespace AccountHandlers {

DevHttpResponse login(DevRequest &request)
{
    DevStore &store = request.store;
    const QString email = request.text("user");
    // Accounts are keyed by the lower-cased address, so letter case does not matter in this
    // lookup.
    const auto it = store.accounts.find(email.toLower());
    // A Facebook user the server does not know yet is told so, and then registers.
    if (it == store.accounts.end() && request.text("account_type") == QLatin1String("FB"))
        return errorReply(404, QStringLiteral("unknown user"));
    // The end test must come first, as the password comparison dereferences the iterator. Both
    // failures get the same reply.
    if (it == store.accounts.end() || it->password != DevStore::passwordHash(email, request.text("password")))
        return errorReply(401, QStringLiteral("wrong user or password"));
    const QString computer = request.text("computer");
    // Comes before addSession, because the new session refers to this computer by name.
    store.ensureComputer(it.value(), computer, platformFromUserAgent(request.http.header("User-Agent")));
    const QString sessionId = store.addSession(it.value(), computer);
    QJsonObject reply;
    reply.insert(QStringLiteral("session_id"), sessionId);
    // JSON strings cannot hold raw bytes, so the key travels as Base64.
    reply.insert(QStringLiteral("key"), QString::fromLatin1(it->dataKey.toBase64()));
    return jsonReply(reply);
}

DevHttpResponse registerUser(DevRequest &request)
{
    const QString email = request.text("email");
    const QString password = request.text("password");
    if (email.isEmpty() || password.isEmpty())
        return errorReply(400, QStringLiteral("empty e-mail or password"));
    if (request.store.accounts.contains(email.toLower()))
        return errorReply(400, QStringLiteral("account exists"));
    request.store.addAccount(email, password, request.text("username"), request.text("account_type"));
    return okReply();
}

DevHttpResponse computers(DevRequest &request)
{
    const DevAccount *account = request.store.accountOf(request.sessionId);
    QJsonArray list;
    for (const DevComputer &c : account->computers) {
        QJsonObject o;
        o.insert(QStringLiteral("name"), c.name);
        o.insert(QStringLiteral("platform"), c.platform);
        // A decimal string keeps every digit; a JSON number read as a double is exact only up to
        // 2^53.
        o.insert(QStringLiteral("usedspace"), QString::number(DevStore::usedBytes(c)));
        list.append(o);
    }
    return jsonReply(list);
}

DevHttpResponse configRead(DevRequest &request)
{
    QJsonObject reply;
    reply.insert(QStringLiteral("config"),
                 QJsonObject::fromVariantMap(request.store.computerOf(request.sessionId)->config));
    return jsonReply(reply);
}

DevHttpResponse configWrite(DevRequest &request)
{
    // A "config" that is missing or not an object arrives here as an empty map, not as an error.
    request.store.setConfig(*request.store.computerOf(request.sessionId),
                            request.json.value(QStringLiteral("config")).toObject().toVariantMap());
    return okReply();
}

} // namespace AccountHandlers
