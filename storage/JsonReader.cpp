// JsonReader: JSON text into variants by one iterative pass that follows Qt's reader: its
// grammar (numbers such as ".5" and "1.", unknown escapes as the escaped character), its texts
// (lone surrogates, raw control characters and NUL kept, UTF-8 checked as Qt checks it) and its
// values (integral numbers as integers, the last of duplicate member names).

#include "JsonReader.h"

#include <QSet>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace {

// What a block asked of the heap takes there (glibc): the request and an 8-byte header in
// 16-byte steps, 32 at the least.
constexpr qint64 heapBlock(qint64 request)
{
    return request + 8 <= 32 ? 32 : (request + 8 + 15) / 16 * 16;
}
// The header of a Qt container's block.
constexpr qint64 kArrayHeader = 16;
// A value in a list's block.
constexpr qint64 kItemBytes = sizeof(QVariant);
// One node of a map's tree: its links and colour, the name and the value.
constexpr qint64 kMemberBytes = heapBlock(32 + sizeof(QString) + sizeof(QVariant));
// A map's shared data: its count and its tree's header.
constexpr qint64 kMapBytes = heapBlock(8 + sizeof(std::map<QString, QVariant>));
// A list's item count, kept from the pricing until the list is made.
constexpr qint64 kCountBytes = 8;
// One level of the reading's stack.
constexpr qint64 kLevelBytes = 256;

// A text made of so many bytes of the reply: at most one UTF-16 unit a byte and the terminator.
constexpr qint64 textBytes(qint64 length)
{
    return heapBlock(kArrayHeader + 2 * (length + 1));
}

