// Replies and member checks of the development server's handlers; server thread.

#include "DevRequest.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Builds the replies that handlers return and judges whether a JSON object has the members a route
// lists. A reply's body is either one byte array or a list of pieces, each in memory or in a file,
// and the size and whole-body methods treat both forms alike. membersFit leans on the type
// helpers, which take a JSON number without a fraction as an integer.
bool isIntegral(const QJsonValue &v)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    // 3.0 comes back from qint64 as 3.0 and passes; 3.5 comes back as 3.0 and fails.
    return d == double(qint64(d));
}

bool typeFits(const QJsonValue &v, DevMemberType type)
{
    switch (type) {
    case DevMemberType::String:
        return v.isString();
    case DevMemberType::Integer:
        return isIntegral(v);
    case DevMemberType::Object:
        return v.isObject();
    case DevMemberType::Any:
        break;
    }
    return true;
}

QString typeName(DevMemberType type)
{
    switch (type) {
    case DevMemberType::String:
        return QStringLiteral("a string");
    case DevMemberType::Integer:
        return QStringLiteral("an integer");
    case DevMemberType::Object:
        return QStringLiteral("an object");
    case DevMemberType::Any:
        break;
    }
    return QString();
}

} // namespace

qint64 DevHttpResponse::bodySize() const
{
    // Pieces win over `body`; their recorded sizes are summed, so no file is opened.
    if (pieces.isEmpty())
        return body.size();
    qint64 size = 0;
    for (const DevBodyPiece &p : pieces)
        size += p.size;
    return size;
}

QByteArray DevHttpResponse::wholeBody() const
{
    if (pieces.isEmpty())
        return body;
    QByteArray all;
    for (const DevBodyPiece &p : pieces) {
        QFile in(p.file);
        // A file that cannot be opened adds nothing, so the result can be shorter than bodySize().
        all += p.file.isEmpty() ? p.bytes : (in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray());
    }
    return all;
}

// An unknown id leaves sessionId as it was.
bool DevRequest::adoptSession(const QString &id)
{
    if (!store.sessions.contains(id))
        return false;
    sessionId = id;
    return true;
}

// Stops at the first misfit, so `why` names one problem: missing keys first, then unlisted ones,
// then types. It stays untouched on success.
bool membersFit(const QJsonObject &object, const QList<DevMember> &members, QString *why)
{
    for (const DevMember &m : members) {
        if (m.required && !object.contains(QLatin1String(m.name))) {
            *why = QStringLiteral("missing key ") + QLatin1String(m.name);
            return false;
        }
    }
    for (auto it = object.begin(); it != object.end(); ++it) {
        const bool known = std::any_of(members.begin(), members.end(),
                                       [&](const DevMember &m) { return it.key() == QLatin1String(m.name); });
        if (!known) {
            *why = QStringLiteral("unexpected key ") + it.key();
            return false;
        }
    }
    for (const DevMember &m : members) {
        const QLatin1String name(m.name);
        // A null value counts as present and fails each type but Any.
        if (object.contains(name) && !typeFits(object.value(name), m.type)) {
            *why = name + QStringLiteral(" is not ") + typeName(m.type);
            return false;
        }
    }
    return true;
}

DevHttpResponse jsonReply(const QJsonValue &value)
{
    DevHttpResponse r;
    r.status = 200;
    // Anything but an array goes through toObject(), so a string or number would yield {}.
    r.body = value.isArray() ? QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact)
                             : QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return r;
}

DevHttpResponse okReply()
{
    return jsonReply(QJsonObject());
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

DevHttpResponse unknownSessionReply()
{
    return errorReply(401, QStringLiteral("unknown session"));
}
