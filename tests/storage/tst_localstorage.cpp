// Tests of SqliteLocalStorage against real database files in a private data folder.
// Runs on the test's main thread.

#include "KeyProtector.h"
#include "KeyProtector_linux.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "SqliteLocalStorage.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <sqlite3.h>

#include <functional>
#include <memory>

namespace {

// A second connection for looking at and arranging the files behind the storage's back.
class RawDb
{
public:
    // Opens with SQLITE_OPEN_READWRITE alone, without the create flag, so a wrong path is not
    // turned into an empty database. The constructor reports nothing: after a failed open, exec()
    // returns false and column() returns its marker text.
    explicit RawDb(const QString &file)
    {
        sqlite3_open_v2(QFile::encodeName(file).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr);
        // The storage under test usually has the same file open on its own connection. The timeout
        // lets this one wait up to 5 seconds for a lock instead of failing at once with a busy
        // error.
        sqlite3_busy_timeout(m_db, 5000);
    }
    // sqlite3_close() refuses to close while statements are still open, so both methods below
    // finalize theirs before they return.
    ~RawDb() { sqlite3_close(m_db); }

    // Runs a single statement with its values bound in order as text, and steps it once. That is
    // enough for schema changes and inserts; a query counts as successful too, but its rows are
    // dropped. Use column() to read.
    bool exec(const QString &sql, const QStringList &values = {})
    {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
            return false;
        QList<QByteArray> keep;
        for (int i = 0; i < values.size(); ++i) {
            keep << values.at(i).toUtf8();
            // Parameters count from 1 while the list counts from 0. SQLITE_TRANSIENT makes SQLite
            // copy the bytes during the call. An empty or null QString is bound as empty text and
            // not as SQL NULL, because constData() never returns a null pointer; rows that store
            // an empty setting rely on this.
            sqlite3_bind_text(st, i + 1, keep.last().constData(), int(keep.last().size()),
                              SQLITE_TRANSIENT);
        }
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        return rc == SQLITE_DONE || rc == SQLITE_ROW;
    }

    // The first column of every row, as text; a NULL value reads as a null string.
    QStringList column(const QString &sql, const QStringList &values = {})
    {
        QStringList out;
        sqlite3_stmt *st = nullptr;
        // A query that can't be prepared must not look like one without rows, since many checks
        // expect an empty list. The marker text makes such a check fail and shows the cause in the
        // test output.
        if (sqlite3_prepare_v2(m_db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
            return {QStringLiteral("<prepare failed>")};
        QList<QByteArray> keep;
        for (int i = 0; i < values.size(); ++i) {
            keep << values.at(i).toUtf8();
            sqlite3_bind_text(st, i + 1, keep.last().constData(), int(keep.last().size()),
                              SQLITE_TRANSIENT);
        }
        while (sqlite3_step(st) == SQLITE_ROW) {
            // The pointer belongs to the statement and is valid only until the next step or the
            // finalize, so the text is copied into a QString right away.
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, 0));
            out << (text ? QString::fromUtf8(text) : QString());
        }
        sqlite3_finalize(st);
        return out;
    }

private:
    sqlite3 *m_db = nullptr;
};

// Reader and writer of one setting behind a common QVariant signature, so that one test function
// can run table rows for settings of different types. The writer may be empty, as it is for
// date_time_format; only tests that never write may name such a setting.
struct Setting
{
    std::function<QVariant(LocalStorage &)> read;
    std::function<bool(LocalStorage &, const QVariant &)> write;
};

// Brings each integer to qint64, so that the reading and the expected value have the same type
// inside their QVariant whatever integer type the getter returns.
QVariant num(qint64 value) { return QVariant::fromValue(value); }

// The trailing Z in the text makes the result a UTC time, so the expected seconds don't depend on
// the time zone of the machine. Text that doesn't parse gives an invalid QDateTime.
QDateTime utc(const char *iso) { return QDateTime::fromString(QLatin1String(iso), Qt::ISODate); }

// Maps the key of a row in the settings table to the calls that read and write it. Because the map
// key is also the database key, the tests can use the same name for the call and for the look into
// the file. An unknown name yields a Setting with empty functions, and calling one of those
// throws.
const QMap<QString, Setting> &settings()
{
    using S = LocalStorage;
    using V = QVariant;
    // Built on the first call and kept for the whole run. The lambdas capture nothing and get the
    // storage as an argument, so they stay valid when a test replaces its storage. Reading
    // app_update_status goes through a take call, which removes the stored value.
    static const QMap<QString, Setting> table = {
        {"computer_name", {[](S &s) { return V(s.getComputerName()); },
                           [](S &s, const V &v) { return s.storeComputerName(v.toString()); }}},
        {"session_id", {[](S &s) { return V(s.getSessionId()); },
                        [](S &s, const V &v) { return s.storeSessionId(v.toString()); }}},
        {"last_backup_time", {[](S &s) { return V(s.getLastBackupTime()); },
                              [](S &s, const V &v) { return s.storeLastBackupTime(v.toDateTime()); }}},
        {"next_backup_time", {[](S &s) { return V(s.getNextBackupTime()); },
                              [](S &s, const V &v) { return s.storeNextBackupTime(v.toDateTime()); }}},
        {"backup_delta", {[](S &s) { return num(s.getBackupDelta()); },
                          [](S &s, const V &v) { return s.storeBackupDelta(v.toUInt()); }}},
        {"network_throughput", {[](S &s) { return num(s.getNetworkThroughput()); },
                                [](S &s, const V &v) { return s.storeNetworkThroughput(v.toUInt()); }}},
        {"cpu_usage", {[](S &s) { return num(s.getCpuUsage()); },
                       [](S &s, const V &v) { return s.storeCpuUsage(v.toInt()); }}},
        {"last_backup_status", {[](S &s) { return num(s.getLastBackupStatus()); },
                                [](S &s, const V &v) { return s.storeLastBackupStatus(v.toInt()); }}},
        {"last_backup_state", {[](S &s) { return num(s.getLastBackupState()); },
                               [](S &s, const V &v) { return s.storeLastBackupState(v.toInt()); }}},
        {"data_key", {[](S &s) { return V(s.getDataKey()); },
                      [](S &s, const V &v) { return s.storeDataKey(v.toByteArray()); }}},
        {"exclusions", {[](S &s) { return V(s.getExcludedExtensions()); },
                        [](S &s, const V &v) { return s.storeExcludedExtenstions(v.toStringList()); }}},
        {"app_update_status", {[](S &s) { return num(s.takeAppUpdateStatus()); },
                               [](S &s, const V &v) { return s.storeAppUpdateStatus(v.toInt()); }}},
        {"restore_dir", {[](S &s) { return V(s.getLastRestoreDirectory()); },
                         [](S &s, const V &v) { return s.storeLastRestoreDirectory(v.toString()); }}},
        {"restore_dest_folders", {[](S &s) { return V(s.getRestoreDestinationFolders()); },
                                  [](S &s, const V &v) {
                                      // Writing takes one folder while reading returns the whole
                                      // list, so in the table rows the written and the expected
                                      // value of this setting have different types.
                                      return s.storeRestoreDestinationFolder(v.toString());
                                  }}},
        {"backup_on_startup", {[](S &s) { return V(s.getBackupOnStartup()); },
                               [](S &s, const V &v) { return s.storeBackupOnStartup(v.toBool()); }}},
        {"total_disk_space", {[](S &s) { return num(s.getTotalDiskSpace()); },
                              [](S &s, const V &v) { return s.storeTotalDiskSpace(v.toULongLong()); }}},
        {"used_disk_space", {[](S &s) { return num(s.getUsedDiskSpace()); },
                             [](S &s, const V &v) { return s.storeUsedDiskSpace(v.toULongLong()); }}},
        {"supplier_type", {[](S &s) { return num(s.getSupplierType()); },
                           [](S &s, const V &v) { return s.storeSupplierType(v.toInt()); }}},
        {"date_time_format", {[](S &s) { return V(s.getDateTimeFormat()); }, nullptr}},
    };
    return table;
}

// QCOMPARE treats QString() and QString("") as equal, hence the extra check for strings. By
// default a failed check returns from this helper only: the test is marked as failed, but its
// caller continues with the next statement.
void compareValues(const QVariant &actual, const QVariant &expected)
{
    QCOMPARE(actual, expected);
    // Null and empty strings are different answers here.
    if (expected.typeId() == QMetaType::QString)
        QCOMPARE(actual.toString().isNull(), expected.toString().isNull());
}

} // namespace