constexpr bool isBlank(uchar c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What the pricing makes of a character outside strings; it passes over every other one.
enum Mark : uchar { kOther, kQuote, kComma, kColon, kOpenList, kOpenObject, kClose };
struct Marks
{
    uchar table[256] = {};
    constexpr Marks()
    {
        table[uchar('"')] = kQuote;
        table[uchar(',')] = kComma;
        table[uchar(':')] = kColon;
        table[uchar('[')] = kOpenList;
        table[uchar('{')] = kOpenObject;
        table[uchar(']')] = kClose;
        table[uchar('}')] = kClose;
    }
};
constexpr Marks kMarks;

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";

// The texts of recent member names of up to 64 bytes, looked up by their bytes (one comparison
// each), so that the entries of a listing share their keys. The pricing keeps the same table
// without the texts, so that it prices a name exactly when the reading makes a text of it.
class KnownNames
{
public:
    static constexpr qsizetype kLongest = 64;
    struct Name
    {
        char bytes[kLongest];
        qsizetype length = -1;
        QString text;
        bool markDropped = false; // the text lacks the byte order mark its bytes begin with
    };

    // The place of a name of these bytes, null for a name too long to keep; it holds them
    // when found() says so.
    Name *place(const char *bytes, qsizetype length)
    {
        if (length > kLongest)
            return nullptr;
        const uint first = length > 0 ? uchar(bytes[0]) : 0;
        const uint last = length > 0 ? uchar(bytes[length - 1]) : 0;
        return &names[(uint(length) * 31u + first * 7u + last) % kNames];
    }
    static bool found(const Name *name, const char *bytes, qsizetype length)
    {
        return name && name->length == length && std::memcmp(name->bytes, bytes, size_t(length)) == 0;
    }
    static void keep(Name *name, const char *bytes, qsizetype length)
    {
        if (!name)
            return;
        std::memcpy(name->bytes, bytes, size_t(length));
        name->length = length;
    }

private:
    static constexpr int kNames = 64;
    Name names[kNames];
};

// The price of a text before any of it is made: its values (array items, object members and
// the text's own) and the heap bytes of the value made of it, counted off the text outside
// strings, exact for valid JSON; and the item count of each list in the order the lists open,
// which the reading sizes them by. False once past a limit.
bool priceText(const char *p, const char *const end, const JsonReader::Limits &limits,
               std::deque<quint32> *listItems)
{
    // The level open: whether it is an object, its items so far and, for a list, its count's
    // place in listItems; those of the levels below it are kept aside while it is open. Level 0
    // stands for the text's own value.
    const size_t levels = size_t(qMax(limits.depth, 0)) + 1;
    std::unique_ptr<bool[]> isObject(new bool[levels]());
    std::unique_ptr<qint64[]> items(new qint64[levels]());
    std::unique_ptr<qsizetype[]> countAt(new qsizetype[levels]());
    int depth = 0;
    int deepest = 0;
    bool object = false;
    qint64 count = 0;
    qsizetype at = 0;
    KnownNames names;
    qint64 values = 1;
    qint64 bytes = kItemBytes;
    const char *text = nullptr; // the last text, and where it ends
    const char *textEnd = nullptr;
    qsizetype textLength = 0;
    for (;;) {
        while (p < end && kMarks.table[uchar(*p)] == kOther)
            ++p;
        if (p >= end)
            break;
        const char c = *p++;
        if (c == ',') {
            ++count;
            ++values;
            bytes += object ? kMemberBytes : kItemBytes;
            if (values > limits.values || bytes > limits.bytes)
                return false;
        } else if (c == '"') {
            const char *const start = p;
            while (p < end) {
                const char inString = *p++;
                if (inString == '\\') {
                    if (p == end)
                        break;
                    ++p;
                } else if (inString == '"') {
                    break;
                }
            }
            text = start;
            textEnd = p;
            textLength = p - start - 1;
            bytes += textBytes(textLength);
            if (bytes > limits.bytes)
                return false;
        } else if (c == ':') {
            // A member name, the text just before: its text is made once while it stays among
            // the known ones.
            const char *before = p - 1;
            while (before > textEnd && isBlank(uchar(before[-1])))
                --before;
            if (text && before == textEnd) {
                KnownNames::Name *name = names.place(text, textLength);
                if (KnownNames::found(name, text, textLength))
                    bytes -= textBytes(textLength);
                else
                    KnownNames::keep(name, text, textLength);
            }
            text = nullptr;
        } else if (c == '[' || c == '{') {
            if (depth >= limits.depth)
                return false;
            if (depth >= deepest) {
                deepest = depth + 1;
                bytes += kLevelBytes;
            }
            const bool opened = c == '{';
            while (p < end && isBlank(uchar(*p)))
                ++p;
            if (p < end && (*p == ']' || *p == '}')) {
                // Empty, so closed here without a level: an empty map takes no block of its
                // own, an empty list only its count.
                // So are the like ones that follow it at once, as a list of them holds, taken
                // together up to one past the most values.
                const char closing = *p++;
                const qint64 most = limits.values - values + 1;
                qint64 run = 0;
                while (run < most && end - p >= 3 && p[0] == ',' && p[1] == c && p[2] == closing) {
                    p += 3;
                    ++run;
                }
                count += run;
                values += run;
                bytes += run * (object ? kMemberBytes : kItemBytes);
                if (!opened) {
                    listItems->insert(listItems->end(), size_t(run) + 1, 0);
                    bytes += (run + 1) * kCountBytes;
                }
                if (values > limits.values || bytes > limits.bytes)
                    return false;
                continue;
            }
            isObject[depth] = object;
            items[depth] = count;
            countAt[depth] = at;
            ++depth;
            object = opened;
            count = 0;
            if (!opened) {
                at = qsizetype(listItems->size());
                listItems->push_back(0);
            }
            // Its first value.
            if (p < end) {
                ++count;
                ++values;
                bytes += object ? kMemberBytes : kItemBytes;
                if (values > limits.values)
                    return false;
            }
        } else if (depth > 0) { // ']' or '}'; one too many is no JSON, which the reading refuses
            if (object) {
                if (count > 0)
                    bytes += kMapBytes;
            } else {
                (*listItems)[at] = quint32(count);
                bytes += kCountBytes;
                if (count > 0)
                    bytes += heapBlock(kArrayHeader + count * kItemBytes) - count * kItemBytes;
            }
            --depth;
            object = isObject[depth];
            count = items[depth];
            at = countAt[depth];
            if (bytes > limits.bytes)
                return false;
        }
    }
    return values <= limits.values && bytes <= limits.bytes;
}

// Whether a sequence of bytes at p is one UTF-8 character as Qt's reader takes it (no overlong
// form, no surrogate, nothing past U+10FFFF); then its code point, and p past it.
bool readUtf8(const char *&p, const char *end, char32_t *codePoint)
{
    const uchar lead = uchar(*p);
    int length;
    char32_t least;
    char32_t value;
    if (lead < 0x80) {
        *codePoint = lead;
        ++p;
        return true;
    }
    if (lead <= 0xC1) {
        return false;
    } else if (lead < 0xE0) {
        length = 2;
        least = 0x80;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        length = 3;
        least = 0x800;
        value = lead & 0x0F;
    } else if (lead < 0xF5) {
        length = 4;
        least = 0x10000;
        value = lead & 0x07;
    } else {
        return false;
    }
    if (end - p < length)
        return false;
    for (int i = 1; i < length; ++i) {
        const uchar next = uchar(p[i]);
        if ((next & 0xC0) != 0x80)
            return false;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < least || (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF)
        return false;
    *codePoint = value;
    p += length;
    return true;
}

bool isUtf8(const char *p, const char *end)
{
    char32_t ignored;
    while (p < end) {
        if (uchar(*p) < 0x80)
            ++p;
        else if (!readUtf8(p, end, &ignored))
            return false;
    }
    return true;
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Whether Qt's reader, meeting one name written with a byte order mark before its characters
// (which its text then lacks) and once without, keeps the member of the marked one: it keeps
// the member whose written name sorts last by code points.
bool markedNameSortsLast(const QString &name)
{
    qsizetype i = 0;
    while (i < name.size() && name.at(i).unicode() == 0xFEFF)
        ++i;
    if (i == name.size())
        return true;
    const char32_t next = name.at(i).isHighSurrogate() && i + 1 < name.size()
                              ? QChar::surrogateToUcs4(name.at(i), name.at(i + 1))
                              : char32_t(name.at(i).unicode());
    return next < 0xFEFF;
}

class Reader
{
public:
    Reader(const char *text, const char *end, const JsonReader::Limits &limits,
           std::deque<quint32> &listItems, const std::function<bool(QVariant &&)> &take)
        : p(text)
        , end(end)
        , maxDepth(limits.depth)
        , listItems(listItems)
        , take(take)
    {
    }

    // The pages of the text wholly read are given back to the system as the reading goes
    // (their bytes then read as zeros): for a text nobody else holds.
    void releaseAsRead()
    {
        const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
        released = (uintptr_t(p) + page - 1) & ~(page - 1);
        pageMask = ~(page - 1);
    }

    QVariant run();

private:
    // An array or object being read: its items so far, and in an object the name of the
    // member now read.
    struct Level
    {
        bool object = false;
        QVariantList list;
        std::map<QString, QVariant> members;
        QString name;
        bool nameMarked = false;
        // Names whose member came from a name written with a byte order mark.
        std::unique_ptr<QSet<QString>> marked;
    };

    bool skipBlanks()
    {
        while (p < end && isBlank(uchar(*p)))
            ++p;
        return p < end;
    }
    // The next character after blanks, taken; 0 at the end.
    char nextToken()
    {
        return skipBlanks() ? *p++ : 0;
    }

    bool open(bool object);
    QVariant close();
    bool add(QVariant &&value);
    void addMember(Level &level, QVariant &&value);
    static void markName(Level &level);
    bool readName();
    bool readText(QString *text, bool *markDropped);
    bool readScalar(QVariant *value);
    bool readNumber(QVariant *value);
    bool readWord(const char *word);

    // Gives back what is read up to at once it is a step past what was given back before.
    void release(const char *at)
    {
        if (!pageMask)
            return;
        const uintptr_t upTo = uintptr_t(at) & pageMask;
        if (upTo >= released + kReleaseStep) {
            madvise(reinterpret_cast<void *>(released), upTo - released, MADV_DONTNEED);
            released = upTo;
        }
    }
    static constexpr uintptr_t kReleaseStep = 1024 * 1024;

    const char *p;
    const char *const end;
    uintptr_t released = 0;
    uintptr_t pageMask = 0;
    const int maxDepth;
    std::deque<quint32> &listItems;
    const std::function<bool(QVariant &&)> &take;
    // levels[0, depth) are open; those above are kept for reuse.
    std::vector<Level> levels;
    int depth = 0;
    KnownNames names;
};

bool Reader::open(bool object)
{
    if (depth >= maxDepth)
        return false;
    if (depth == int(levels.size()))
        levels.emplace_back();
    Level &level = levels[depth];
    level.object = object;
    if (!object) {
        // Sized as priced; the items of a list handed on to take need no room.
        const quint32 items = listItems.empty() ? 0 : listItems.front();
        if (!listItems.empty())
            listItems.pop_front();
        if (!(take && depth == 0))
            level.list.reserve(items);
    }
    ++depth;
    return true;
}

QVariant Reader::close()
{
    Level &level = levels[--depth];
    if (!level.object)
        return QVariant(std::exchange(level.list, QVariantList()));
    level.marked.reset();
    if (level.members.empty())
        return QVariant(QVariantMap());
    return QVariant(QVariantMap(std::exchange(level.members, {})));
}

bool Reader::add(QVariant &&value)
{
    Level &level = levels[depth - 1];
    if (level.object) {
        addMember(level, std::move(value));
        return true;
    }
    if (take && depth == 1)
        return take(std::move(value));
    level.list.append(std::move(value));
    return true;
}

void Reader::markName(Level &level)
{
    if (!level.marked)
        level.marked.reset(new QSet<QString>);
    level.marked->insert(level.name);
}

void Reader::addMember(Level &level, QVariant &&value)
{
    std::map<QString, QVariant> &members = level.members;
    auto at = members.end();
    if (!members.empty() && !(std::prev(at)->first < level.name)) {
        at = members.lower_bound(level.name);
        if (at != members.end() && at->first == level.name) {
            // A name met before: the later member replaces the earlier, as Qt's reader keeps
            // it, unless only one of the two names was written with a byte order mark.
            const bool markedBefore = level.marked && level.marked->contains(level.name);
            if (markedBefore != level.nameMarked
                && level.nameMarked != markedNameSortsLast(level.name))
                return;
            at->second = std::move(value);
            if (markedBefore && !level.nameMarked)
                level.marked->remove(level.name);
            else if (level.nameMarked)
                markName(level);
            return;
        }
    }
    if (level.nameMarked)
        markName(level);
    members.emplace_hint(at, std::move(level.name), std::move(value));
}

// A member name at p (after its quote) into the open object's level.
bool Reader::readName()
{
    const char *const start = p;
    while (p < end && *p != '"')
        p += *p == '\\' && end - p > 1 ? 2 : 1;
    if (p >= end)
        return false;
    const qsizetype length = p - start;
    Level &level = levels[depth - 1];
    KnownNames::Name *name = names.place(start, length);
    if (KnownNames::found(name, start, length)) {
        ++p;
        level.name = name->text;
        level.nameMarked = name->markDropped;
        return true;
    }
    p = start;
    if (!readText(&level.name, &level.nameMarked))
        return false;
    if (name) {
        KnownNames::keep(name, start, length);
        name->text = level.name;
        name->markDropped = level.nameMarked;
    }
    return true;
}

// A text at p (after its opening quote), p then past its closing quote.
bool Reader::readText(QString *text, bool *markDropped)
{
    const char *const start = p;
    bool ascii = true;
    while (p < end && *p != '"' && *p != '\\') {
        ascii = ascii && uchar(*p) < 0x80;
        ++p;
    }
    if (p >= end)
        return false;
    *markDropped = false;
    if (*p == '"') {
        const qsizetype length = p - start;
        ++p;
        if (ascii && (!pageMask || length < 2 * qsizetype(kReleaseStep))) {
            *text = QString::fromLatin1(start, length);
            return true;
        }
        if (ascii) {
            // A long one made a step at a time, each step's bytes given back once made.
            QString made(length, Qt::Uninitialized);
            char16_t *to = reinterpret_cast<char16_t *>(made.data());
            for (qsizetype at = 0; at < length; at += kReleaseStep) {
                const qsizetype step = qMin(qsizetype(kReleaseStep), length - at);
                for (qsizetype i = 0; i < step; ++i)
                    to[at + i] = uchar(start[at + i]);
                release(start + at + step);
            }
            *text = std::move(made);
            return true;
        }
        if (!isUtf8(start, start + length))
            return false;
        // As Qt's reader makes the text of one without escapes: a byte order mark before its
        // characters is dropped.
        *markDropped = length >= 3 && std::memcmp(start, kByteOrderMark, 3) == 0;
        *text = QString::fromUtf8(start, length);
        return true;
    }
    // With escapes: its closing quote first, so that the text is made at its most length.
    const char *close = p;
    while (close < end && *close != '"')
        close += *close == '\\' && end - close > 1 ? 2 : 1;
    if (close >= end)
        return false;
    QString made;
    made.reserve(close - start);
    p = start;
    while (p < close) {
        if (*p != '\\') {
            char32_t codePoint;
            if (!readUtf8(p, close, &codePoint))
                return false;
            if (QChar::requiresSurrogates(codePoint)) {
                made.append(QChar(QChar::highSurrogate(codePoint)));
                made.append(QChar(QChar::lowSurrogate(codePoint)));
            } else {
                made.append(QChar(char16_t(codePoint)));
            }
            continue;
        }
        const uchar escaped = uchar(p[1]);
        p += 2;
        switch (escaped) {
        case 'b':
            made.append(QChar(0x8));
            break;
        case 'f':
            made.append(QChar(0xC));
            break;
        case 'n':
            made.append(QChar(0xA));
            break;
        case 'r':
            made.append(QChar(0xD));
            break;
        case 't':
            made.append(QChar(0x9));
            break;
        case 'u': {
            // One UTF-16 unit, a lone surrogate too; the closing quote is no digit.
            char16_t unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = p < end ? hexDigit(*p) : -1;
                if (digit < 0)
                    return false;
                unit = char16_t(unit << 4 | digit);
                ++p;
            }
            made.append(QChar(unit));
            break;
        }
        default:
            // '"', '\\', '/' and any other character Qt's reader takes as itself.
            made.append(QChar(char16_t(escaped)));
            break;
        }
    }
    p = close + 1;
    *text = std::move(made);
    return true;
}

// A number as Qt's reader reads it: what follows the grammar's form (an integer part that may
// be missing, a fraction whose digits may be missing, an exponent) is an integer when it is
// written as one and fits 64 bits, else a double, which is an integer when its value is one.
bool Reader::readNumber(QVariant *value)
{
    const char *const start = p;
    const bool negative = p < end && *p == '-';
    if (negative)
        ++p;
    if (p < end && *p == '0') {
        ++p;
    } else {
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
    }
    const char *const integerEnd = p;
    if (p < end && *p == '.') {
        ++p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '-' || *p == '+'))
            ++p;
        while (p < end && *p >= '0' && *p <= '9')
            ++p;
    }
    const char *digits = start + (negative ? 1 : 0);
    if (p == integerEnd && integerEnd > digits && integerEnd - digits <= 19) {
        quint64 magnitude = 0;
        for (const char *d = digits; d < integerEnd; ++d)
            magnitude = magnitude * 10 + quint64(*d - '0');
        const quint64 most = negative ? quint64(1) << 63 : (quint64(1) << 63) - 1;
        if (magnitude <= most) {
            *value = QVariant(negative ? qlonglong(0 - magnitude) : qlonglong(magnitude));
            return true;
        }
    }
    bool ok = false;
    const double number = QByteArray::fromRawData(start, p - start).toDouble(&ok);
    if (!ok)
        return false;
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (number >= -kTwoTo63 && number < kTwoTo63 && double(qint64(number)) == number)
        *value = QVariant(qlonglong(number));
    else
        *value = QVariant(number);
    return true;
}

