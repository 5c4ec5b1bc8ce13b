// Replies the client must not trust: oversized bodies, bodies cut short, too many values,
// malformed logins, numbers out of their field's range, unsound hash lists and values of the
// wrong JSON type, each answered by the development server over TLS.

#include "BenchSupport.h"
#include "DevServerFixture.h"
#include "StorageCommunication.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QtTest>

#include <cstring>
#include <memory>

namespace {

// The account that init() creates on each fresh server; the login rows sign in with it, and the
// other requests go out under the session createAccount() returned.
const QString kEmail = QStringLiteral("ann@example.com");
const QString kPassword = QStringLiteral("secret");
// 32 bytes, Base64.
const QByteArray kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A JSON object padded with blanks to just over the reply limit: sound if read whole.
QByteArray oversized(const QByteArray &json)
{
    // The result is two bytes over the limit: the text without its last character, limit - size +
    // 2 blanks, then that last character. For "[]" that is '[', 67,108,864 blanks and ']',
    // 67,108,866 bytes. The blanks stand inside the outer brackets, so the text stays sound JSON
    // and its size is the one reason to refuse it.
    const qint64 limit = 64 * 1024 * 1024;
    return json.left(json.size() - 1) + QByteArray(limit - json.size() + 2, ' ') + json.right(1);
}

// The most values a reply may hold parsed: array items, object members and the reply itself.
constexpr qsizetype kMaxValues = 8 * 1024 * 1024 + 1024;
// The size limit of a reply, inclusive: bodies of the value limit's table may reach it but not
// pass it, which valueLimit() checks before it serves one.
constexpr qsizetype kSixtyFourMiB = 64 * 1024 * 1024;
// The most arrays and objects a reply may nest.
constexpr int kMaxDepth = 2 * 2048 + 8;
// The most a reply may raise the client's memory by while it is read.
// AddressSanitizer's allocator puts a redzone around every block, and a reply's values are
// many small blocks: the same reading weighs about half as much again there.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kMostRiseMb = 1024 * 1.75;
#else
constexpr double kMostRiseMb = 1024;
#endif

// One object of distinct members, each "<name of width characters>":0, filling the bytes.
QByteArray wideObject(int width, qsizetype bytes)
{
    // A member takes width + 5 bytes: two quotes, the name, the colon, the zero and the comma. At
    // width 7 and 64 MiB, 1 + 12 * 5,592,405 gives 67,108,861 bytes, and those 5,592,405 members
    // are the count the table expects. At width 5 it makes 6,710,886 members, fewer than
    // kMaxValues, yet that row is expected to be refused: the count of values is not the only
    // limit.
    QByteArray object;
    object.reserve(bytes);
    object += '{';
    // Base 36 keeps the counter within the width (36^5 is over 60 million), so the padded names
    // stay distinct and equally long. Repeated names would collapse in the parsed map and spoil
    // the count that valueLimit() compares.
    for (qsizetype i = 0; object.size() + width + 5 < bytes; ++i)
        object += '"' + QByteArray::number(i, 36).rightJustified(width, '0') + "\":0,";
    // The comma after the last member becomes the closing brace, which keeps the text sound and
    // its length unchanged. At least one member must fit into bytes for there to be such a comma.
    object.back() = '}';
    return object;
}

// The body of a shape of the value limit's table, made when its row runs.
QByteArray shapeBody(const QString &shape)
{
    // The divisors below are the bytes of one item with its comma: 2 for "0,", 3 for "{}," and
    // "[],". So 60 MiB of "0," is 31,457,280 values, far past the limit while the body is still
    // under the size limit.
    const qsizetype sixtyMiB = 60 * 1024 * 1024;
    if (shape == QLatin1String("60 MiB of 0,"))
        return repeatedList("0", sixtyMiB / 2);
    if (shape == QLatin1String("60 MiB of {}"))
        return repeatedList("{}", sixtyMiB / 3);
    if (shape == QLatin1String("60 MiB of [] in an object"))
        return "{\"subdirs\":" + repeatedList("[]", sixtyMiB / 3) + "}";
    // The list itself counts as one value, so kMaxValues - 1 items are exactly at the limit. Each
    // item is a text holding a comma and opening brackets: a count that took those for structure
    // would go past the limit and refuse a sound reply.
    if (shape == QLatin1String("at the limit"))
        return repeatedList("\",[{\"", kMaxValues - 1);
    // The JSON text of each item holds an escaped quote and ends in an escaped backslash right
    // before its closing quote. A scan that took the first for the end of the text, or the last
    // quote for an escaped one, would lose track of where texts begin and end.
    if (shape == QLatin1String("escaped quotes in strings"))
        return repeatedList("\"a,[\\\"{\\\\\"", 100000);
    if (shape == QLatin1String("one past the limit"))
        return repeatedList("0", kMaxValues);
    // The blank inside the brackets keeps these items from being the bare pairs of the shapes
    // below, so the same limit is met by lists written in another way.
    if (shape == QLatin1String("empty lists at the limit"))
        return repeatedList("[ ]", kMaxValues - 1);
    // Runs of empty containers without blanks are priced in one step each.
    if (shape == QLatin1String("bare empty lists at the limit"))
        return repeatedList("[]", kMaxValues - 1);
    if (shape == QLatin1String("bare empty lists past the limit"))
        return repeatedList("[]", kMaxValues);
    if (shape == QLatin1String("empty objects at the limit"))
        return repeatedList("{}", kMaxValues - 1);
    if (shape == QLatin1String("empty objects past the limit"))
        return repeatedList("{}", kMaxValues);
    // An object with one member costs two values. With kMaxValues at 8,389,632, half of one less
    // is 4,194,815 objects, or 8,389,631 values with the list around them; the next shape has one
    // object more, which makes 8,389,633 and passes the limit.
    if (shape == QLatin1String("one-member objects at the limit"))
        return repeatedList("{\"a\":0}", (kMaxValues - 1) / 2);
    if (shape == QLatin1String("one-member objects past the limit"))
        return repeatedList("{\"a\":0}", kMaxValues / 2);
    if (shape == QLatin1String("64 MiB object of 5-character keys"))
        return wideObject(5, kSixtyFourMiB);
    if (shape == QLatin1String("64 MiB object of 7-character keys"))
        return wideObject(7, kSixtyFourMiB);
    if (shape == QLatin1String("64 MiB of one-member entries"))
        return namesListing(int((kSixtyFourMiB - 1) / 17));
    // One item fewer than the division gives leaves room for the outer brackets: 22,369,620 items
    // of three bytes, less the last comma, plus two brackets are 67,108,861 bytes, still within
    // the size limit.
    if (shape == QLatin1String("64 MiB of {}"))
        return repeatedList("{}", kSixtyFourMiB / 3 - 1);
    if (shape == QLatin1String("64 MiB of 0,"))
        return repeatedList("0", kSixtyFourMiB / 2 - 1);
    // Brackets that open and do not close: the text is malformed and far too deep, but a reader
    // finds the missing ends only after the last byte. The row shows that such a body is refused
    // without the memory rising past its bound.
    if (shape == QLatin1String("64 MiB of ["))
        return QByteArray(kSixtyFourMiB, '[');
    if (shape == QLatin1String("lists nested as deep as allowed"))
        return QByteArray(kMaxDepth, '[') + QByteArray(kMaxDepth, ']');
    if (shape == QLatin1String("lists nested one deeper"))
        return QByteArray(kMaxDepth + 1, '[') + QByteArray(kMaxDepth + 1, ']');
    if (shape == QLatin1String("300,000 files"))
        return filesListing(300000);
    if (shape == QLatin1String("524,287 real files"))
        return filesListing(524287);
    if (shape == QLatin1String("786,432 real folders"))
        return foldersListing(786432);
    if (shape == QLatin1String("800,000 folders of 71-character names"))
        return namesListing(800000, 71);
    // Listings of the development server's shape as large as the restore window shows, and past.
    if (shape == QLatin1String("600,000 files of the server"))
        return filesListing(600000, "IMG ");
    if (shape == QLatin1String("700,000 files of the server"))
        return filesListing(700000, "IMG ");
    if (shape == QLatin1String("700,001 files of the server"))
        return filesListing(700001, "IMG ");
    // An entry is 58 bytes and a comma, so 1,137,000 of them are 67,083,001 bytes, just under the
    // size limit. They hold 6,822,001 values: five members and the object for each entry, and the
    // list.
    if (shape == QLatin1String("shortest files filling the reply limit"))
        return repeatedList(R"({"date":0,"has_history":0,"name":"a","size":0,"version":0})", 1137000);
    if (shape == QLatin1String("800,000 folders of the server"))
        return nestedFolders(800000, 1);
    if (shape == QLatin1String("500,000 versions of the server"))
        return versionsListing(500000);
    // An entry with its comma is 32 bytes, so 2,097,151 entries fill the size limit but for 31
    // bytes. At four values each, plus the list, that is 8,388,605 values, barely under
    // kMaxValues: lowering that limit by little more than a thousand would refuse this listing.
    if (shape == QLatin1String("shortest versions filling the reply limit"))
        return repeatedList(R"({"date":0,"size":0,"version":0})", kSixtyFourMiB / 32 - 1);
    if (shape == QLatin1String("3,000,000 zeros"))
        return repeatedList("0", 3000000);
    // One name a lone surrogate escape or a raw control character among real files.
    const QByteArray oddName = "picture 000123.jpg";
    // The escape takes exactly four hex digits, so the digits 123 after it remain text. The name
    // becomes "picture ", the lone surrogate and "123.jpg", as valueLimit() looks for in entry
    // 123.
    if (shape == QLatin1String("524,287 real files, one with a lone surrogate"))
        return filesListing(524287).replace(oddName, "picture \\ud800123.jpg");
    // The literal is split after \x01 because a hex escape in C++ takes every hex digit that
    // follows; in one piece it would swallow the 123 as well.
    if (shape == QLatin1String("524,287 real files, one with a control character"))
        return filesListing(524287).replace(oddName, "picture \x01" "123.jpg");
    if (shape == QLatin1String("300,000 real files, one with a lone surrogate"))
        return filesListing(300000).replace(oddName, "picture \\ud800123.jpg");
    if (shape == QLatin1String("300,000 real files, one with a control character"))
        return filesListing(300000).replace(oddName, "picture \x01" "123.jpg");
    // The outermost folder's name gets both oddities at once, an escaped lone surrogate and a raw
    // control character, with the 1,999 other folders nested below it. Whatever way the reader
    // takes for such a text must still bring back every level.
    if (shape == QLatin1String("a chain of 2,000 folders, one with a lone surrogate"))
        return nestedFolders(2000, 2000).replace("\"name\":\"folder0\"", "\"name\":\"folder\\ud800\x01\"");
    // A name that matches no shape gives an empty body, and valueLimit() fails on that. A row's
    // name and its text here must therefore agree to the letter.
    return QByteArray();
}


// Where two variants differ in type or value, anywhere in them ("" when nowhere). Stricter than
// QVariant's own comparison, which takes 1 for 1.0, and without recursion.
QString difference(const QVariant &got, const QVariant &want)
{
    // One place still to compare: the two values there and the path to it for the failure message.
    // The pointers lead into the caller's variants, which outlive the walk and are not changed
    // during it, so nothing is copied even for large replies.
    struct Pair
    {
        const QVariant *got;
        const QVariant *want;
        QString where;
    };
    // A stack of its own takes the place of recursion, so lists nested thousands deep cannot
    // exhaust the thread's stack. Places are taken from the end, so the difference reported is not
    // necessarily the first in the text.
    QList<Pair> pending{{&got, &want, QStringLiteral("/")}};
    while (!pending.isEmpty()) {
        // Taken out by value, since the appends below may move the list's storage while the path
        // of this place is still being read.
        const Pair pair = pending.takeLast();
        const QVariant &a = *pair.got;
        const QVariant &b = *pair.want;
        const auto differs = [&pair, &a, &b](const QString &what) {
            return QStringLiteral("%1: %2 (%3 %4, wanted %5 %6)")
                .arg(pair.where, what, QString::fromLatin1(a.typeName()), a.toString(),
                     QString::fromLatin1(b.typeName()), b.toString());
        };
        // The types must be equal before the casts below, which read the container inside the
        // variant without any check. This is also where an integer 1 and a double 1.0 part, and
        // where a refused reply differs from one that holds a value.
        if (a.typeId() != b.typeId() || a.isValid() != b.isValid())
            return differs(QStringLiteral("type"));
        switch (a.typeId()) {
        case QMetaType::QVariantList: {
            const QVariantList &x = *static_cast<const QVariantList *>(a.constData());
            const QVariantList &y = *static_cast<const QVariantList *>(b.constData());
            if (x.size() != y.size())
                return differs(QStringLiteral("size %1, wanted %2").arg(x.size()).arg(y.size()));
            // Sizes were found equal above, so one index serves both lists. The path grows by the
            // index: item 2 of the outer list is "/2/", and its member "name" is "/2/name/".
            for (qsizetype i = 0; i < x.size(); ++i)
                pending.append({&x.at(i), &y.at(i), pair.where + QString::number(i) + '/'});
            break;
        }
        case QMetaType::QVariantMap: {
            const QVariantMap &x = *static_cast<const QVariantMap *>(a.constData());
            const QVariantMap &y = *static_cast<const QVariantMap *>(b.constData());
            // QVariantMap keeps its names sorted, so equal lists of names let the two iterators
            // below run in step, and testing one of them for the end is enough.
            if (x.keys() != y.keys())
                return differs(QStringLiteral("names"));
            for (auto i = x.cbegin(), j = y.cbegin(); i != x.cend(); ++i, ++j)
                pending.append({&i.value(), &j.value(), pair.where + i.key() + '/'});
            break;
        }
        case QMetaType::Double: {
            // Bit for bit: -0.0 is not 0.0.
            const double x = a.toDouble();
            const double y = b.toDouble();
            if (std::memcmp(&x, &y, sizeof x) != 0)
                return differs(QStringLiteral("value"));
            break;
        }
        case QMetaType::QString: {
            const QString x = a.toString();
            const QString y = b.toString();
            // QString takes a null and an empty text as equal; comparing isNull() as well shows a
            // reader that gives one where Qt gives the other. The message states lengths, since
            // odd characters may not show in print.
            if (x != y || x.isNull() != y.isNull())
                return differs(QStringLiteral("text of %1 units, wanted %2").arg(x.size()).arg(y.size()));
            break;
        }
        // Integers, booleans, JSON null and the invalid variant arrive here. Their types are
        // already known to be equal, so QVariant's comparison has nothing to convert; two invalid
        // variants are equal, which is how a refusal matches a refusal.
        default:
            if (a != b)
                return differs(QStringLiteral("value"));
        }
    }
    return QString();
}

// What Qt's reader makes of a text: invalid where it refuses it.
QVariant qtReading(const QByteArray &text)
{
    // The error decides, not the document: a text that fails to parse gives an invalid variant,
    // which sameAsQt() takes as the expected refusal. An empty list or object read without error
    // is still a valid variant and so expects success.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError ? document.toVariant() : QVariant();
}

// The value in levels lists, each the one item of the next.
QVariant wrappedInLists(QVariant value, int levels)
{
    // Zero levels hand the value back as it is. For the 4,104 lists of the nesting rows, Qt reads
    // the inner 1,024 and this adds the 3,080 around them.
    for (int i = 0; i < levels; ++i)
        value = QVariantList{value};
    return value;
}

// Qt's reader nests no deeper than this.
constexpr int kQtDepth = 1024;

} // namespace

