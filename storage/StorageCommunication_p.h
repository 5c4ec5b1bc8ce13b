// Helpers the data server client's files share: the request address, the hand-built multipart
// bodies and the readers of a reply's members. Pure functions, any thread.
#pragma once

#include "StorageResults.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <limits>

namespace StorageCommunicationHelpers {

QString requestUrl(const QString &path);
QVariantMap asMap(const QVariant &value);
QVariantList asList(const QVariant &value);

// Multipart bodies: the session text, the boundary, the parts of an error report and a block
// upload's whole body.
QByteArray sessionText(const QList<QPair<QByteArray, QString>> &entries);
QByteArray makeBoundary();
QByteArray sessionPart(const QByteArray &boundary, const QByteArray &session);
QByteArray closingDelimiter(const QByteArray &boundary);
QByteArray blockUploadBody(const QByteArray &boundary, const QByteArray &session,
                           const QList<QPair<QByteArray, QByteArray>> &parts);
QByteArray reportPartHeader(const QByteArray &boundary, const QByteArray &name);

// A reply's members; each clears success when the member is missing or out of range.
const QVariant *required(const QVariantMap &map, const QString &key, bool &success);
const QVariant *requiredText(const QVariantMap &map, const QString &key, bool &success);
bool readCount(const QVariant &value, quint64 max, quint64 &out);
quint64 requiredCount(const QVariantMap &map, const QString &key, quint64 max, bool &success);

constexpr quint64 kMaxUInt32 = std::numeric_limits<quint32>::max();
constexpr quint64 kMaxInt32 = quint64(std::numeric_limits<qint32>::max());
constexpr quint64 kMaxInt64 = quint64(std::numeric_limits<qint64>::max());

RequestResult statusResult(int status);

} // namespace StorageCommunicationHelpers
