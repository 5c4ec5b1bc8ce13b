// JsonReader: JSON text into variants through RapidJSON's iterative (SAX) reader.

#include "JsonReader.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <utility>
#include <vector>

namespace {

// What a block asked of the heap takes there (glibc): the request and an 8-byte header in
// 16-byte steps, 32 at the least.
constexpr qint64 heapBlock(qint64 request)
{
    return request + 8 <= 32 ? 32 : (request + 8 + 15) / 16 * 16;
}
// The array header of a Qt container's block.
constexpr qint64 kArrayHeader = 16;
// One node of a map's tree: its links and colour, the name and the value.
constexpr qint64 kMemberBytes = heapBlock(32 + sizeof(QString) + sizeof(QVariant));
// A map's shared data: its count and its tree's header.
constexpr qint64 kMapBytes = heapBlock(8 + sizeof(std::map<QString, QVariant>));

// A value waiting for its container to end: its share of the stack's blocks (nine to 512
// bytes), then its place in a list, or as a member its node in a map.
constexpr qint64 kWaitingBytes = 512 / 9 + 2;
constexpr qint64 kItemBytes = sizeof(QVariant);
// A list's block beyond its items: its header, rounded.
constexpr qint64 kListBytes = 32;
// The reader's own buffer for a text grows by half again.
constexpr qint64 kReaderBufferFactor = 2;

// The characters the count looks at outside strings; every other one is passed over.
struct Marks
{
    bool table[256] = {};
    constexpr Marks()
    {
        for (const char c : {'"', ',', ':', '[', ']', '{', '}'})
            table[uchar(c)] = true;
    }
};
constexpr Marks kMarks;

// Whether the text, parsed, stays within the limits: its values (array items, members and the
// text's own) and their heap bytes, counted off the text without parsing it, outside strings;
// exact in values for valid JSON, at least what the builder takes in bytes. Stops once past.
bool withinLimits(const QByteArray &text, const JsonReader::Limits &limits, qint64 *priced)
{
    qint64 values = 1;
    qint64 bytes = kWaitingBytes + kItemBytes;
    qint64 longest = 0;
    int depth = 0;
    char opened = 0; // '[' or '{' just before, blanks aside
    const char *p = text.constData();
    const char *const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (!kMarks.table[uchar(c)]) {
            // A value right after an opening, or a blank.
            if (opened && c != ' ' && c != '\n' && c != '\r' && c != '\t') {
                ++values;
                bytes += kWaitingBytes + kItemBytes + (opened == '{' ? kMapBytes : kListBytes);
                opened = 0;
            }
            continue;
        }
        if (opened && c != ']' && c != '}') {
            ++values;
            bytes += kWaitingBytes + kItemBytes + (opened == '{' ? kMapBytes : kListBytes);
        }
        opened = 0;
        switch (c) {
        case '"': {
            const char *const start = p;
            while (p < end) {
                const char inString = *p++;
                if (inString == '\\' && p < end)
                    ++p;
                else if (inString == '"')
                    break;
            }
            // A text made of it: room for a UTF-16 unit a byte and the terminator, the block's
            // header and its rounding.
            const qint64 length = p - start - 1;
            bytes += 2 * length + kArrayHeader + 2 + 8 + 15;
            if (length > longest) {
                bytes += (length - longest) * kReaderBufferFactor;
                longest = length;
            }
            continue;
        }
        case ',':
            ++values;
            bytes += kWaitingBytes + kItemBytes;
            if (values > limits.values || bytes > limits.bytes)
                return false;
            continue;
        case ':':
            bytes += kMemberBytes - kItemBytes;
            continue;
        case '[':
        case '{':
            opened = c;
            if (++depth > limits.depth)
                return false;
            continue;
        default: // ']' or '}'
            --depth;
            continue;
        }
    }
    *priced = bytes;
    return values <= limits.values && bytes <= limits.bytes;
}

// A text as Qt's reader makes it: a lone surrogate that an escape names stays one unit, where
// the reader hands it on in the three bytes of its UTF-8 form.
QString textOf(const char *text, rapidjson::SizeType length)
{
    const char *const end = text + length;
    const char *lone = static_cast<const char *>(std::memchr(text, '\xED', length));
    while (lone && !(lone + 2 < end && uchar(lone[1]) >= 0xA0))
        lone = static_cast<const char *>(std::memchr(lone + 1, '\xED', size_t(end - lone - 1)));
    if (!lone)
        return QString::fromUtf8(text, length);
    QString result;
    const char *from = text;
    for (const char *p = lone; p + 2 < end; ++p) {
        if (uchar(p[0]) != 0xED || uchar(p[1]) < 0xA0)
            continue;
        result += QString::fromUtf8(from, p - from);
        result += QChar(ushort(0xD000 | ((uchar(p[1]) & 0x3F) << 6) | (uchar(p[2]) & 0x3F)));
        p += 2;
        from = p + 1;
    }
    result += QString::fromUtf8(from, end - from);
    return result;
}

// The events of the reader built into variants: every value waits on one stack until its
// container ends, then the container is made at its final size in one step.
class Builder
{
public:
    Builder(int maxDepth, const std::function<bool(QVariant &&)> &take)
        : maxDepth(maxDepth)
        , take(take)
    {
    }