// Three tables over the same path: a row sets a fault for one request, a StorageCommunication
// sends that request, and what it hands on is compared. replies() judges the content of each kind
// of reply, valueLimit() how much a reply may hold and cost, and sameAsQt() how exactly the text
// is read.
class TestReplyChecks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void replies_data();
    void replies();
    void valueLimit_data();
    void valueLimit();
    void sameAsQt_data();
    void sameAsQt();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    AccountSession account;
};

void TestReplyChecks::init()
{
    // QtTest calls this before every row. The tests expect exactly no or one logged warning, so
    // the count has to start anew each time, and a fault set for one row must not answer the next.
    // A failed check here also keeps the row from running.
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    QVERIFY(server->isRunning());
    account = server->createAccount(kEmail, kPassword);
    QVERIFY(account.ok);
}

void TestReplyChecks::cleanup()
{
    // The server goes before the environment it was started in, the reverse of init(). The order
    // of the member declarations gives the same sequence should the object be destroyed without
    // this call.
    server.reset();
    env.reset();
}

void TestReplyChecks::replies_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("withLength");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("entries"); // entries handed on when accepted; -1: not counted

    // The values are streamed in the order in which the columns were added, as QtTest requires. A
    // row that leaves out the last two arguments announces its length and has no entries counted.
    const auto row = [](const char *name, const char *path, const QByteArray &body, bool accepted,
                        bool withLength = true, int entries = -1) {
        QTest::newRow(name) << QString::fromLatin1(path) << body << withLength << accepted
                            << entries;
    };
    // For listings, the number of entries matters and the length is announced, so this form takes
    // the count directly after accepted and saves each row a true.
    const auto listRow = [&row](const char *name, const char *path, const QByteArray &body,
                                bool accepted, int entries = -1) {
        row(name, path, body, accepted, true, entries);
    };

    // Login: a non-empty session id string and a key of exactly 32 bytes.
    row("login sound", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":\"s1\"}", true);
    row("login key 0 bytes", "login", "{\"key\":\"\",\"session_id\":\"s1\"}", false);
    row("login key 3 bytes", "login", "{\"key\":\"AAEC\",\"session_id\":\"s1\"}", false);
    // This key has the length of the sound one, 44 characters, but a digit where that has its
    // padding: 33 bytes instead of 32. A check of the text's length alone would let it through.
    row("login key 33 bytes", "login",
        "{\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\",\"session_id\":\"s1\"}", false);
    // The first four characters are replaced by marks outside the Base64 alphabet, so the text
    // keeps its length. Even a decoder that skips such marks would get only 29 bytes, short of the
    // 32 needed.
    row("login key not Base64", "login", "{\"key\":\"!!!!" + kKey32.mid(4) + "\",\"session_id\":\"s1\"}",
        false);
    row("login numeric session", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":12345}", false);
    row("login empty session", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":\"\"}", false);

    // Status: unsigned counts that must not wrap.
    row("status sound", "status", "{\"diskspace\":100,\"files\":5,\"usedspace\":1}", true);
    row("status files negative", "status", "{\"diskspace\":100,\"files\":-5,\"usedspace\":1}", false);
    // 4294967296 is 2^32: cut to 32 bits it would read as 0 files, a believable count, instead of
    // being refused.
    row("status files too wide", "status", "{\"diskspace\":100,\"files\":4294967296,\"usedspace\":1}",
        false);
    row("status used negative", "status", "{\"diskspace\":100,\"files\":5,\"usedspace\":-1}", false);
    row("status total fraction", "status", "{\"diskspace\":100.5,\"files\":5,\"usedspace\":1}", false);
    row("status total beyond 64 bits", "status",
        "{\"diskspace\":18446744073709551616,\"files\":5,\"usedspace\":1}", false);
    // The text begins with digits, so a reader that stops at the first letter would take it for 12
    // files.
    row("status files text", "status", "{\"diskspace\":100,\"files\":\"12abc\",\"usedspace\":1}", false);
    row("status advert negative", "status",
        "{\"advert_id\":-1,\"diskspace\":100,\"files\":5,\"usedspace\":1}", false);
    row("status files missing", "status", "{\"diskspace\":100,\"usedspace\":1}", false);
    row("status a list", "status", "[{\"diskspace\":100,\"files\":5,\"usedspace\":1}]", false);

    // Write session version.
    row("write/open sound", "write/open", "{\"version\":2,\"write_session_id\":\"w\"}", true);
    row("write/open version negative", "write/open", "{\"version\":-1,\"write_session_id\":\"w\"}",
        false);
    row("write/open version too wide", "write/open",
        "{\"version\":4294967296,\"write_session_id\":\"w\"}", false);
    row("write/open id missing", "write/open", "{\"version\":2}", false);
    row("write/open version missing", "write/open", "{\"write_session_id\":\"w\"}", false);
    row("write/open a list", "write/open", "[{\"version\":2,\"write_session_id\":\"w\"}]", false);
    row("write/quick sound", "write/quick",
        "[{\"path\":\"home/ann/a\",\"status\":200,\"version\":2}]", true);
    row("write/quick version negative", "write/quick",
        "[{\"path\":\"home/ann/a\",\"status\":200,\"version\":-1}]", false);
    row("write/quick an object", "write/quick",
        "{\"path\":\"home/ann/a\",\"status\":200,\"version\":2}", false);

    // Hash lists: every entry an object with a block id in 1..2^32-1, or nothing is used.
    row("hashlist sound", "read/hashlist",
        "[{\"block_hash\":\"a\",\"block_id\":1},{\"block_hash\":\"b\",\"block_id\":\"2\"}]", true);
    // 4294967297 is 2^32 + 1, which would wrap to 1, a sound block id. The range must be checked
    // on the wide number, before it is narrowed.
    row("hashlist id wraps", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":4294967297}]",
        false);
    row("hashlist id not a number", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":\"12abc\"}]",
        false);
    row("hashlist id zero", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":0}]", false);
    row("hashlist id negative", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":-3}]", false);
    row("hashlist id missing", "read/hashlist", "[{\"block_hash\":\"a\"}]", false);
    // The first entry is sound, and the whole list must still be refused: replies() expects no
    // blocks at all. The sound row above has its second id written as text, which is accepted.
    row("hashlist element not object", "read/hashlist",
        "[{\"block_hash\":\"a\",\"block_id\":1},7,\"x\"]", false);
    row("hashlist hash not text", "read/hashlist", "[{\"block_hash\":5,\"block_id\":1}]", false);

    listRow("hashlist an object", "read/hashlist", "{\"block_hash\":\"a\",\"block_id\":1}", false);

    // Update: three texts; the version is any text (the update thread judges it).
    const QByteArray hash = "\"hash\":\"" + QByteArray(40, 'a') + "\"";
    const QByteArray location = "\"location\":\"https://127.0.0.1/download/p.zip\"";
    row("update sound", "update", "{" + hash + "," + location + ",\"version\":\"1.0.2000\"}", true);
    row("update version any text", "update", "{" + hash + "," + location + ",\"version\":\"abc\"}",
        true);
    row("update location a number", "update", "{" + hash + ",\"location\":3,\"version\":\"1.0.2000\"}",
        false);
    row("update version a number", "update", "{" + hash + "," + location + ",\"version\":2000}", false);
    row("update hash a number", "update", "{\"hash\":7," + location + ",\"version\":\"1.0.2000\"}",
        false);
    row("update hash missing", "update", "{" + location + ",\"version\":\"1.0.2000\"}", false);
    row("update a list", "update", "[{" + hash + "," + location + ",\"version\":\"1.0.2000\"}]", false);

    // Computers: an entry that is no object is left out, and a reply that is no list holds none.
    const QByteArray computer = "{\"name\":\"pc\",\"platform\":\"linux\",\"usedspace\":\"1\"}";
    listRow("computers sound", "user/computers", "[" + computer + "]", true, 1);
    // Four of the five entries are no objects, so one computer is left to count. The reply as a
    // whole counts as a success, unlike a hash list with such entries.
    listRow("computers entries not objects", "user/computers", "[1,\"x\",[]," + computer + ",null]",
            true, 1);
    listRow("computers an object", "user/computers", computer, true, 0);
    // Listings are handed on whole, whatever their shape; their readers take only objects.
    const QByteArray file = "{\"name\":\"a.txt\",\"size\":1,\"version\":1}";
    listRow("files sound", "files", "[" + file + "]", true, 1);
    listRow("files entries not objects", "files", "[3," + file + ",\"b\"]", true, 3);
    // The object is handed on as it came. Taken as a list it has no items, hence a success with 0
    // entries; the same holds for the versions, directories and plain number below.
    listRow("files an object", "files", file, true, 0);
    listRow("versions sound", "versions", "[{\"version\":1,\"date\":5,\"size\":1}]", true, 1);
    listRow("versions an object", "versions", "{\"version\":1}", true, 0);
    listRow("versions a number", "versions", "7", true, 0);
    listRow("directories sound", "directories", "[{\"name\":\"home\",\"subdirs\":[]}]", true, 1);
    listRow("directories an object", "directories", "{\"name\":\"home\"}", true, 0);

    // Configuration: "config" read as an object; anything else there is an empty one.
    row("config/read sound", "config/read", "{\"config\":{\"backup_delta\":5}}", true, true, 1);
    // A config of the wrong type still replaces what the caller had with an empty map, so 0
    // entries are expected and not the one that replies() puts in beforehand.
    row("config/read config a number", "config/read", "{\"config\":3}", true, true, 0);
    row("config/read a list", "config/read", "[{\"config\":{}}]", true, true, 0);

    // Bodies cut short on their way: not JSON.
    row("login cut short", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":\"s", false);
    row("status cut short", "status", "{\"diskspace\":100,\"files\":5,\"usedsp", false);
    row("write/open cut short", "write/open", "{\"version\":2,\"write_sess", false);
    row("hashlist cut short", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":1},{\"blo",
        false);
    // The hash and location are numbers here on purpose of the checks in replies(): those search
    // the body for texts to tell which fields should be filled, and nothing can be taken from a
    // body that does not parse. With texts in it they would expect values.
    row("update cut short", "update", "{\"hash\":7,\"location\":3,\"vers", false);
    listRow("computers cut short", "user/computers", "[" + computer.left(20), false);
    // Texts Qt's reader has always taken: lone surrogates that escapes name, a raw control character.
    listRow("files name with a lone high surrogate", "files",
            "[{\"name\":\"a\\ud800b\",\"size\":1,\"date\":5,\"version\":1}]", true, 1);
    listRow("files name ending in a lone high surrogate", "files",
            "[{\"name\":\"a\\udbff\",\"size\":1,\"date\":5,\"version\":1}]", true, 1);
    listRow("files name with a lone low surrogate", "files",
            "[{\"name\":\"a\\udc00b\\udfff\",\"size\":1,\"date\":5,\"version\":1}]", true, 1);
    listRow("files name with a raw control character", "files",
            "[{\"name\":\"a\x01" "b\",\"size\":1,\"date\":5,\"version\":1}]", true, 1);
    listRow("files cut short", "files", "[" + file + ",{\"name\":\"b.t", false);
    listRow("versions cut short", "versions", "[{\"version\":1,\"date\":5,", false);
    listRow("directories cut short", "directories", "[{\"name\":\"home\",\"subdirs\":[", false);
    row("config/read cut short", "config/read", "{\"config\":{\"backup_delta\":5}", false);
    row("config/read empty", "config/read", "", false);

    // Oversized replies, announced or not.
    row("status oversized", "status",
        oversized("{\"diskspace\":100,\"files\":5,\"usedspace\":1}"), false);
    // Without a Content-Length the client cannot refuse the reply beforehand and has to notice the
    // size as the bytes come in.
    row("files oversized, no length", "files", oversized("[]"), false, false);
    row("hashlist oversized", "read/hashlist",
        oversized("[{\"block_hash\":\"a\",\"block_id\":1}]"), false);
}

