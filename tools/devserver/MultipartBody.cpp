// Strict reader of hand-built multipart/form-data bodies; any thread.

#include "MultipartBody.h"

namespace {

// Checks a Content-Type value for its boundary and cuts a body held in memory into parts. parse
// moves one cursor, pos, forward through a fixed sequence: disposition header, type header, empty
// line, data up to the next delimiter. The helpers move that cursor on success and give a reason
// on failure. The first failure ends the parse, and parts read before it stay in the list.
const QByteArray CRLF = QByteArrayLiteral("\r\n");
const QByteArray FormDataPrefix = QByteArrayLiteral("multipart/form-data; boundary=");

// A double quote, a semicolon or a space does not pass, so a quoted boundary or a further
// parameter behind it makes boundaryOf return empty.
bool isBoundaryChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
           || QByteArray("'()+_,-./:=?").contains(c);
}

// Reads `"text"` at pos; advances pos past the closing quote.
bool readQuoted(const QByteArray &s, int &pos, QByteArray *out)
{
    if (pos >= s.size() || s.at(pos) != '"')
        return false;
    // The next quote ends the text whatever precedes it; a backslash does not escape it.
    const int end = s.indexOf('"', pos + 1);
    if (end < 0)
        return false;
    *out = s.mid(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
}

bool parseDisposition(const QByteArray &value, MultipartPart *part, QString *error)
{
    const QByteArray prefix = QByteArrayLiteral("form-data; name=");
    if (!value.startsWith(prefix)) {
        *error = QStringLiteral("Content-Disposition is not form-data with a name");
        return false;
    }
    int pos = int(prefix.size());
    if (!readQuoted(value, pos, &part->name)) {
        *error = QStringLiteral("part name is not quoted");
        return false;
    }
    // A part without a filename ends here with hasFilename still false. This return also keeps
    // value.at(pos) below within range.
    if (pos == value.size())
        return true;
    // Both spellings are accepted and the one found is kept, because the handlers differ: block
    // parts must use "; ", error report parts a single space.
    QByteArray separator;
    if (value.mid(pos, 2) == "; ")
        separator = "; ";
    else if (value.at(pos) == ' ')
        separator = " ";
    else {
        *error = QStringLiteral("unexpected text after the part name");
        return false;
    }
    pos += int(separator.size());
    const QByteArray filenameKey = QByteArrayLiteral("filename=");
    if (value.mid(pos, filenameKey.size()) != filenameKey) {
        *error = QStringLiteral("unexpected parameter after the part name");
        return false;
    }
    pos += int(filenameKey.size());
    // Text left after the closing quote counts as malformed, so no third parameter can follow.
    if (!readQuoted(value, pos, &part->filename) || pos != value.size()) {
        *error = QStringLiteral("malformed filename parameter");
        return false;
    }
    part->hasFilename = true;
    part->filenameSeparator = separator;
    return true;
}

// Reads one "Name: value" header line ending at the next CRLF.
bool readHeader(const QByteArray &body, int &pos, const QByteArray &name, QByteArray *value, QString *error)
{
    const int end = body.indexOf(CRLF, pos);
    if (end < 0) {
        *error = QStringLiteral("part header without line end");
        return false;
    }
    const QByteArray line = body.mid(pos, end - pos);
    // The match is case-sensitive and takes one space after the colon; a second space would become
    // part of the value.
    const QByteArray prefix = name + ": ";
    if (!line.startsWith(prefix)) {
        *error = QStringLiteral("expected the %1 header, found \"%2\"")
                     .arg(QString::fromLatin1(name), QString::fromLatin1(line.left(60)));
        return false;
    }
    *value = line.mid(prefix.size());
    pos = end + 2;
    return true;
}

} // namespace

QByteArray MultipartBody::boundaryOf(const QByteArray &contentType)
{
    if (!contentType.startsWith(FormDataPrefix))
        return QByteArray();
    const QByteArray boundary = contentType.mid(FormDataPrefix.size());
    if (boundary.isEmpty() || boundary.size() > 70)
        return QByteArray();
    for (char c : boundary) {
        if (!isBoundaryChar(c))
            return QByteArray();
    }
    return boundary;
}

bool MultipartBody::parse(const QByteArray &body, const QByteArray &boundary, QList<MultipartPart> *parts,
                          QString *error)
{
    parts->clear();
    const QByteArray delimiter = "--" + boundary;
    // The line end before a delimiter belongs to the delimiter, so it is not counted as part data.
    const QByteArray innerDelimiter = CRLF + delimiter;
    if (!body.startsWith(delimiter + CRLF)) {
        *error = QStringLiteral("body does not start with the delimiter and a line end");
        return false;
    }
    int pos = int(delimiter.size() + CRLF.size());
    for (;;) {
        MultipartPart part;
        QByteArray disposition;
        if (!readHeader(body, pos, "Content-Disposition", &disposition, error))
            return false;
        if (!parseDisposition(disposition, &part, error))
            return false;
        if (!readHeader(body, pos, "Content-Type", &part.contentType, error))
            return false;
        if (body.mid(pos, 2) != CRLF) {
            *error = QStringLiteral("part headers are not followed by an empty line");
            return false;
        }
        pos += 2;
        // The search starts behind the empty line, so a part with empty data still needs a CRLF of
        // its own before the delimiter.
        const int end = body.indexOf(innerDelimiter, pos);
        if (end < 0) {
            *error = QStringLiteral("part data without a following delimiter");
            return false;
        }
        part.data = body.mid(pos, end - pos);
        parts->append(part);
        pos = end + int(innerDelimiter.size());
        if (body.mid(pos, 2) == CRLF) {
            pos += 2;
            continue;
        }
        // The closing marks must be the last four bytes of the body; an epilogue is refused.
        if (body.mid(pos, 4) == "--\r\n" && pos + 4 == body.size())
            return true;
        *error = QStringLiteral("delimiter is followed neither by a line end nor by the closing marks");
        return false;
    }
}