// Qt Test calls init() and cleanup() around each data row, so every row starts with an empty data
// folder, no open storage and no key protector left from the row before. Tests act through the
// storage and then check its files through RawDb, which shows what was really written and not just
// what the getters return.
class TestLocalStorage : public QObject
{
    Q_OBJECT

private:
    // Declared before the storage so that it is destroyed after it: members go in reverse order,
    // and the storage has to let go of its files while their folder still exists.
    std::unique_ptr<TestEnvironment> env;
    // Null until a test calls openStorage(), because several tests must first prepare the folder
    // or use a storage of their own.
    std::unique_ptr<SqliteLocalStorage> storage;
    QString dataDir;

    // Both database names start with a dot, so a directory listing shows them only when
    // QDir::Hidden is given.
    QString configFile() const { return dataDir + QStringLiteral("/.config"); }
    QString cacheFile() const { return dataDir + QStringLiteral("/.cache"); }
    // May be called again within a test to act as the next process: the assignment destroys the
    // previous storage before init() opens the same files, so nothing held in the old object can
    // answer for the database.
    void openStorage()
    {
        storage = std::make_unique<SqliteLocalStorage>();
        QVERIFY(storage->init(dataDir));
    }
    // Tells three cases apart by the list: no entries when the key has no row, one empty entry
    // when it is stored as empty text, and one entry with the text otherwise. The temporary
    // connection ends with the statement, so it holds no lock when the storage is used next.
    QStringList settingValue(const QString &key)
    {
        return RawDb(configFile()).column(QStringLiteral("SELECT value FROM settings WHERE key = ?"),
                                          {key});
    }

private slots:
    void initTestCase()
    {
        // The wrapping key of the data key lives in a file here; the keyring form has its own test.
        qputenv("TORVALINE_KEYRING", "off");
    }

    void init()
    {
        // The order matters: the storage has its files inside the environment's folder, so it goes
        // first.
        storage.reset();
        // Without this line the new environment would be built while the old one still existed,
        // since the assignment below destroys the old object only after make_unique has finished.
        env.reset();
        env = std::make_unique<TestEnvironment>();
        // The protector is shared by the whole process. Dropping it keeps a row from working with
        // a wrapping key, or with a protector set by a test, that belongs to the folder of an
        // earlier row.
        KeyProtector::setInstance({});
        dataDir = env->dataDirectory();
        QVERIFY(makePrivateFolder(dataDir));
    }

    // Runs after a failed check too, so the unusable protector that dataKeyEdgeCases installs
    // doesn't reach the next test even when that test stops halfway.
    void cleanup()
    {
        storage.reset();
        KeyProtector::setInstance({});
    }

    // The first pointer is held while the second is fetched, so equal addresses really mean one
    // object and not a new one at a reused address. The cast checks which implementation the
    // interface hands out.
    void instanceIsShared()
    {
        const QSharedPointer<LocalStorage> first = LocalStorage::getInstance();
        const QSharedPointer<LocalStorage> second = LocalStorage::getInstance();
        QVERIFY(first);
        QCOMPARE(first.data(), second.data());
        QVERIFY(dynamic_cast<SqliteLocalStorage *>(first.data()));
    }