void TestReplyChecks::replies()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, withLength);
    QFETCH(bool, accepted);
    QFETCH(int, entries);

    // The fault replaces the server's own answer for this one path; createAccount() in init() came
    // before it, so even the login rows have a working account.
    Fault fault = Fault::answer(200, body);
    fault.noContentLength = !withLength;
    server->setFault(path, fault);

    StorageCommunication comm;
    bool success = false;
    int status = 0;
    int handedOn = -1;
    // Takes over the reply, which the client returns as a bare pointer, and frees it at the end. A
    // failed QCOMPARE in here leaves only the lambda, not the test, so the results are stored
    // before the comparisons and the checks further down still run on them.
    const auto takeListing = [&](ServerReply *reply) {
        const std::unique_ptr<ServerReply> result(reply);
        success = result->success;
        status = result->status;
        handedOn = result->success ? int(result->data.toList().size()) : -1;
        // The body is put in brackets before Qt reads it and its one item is taken, so that a body
        // which is no container, such as 7, can be compared in the same way as a listing.
        if (result->success)
            QCOMPARE(result->data, QJsonDocument::fromJson("[" + body + "]").array().first().toVariant());
        else
            QVERIFY(!result->data.isValid());
    };
    if (path == QLatin1String("login")) {
        const LoginResult result = comm.login(kEmail, kPassword, QStringLiteral("test-pc"),
                                              QStringLiteral("ST"));
        success = result.success;
        status = result.httpStatus;
        // Nothing of a refused login is handed on.
        QCOMPARE(result.sessionId.isEmpty(), !accepted);
        QCOMPARE(result.key.isEmpty(), !accepted);
        if (accepted)
            QCOMPARE(result.key.size(), 32);
    } else if (path == QLatin1String("status")) {
        const StatusResult result = comm.getStatus(account.sessionId, 0, 0);
        success = result.success;
        status = result.status;
        if (accepted) {
            QCOMPARE(result.files, 5u);
            QCOMPARE(result.totalSpace, 100u);
        } else if (body.startsWith('[')) {
            // The list row wraps an object with perfectly sound fields, 5 files and a space of
            // 100. Zeros show that nothing was read from inside the list.
            QCOMPARE(result.files, 0u);
            QCOMPARE(result.totalSpace, 0u);
        }
    } else if (path == QLatin1String("write/open")) {
        const WriteOpenResult result =
            comm.openWrite(account.sessionId, QStringLiteral("home/ann/a"), 70000, 0);
        success = result.success;
        status = result.status;
        if (accepted)
            QCOMPARE(result.version, 2u);
        else if (body.startsWith('['))
            QVERIFY(result.writeSessionId.isEmpty());
    } else if (path == QLatin1String("write/quick")) {
        const WriteResult result = comm.writeQuick(account.sessionId, QByteArray(16, 'x'), 0,
                                                   QStringLiteral("home/ann/a"), 10,
                                                   QString(40, QLatin1Char('a')), QString());
        success = result.success;
        status = result.status;
        // The result must not carry a number from a refused reply: the row with the object holds a
        // sound version 2, which may not show up here.
        QCOMPARE(result.version, accepted ? 2u : 0u);
    } else if (path == QLatin1String("files")) {
        takeListing(comm.getFiles(account.sessionId, QStringLiteral("/home/ann"), QString(),
                                  QString(), false));
    } else if (path == QLatin1String("versions")) {
        takeListing(comm.getVersions(account.sessionId, QStringLiteral("/home/ann/a"), QString(),
                                     QString()));
    } else if (path == QLatin1String("directories")) {
        takeListing(comm.getDirectories(account.sessionId, QString(), QString(), false));
    } else if (path == QLatin1String("update")) {
        const UpdateInfo result = comm.checkUpdate(QString());
        success = result.success;
        status = result.status;
        // A value of the wrong type is not taken.
        const bool object = body.startsWith('{');
        // Refusing an update does not empty it: a text next to a field of the wrong type is still
        // handed on. In the row whose location is a number, the hash and version are expected to
        // be filled, the location empty and success false. From a list nothing is taken.
        QCOMPARE(result.location.isEmpty(), !object || !body.contains("\"location\":\""));
        QCOMPARE(result.version.isEmpty(), !object || !body.contains("\"version\":\""));
        QCOMPARE(result.hash.isEmpty(), !object || !body.contains("\"hash\":\""));
    } else if (path == QLatin1String("user/computers")) {
        QList<ComputerInfo> computers;
        const RequestResult result = comm.getComputers(account.sessionId, computers);
        success = result.success;
        status = result.status;
        handedOn = int(computers.size());
        if (!computers.isEmpty())
            QCOMPARE(computers.first().name, QStringLiteral("pc"));
        if (!result.success)
            QVERIFY(computers.isEmpty());
    } else if (path == QLatin1String("config/read")) {
        // The entry put in beforehand tells replacing from merging and from leaving alone. After
        // the sound row, merging would count 2 entries where 1 is expected; after a refused reply,
        // the caller's map must be exactly as it was.
        QVariantMap config{{QStringLiteral("kept"), 1}};
        const RequestResult result = comm.readConfig(account.sessionId, config);
        success = result.success;
        status = result.status;
        if (result.success)
            handedOn = int(config.size());
        else
            QCOMPARE(config, (QVariantMap{{QStringLiteral("kept"), 1}}));
    } else {
        // The remaining path is the hash list. The sound row's second id was sent as the text "2"
        // and must arrive as the number; any refused list must leave no blocks, not even the sound
        // ones before the bad entry.
        std::unique_ptr<HashListResult> result(comm.readHashList(
            account.sessionId, QStringLiteral("home/ann/a"), 0, QString(), QString()));
        success = result->success;
        status = result->status;
        if (accepted) {
            QCOMPARE(result->blocks.size(), 2);
            QCOMPARE(result->blocks.at(1).blockId, 2u);
        } else {
            QVERIFY(result->blocks.isEmpty());
        }
    }
    QCOMPARE(success, accepted);
    // Requests that hand on no entries leave handedOn at -1, and their rows leave entries at -1
    // too, so the comparison is skipped for them.
    if (accepted && entries >= 0)
        QCOMPARE(handedOn, entries);
    // The oversized() bodies are the only ones in this table above 1 MiB. For those the test
    // demands the refusal and the status, but not the wording or number of warnings.
    const bool oversize = body.size() > 1024 * 1024;
    // A refused reply gets one warning, naming the request; an accepted one none.
    if (!oversize)
        QCOMPARE(env->countLogged(QStringLiteral("Malformed server reply: ")), accepted ? 0 : 1);
    if (!accepted && !oversize)
        QVERIFY(env->logged(QStringLiteral("Malformed server reply:  ") + path, QtWarningMsg));
    // A malformed reply keeps the status of the answer, as a reply that is not JSON does.
    if (path != QLatin1String("write/quick"))
        QCOMPARE(status, 200);
}

