// The development server's request table and dispatcher; server thread, state mutex held.

#include "DevRoutes.h"

#include "DevHandlers.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace {

using T = DevMemberType;
// Maps each request path to its method, body kind, listed members and handler, and runs the checks
// the routes share before a handler is called. dispatch finds the first matching route, lets
// readBody fill the request's json or parts, adopts the login session where the route asks for it,
// and checks JSON members last. The first check that fails decides the error reply, so a handler
// can count on those its route asks for. For block uploads the session part is checked while the
// body is read, and dispatch adopts no session for them.
constexpr bool Required = true;
constexpr bool Optional = false;
constexpr bool Session = true;
constexpr bool NoSession = false;

// Shared by the block upload routes, which list it themselves, and by dispatch, which adds it to
// the members of JSON routes that need a session.
const DevMember SessionMember {"session_id", T::String, Required};

// Lets Qt escape the string by writing it as a one-element array, then cuts the bracket and quote
// at either end. For example a"b becomes ["a\"b"], 8 bytes, and mid(2, 4) leaves a\"b.
QString jsonEscaped(const QString &s)
{
    const QByteArray quoted = QJsonDocument(QJsonArray {s}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(quoted.mid(2, quoted.size() - 4));
}

// The session part of a block upload: exactly the listed members that have a value, in the
// list's order, written as {"k": "v", "k2": "v2"}.
bool readSessionPart(const MultipartPart &part, const QList<DevMember> &members, QJsonObject *out, QString *why)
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
    // Also rules out members of a wrong type, so toString() below returns the real text of the
    // listed string members.
    if (!membersFit(o, members, why))
        return false;
    // Rebuilds the text from the parsed values, because parsing alone would accept other spacing,
    // order or escapes. With session_id s1 and write_session_id w1 the part must read
    // {"session_id": "s1", "write_session_id": "w1"}.
    QStringList entries;
    for (const DevMember &m : members) {
        const QLatin1String name(m.name);
        // The two-argument arg() fills both places in one pass, so a %1 inside a value is not
        // replaced.
        if (o.contains(name))
            entries.append(QStringLiteral("\"%1\": \"%2\"").arg(name, jsonEscaped(o.value(name).toString())));
    }
    const QString expected = QLatin1Char('{') + entries.join(QStringLiteral(", ")) + QLatin1Char('}');
    if (QString::fromUtf8(part.data) != expected) {
        *why = QStringLiteral("session part is not written as ") + expected;
        return false;
    }
    *out = o;
    return true;
}

bool pathMatches(const char *routePath, const QString &path)
{
    const QLatin1String pattern(routePath);
    if (pattern.endsWith(QLatin1Char('*')))
        return path.startsWith(pattern.chopped(1));
    return path == pattern;
}

// Reads the route's body into the request; false with a reason when it is malformed.
bool readBody(const DevRoute &route, DevRequest &request, QString *why)
{
    switch (route.body) {
    case DevBody::None:
        return true;
    case DevBody::Json: {
        QJsonParseError parseError;
        const QJsonDocument doc = QJsonDocument::fromJson(request.http.body, &parseError);
        if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
            *why = QStringLiteral("body is not a JSON object");
            return false;
        }
        request.json = doc.object();
        return true;
    }
    case DevBody::Multipart:
    // Both multipart kinds are split into request.parts; only SessionMultipart also fills
    // request.json, from the first part. A Multipart route therefore gives dispatch no session_id
    // to find and must not ask for a session.
    case DevBody::SessionMultipart: {
        const QByteArray boundary = MultipartBody::boundaryOf(request.http.header("Content-Type"));
        if (boundary.isEmpty()) {
            *why = QStringLiteral("Content-Type is not multipart/form-data with a boundary");
            return false;
        }
        if (!MultipartBody::parse(request.http.body, boundary, &request.parts, why))
            return false;
        // A parsed body has at least one part.
        return route.body == DevBody::Multipart
               || readSessionPart(request.parts.at(0), route.members, &request.json, why);
    }
    }
    // Reached only by a value outside the enum, since each case above returns.
    return false;
}

} // namespace