    void initCreatesOrReusesFiles_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("first init in an empty folder") << false;
        QTest::newRow("second init on the same files") << true;
    }

    void initCreatesOrReusesFiles()
    {
        QFETCH(bool, existing);
        if (existing) {
            // Lives only inside this block, so its files are closed again before the second
            // storage opens them.
            SqliteLocalStorage first;
            QVERIFY(first.init(dataDir));
            QVERIFY(first.storeComputerName(QStringLiteral("kept")));
            // The flag is the row's checked value, so false means still to be uploaded. That is
            // why getFileFromUploadCache() can return this path further down.
            QVERIFY(first.storeFileInUploadCache(QStringLiteral("/kept/file"), false));
        }
        // Checks the starting point, so that the files found later are known to come from the init
        // under test. Without QDir::Hidden the folder would look empty in both rows.
        QCOMPARE(QDir(dataDir).entryList(QDir::Files | QDir::Hidden).isEmpty(), !existing);

        openStorage();
        QVERIFY(QFileInfo(configFile()).isFile());
        QVERIFY(QFileInfo(cacheFile()).isFile());
        // SQLite keeps tables of its own under the sqlite_ prefix, for example the one that
        // AUTOINCREMENT needs. They are left out so that the lists hold just the tables the
        // storage defines.
        const QString tables = QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table' "
                                              "AND name NOT LIKE 'sqlite_%' ORDER BY name");
        QCOMPARE(RawDb(configFile()).column(tables), QStringList({"directories", "settings"}));
        QCOMPARE(RawDb(cacheFile()).column(tables), QStringList({"blocks", "files"}));
        QCOMPARE(storage->getComputerName(), existing ? QStringLiteral("kept") : QString());
        QCOMPARE(storage->getFileFromUploadCache(),
                 existing ? QStringLiteral("/kept/file") : QString());
        QVERIFY(!env->logged(QStringLiteral("SQLite"), QtCriticalMsg));
    }

    void initFailsOnUnusableFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("asFolder");
        QTest::addColumn<QString>("expectedLog");
        // The two rows fail at different points. A folder can't be opened as a file, so opening
        // ends with code 14, SQLITE_CANTOPEN. A text file opens without complaint, because SQLite
        // looks at the content only when the first statement needs it, and then gives code 26,
        // SQLITE_NOTADB. The blanks in the texts must match the logged line exactly.
        QTest::newRow(".config is a folder")
            << ".config" << true << QStringLiteral("sqlLite db open error:  14 ");
        QTest::newRow(".cache is no database")
            << ".cache" << false
            << QStringLiteral("SQLite exec query error:  26 , msg:  \"file is not a database\" ");
    }

    void initFailsOnUnusableFile()
    {
        QFETCH(QString, file);
        QFETCH(bool, asFolder);
        QFETCH(QString, expectedLog);
        const QString path = dataDir + QLatin1Char('/') + file;
        // The content must not be empty: SQLite takes a file of zero length for a new database,
        // and init would then succeed.
        const QByteArray garbage("These are the notes of a user, not a database.\n");
        if (asFolder) {
            // Creates the folder in the database's place together with a subfolder, so that
            // replacing or emptying it would be noticed below.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
        } else {
            QFile out(path);
            QVERIFY(out.open(QIODevice::WriteOnly));
            out.write(garbage);
        }

        SqliteLocalStorage broken;
        QVERIFY(!broken.init(dataDir));
        // The expected text has to equal a whole logged message, not a part of one. All messages
        // are printed when it is not found.
        QVERIFY2(env->messageTexts().contains(expectedLog), qPrintable(env->messageTexts().join('\n')));
        QCOMPARE(env->countLogged(QStringLiteral("sqlLite db open error")), asFolder ? 1 : 0);

        // A failed init has to leave what it found in place: the folder with its subfolder, or the
        // file byte for byte.
        if (asFolder) {
            QVERIFY(QFileInfo(path).isDir());
            QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());
        } else {
            QFile in(path);
            QVERIFY(in.open(QIODevice::ReadOnly));
            QCOMPARE(in.readAll(), garbage);
        }
    }

    void failedWriteIsLoggedAtStepAndFinalize()
    {
        openStorage();
        const QString path = QStringLiteral("/home/u/a.txt");
        // The row must exist first. The trigger fires once for each row an UPDATE touches, so for
        // an unknown path it would never run.
        QVERIFY(storage->storeFileInUploadCache(path, true));
        // Makes every update of the table fail with a run-time error, because the absolute value
        // of the smallest 64-bit integer doesn't fit in 64 bits. It is written as a subtraction
        // since SQLite would read the positive literal 9223372036854775808 as a floating-point
        // number, which has no such overflow.
        QVERIFY(RawDb(cacheFile())
                    .exec(QStringLiteral("CREATE TRIGGER fail_update BEFORE UPDATE ON files BEGIN "
                                         "SELECT abs(-9223372036854775807 - 1); END")));
        QVERIFY(!storage->storeFileVersion(path, 2));
        // The whole list is compared, so exactly these two messages may appear, in this order.
        // sqlite3_finalize() returns the error of the failed step again, which is why one failure
        // is logged twice; code 1 is SQLITE_ERROR.
        QCOMPARE(env->messageTexts(),
                 QStringList({"SQLite step error: storeFileVersion,  \"integer overflow\" ",
                              "SQLite finalize error:  1 , errmsg:  \"integer overflow\" "}));
        QCOMPARE(storage->getFileVersion(path), 0);
    }

    // The readings of an empty settings table. The string settings expect a null string, which
    // compareValues() tells apart from a stored empty one.
    void settingDefaults_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("computer_name") << "computer_name" << QVariant(QString());
        QTest::newRow("session_id") << "session_id" << QVariant(QString());
        QTest::newRow("last_backup_time") << "last_backup_time" << QVariant(QDateTime());
        QTest::newRow("next_backup_time") << "next_backup_time" << QVariant(QDateTime());
        QTest::newRow("backup_delta") << "backup_delta" << num(86400);
        QTest::newRow("network_throughput") << "network_throughput" << num(75);
        QTest::newRow("cpu_usage") << "cpu_usage" << num(1);
        QTest::newRow("last_backup_status") << "last_backup_status" << num(3);
        QTest::newRow("last_backup_state") << "last_backup_state" << num(2);
        QTest::newRow("data_key") << "data_key" << QVariant(QByteArray());
        QTest::newRow("exclusions") << "exclusions" << QVariant(QStringList());
        QTest::newRow("app_update_status") << "app_update_status" << num(2);
        QTest::newRow("restore_dir") << "restore_dir" << QVariant(QString());
        QTest::newRow("restore_dest_folders") << "restore_dest_folders" << QVariant(QStringList());
        QTest::newRow("backup_on_startup") << "backup_on_startup" << QVariant(false);
        QTest::newRow("total_disk_space") << "total_disk_space" << num(0);
        QTest::newRow("used_disk_space") << "used_disk_space" << num(0);
        QTest::newRow("supplier_type") << "supplier_type" << num(255);
        // The only test row for this setting, as its table entry has no writer.
        QTest::newRow("date_time_format") << "date_time_format"
                                          << QVariant(QStringLiteral("hh:mm:ss dd.MM.yyyy"));
    }

    void settingDefaults()
    {
        QFETCH(QString, setting);
        QFETCH(QVariant, expected);
        openStorage();
        compareValues(settings().value(setting).read(*storage), expected);
        // Reading a default must not write it to the table, so the key still has no row
        // afterwards.
        QVERIFY(settingValue(setting).isEmpty());
        QVERIFY(!env->logged(QStringLiteral("SQLite"), QtCriticalMsg));
    }

    // Each row gives the value written, the text expected in the database and the value read back.
    // They are separate columns because some values are stored as given but read as something
    // else: a throughput of 0 is stored as "0" and read as 75.
    void settingRoundTrip_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QVariant>("written");
        QTest::addColumn<QString>("storedText");
        QTest::addColumn<QVariant>("expected");

        // Taking the values as QVariant parameters converts them on the way in. The columns are
        // declared as QVariant, and Qt Test accepts only data of exactly the declared type.
        auto row = [](const char *name, const char *setting, const QVariant &written,
                      const QString &stored, const QVariant &expected) {
            QTest::newRow(name) << QString::fromLatin1(setting) << written << stored << expected;
        };
        const QString name = QStringLiteral("Büro-PC 7");
        // Quotes and a statement separator inside a value must arrive in the table unchanged,
        // which holds when the value is bound and not pasted into the SQL text.
        const QString quotes = QStringLiteral("a'b\"c'); DROP TABLE settings; --");
        row("computer name", "computer_name", name, name, name);
        row("session id with quotes", "session_id", quotes, quotes, quotes);
        // Storing an empty string is not the same as never storing one: it reads back as empty but
        // not null, while the default is null.
        row("session id emptied", "session_id", QString(""), "", QString(""));
        row("restore dir", "restore_dir", QStringLiteral("/home/u/Restored files"),
            "/home/u/Restored files", QStringLiteral("/home/u/Restored files"));
        row("last backup time", "last_backup_time", utc("2024-05-01T10:00:00Z"), "1714557600",
            utc("2024-05-01T10:00:00Z"));
        // 2208988800 seconds is above 2147483647, the largest signed 32-bit number, so a time cut
        // to 32 bits would come back wrong.
        row("last backup time after 2038", "last_backup_time", utc("2040-01-01T00:00:00Z"),
            "2208988800", utc("2040-01-01T00:00:00Z"));
        // An invalid time is stored as -1 and reads back as invalid, so a time can be cleared
        // without removing its row.
        row("last backup time invalid", "last_backup_time", QDateTime(), "-1", QDateTime());
        row("next backup time", "next_backup_time", utc("2038-01-19T03:14:08Z"), "2147483648",
            utc("2038-01-19T03:14:08Z"));
        row("next backup time invalid", "next_backup_time", QDateTime(), "-1", QDateTime());
        // One minute before 1970 is stored as -60 but read as no time at all: the reader doesn't
        // accept negative seconds.
        row("next backup time before 1970", "next_backup_time", utc("1969-12-31T23:59:00Z"), "-60",
            QDateTime());
        row("backup delta", "backup_delta", 14400u, "14400", num(14400));
        row("network throughput", "network_throughput", 85u, "85", num(85));
        row("network throughput 0", "network_throughput", 0u, "0", num(75));
        row("cpu usage 0", "cpu_usage", 0, "0", num(0));
        // For this setting -1 alone reads as the default 1. The rows around it show that 0 and -2
        // are returned as stored, so the check is for that one value and not for everything below
        // 1.
        row("cpu usage -1", "cpu_usage", -1, "-1", num(1));
        row("cpu usage -2", "cpu_usage", -2, "-2", num(-2));
        row("last backup status", "last_backup_status", 4, "4", num(4));
        row("last backup state", "last_backup_state", 9, "9", num(9));
        row("app update failed", "app_update_status", 0, "0", num(0));
        row("app update succeeded", "app_update_status", 1, "1", num(1));
        row("backup on startup set", "backup_on_startup", true, "1", true);
        row("backup on startup clear", "backup_on_startup", false, "0", false);
        row("total disk space", "total_disk_space", quint64(1048576), "1048576", num(1048576));
        row("total disk space above 2^31-1", "total_disk_space", quint64(3000000000u),
            "3000000000", num(3000000000LL));
        row("used disk space above 2^32", "used_disk_space", quint64(5000000000ULL), "5000000000",
            num(5000000000LL));
        // The largest unsigned 64-bit number is written out in full, but it is beyond the signed
        // range, which ends at 9223372036854775807, and so it reads as 0.
        row("used disk space beyond qint64", "used_disk_space", quint64(18446744073709551615ULL),
            "18446744073709551615", num(0));
        row("supplier type", "supplier_type", 2, "2", num(2));
        row("supplier type none", "supplier_type", 255, "255", num(255));
        row("exclusions", "exclusions", QStringList({"exe", "tmp"}), "exe|tmp",
            QStringList({"exe", "tmp"}));
        // The empty entry leaves two bars side by side in the stored text, and reading skips it:
        // three entries go in and two come out.
        row("exclusions with an empty entry", "exclusions", QStringList({"exe", "", "tmp"}),
            "exe||tmp", QStringList({"exe", "tmp"}));
        row("exclusions emptied", "exclusions", QStringList(), "", QStringList());
        row("one restore folder", "restore_dest_folders", QStringLiteral("/r/one"), "/r/one",
            QStringList({"/r/one"}));
    }

    void settingRoundTrip()
    {
        QFETCH(QString, setting);
        QFETCH(QVariant, written);
        QFETCH(QString, storedText);
        QFETCH(QVariant, expected);
        openStorage();
        // value() returns a copy; binding it to a const reference keeps that copy alive until the
        // end of the function.
        const Setting &s = settings().value(setting);
        QVERIFY(s.write(*storage, written));
        // Comparing with a list of one checks two things at once: the text is right, and the key
        // has a single row.
        QCOMPARE(settingValue(setting), QStringList({storedText}));
        compareValues(s.read(*storage), expected);

        // A later process reads the same.
        if (setting != QLatin1String("app_update_status")) {
            // The update status is left out above because the first read has already removed it,
            // and a second one would give the default 2. For the others the new storage shows that
            // the value came from the file.
            openStorage();
            compareValues(s.read(*storage), expected);
        }
        QVERIFY(!env->logged(QStringLiteral("SQLite"), QtCriticalMsg));
    }

    // Texts that the storage's own writers may never produce, such as words in place of numbers,
    // values out of range and stray separators. They are put straight into the table, and reading
    // them must give a usable value, which for most broken numbers is the setting's default.
    void settingOddReadings_data()
    {
        QTest::addColumn<QString>("setting");
        QTest::addColumn<QString>("storedText");
        QTest::addColumn<QVariant>("expected");
        auto row = [](const char *name, const char *setting, const char *stored,
                      const QVariant &expected) {
            QTest::newRow(name) << QString::fromLatin1(setting) << QString::fromUtf8(stored)
                                << expected;
        };
        row("throughput 0", "network_throughput", "0", num(75));
        row("throughput negative", "network_throughput", "-4", num(75));
        row("throughput no number", "network_throughput", "fast", num(75));
        row("backup delta 0", "backup_delta", "0", num(86400));
        row("backup delta negative", "backup_delta", "-1", num(86400));
        row("cpu -1", "cpu_usage", "-1", num(1));
        row("cpu no number", "cpu_usage", "abc", num(1));
        row("cpu empty", "cpu_usage", "", num(1));
        // 4294967296 is 2^32, whose low 32 bits are all zero. A reader that just cut it down would
        // return 0, which is a valid setting here; the expected 1 shows that the text is rejected
        // as a whole.
        row("cpu beyond 32 bits", "cpu_usage", "4294967296", num(1));
        row("status -1", "last_backup_status", "-1", num(3));
        row("state no number", "last_backup_state", "x", num(2));
        row("supplier -1", "supplier_type", "-1", num(255));
        // Only the text "1" switches the flag on; another number isn't taken as true.
        row("startup flag 2", "backup_on_startup", "2", false);
        row("startup flag 1", "backup_on_startup", "1", true);
        // Zero counts as no time here, although it is the valid moment 1970-01-01.
        row("next time 0", "next_backup_time", "0", QDateTime());
        row("next time no number", "next_backup_time", "soon", QDateTime());
        row("next time 2100", "next_backup_time", "4102444800", utc("2100-01-01T00:00:00Z"));
        row("last time 32-bit limit", "last_backup_time", "2147483647", utc("2038-01-19T03:14:07Z"));
        row("disk space above 2^31-1", "total_disk_space", "2147483648", num(2147483648LL));
        row("disk space negative", "total_disk_space", "-5", num(0));
        row("disk space no number", "used_disk_space", "lots", num(0));
        // Twenty digits that exceed even the unsigned 64-bit limit of 18446744073709551615, so the
        // conversion itself fails and the reading is 0.
        row("disk space beyond 64 bits", "used_disk_space", "99999999999999999999", num(0));
        row("exclusions of bars only", "exclusions", "|||", QStringList());
        row("restore folders with empty places", "restore_dest_folders", "|/a||/b|",
            QStringList({"/a", "/b"}));
        // The counterpart of the default: once a row exists, an empty name reads as empty and not
        // as null.
        row("empty computer name", "computer_name", "", QString(""));
        row("update status text", "app_update_status", "later", num(2));
    }

    void settingOddReadings()
    {
        QFETCH(QString, setting);
        QFETCH(QString, storedText);
        QFETCH(QVariant, expected);
        openStorage();
        // REPLACE works whether or not the key already has a row. The storage is open while this
        // second connection writes, so the read below also shows that changes made from outside
        // are seen.
        QVERIFY(RawDb(configFile())
                    .exec(QStringLiteral("REPLACE INTO settings (key, value) VALUES (?, ?)"),
                          {setting, storedText}));
        compareValues(settings().value(setting).read(*storage), expected);
    }

    void takeAppUpdateStatusRemovesTheKey()
    {
        openStorage();
        QVERIFY(storage->storeAppUpdateStatus(1));
        QCOMPARE(storage->takeAppUpdateStatus(), 1);
        QVERIFY(settingValue(QStringLiteral("app_update_status")).isEmpty());
        // The second call finds no row and gives 2, the same answer as in a new database. A status
        // is thus reported once only.
        QCOMPARE(storage->takeAppUpdateStatus(), 2);
    }

    // The list holds at most six folders, newest first, each once. Storing A to G gives G F E D C
    // B, with A pushed out. Storing D again lifts it to the front and gives D G F E C B; the
    // length doesn't change, so nothing else is lost and A does not return.
    void restoreFoldersMostRecentFirst_data()
    {
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("seven folders keep the newest six")
            << QStringList({"A", "B", "C", "D", "E", "F", "G"})
            << QStringList({"G", "F", "E", "D", "C", "B"});
        QTest::newRow("a folder used again moves to the front")
            << QStringList({"A", "B", "C", "D", "E", "F", "G", "D"})
            << QStringList({"D", "G", "F", "E", "C", "B"});
        QTest::newRow("the front folder again")
            << QStringList({"A", "B", "B"}) << QStringList({"B", "A"});
        QTest::newRow("case tells folders apart")
            << QStringList({"/r/x", "/R/X"}) << QStringList({"/R/X", "/r/x"});
        QTest::newRow("six distinct folders all kept")
            << QStringList({"1", "2", "3", "4", "5", "6"})
            << QStringList({"6", "5", "4", "3", "2", "1"});
    }

    void restoreFoldersMostRecentFirst()
    {
        QFETCH(QStringList, stored);
        QFETCH(QStringList, expected);
        openStorage();
        for (const QString &folder : stored)
            QVERIFY(storage->storeRestoreDestinationFolder(folder));
        QCOMPARE(storage->getRestoreDestinationFolders(), expected);
        // Checks the stored text as well: the folders are joined by bars in the same order as they
        // are returned, and the dropped ones are gone from the file.
        QCOMPARE(settingValue(QStringLiteral("restore_dest_folders")),
                 QStringList({expected.join('|')}));
    }

    void uploadQueueOrder_data()
    {
        // Steps: "add:p" stores p not queued, "requeue:p" stores p queued, "queue:p" and
        // "unqueue:p" change the flag, "reset" ends a run, "clear" empties the cache.
        QTest::addColumn<QStringList>("steps");
        // The paths that the queue hands out until it is empty, in order.
        QTest::addColumn<QStringList>("taken");
        // The number of rows left in the table after all queued files were taken. Taking a file
        // clears its flag but keeps its row, so this isn't the number of files still waiting.
        QTest::addColumn<int>("rows");
        // /a7 is queued before /e3, but /e3 was added third and /a7 seventh, so /e3 comes out
        // first.
        QTest::newRow("smallest row number first, not queueing order")
            << QStringList({"add:/g1", "add:/f2", "add:/e3", "add:/d4", "add:/c5", "add:/b6",
                            "add:/a7", "queue:/a7", "queue:/e3"})
            << QStringList({"/e3", "/a7"}) << 7;
        // /a gets row 1 and loses its place in the queue when it is stored again as checked. /c
        // has row 2; /b has row 3 and is queued by its second store. That leaves /c and then /b,
        // with three rows and not five.
        QTest::newRow("storing again keeps the row and takes the last flag")
            << QStringList({"requeue:/a", "add:/a", "requeue:/c", "add:/b", "requeue:/b"})
            << QStringList({"/c", "/b"}) << 3;
        QTest::newRow("a file put back keeps its place")
            << QStringList({"add:/b", "add:/a", "queue:/a", "requeue:/b"})
            << QStringList({"/b", "/a"}) << 2;
        // Changing the flag of an unknown path succeeds without adding a row, so only /a is
        // counted.
        QTest::newRow("unqueued files are not taken")
            << QStringList({"requeue:/a", "unqueue:/a", "queue:/unknown"}) << QStringList() << 1;
        QTest::newRow("end of a run empties the queue")
            << QStringList({"requeue:/a", "requeue:/b", "reset"}) << QStringList() << 2;
        QTest::newRow("clearing drops every row")
            << QStringList({"requeue:/a", "requeue:/b", "clear"}) << QStringList() << 0;
    }

    void uploadQueueOrder()
    {
        QFETCH(QStringList, steps);
        QFETCH(QStringList, taken);
        QFETCH(int, rows);
        openStorage();
        for (const QString &step : steps) {
            const QString op = step.section(':', 0, 0);
            // Takes everything after the first colon. A step without a colon, such as "reset",
            // gives an empty path, which its branch doesn't use.
            const QString path = step.section(':', 1);
            if (op == QLatin1String("add"))
                QVERIFY(storage->storeFileInUploadCache(path, true));
            else if (op == QLatin1String("requeue"))
                QVERIFY(storage->storeFileInUploadCache(path, false));
            else if (op == QLatin1String("queue"))
                QVERIFY(storage->updateCheckedForFileInUploadCache(path, false));
            else if (op == QLatin1String("unqueue"))
                QVERIFY(storage->updateCheckedForFileInUploadCache(path, true));
            else if (op == QLatin1String("reset"))
                QVERIFY(storage->resetUploadCache(false));
            else if (op == QLatin1String("clear"))
                QVERIFY(storage->resetUploadCache(true));
        }
        QStringList got;
        // Each call takes one file off the queue, and a null string says that none is left.
        for (QString path = storage->getFileFromUploadCache(); !path.isNull();
             path = storage->getFileFromUploadCache()) {
            got << path;
            // Stops the loop if a file were handed out again and again. No row of the table queues
            // anywhere near ten files, so the limit can't be reached by correct results.
            QVERIFY(got.size() <= 10);
        }
        QCOMPARE(got, taken);
        QCOMPARE(RawDb(cacheFile()).column(QStringLiteral("SELECT count(*) FROM files")),
                 QStringList({QString::number(rows)}));
        QVERIFY(!env->logged(QStringLiteral("SQLite"), QtCriticalMsg));
    }

    // Taking the next queued file reads an index of the queued rows, not the whole table: a
    // first backup would otherwise cost time in the square of its file count. Also for a cache
    // made before the index existed.
    void uploadQueuePickUsesIndex()
    {
        QVERIFY(QDir().mkpath(dataDir));
        // RawDb doesn't create files, so an empty one is made here, which SQLite accepts as a new
        // database. The temporary QFile closes it at the end of the statement.
        QVERIFY(QFile(cacheFile()).open(QIODevice::WriteOnly));
        {
            RawDb old(cacheFile());
            // A files table as such a cache would have it, without the index, so the storage has
            // to add the index to a table that already exists. The connection closes with the
            // block, before the storage opens the file.
            QVERIFY(old.exec(QStringLiteral(
                "CREATE TABLE files (fileid INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE, "
                "moddate INTEGER, version INTEGER, checked INTEGER)")));
            // Gets row number 1 and is queued, so it must be the first file taken at the end of
            // the test.
            QVERIFY(old.exec(QStringLiteral(
                "INSERT INTO files (path, moddate, version, checked) VALUES ('/old', 0, 0, 0)")));
        }
        openStorage();
        for (int i = 0; i < 200; ++i)
            QVERIFY(storage->storeFileInUploadCache(QStringLiteral("/f%1").arg(i), true));
        // The only queued file among the 200 added, with 150 others stored before it.
        QVERIFY(storage->updateCheckedForFileInUploadCache(QStringLiteral("/f150"), false));

        // RawDb::column() returns only the first column, but the readable text of a query plan is
        // in the fourth, index 3. This test therefore uses a connection of its own, read-only
        // because it changes nothing.
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open_v2(QFile::encodeName(cacheFile()).constData(), &db,
                                 SQLITE_OPEN_READONLY, nullptr),
                 SQLITE_OK);
        // The plan is that of the query text given here, not of a call on the storage. If the
        // storage's way of picking a file changes, this text has to be kept in step with it by
        // hand.
        sqlite3_stmt *plan = nullptr;
        QCOMPARE(sqlite3_prepare_v2(db,
                                    "EXPLAIN QUERY PLAN SELECT path, fileid FROM files "
                                    "WHERE checked = 0 ORDER BY fileid",
                                    -1, &plan, nullptr),
                 SQLITE_OK);
        QStringList steps;
        while (sqlite3_step(plan) == SQLITE_ROW)
            steps << QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(plan, 3)));
        sqlite3_finalize(plan);
        sqlite3_close(db);
        // Exactly one step is allowed. A second one for sorting would mean that the index doesn't
        // deliver the rows in fileid order. The wording of plans comes from SQLite and may differ
        // between its releases.
        QCOMPARE(steps, QStringList({QStringLiteral("SCAN files USING INDEX files_queued")}));

        QCOMPARE(storage->getFileFromUploadCache(), QStringLiteral("/old"));
        QCOMPARE(storage->getFileFromUploadCache(), QStringLiteral("/f150"));
        // QCOMPARE doesn't tell null from empty here; what matters is that both queued files have
        // been taken and none of the other 199 follows.
        QCOMPARE(storage->getFileFromUploadCache(), QString());
    }

    void fileRecords()
    {
        openStorage();
        const QString path = QStringLiteral("/home/u/docs/report.odt");
        const QString hash1 = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");
        const QString hash2 = QStringLiteral("2fd4e1c67a2d28fced849ee1bb76e7391b93eb12");

        // Unknown path: nothing is stored and nothing fails loudly.
        QVERIFY(!storage->removeFileFromUploadCache(path));
        // A block can be stored only for a file that has a row; for an unknown path the call
        // returns false and adds nothing.
        QVERIFY(!storage->storeFileBlock(path, 1, hash1));
        QCOMPARE(storage->getFileBlock(path, 1), QString());
        QCOMPARE(storage->getFileVersion(path), 0);
        QVERIFY(!storage->getFileDate(path).isValid());

        QVERIFY(storage->storeFileInUploadCache(path, true));
        // A file that is known but has no date yet gives the same answer as an unknown one, so
        // this reading can't be used to find out whether a file is in the cache.
        QVERIFY(!storage->getFileDate(path).isValid());
        const QDateTime modified = utc("2040-02-03T04:05:06Z");
        QVERIFY(storage->storeFileDate(path, modified));
        QVERIFY(storage->storeFileVersion(path, 3));
        QVERIFY(storage->storeFileBlock(path, 1, hash1));
        QVERIFY(storage->storeFileBlock(path, 2, hash1));
        // Storing the same block number again replaces the hash. The two hashes differ so that the
        // check below can tell which one was kept.
        QVERIFY(storage->storeFileBlock(path, 2, hash2));
        QCOMPARE(storage->getFileDate(path), modified);
        // The date is kept as whole seconds since 1970. The year 2040 is past the signed 32-bit
        // range, so a shortened value would show up here.
        QCOMPARE(RawDb(cacheFile()).column(QStringLiteral("SELECT moddate FROM files")),
                 QStringList({QString::number(modified.toSecsSinceEpoch())}));
        QCOMPARE(storage->getFileVersion(path), 3);
        QCOMPARE(storage->getFileBlock(path, 1), hash1);
        QCOMPARE(storage->getFileBlock(path, 2), hash2);
        QCOMPARE(storage->getFileBlock(path, 3), QString());

        // Storing the file again keeps its date, version and blocks.
        QVERIFY(storage->storeFileInUploadCache(path, false));
        QCOMPARE(storage->getFileVersion(path), 3);
        QCOMPARE(storage->getFileBlock(path, 2), hash2);

        QVERIFY(storage->removeFileBlock(path, 1));
        QCOMPARE(storage->getFileBlock(path, 1), QString());

        // Emptying the cache keeps block rows, but a new row for the path has none.
        QVERIFY(storage->resetUploadCache(true));
        QVERIFY(storage->storeFileInUploadCache(path, true));
        QCOMPARE(storage->getFileBlock(path, 2), QString());
        // Block 1 was removed above, so the single row left is block 2 of the old file row. It
        // survives the emptying, yet the same path no longer finds it: blocks belong to a file's
        // row and not to its path.
        QCOMPARE(RawDb(cacheFile()).column(QStringLiteral("SELECT count(*) FROM blocks")),
                 QStringList({"1"}));

        QVERIFY(storage->storeFileBlock(path, 1, hash1));
        QVERIFY(storage->removeFileFromUploadCache(path));
        QCOMPARE(RawDb(cacheFile()).column(QStringLiteral("SELECT count(*) FROM files")),
                 QStringList({"0"}));
        QVERIFY(storage->vacuum());
        QVERIFY(!env->logged(QStringLiteral("SQLite"), QtCriticalMsg));
    }

    void storeDirectories_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("paths");
        // When it isn't empty, a trigger makes the insert of this one path fail, while the others
        // still succeed.
        QTest::addColumn<QString>("failingPath");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("replaces the list in order")
            << QStringList({"/a", "/b"}) << QStringList({"/d", "/c", "/home/u/file.txt"})
            << QString() << true << QStringList({"/d", "/c", "/home/u/file.txt"});
        // The second /x is skipped and the call still returns true, though the rejected insert is
        // logged.
        QTest::newRow("a path given twice is stored once")
            << QStringList() << QStringList({"/x", "/x", "/y"}) << QString() << true
            << QStringList({"/x", "/y"});
        QTest::newRow("an empty list empties it")
            << QStringList({"/a"}) << QStringList() << QString() << true << QStringList();
        // /c is inserted before /boom fails, and the old list has been given up by then. Getting
        // /a and /b back shows that the replacement takes effect as a whole or not at all.
        QTest::newRow("a failing insert keeps the stored list")
            << QStringList({"/a", "/b"}) << QStringList({"/c", "/boom", "/d"})
            << QStringLiteral("/boom") << false << QStringList({"/a", "/b"});
    }

    void storeDirectories()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, paths);
        QFETCH(QString, failingPath);
        QFETCH(bool, result);
        QFETCH(QStringList, expected);
        openStorage();
        // Stored before the trigger is made, so only the second call can run into it.
        QVERIFY(storage->storeDirectories(before));
        QCOMPARE(storage->getDirectories(), before);
        if (!failingPath.isEmpty()) {
            // abs() of the smallest integer is a run-time error: the insert of that path fails.
            QVERIFY(RawDb(configFile())
                        .exec(QStringLiteral("CREATE TRIGGER fail_insert BEFORE INSERT ON directories "
                                             "WHEN NEW.path = '%1' BEGIN "
                                             "SELECT abs(-9223372036854775807 - 1); END")
                                  .arg(failingPath)));
        }
        QCOMPARE(storage->storeDirectories(paths), result);
        QCOMPARE(storage->getDirectories(), expected);
        // A step error is expected for the failing path and also for a repeated one: {"/x", "/x",
        // "/y"} loses one entry in removeDuplicates(), which gives true. That call changes the
        // local list, so it comes last, after paths has been stored.
        QCOMPARE(env->logged(QStringLiteral("SQLite step error: storeDirectories, ")),
                 !failingPath.isEmpty() || paths.removeDuplicates() > 0);
    }

    // Files are matched as everything below the folder, which is the folder's path followed by a
    // slash, while the list of folders is matched by the exact path. The rows use names that a
    // loose prefix or an unescaped LIKE pattern would also hit.
    void removeDirectory_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("files");
        QTest::addColumn<QStringList>("folders");
        QTest::addColumn<QStringList>("remainingFiles");
        QTest::addColumn<QStringList>("remainingFolders");
        // /a/data2/z and /a/database begin with the same letters but lack the slash. /a/data also
        // stays as a file entry, since it isn't below itself, but it is removed from the list of
        // folders.
        QTest::newRow("sibling sharing a prefix stays")
            << "/a/data"
            << QStringList({"/a/data/x", "/a/data/sub/y", "/a/data2/z", "/a/data", "/a/database"})
            << QStringList({"/a/data", "/a/data2"})
            << QStringList({"/a/data2/z", "/a/data", "/a/database"}) << QStringList({"/a/data2"});
        QTest::newRow("underscore stands for itself")
            << "/a_b" << QStringList({"/a_b/x", "/axb/y", "/a_b2/z"})
            << QStringList({"/a_b", "/axb"}) << QStringList({"/axb/y", "/a_b2/z"})
            << QStringList({"/axb"});
        // As a raw LIKE pattern, /p%q/% would match all four files, because a percent sign stands
        // for any run of characters. Only /p%q/x may go.
        QTest::newRow("percent stands for itself")
            << "/p%q" << QStringList({"/p%q/x", "/pzzq/y", "/p%/q/z", "/p%qq/w"})
            << QStringList({"/p%q", "/pzzq"}) << QStringList({"/pzzq/y", "/p%/q/z", "/p%qq/w"})
            << QStringList({"/pzzq"});
        // LIKE ignores the case of ASCII letters by default, so it alone would also remove the
        // files under /DATA and /Data.
        QTest::newRow("other case stays")
            << "/data" << QStringList({"/data/x", "/DATA/y", "/Data/z"})
            << QStringList({"/data", "/DATA"}) << QStringList({"/DATA/y", "/Data/z"})
            << QStringList({"/DATA"});
        // The folder has 5 characters but 7 bytes in UTF-8, so a prefix measured in one unit and
        // cut in the other would miss its files.
        QTest::newRow("non-ASCII folder")
            << QStringLiteral("/dätä") << QStringList({"/dätä/x", "/DÄTÄ/y", "/dätä2/z"})
            << QStringList({"/dätä"}) << QStringList({"/DÄTÄ/y", "/dätä2/z"}) << QStringList();
        QTest::newRow("quote in the folder name")
            << "/o'brien" << QStringList({"/o'brien/x", "/o'brienx/y"})
            << QStringList({"/o'brien"}) << QStringList({"/o'brienx/y"}) << QStringList();
    }

    void removeDirectory()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, files);
        QFETCH(QStringList, folders);
        QFETCH(QStringList, remainingFiles);
        QFETCH(QStringList, remainingFolders);
        openStorage();
        const QString hash = QStringLiteral("0123456789abcdef0123456789abcdef01234567");
        QVERIFY(storage->storeDirectories(folders));
        for (const QString &file : files) {
            QVERIFY(storage->storeFileInUploadCache(file, true));
            // One block for each file, so that the number of blocks at the end can be compared
            // directly with the number of files left.
            QVERIFY(storage->storeFileBlock(file, 1, hash));
        }

        QVERIFY(storage->removeDirectory(folder));
        QCOMPARE(RawDb(cacheFile()).column(QStringLiteral("SELECT path FROM files ORDER BY fileid")),
                 remainingFiles);
        QCOMPARE(storage->getDirectories(), remainingFolders);
        for (const QString &file : remainingFiles)
            QCOMPARE(storage->getFileBlock(file, 1), hash);
        // The blocks of removed files must go with them. In the first row five files start out and
        // two are removed, so three blocks have to remain.
        QCOMPARE(RawDb(cacheFile()).column(QStringLiteral("SELECT count(*) FROM blocks")),
                 QStringList({QString::number(remainingFiles.size())}));
        QVERIFY(!env->logged(QStringLiteral("SQLite"), QtCriticalMsg));
    }

    void noClearDataKeyInTheFiles_data()
    {
        QTest::addColumn<QByteArray>("key");
        QByteArray binary(32, '\0');
        // Multiplying by the odd number 73 gives 32 different bytes, starting 11, 84, 157, 230,
        // 47. A key with varied bytes can't turn up in the files by chance.
        for (int i = 0; i < binary.size(); ++i)
            binary[i] = char((i * 73 + 11) & 0xff);
        QTest::newRow("binary key") << binary;
        QTest::newRow("printable key") << QByteArray("K3y-0f-th3-us3r-f0r-th3-bl0ck5!!");
    }

    void noClearDataKeyInTheFiles()
    {
        QFETCH(QByteArray, key);
        openStorage();
        QVERIFY(storage->storeDataKey(key));
        QCOMPARE(storage->getDataKey(), key);

        // value(0) gives a null string if the row is missing, so the comparisons below fail in the
        // normal way where an index access could stop the program.
        const QString stored = settingValue(QStringLiteral("data_key")).value(0);
        const QByteArray wrapped = QByteArray::fromBase64(stored.toLatin1());
        // fromBase64() skips characters it doesn't know. Encoding the result again and comparing
        // shows that the stored text was clean base64 with nothing else mixed in.
        QCOMPARE(QString::fromLatin1(wrapped.toBase64()), stored);
        // The wrapped form is 28 bytes longer than the key, so a 32-byte key gives 60 bytes. A key
        // that was only encoded would decode to its own 32 bytes and fail here.
        QCOMPARE(wrapped.size(), key.size() + 12 + 16);

        // The storage is closed first, so that the files are read as it leaves them and not in the
        // middle of its work.
        storage.reset();
        for (const QString &file : {configFile(), cacheFile()}) {
            QFile in(file);
            QVERIFY(in.open(QIODevice::ReadOnly));
            const QByteArray bytes = in.readAll();
            QVERIFY(!bytes.isEmpty());
            QVERIFY2(!bytes.contains(key), qPrintable(file));
            QVERIFY2(!bytes.contains(key.toBase64()), qPrintable(file));
            // 32 bytes encode to 43 characters and one equals sign. Searching without the sign
            // also finds a copy that was stored unpadded.
            QVERIFY2(!bytes.contains(key.toBase64(QByteArray::OmitTrailingEquals)), qPrintable(file));
            // toHex() writes lower-case letters, so the file content is lowered first to find
            // upper-case hex as well.
            QVERIFY2(!bytes.toLower().contains(key.toHex()), qPrintable(file));
        }
        // The wrapping key stays out of the data directory.
        const QStringList dataFiles = QDir(dataDir).entryList(QDir::Files | QDir::Hidden);
        // The exact list also shows that no further file, such as a journal of SQLite, stays
        // behind in the folder after closing.
        QCOMPARE(dataFiles, QStringList({".cache", ".config"}));
        QVERIFY(QFileInfo(env->configHome() + QStringLiteral("/Torvaline/keys/wrapping-key")).isFile());

        // The next process reads the key back.
        KeyProtector::setInstance({});
        openStorage();
        QCOMPARE(storage->getDataKey(), key);
        // The key must not reach the log either, in neither of the two encodings as text.
        for (const QString &line : env->messageTexts()) {
            QVERIFY(!line.contains(QString::fromLatin1(key.toBase64())));
            QVERIFY(!line.contains(QString::fromLatin1(key.toHex())));
        }
    }

    void dataKeyEdgeCases()
    {
        openStorage();
        QVERIFY(storage->storeDataKey(QByteArray(32, 'k')));
        // Storing an empty key is how the key is removed: it is written as empty text in place of
        // the old one, without being wrapped, and reads back as empty.
        QVERIFY(storage->storeDataKey(QByteArray()));
        QCOMPARE(settingValue(QStringLiteral("data_key")), QStringList({""}));
        QCOMPARE(storage->getDataKey(), QByteArray());

        // A key stored without protection earlier reads as its decoded bytes.
        const QByteArray legacy("unprotected-legacy-key");
        // Written past the storage, since storeDataKey() would wrap it. Its 22 bytes are fewer
        // than the 28 that wrapping adds, so it can't be a wrapped key.
        QVERIFY(RawDb(configFile())
                    .exec(QStringLiteral("REPLACE INTO settings (key, value) VALUES ('data_key', ?)"),
                          {QString::fromLatin1(legacy.toBase64())}));
        QCOMPARE(storage->getDataKey(), legacy);

        // Without a usable wrapping key nothing is stored, least of all the clear key.
        const QString blocker = env->root() + QStringLiteral("/not-a-folder");
        // A plain file stands where a folder is needed. No folder can be created below it,
        // whatever rights the test runs with, so the protector has nowhere to keep its key file.
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        LinuxKeyProtector::Options options;
        // With the keyring switched off as well, no source for a wrapping key is left.
        options.useKeyring = false;
        options.fallbackFolder = blocker + QStringLiteral("/keys");
        KeyProtector::setInstance(QSharedPointer<KeyProtector>(new LinuxKeyProtector(options)));
        const QByteArray key("a-key-that-must-not-reach-disk!!");
        QVERIFY(!storage->storeDataKey(key));
        // The failed call must not damage what was there: the earlier value is still stored,
        // neither emptied nor replaced.
        QCOMPARE(settingValue(QStringLiteral("data_key")),
                 QStringList({QString::fromLatin1(legacy.toBase64())}));
        storage.reset();
        QFile config(configFile());
        QVERIFY(config.open(QIODevice::ReadOnly));
        // Searches the raw file and not just the row, because SQLite can leave old content in
        // pages that no query returns any more.
        QVERIFY(!config.readAll().contains(key));
    }
};

// The class with Q_OBJECT is defined in this .cpp file, so the code that moc generates for it is
// included at the very end, after the full class definition.
TORVALINE_TEST_GUILESS_MAIN(TestLocalStorage)
#include "tst_localstorage.moc"