void TestReplyChecks::valueLimit_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("shape");
    QTest::addColumn<int>("entries"); // handed on; -1: refused

    // The shape is both the row's name and the key for shapeBody(), so the table holds short texts
    // only. Made here, the bodies of up to 64 MiB each would all be in memory at once and weigh on
    // every measurement.
    const auto row = [](const char *path, const char *shape, int entries) {
        QTest::newRow(shape) << QString::fromLatin1(path) << QString::fromLatin1(shape) << entries;
    };
    row("files", "60 MiB of 0,", -1);
    row("directories", "60 MiB of {}", -1);
    row("directories", "60 MiB of [] in an object", -1);
    // What strings hold are no values.
    row("files", "at the limit", int(kMaxValues - 1));
    row("files", "escaped quotes in strings", 100000);
    // kMaxValues zeros and the list that holds them are one value more than allowed.
    row("files", "one past the limit", -1);
    row("versions", "empty lists at the limit", int(kMaxValues - 1));
    row("versions", "bare empty lists at the limit", int(kMaxValues - 1));
    row("versions", "bare empty lists past the limit", -1);
    row("versions", "empty objects at the limit", int(kMaxValues - 1));
    row("versions", "empty objects past the limit", -1);
    // A member is a value as an item is.
    row("files", "one-member objects at the limit", int((kMaxValues - 1) / 2));
    row("files", "one-member objects past the limit", -1);
    // Shapes that fill the reply limit with what costs most parsed.
    row("files", "64 MiB object of 5-character keys", -1);
    // An object's members priced within the byte limit are read, within a gigabyte.
    row("files", "64 MiB object of 7-character keys", 5592405);
    row("files", "64 MiB of one-member entries", -1);
    row("files", "64 MiB of {}", -1);
    row("files", "64 MiB of 0,", -1);
    row("directories", "64 MiB of [", -1);
    // Nesting: as deep as a listing of the longest local path, and a little more.
    row("versions", "lists nested as deep as allowed", 1);
    row("versions", "lists nested one deeper", -1);
    // Real listings as large as fit the reply limit are read.
    row("files", "300,000 files", 300000);
    row("files", "524,287 real files", 524287);
    row("directories", "786,432 real folders", 786432);
    row("directories", "800,000 folders of 71-character names", 800000);
    // Every real listing that fits the reply limit is read: the window's own count refuses
    // those past what it shows.
    row("files", "600,000 files of the server", 600000);
    row("files", "700,000 files of the server", 700000);
    // The client hands on one more than 700,000 files too: the reader's limits are about memory
    // and values, not about how many rows can be shown.
    row("files", "700,001 files of the server", 700001);
    row("files", "shortest files filling the reply limit", 1137000);
    row("directories", "800,000 folders of the server", 800000);
    row("versions", "500,000 versions of the server", 500000);
    // The count is the one shapeBody() uses, 2,097,151, and has to change together with it.
    row("versions", "shortest versions filling the reply limit", int(kSixtyFourMiB / 32 - 1));
    row("files", "3,000,000 zeros", 3000000);
    // Texts that RapidJSON's own reading refuses, in the one reading, at any depth.
    row("files", "524,287 real files, one with a lone surrogate", 524287);
    row("files", "524,287 real files, one with a control character", 524287);
    row("files", "300,000 real files, one with a lone surrogate", 300000);
    row("files", "300,000 real files, one with a control character", 300000);
    // The listing has one top folder, so one entry is expected; valueLimit() walks the levels
    // below it itself.
    row("directories", "a chain of 2,000 folders, one with a lone surrogate", 1);
}

