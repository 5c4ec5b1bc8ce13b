// One request as the development server's handlers see it, their replies, and the member
// checks the route table applies. Server thread, with the state's mutex held.
#pragma once

#include "DevStore.h"
#include "MultipartBody.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

// An answer of the state to one request.
struct DevHttpResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
    // When not empty, the body is these pieces end to end, sent as they are read (`body` unused).
    QList<DevBodyPiece> pieces;

    qint64 bodySize() const;
    // The body with its pieces read; for small answers (tests).
    QByteArray wholeBody() const;
};

struct DevRequest
{
    const RecordedRequest &http;
    QString baseUrl; // "https://host:port/" of the server
    DevStore &store;
    QJsonObject json;            // the JSON body, or the session part of a block upload
    QList<MultipartPart> parts;  // the parts of a multipart body
    QString sessionId;           // the known login session of the request

    QString text(const char *member) const { return json.value(QLatin1String(member)).toString(); }
    // Takes `id` as the request's session when the server knows it.
    bool adoptSession(const QString &id);
};

enum class DevMemberType { String, Integer, Object, Any };

struct DevMember
{
    const char *name;
    DevMemberType type;
    bool required;
};

// Missing required members, members not in the list, and members of the wrong type make an
// object malformed; `why` says which.
bool membersFit(const QJsonObject &object, const QList<DevMember> &members, QString *why);

DevHttpResponse jsonReply(const QJsonValue &value);
DevHttpResponse okReply();
DevHttpResponse errorReply(int status, const QString &why);
DevHttpResponse unknownSessionReply();
