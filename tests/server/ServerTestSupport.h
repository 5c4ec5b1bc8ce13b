// Helpers shared by the server client tests: expected multipart bytes and header checks.
// Test thread only.
#pragma once

#include "DevServerTypes.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QPair>
#include <QRegularExpression>

namespace ServerTest {

// The boundary from a recorded multipart request's Content-Type, empty when it has none.
inline QByteArray boundaryOf(const RecordedRequest &request)
{
    const QByteArray prefix = "multipart/form-data; boundary=";
    const QByteArray type = request.header("Content-Type");
    return type.startsWith(prefix) ? type.mid(prefix.size()) : QByteArray();
}

// Whether a boundary is the 17 digits of a local time close to now.
inline bool isTimeBoundary(const QByteArray &boundary)
{
    static const QRegularExpression digits(QStringLiteral("^\\d{17}$"));
    if (!digits.match(QString::fromLatin1(boundary)).hasMatch())
        return false;
    const QDateTime at = QDateTime::fromString(QString::fromLatin1(boundary),
                                               QStringLiteral("ddMMyyyyhhmmsszzz"));
    return at.isValid() && qAbs(at.secsTo(QDateTime::currentDateTime())) < 120;
}

// The body of "write/block" / "write/quick" as the client must frame it.
inline QByteArray blockUploadBody(const QByteArray &boundary, const QByteArray &sessionText,
                                  const QList<QPair<QByteArray, QByteArray>> &parts)
{
    QByteArray body = "--" + boundary + "\r\n"
                      "Content-Disposition: form-data; name=\"session\"\r\n"
                      "Content-Type: plain/text\r\n\r\n"
                      + sessionText;
    for (const auto &part : parts) {
        body += "\r\n--" + boundary + "\r\n"
                "Content-Disposition: form-data; name=\"" + part.first + "\"; filename=\""
                + part.first + "\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\n"
                + part.second;
    }
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

// The header lines every request starts its own headers with, in this order.
inline QList<QByteArray> standardHeaderLines(const QByteArray &userAgent)
{
    return {"User-Agent: " + userAgent, "Connection: Close", "Accept-Encoding:  "};
}

// The header lines of a request that the client itself set, in wire order: the standard ones
// and Content-Type (the rest, such as Host and Content-Length, the HTTP layer adds).
inline QList<QByteArray> clientHeaderLines(const RecordedRequest &request)
{
    QList<QByteArray> lines;
    for (const QByteArray &line : request.headerLines) {
        const QByteArray name = line.left(line.indexOf(':')).toLower();
        if (name == "user-agent" || name == "connection" || name == "accept-encoding"
            || name == "content-type")
            lines.append(line);
    }
    return lines;
}

// Where two byte strings differ, without showing their contents (they may hold secrets).
inline QByteArray difference(const QByteArray &actual, const QByteArray &expected)
{
    qsizetype at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at])
        ++at;
    return "lengths " + QByteArray::number(actual.size()) + " and "
           + QByteArray::number(expected.size()) + ", first difference at offset "
           + QByteArray::number(at);
}

} // namespace ServerTest

// Compares bytes that may hold a session id, password or key without printing them.
#define COMPARE_SECRET_BYTES(actual, expected)                                                     \
    do {                                                                                           \
        const QByteArray actualBytes_ = (actual);                                                  \
        const QByteArray expectedBytes_ = (expected);                                              \
        QVERIFY2(actualBytes_ == expectedBytes_,                                                   \
                 ServerTest::difference(actualBytes_, expectedBytes_).constData());                \
    } while (false)