// A reply under the size limit may still hold more than the client can afford to parse: past
// the limits it is refused like a malformed one, and no reply raises the client's memory by a
// gigabyte while it is read.
void TestReplyChecks::valueLimit()
{
    QFETCH(QString, path);
    QFETCH(QString, shape);
    QFETCH(int, entries);
    QByteArray body = shapeBody(shape);
    QVERIFY(!body.isEmpty());
    QVERIFY(body.size() <= kSixtyFourMiB);
    server->setFault(path, Fault::answer(200, body));
    // Four rows have these counts: the 300,000 files, plain or with one odd name, and the 786,432
    // folders. Their whole result is compared with Qt's reading, for which the body must be kept;
    // the others are judged by their count and selected entries.
    const bool checkWhole = entries == 300000 || entries == 786432;
    // Noted now, because the body is dropped below for most rows and would then look like a list.
    const bool object = body.startsWith('{');
    if (!checkWhole)
        body = QByteArray();

    StorageCommunication comm;
    std::unique_ptr<ServerReply> reply;
    // VmHWM is the peak of resident memory, which does not fall when memory is freed. Reset first
    // and read right before the request, it shows afterwards how high the reading went, including
    // what was released again before the call returned.
    resetPeakResidentMemory();
    const double before = processMemoryMb("VmHWM:");
    if (path == QLatin1String("files"))
        reply.reset(comm.getFiles(account.sessionId, QStringLiteral("/home/ann"), QString(),
                                  QString(), false));
    else if (path == QLatin1String("versions"))
        reply.reset(comm.getVersions(account.sessionId, QStringLiteral("/home/ann/a"), QString(),
                                     QString()));
    else
        reply.reset(comm.getDirectories(account.sessionId, QString(), QString(), false));
    // Measured before anything else: the checks below convert the data and, for some rows, let Qt
    // parse the whole body again, which would be counted as the client's own.
    const double rise = processMemoryMb("VmHWM:") - before;
    QVERIFY2(rise < kMostRiseMb, qPrintable(QStringLiteral("memory rose by %1 MB").arg(rise)));
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->success, entries >= 0);
    const QVariant data = reply->data;
    QCOMPARE(env->countLogged(QStringLiteral("Malformed server reply: ")), entries >= 0 ? 0 : 1);
    if (entries < 0) {
        QVERIFY(env->logged(QStringLiteral("Malformed server reply:  ") + path, QtWarningMsg));
        QVERIFY(!data.isValid());
        return;
    }
    if (object) {
        // The names of wideObject() are distinct, so the size of the map is the number of members
        // sent. A member lost or merged on the way would make it smaller.
        QCOMPARE(data.toMap().size(), entries);
        return;
    }
    const QVariantList list = data.toList();
    QCOMPARE(list.size(), entries);
    // This must come before the check for "one with a", which the chain's name contains as well
    // but whose entry 123 it does not have.
    if (shape.contains(QLatin1String("chain of 2,000"))) {
        // The odd name whole, and every level below it.
        QVariantMap folder = list.first().toMap();
        QCOMPARE(folder.value(QStringLiteral("name")).toString(),
                 QStringLiteral("folder") + QChar(0xd800) + QChar(1));
        int levels = 1;
        // Follows the first subfolder of each level until one has none. The outermost folder is
        // level 1, so the whole chain gives 2,000; a reader that dropped what lies below some
        // depth would end early.
        while (!folder.value(QStringLiteral("subdirs")).toList().isEmpty()) {
            folder = folder.value(QStringLiteral("subdirs")).toList().first().toMap();
            ++levels;
        }
        QCOMPARE(levels, 2000);
        return;
    }
    if (shape.contains(QLatin1String("one with a"))) {
        // The entry whose number the replaced name carried. The character is compared as it is, so
        // a reader that put U+FFFD in place of the surrogate, or left the control character out,
        // fails here.
        QCOMPARE(list.at(123).toMap().value(QStringLiteral("name")).toString(),
                 QStringLiteral("Holiday at the lake, summer 2019 - picture ")
                     + (shape.contains(QLatin1String("surrogate")) ? QChar(0xd800) : QChar(1))
                     + QStringLiteral("123.jpg"));
    }
    if (checkWhole) {
        // Read as the JSON library reads it.
        QVERIFY(data == QJsonDocument::fromJson(body).toVariant());
    } else if (shape.startsWith(QLatin1String("empty objects"))) {
        // Asked before the branch for maps below, since these are maps too but have no member to
        // look for. The shapes of empty or nested lists match no branch; their count is all that
        // is compared.
        QVERIFY(list.last().toMap().isEmpty());
    } else if (list.last().typeId() == QMetaType::QVariantMap) {
        // A member that every entry of the shape has: "a" for the one-member objects, else
        // "version" or "name" by the request. Finding it in the last entry shows that the end of
        // the listing was read as whole objects.
        const char *key = shape.contains(QLatin1String("one-member")) ? "a"
                          : path == QLatin1String("versions")         ? "version"
                                                                      : "name";
        QVERIFY(list.last().toMap().contains(QString::fromLatin1(key)));
    } else if (shape == QLatin1String("3,000,000 zeros")) {
        // Compared as a 64-bit integer, the type Qt's reader gives a whole number. This too is a
        // "files" row, so it has to be settled before the texts below.
        QCOMPARE(list.last(), QVariant(0LL));
    } else if (path == QLatin1String("files")) {
        // The two shapes made of texts are left: the brackets, commas, quotes and backslashes
        // inside them must come out unescaped and complete.
        QCOMPARE(list.last().toString(), shape == QLatin1String("at the limit")
                                             ? QStringLiteral(",[{")
                                             : QStringLiteral("a,[\"{\\"));
    }
}