bool Reader::readWord(const char *word)
{
    const qsizetype length = qsizetype(std::strlen(word));
    if (end - p < length || std::memcmp(p, word, size_t(length)) != 0)
        return false;
    p += length;
    return true;
}

bool Reader::readScalar(QVariant *value)
{
    switch (*p) {
    case '"': {
        ++p;
        QString text;
        bool markDropped;
        if (!readText(&text, &markDropped))
            return false;
        *value = QVariant(std::move(text));
        return true;
    }
    case 't':
        if (!readWord("true"))
            return false;
        *value = QVariant(true);
        return true;
    case 'f':
        if (!readWord("false"))
            return false;
        *value = QVariant(false);
        return true;
    case 'n':
        if (!readWord("null"))
            return false;
        *value = QVariant::fromValue(nullptr);
        return true;
    case ',':
    case ']':
    case '}':
        return false;
    default:
        return readNumber(value);
    }
}

QVariant Reader::run()
{
    // A text that begins with a byte order mark is an array or an object, as for Qt's reader.
    const bool marked = end - p > 3 && std::memcmp(p, kByteOrderMark, 3) == 0;
    if (marked)
        p += 3;
    if (!skipBlanks() || (marked && *p != '[' && *p != '{'))
        return QVariant();
    for (;;) {
        // A value begins at p.
        QVariant value;
        bool made = false;
        if (*p == '[' || *p == '{') {
            const bool object = *p == '{';
            ++p;
            if (!open(object))
                return QVariant();
            if (object) {
                const char token = nextToken();
                if (token == '}') {
                    value = close();
                    made = true;
                } else if (token != '"' || !readName() || nextToken() != ':' || !skipBlanks()) {
                    return QVariant();
                }
            } else {
                if (!skipBlanks())
                    return QVariant();
                if (*p == ']') {
                    ++p;
                    value = close();
                    made = true;
                }
            }
        } else {
            if (!readScalar(&value))
                return QVariant();
            made = true;
        }
        // A value made goes into the array or object below it, which may end after it.
        while (made) {
            if (depth == 0) {
                skipBlanks();
                return p == end ? value : QVariant();
            }
            if (!add(std::move(value)))
                return QVariant();
            release(p);
            const char token = nextToken();
            if (token == (levels[depth - 1].object ? '}' : ']')) {
                value = close();
                continue;
            }
            if (token != ',')
                return QVariant();
            if (levels[depth - 1].object
                && (nextToken() != '"' || !readName() || nextToken() != ':'))
                return QVariant();
            if (!skipBlanks())
                return QVariant();
            made = false;
        }
    }
}

// The text read; what is read of it given back as the reading goes when released.
QVariant readPriced(const QByteArray &text, const JsonReader::Limits &limits,
                    const std::function<bool(QVariant &&)> &take, bool released)
{
    const char *const begin = text.constData();
    const char *const end = begin + text.size();
    std::deque<quint32> listItems;
    if (!priceText(begin, end, limits, &listItems))
        return QVariant();
    Reader reader(begin, end, limits, listItems, take);
    if (released)
        reader.releaseAsRead();
    return reader.run();
}

// Texts shorter than this are read without giving any of them back.
constexpr qsizetype kReleasedText = 4 * 1024 * 1024;

} // namespace

namespace JsonReader {

QVariant read(const QByteArray &text, const Limits &limits,
              const std::function<bool(QVariant &&)> &take)
{
    return readPriced(text, limits, take, false);
}

QVariant read(QByteArray &&text, const Limits &limits, const std::function<bool(QVariant &&)> &take)
{
    QByteArray held = std::move(text);
    return readPriced(held, limits, take, held.isDetached() && held.size() >= kReleasedText);
}

} // namespace JsonReader