// Built on the first call and shared afterwards. Lookup takes the first matching entry, so a
// pattern with a star must stand after an exact path it would also cover. Members of type Any are
// checked for presence when required but not for type; their handlers have to judge the value.
const QList<DevRoute> &DevRoutes::table()
{
    static const QList<DevRoute> routes {
        {"heartbeat", "GET", DevBody::None, NoSession, {}, StatusHandlers::heartbeat},
        {"update", "GET", DevBody::None, NoSession, {}, StatusHandlers::update},
        {"download/*", "GET", DevBody::None, NoSession, {}, StatusHandlers::download},

        {"login", "POST", DevBody::Json, NoSession,
         {{"account_type", T::String, Required}, {"computer", T::String, Required},
          {"password", T::String, Required}, {"user", T::String, Required}},
         AccountHandlers::login},
        {"user/register", "POST", DevBody::Json, NoSession,
         {{"account_type", T::String, Required}, {"email", T::String, Required},
          {"password", T::String, Required}, {"username", T::String, Required}},
         AccountHandlers::registerUser},
        {"user/computers", "POST", DevBody::Json, Session, {}, AccountHandlers::computers},
        {"config/read", "POST", DevBody::Json, Session, {}, AccountHandlers::configRead},
        {"config/write", "POST", DevBody::Json, Session, {{"config", T::Object, Required}},
         AccountHandlers::configWrite},

        {"status", "POST", DevBody::Json, Session, {{"advert", T::Any, Optional}}, StatusHandlers::status},
        {"advert", "POST", DevBody::Json, Session, {{"advert_id", T::Integer, Required}}, StatusHandlers::advert},
        {"reporterror", "POST", DevBody::Multipart, NoSession, {}, StatusHandlers::reportError},

        {"backup/open", "POST", DevBody::Json, Session, {}, WriteHandlers::backupOpen},
        {"backup/close", "POST", DevBody::Json, Session,
         {{"backup_session_id", T::String, Required}, {"result", T::String, Required}},
         WriteHandlers::backupClose},
        {"write/open", "POST", DevBody::Json, Session,
         {{"path", T::String, Required}, {"size", T::Integer, Required}, {"version", T::Integer, Required}},
         WriteHandlers::writeOpen},
        // The session of a block upload is checked after its parts.
        {"write/block", "POST", DevBody::SessionMultipart, NoSession,
         {SessionMember, {"write_session_id", T::String, Required}, {"backup_session_id", T::String, Optional}},
         WriteHandlers::writeBlock},
        {"write/quick", "POST", DevBody::SessionMultipart, NoSession,
         {SessionMember, {"backup_session_id", T::String, Optional}}, WriteHandlers::writeQuick},
        {"write/close", "POST", DevBody::Json, Session,
         {{"write_session_id", T::String, Required}, {"backup_session_id", T::String, Optional}},
         WriteHandlers::writeClose},

        {"directories", "POST", DevBody::Json, Session,
         {{"show_excluded", T::Integer, Required}, {"name", T::String, Optional},
          {"platform", T::String, Optional}},
         ListingHandlers::directories},
        {"files", "POST", DevBody::Json, Session,
         {{"show_excluded", T::Integer, Optional}, {"path", T::String, Required}, {"name", T::String, Optional},
          {"platform", T::String, Optional}},
         ListingHandlers::files},
        {"versions", "POST", DevBody::Json, Session,
         {{"path", T::String, Required}, {"name", T::String, Optional}, {"platform", T::String, Optional}},
         ListingHandlers::versions},
        {"read/hashlist", "POST", DevBody::Json, Session,
         {{"path", T::String, Required}, {"version", T::Integer, Required}, {"name", T::String, Optional},
          {"platform", T::String, Optional}},
         ListingHandlers::hashList},
        {"read/file", "POST", DevBody::Json, Session,
         {{"version", T::Integer, Optional}, {"path", T::String, Required}, {"name", T::String, Optional},
          {"platform", T::String, Optional}},
         ListingHandlers::readFile},

        {"backup/remove", "POST", DevBody::Json, Session,
         {{"dirs", T::Any, Required}, {"exclude", T::Integer, Required}, {"files", T::Any, Required}},
         RemovalHandlers::remove},
        {"backup/include", "POST", DevBody::Json, Session, {{"dirs", T::Any, Required}, {"files", T::Any, Required}},
         RemovalHandlers::include},
        {"backup/exclude", "POST", DevBody::Json, Session, {{"dirs", T::Any, Required}, {"files", T::Any, Required}},
         RemovalHandlers::exclude},
    };
    return routes;
}

DevHttpResponse DevRoutes::dispatch(DevRequest &request)
{
    const QList<DevRoute> &routes = table();
    const auto route = std::find_if(routes.begin(), routes.end(),
                                    [&](const DevRoute &r) { return pathMatches(r.path, request.http.path); });
    if (route == routes.end())
        return errorReply(404, QStringLiteral("no such request"));
    // The path alone picks the route, so a second entry for the same path with another method
    // would not be reached, and HEAD on a GET route gets 405.
    if (request.http.method != route->method)
        return errorReply(405, QLatin1String(route->method) + QStringLiteral(" only"));
    QString why;
    if (!readBody(*route, request, &why))
        return errorReply(400, why);
    // Runs before the member check, so a request with a missing or unknown session gets 401 even
    // when other members are wrong too.
    if (route->session) {
        const QJsonValue session = request.json.value(QLatin1String(SessionMember.name));
        if (!session.isString() || !request.adoptSession(session.toString()))
            return unknownSessionReply();
    }
    // SessionMultipart members were already checked by readSessionPart, and the routes of the
    // other kinds list none.
    if (route->body == DevBody::Json) {
        QList<DevMember> members = route->members;
        // membersFit refuses unlisted keys, so session_id has to be added here. `members` is a
        // copy, which keeps the shared table unchanged.
        if (route->session)
            members.prepend(SessionMember);
        if (!membersFit(request.json, members, &why))
            return errorReply(400, why);
    }
    return route->handler(request);
}