void TestReplyChecks::sameAsQt_data()
{
    // Qt's reading of qtText, as one item of a list when inLists is -1, else in that many more
    // lists, is what the client must make of body; invalid (refused) where Qt refuses.
    QTest::addColumn<QByteArray>("body");
    // Differs from body only where Qt cannot read the body itself: for a value without a
    // container, and for nesting deeper than Qt goes.
    QTest::addColumn<QByteArray>("qtText");
    QTest::addColumn<int>("inLists");
    // The body is its own reference. A row's name describes the input and not the outcome: whether
    // it is accepted, and as what, is asked of Qt when the row runs, so the table needs no
    // expected values.
    const auto row = [](const char *name, const QByteArray &body) {
        QTest::newRow(name) << body << body << 0;
    };

    // Numbers in every written form.
    row("zero", "[0]");
    row("minus zero", "[-0]");
    row("integers", "[1,-1,42,1700000000]");
    row("integral with a fraction", "[1.0]");
    row("integral with zeros after the point", "[1.000]");
    row("minus zero with a fraction", "[-0.0]");
    row("exponent", "[1e6]");
    row("capital exponent", "[1E6]");
    row("signed exponent", "[1e+6,1E-0]");
    row("fraction and exponent, integral", "[1.7e9]");
    row("zero with an exponent", "[0e5,-0e5]");
    row("fractions", "[1.5,-1.5,2.5e-3,1e-7]");
    row("no integer part", "[.5]");
    row("no integer part, negative", "[-.5]");
    row("no fraction digits", "[1.]");
    row("no fraction digits, exponent", "[1.e5]");
    row("smallest subnormal", "[4.9e-324]");
    row("largest double", "[1.7976931348623157e308]");
    // Less than half of the smallest subnormal, about 4.94e-324, so the nearest double is zero.
    // With the rows around it, this covers both ends of the range, where converters differ in
    // rounding to zero or infinity and in refusing.
    row("below the subnormals", "[2e-324]");
    row("past the largest double", "[1e400]");
    row("underflow", "[1e-400]");
    // 2^53 + 1 has no exact double: read through one it would become 9007199254740992. As an
    // integer it is kept whole, so the row shows which way the reader took.
    row("past 2^53", "[9007199254740993]");
    row("past 2^53 with a fraction", "[9007199254740993.0]");
    row("largest 64-bit integer", "[9223372036854775807]");
    // 2^63 does not fit a signed 64-bit integer, and its neighbour above does. The type has to
    // change between the two rows just where it does in Qt.
    row("one past the largest 64-bit integer", "[9223372036854775808]");
    row("smallest 64-bit integer", "[-9223372036854775808]");
    row("one below the smallest 64-bit integer", "[-9223372036854775809]");
    row("largest unsigned 64-bit integer", "[18446744073709551615]");
    row("2^64", "[18446744073709551616]");
    row("1e23 written out", "[100000000000000000000000]");
    row("long mantissa with exponent", "[123456789012345678901234567890e-10]");
    row("integral double past 64 bits", "[1.8446744073709552e19]");
    row("usedspace written 1e6", "[{\"name\":\"pc\",\"platform\":\"linux\",\"usedspace\":1e6}]");
    row("session id written 1.7e9", "{\"backup_session_id\":1.7e9}");
    row("leading zero", "[01]");
    row("minus alone", "[-]");
    row("point alone", "[.]");
    row("exponent without digits", "[1e]");
    row("plus sign", "[+1]");
    row("hexadecimal", "[0x10]");
    row("two points", "[1.5.5]");
    row("two minus signs", "[--1]");
    row("two exponents", "[1e5e5]");
    row("NaN", "[NaN]");
    row("Infinity", "[Infinity,-Infinity]");

    // Escapes and surrogates.
    row("empty text", "[\"\"]");
    row("plain text", "[\"Holiday at the lake.jpg\"]");
    row("every short escape", "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]");
    row("unicode escape", "[\"caf\\u00e9\"]");
    row("escaped NUL", "[\"a\\u0000b\"]");
    row("lone high surrogate", "[\"\\ud800\"]");
    row("lone high surrogate inside", "[\"a\\ud800b\"]");
    row("lone high surrogate last", "[\"a\\udbff\"]");
    row("lone low surrogate", "[\"\\udc00x\\udfff\"]");
    row("two high surrogates", "[\"\\ud800\\ud800\"]");
    row("surrogate pair", "[\"\\ud83d\\ude00\"]");
    row("surrogate pair in capitals", "[\"\\uD83D\\uDE00\"]");
    row("surrogates in reverse order", "[\"\\ude00\\ud83d\"]");
    row("lone surrogate in a name", "{\"\\ud800\":1}");
    row("unknown escapes", "[\"\\x\\a\\'\\q\"]");
    // A backslash followed by a raw byte that begins a two-byte UTF-8 character. The quote comes
    // next, so how much the escape takes decides whether the text still ends there.
    row("escaped lead byte", "[\"\\\xc3\"]");
    row("escaped lead byte before a character", "[\"\\\xc3\xc3\xa9\"]");
    row("escaped high byte", "[\"\\\xff\"]");
    row("escape of three digits", "[\"\\u12\"]");
    row("escape of no hex digits", "[\"\\uZZZZ\"]");
    // The body ends right after the backslash, so a reader must look for the end of the input
    // before it reads the escaped character.
    row("escape at the end", "[\"\\");
    // Raw characters: control characters, NUL, UTF-8 as Qt checks it.
    row("raw control character", "[\"a\x01" "b\"]");
    row("raw control characters of every kind", "[\"\x01\x08\x0b\x0c\x1b\x1f\x7f\"]");
    row("raw tab and line feed", "[\"a\tb\nc\"]");
    // The length is given because a NUL ends a plain C string: without it the body would be cut to
    // the bracket, the quote and the a. The seven bytes include the NUL and the closing bracket.
    row("raw NUL", QByteArray("[\"a\0b\"]", 7));
    row("raw NUL in a name", QByteArray("{\"a\0b\":1}", 9));
    row("raw control character and an escape", "[\"\x01\\n\x02\"]");
    row("UTF-8", "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]");
    // U+FFFE, U+FDD0 and U+10FFFF are noncharacters but well-formed UTF-8. The next rows are not:
    // U+110000 is past the range, U+D800 is a surrogate, and the overlong forms spell a slash in
    // two and three bytes.
    row("UTF-8 noncharacters", "[\"\xef\xbf\xbe\xef\xb7\x90\xf4\x8f\xbf\xbf\"]");
    row("UTF-8 past U+10FFFF", "[\"\xf4\x90\x80\x80\"]");
    row("UTF-8 surrogate", "[\"\xed\xa0\x80\"]");
    row("UTF-8 overlong", "[\"\xc0\xaf\"]");
    row("UTF-8 overlong of three bytes", "[\"\xe0\x80\xaf\"]");
    row("UTF-8 cut short", "[\"\xc3\"]");
    row("UTF-8 continuation alone", "[\"\x80\"]");
    row("UTF-8 cut short before an escape", "[\"\xe2\x82\\n\"]");
    row("byte order mark in a text", "[\"\xef\xbb\xbf" "a\"]");
    row("byte order mark in a text with an escape", "[\"\xef\xbb\xbf\\n\"]");
    row("byte order mark in a name", "{\"\xef\xbb\xbf" "k\":1}");
    row("unterminated text", "[\"abc]");

    // Duplicate names.
    row("duplicate names", "{\"a\":1,\"a\":2}");
    row("duplicate names apart", "{\"b\":1,\"a\":2,\"b\":3}");
    row("duplicate names of containers", "{\"a\":{\"x\":1},\"a\":[2],\"a\":{\"y\":3}}");
    // Both names are A once the escape is resolved, so duplicates must be sought among the
    // finished names and not in the bytes as written.
    row("duplicate name escaped", "{\"A\":1,\"\\u0041\":2}");
    row("duplicate names in entries", "[{\"name\":\"a\",\"name\":\"b\"},{\"size\":1,\"size\":2}]");
    // The names differ only by a NUL at the end. Compared as C strings they would be one and a
    // member would be lost; compared with their lengths they are two.
    row("name with NUL beside the name without", "{\"k\\u0000\":1,\"k\":2}");
    // Whether the mark at the start of a name is kept or dropped decides if this object has two
    // members or one. The row after it has the same names in the other order, which shows which of
    // the values wins.
    row("name with a byte order mark first", "{\"\xef\xbb\xbf" "k\":1,\"k\":2}");
    row("name with a byte order mark last", "{\"k\":1,\"\xef\xbb\xbf" "k\":2}");
    row("byte order mark before a high name", "{\"\xef\xbb\xbf\xef\xbf\xbd\":1,\"\\ufffd\":2}");
    row("byte order mark before a supplementary name",
        "{\"\xef\xbb\xbf\xf0\x9f\x98\x80\":1,\"\\ud83d\\ude00\":2}");

    // Empty containers, blanks, literals.
    row("empty list", "[]");
    row("empty object", "{}");
    row("empty containers inside", "[[],{},[[]],[{}],{\"a\":[],\"b\":{}}]");
    row("blanks around", " \r\n\t[ 1 , { \"a\" : [ ] } ]\n ");
    row("literals", "[true,false,null]");
    row("null member", "{\"a\":null}");
    row("literal cut short", "[nul]");
    row("literal too long", "[nulll]");
    row("literal in capitals", "[True]");
    row("form feed is no blank", "[\x0c" "1]");
    row("byte order mark first", "\xef\xbb\xbf[1]");
    row("byte order mark before a number", "\xef\xbb\xbf" "7");

    // Malformed structure.
    row("empty body", "");
    row("blanks only", "  \n ");
    row("trailing comma in a list", "[1,]");
    row("leading comma in a list", "[,1]");
    row("trailing comma in an object", "{\"a\":1,}");
    row("no comma", "[1 2]");
    row("no colon", "{\"a\" 1}");
    row("number as a name", "{1:2}");
    row("no member value", "{\"a\":}");
    row("two texts", "[\"a\"\"b\"]");
    row("garbage after", "[1] x");
    // Four bytes: the length makes the NUL after the closing bracket part of the body.
    row("NUL after", QByteArray("[1]\0", 4));
    row("two documents", "{}{}");
    row("one bracket too many", "[1]]");
    row("unterminated list", "[1,[2]");
    row("unterminated object", "{\"a\":{}");
    row("closed by the wrong bracket", "[1}");

    // A body of one value that is no container: read as Qt reads it inside a list.
    const auto scalar = [](const char *name, const QByteArray &body) {
        // Qt gets the value inside a list, and -1 tells sameAsQt() to take it out again. The
        // client is sent the bare value.
        QTest::newRow(name) << body << "[" + body + "]" << -1;
    };
    scalar("a number alone", "7");
    scalar("a fraction alone", " -0.0 ");
    scalar("a text alone", "\"a\\ud800\"");
    scalar("null alone", "null");
    // In brackets this is a sound list of two, not of one, so sameAsQt() expects a refusal: a body
    // may hold just one value.
    scalar("a number and more", "1,2");

    // Bodies long enough that what is read of them is given back as they are read.
    row("a text of 5 MiB", "[\"" + QByteArray(5 * 1024 * 1024, 'x') + "\"]");
    row("a text of 5 MiB with an escape", "[\"" + QByteArray(5 * 1024 * 1024, 'x') + "\\n\"]");
    row("40,000 real files", filesListing(40000));
    // One name loses its closing quote, so its text runs on to the next quote and the structure
    // breaks early in a long body. The whole reply must be refused, with no part of it handed on.
    row("40,000 real files, one cut short", filesListing(40000).replace("000123.jpg\"", "000123.jpg"));

    // Nesting: as deep as Qt's reader goes, one deeper, and as deep as a listing of the longest
    // local path; past what the client takes, refused as Qt refuses it.
    const auto nested = [](int depth, const QByteArray &core) {
        // The same number of opening and closing brackets around a core, which may be empty: depth
        // 2 around nothing is "[[]]".
        return QByteArray(depth, '[') + core + QByteArray(depth, ']');
    };
    QTest::newRow("1,024 lists") << nested(kQtDepth, "") << nested(kQtDepth, "") << 0;
    QByteArray objects;
    for (int i = 0; i < kQtDepth; ++i)
        objects += "{\"subdirs\":";
    objects += "1" + QByteArray(kQtDepth, '}');
    QTest::newRow("1,024 objects") << objects << objects << 0;
    // One list deeper than Qt reads, so Qt is asked for 1,024 and the result is put in one more
    // list.
    QTest::newRow("1,025 lists") << nested(kQtDepth + 1, "") << nested(kQtDepth, "") << 1;
    QTest::newRow("4,104 lists") << nested(4104, "") << nested(kQtDepth, "") << 4104 - kQtDepth;
    QTest::newRow("4,104 lists around a lone surrogate")
        << nested(4104, "\"\\ud800\x01\"") << nested(kQtDepth, "\"\\ud800\x01\"")
        << 4104 - kQtDepth;
    // 4,105 is one more than kMaxDepth. Here Qt gets the full depth, refuses it, and so sets the
    // expectation that the client refuses it as well.
    QTest::newRow("4,105 lists") << nested(4105, "") << nested(4105, "") << 0;
}