    bool Null() { return push(QVariant::fromValue(nullptr)); }
    bool Bool(bool b) { return push(QVariant(b)); }
    bool Int(int i) { return push(QVariant(qlonglong(i))); }
    bool Uint(unsigned u) { return push(QVariant(qlonglong(u))); }
    bool Int64(int64_t i) { return push(QVariant(qlonglong(i))); }
    bool Uint64(uint64_t u)
    {
        // As Qt keeps an integer past 64 signed bits: a double.
        if (u > uint64_t(std::numeric_limits<qint64>::max()))
            return push(QVariant(double(u)));
        return push(QVariant(qlonglong(u)));
    }
    bool Double(double d) { return push(QVariant(d)); }
    bool RawNumber(const char *, rapidjson::SizeType, bool) { return false; }
    bool String(const char *text, rapidjson::SizeType length, bool)
    {
        return push(QVariant(textOf(text, length)));
    }
    bool Key(const char *text, rapidjson::SizeType length, bool)
    {
        key = sharedKey(text, length);
        return true;
    }
    bool StartObject() { return open(); }
    bool EndObject(rapidjson::SizeType members)
    {
        std::map<QString, QVariant> tree;
        for (auto at = pending.end() - members; at != pending.end(); ++at)
            tree.insert_or_assign(tree.end(), std::move(at->key), std::move(at->value));
        pop(members);
        return close(members == 0 ? QVariantMap() : QVariantMap(std::move(tree)));
    }
    bool StartArray()
    {
        if (depth == 0)
            topList = true;
        return open();
    }
    bool EndArray(rapidjson::SizeType items)
    {
        if (handingOn())
            items = 0; // each went to take
        QVariantList list;
        list.reserve(items);
        for (auto at = pending.end() - items; at != pending.end(); ++at)
            list.append(std::move(at->value));
        pop(items);
        return close(QVariant(std::move(list)));
    }

    QVariant result() { return pending.size() == 1 ? std::move(pending.front().value) : QVariant(); }

private:
    struct Slot
    {
        QString key;
        QVariant value;
    };

    // Texts of recent member names, so that the entries of a listing share their keys; looked
    // up by their bytes, one comparison each.
    struct KnownKey
    {
        QByteArray bytes;
        QString text;
    };
    static constexpr int kKnownKeys = 64;

    QString sharedKey(const char *text, rapidjson::SizeType length)
    {
        const unsigned char first = length > 0 ? uchar(text[0]) : 0;
        const unsigned char last = length > 0 ? uchar(text[length - 1]) : 0;
        KnownKey &known = knownKeys[(length * 31u + first * 7u + last) % kKnownKeys];
        if (known.bytes.size() == qsizetype(length)
            && std::memcmp(known.bytes.constData(), text, length) == 0)
            return known.text;
        known.bytes = QByteArray(text, length);
        known.text = textOf(text, length);
        return known.text;
    }

    // Whether the values now read are items of the top-level list that go to take.
    bool handingOn() const { return take && topList && depth == 1; }

    bool push(QVariant &&value)
    {
        if (handingOn()) {
            key = QString();
            return take(std::move(value));
        }
        pending.push_back({std::move(key), std::move(value)});
        key = QString();
        return true;
    }

    void pop(rapidjson::SizeType count) { pending.resize(pending.size() - count); }

    bool open()
    {
        if (depth >= maxDepth)
            return false;
        ++depth;
        // The member name waits with the container's slot.
        openKeys.push_back(std::move(key));
        key = QString();
        return true;
    }

    bool close(QVariant &&value)
    {
        --depth;
        key = std::move(openKeys.back());
        openKeys.pop_back();
        return push(std::move(value));
    }

    const int maxDepth;
    const std::function<bool(QVariant &&)> &take;
    bool topList = false;
    std::deque<Slot> pending;
    std::vector<QString> openKeys;
    QString key;
    KnownKey knownKeys[kKnownKeys];
    int depth = 0;
};

} // namespace

namespace JsonReader {

QVariant read(const QByteArray &text, const Limits &limits,
              const std::function<bool(QVariant &&)> &take)
{
    qint64 priced = 0;
    if (!withinLimits(text, limits, &priced))
        return QVariant();
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseValidateEncodingFlag
                                | rapidjson::kParseFullPrecisionFlag;
    Builder builder(limits.depth, take);
    rapidjson::MemoryStream stream(text.constData(), size_t(text.size()));
    rapidjson::Reader reader;
    const rapidjson::ParseResult result = reader.Parse<kFlags>(stream, builder);
    if (result.IsError()) {
        // Qt's reader takes a lone high surrogate and a raw control character in a text, which
        // names listed by the server may hold; its document beside the variants takes at most
        // as much again, and it nests no deeper than its own limit.
        const bool textQt = result.Code() == rapidjson::kParseErrorStringUnicodeSurrogateInvalid
                            || result.Code() == rapidjson::kParseErrorStringEscapeInvalid;
        if (!textQt || 2 * priced > limits.bytes)
            return QVariant();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(text, &error);
        return error.error == QJsonParseError::NoError ? document.toVariant() : QVariant();
    }
    // A NUL byte reads as the end of the text: anything after it is no JSON.
    if (stream.Tell() != size_t(text.size()))
        return QVariant();
    return builder.result();
}

} // namespace JsonReader
