// Strict reader of the multipart/form-data bodies the client builds by hand; any thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

struct MultipartPart
{
    QByteArray name;
    bool hasFilename = false;
    QByteArray filename;
    QByteArray filenameSeparator; // what stood between the name and the filename parameter: "; " or " "
    QByteArray contentType;
    QByteArray data;
};

class MultipartBody
{
public:
    // The boundary of a Content-Type value of exactly the form
    // "multipart/form-data; boundary=<boundary>"; empty for anything else.
    static QByteArray boundaryOf(const QByteArray &contentType);

    // Splits the body into its parts. Every part must carry exactly a Content-Disposition
    // header of the form form-data; name="..." (optionally followed by a filename parameter)
    // and then a Content-Type header; the body must start with the first delimiter and end
    // with the closing delimiter and one CRLF. Returns false with a reason otherwise.
    static bool parse(const QByteArray &body, const QByteArray &boundary, QList<MultipartPart> *parts,
                      QString *error);
};