// Every body is read as Qt's reader reads it, type for type and value for value, or refused
// where Qt refuses it: only deeper nesting and a body of one plain value are read beyond it.
void TestReplyChecks::sameAsQt()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, qtText);
    QFETCH(int, inLists);
    QVariant wanted = qtReading(qtText);
    if (inLists < 0) {
        // A refused text gives an empty list here, and "1,2" one of two items; both become the
        // invalid variant and so an expected refusal. A null alone stays a valid variant holding
        // null, and so expects a success.
        const QVariantList list = wanted.toList();
        wanted = list.size() == 1 ? list.first() : QVariant();
    } else if (wanted.isValid()) {
        wanted = wrappedInLists(wanted, inLists);
    }

    server->setFault(QStringLiteral("files"), Fault::answer(200, body));
    StorageCommunication comm;
    const std::unique_ptr<ServerReply> reply(
        comm.getFiles(account.sessionId, QStringLiteral("/home/ann"), QString(), QString(), false));
    QCOMPARE(reply->status, 200);
    // Checked before the values, so that a wrong acceptance or refusal is reported as such and not
    // as a difference in type at the root.
    QCOMPARE(reply->success, wanted.isValid());
    const QString differs = difference(reply->data, wanted);
    QVERIFY2(differs.isEmpty(), qPrintable(differs));
    QCOMPARE(env->countLogged(QStringLiteral("Malformed server reply: ")), wanted.isValid() ? 0 : 1);
}

// Runs without a GUI application: the client and the server need an event loop but no window, so
// the test also works where there is no display.
QTEST_GUILESS_MAIN(TestReplyChecks)
#include "tst_replychecks.moc"
