// SqliteLocalStorage: settings, folder list and upload cache over the SQLite 3 C API (UTF-16
// statements). Called from every thread; SQLite serializes the calls on each connection.

#include "SqliteLocalStorage.h"

#include "KeyProtector.h"
#include "PathUtils.h"

#include <QDebug>

#include <sqlite3.h>

#include <iterator>

namespace {

// The prefixes name the SQLite stage that failed. The log helpers below add blanks of their own
// after them, which is why a logged line can show two blanks in a row.
const char kOpenError[] = "sqlLite db open error: ";
const char kStatementError[] = "SQLite statement error: ";
const char kPrepareError[] = "SQLite prepare error: ";
const char kBindError[] = "SQLite bind text error: ";
const char kStepError[] = "SQLite step error: ";
const char kFinalizeError[] = "SQLite finalize error: ";
const char kFinalizeErrmsg[] = ", errmsg: ";
const char kExecError[] = "SQLite exec query error: ";
const char kExecMsg[] = ", msg: ";
const char kSqlResult[] = "SQL result : ";

// Case matters to Qt here: "mm" is minutes and "MM" is months. Without an AM/PM mark, "hh" counts
// 24 hours.
const char kDateTimeFormat[] = "hh:mm:ss dd.MM.yyyy";

// Other threads wait this long for a lock held by another connection or program.
const int kBusyTimeoutMs = 5000;
// FULLMUTEX lets threads share a connection, but it protects single API calls. A run of calls,
// such as step and then reading a column, still needs a statement that no other thread holds,
// which prepareCached sees to.
const int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// The order counts: init creates the first two entries in the settings database and the rest in
// the cache database, and an index must follow its table. Because of IF NOT EXISTS the list runs
// at every start, but it leaves an existing table as it is, so a column added here does not reach
// databases already on disk.
const char *const kSchema[] = {
    "CREATE TABLE IF NOT EXISTS settings (key VARCHAR(20) PRIMARY KEY, value TEXT)",
    "CREATE TABLE IF NOT EXISTS directories (dirid INTEGER PRIMARY KEY AUTOINCREMENT, name VARCHAR(250), path TEXT UNIQUE)",
    "CREATE TABLE IF NOT EXISTS blocks (fileid INTEGER, blockid INTEGER, hash VARCHAR(40), PRIMARY KEY(fileid, blockid))",
    "CREATE TABLE IF NOT EXISTS files (fileid INTEGER PRIMARY KEY AUTOINCREMENT, path TEXT UNIQUE, moddate INTEGER, version INTEGER, checked INTEGER)",
    // The queued rows in fileid order: taking the next one costs the same for any table size.
    "CREATE INDEX IF NOT EXISTS files_queued ON files (fileid) WHERE checked = 0",
};

// The key is the primary key, so at most one row comes back. As a constant of the whole program it
// also outlives any Prepared that points to it.
const QString kSelectSetting = QStringLiteral("SELECT value FROM settings WHERE key = ?");

// Log lines in debug stream form: every value is followed by one blank and text values stand
// in quotes; Qt 6's stream would drop the last blank, so the blanks are written here.
QString sqliteMessage(sqlite3 *db)
{
    // SQLite keeps one message per connection, that of its latest failed call, so it has to be
    // read before another call on the connection replaces it. A null connection is allowed and
    // gives a general text.
    return QString::fromUtf8(sqlite3_errmsg(db));
}

// Example: kStepError with "storeFileDate" on a locked database gives: SQLite step error:
// storeFileDate,  "database is locked". The message is quoted because it is a QString, while the
// head is passed as a plain char pointer and stays unquoted.
void logWithMessage(const char *text, const char *operation, sqlite3 *db)
{
    const QByteArray head = QByteArray(text) + operation + ", ";
    qCritical().nospace() << head.constData() << ' ' << sqliteMessage(db) << ' ';
}

// Used where the result code is all there is to report, such as a failed open: code 14 gives
// "sqlLite db open error:  14 ".
void logWithCode(const char *text, int code)
{
    qCritical().nospace() << text << ' ' << code << ' ';
}

void logWithCodeAndMessage(const char *text, int code, const char *separator, sqlite3 *db)
{
    qCritical().nospace() << text << ' ' << code << ' ' << separator << ' ' << sqliteMessage(db)
                          << ' ';
}

// Compiles the first statement of the text and leaves *statement null on failure, so callers may
// pass it to sqlite3_finalize in either case.
int prepare(sqlite3 *db, const QString &sql, sqlite3_stmt **statement)
{
    *statement = nullptr;
    // The length is in bytes and counts the closing zero that utf16() supplies: a text of 6
    // characters passes 14.
    return sqlite3_prepare16_v2(db, sql.utf16(), int((sql.size() + 1) * sizeof(char16_t)),
                                statement, nullptr);
}

// Parameters count from 1, unlike the columns read by columnText, which count from 0.
int bindText(sqlite3_stmt *statement, int index, const QString &text)
{
    // A null string is bound as empty text, never as NULL.
    static const char16_t empty[] = u"";
    // A null pointer would bind NULL, and in SQL "path = NULL" matches no row, while a UNIQUE
    // column accepts any number of NULLs.
    const void *data = text.isNull() ? static_cast<const void *>(empty)
                                     : static_cast<const void *>(text.utf16());
    // Here the byte length leaves the closing zero out: "ab" passes 4. SQLITE_TRANSIENT makes
    // SQLite copy the text at once, so the caller's string may be gone by the time the statement
    // is stepped.
    return sqlite3_bind_text16(statement, index, data, int(text.size() * sizeof(char16_t)),
                               SQLITE_TRANSIENT);
}

// Copies the value, because SQLite's buffer lasts only until the statement is stepped, reset or
// finalized. Call it before releaseStatement.
QString columnText(sqlite3_stmt *statement, int column)
{
    const void *data = sqlite3_column_text16(statement, column);
    // Must follow the text call, which converts the value to UTF-16 first; the size then belongs
    // to that form. 10 bytes make 5 characters.
    const int bytes = sqlite3_column_bytes16(statement, column);
    if (!data)
        return QString();
    return QString::fromUtf16(static_cast<const char16_t *>(data), bytes / int(sizeof(char16_t)));
}

// Neither argument is escaped, so an apostrophe in one would end the SQL literal. It takes fixed
// keys and values built from digits or base64; free text belongs in a bound parameter through
// storeConfigText.
QString quoted(const QString &key, const QString &value)
{
    return QStringLiteral("REPLACE INTO settings (key, value) VALUES ('%1', '%2')").arg(key, value);
}

QString secondsText(const QDateTime &time)
{
    // An invalid time becomes -1, which getConfigTime turns back into an invalid time. Fractions
    // of a second are dropped.
    return time.isValid() ? QString::number(time.toSecsSinceEpoch()) : QStringLiteral("-1");
}

// "%" and "_" in a folder name stand for themselves: the prefix is compared exactly.
const char kUnderFolder[] = "substr(path, 1, length(?1) + 1) = ?1 || '/'";

} // namespace

// Opens nothing. Until init succeeds, calls on a null connection fail at prepare or exec, and the
// getters fall back to their defaults.
SqliteLocalStorage::SqliteLocalStorage() = default;

SqliteLocalStorage::~SqliteLocalStorage()
{
    // Has to come first: sqlite3_close refuses a connection that still has statements and leaves
    // it open. Statements taken out by a running call are not in the lists, so no other thread may
    // still be inside this object.
    dropCachedStatements();
    sqlite3_close(configDb);
    sqlite3_close(cacheDb);
}

namespace {

// Write-ahead journal: a commit appends to one file instead of creating, syncing and deleting
// a rollback journal. With it, NORMAL syncs only at checkpoints: a crash of the program loses
// nothing committed, a power loss at most the last commits, in order, and never corrupts.
// Without it (the journal could not be switched) the default full syncing stays.
void useWriteAheadLog(sqlite3 *db)
{
    // The journal mode is stored in the database file, but the synchronous setting belongs to one
    // connection, so every connection that writes has to pass through here.
    sqlite3_stmt *statement = nullptr;
    bool wal = false;
    if (sqlite3_prepare_v2(db, "PRAGMA journal_mode=WAL", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW) {
        const auto *mode = reinterpret_cast<const char *>(sqlite3_column_text(statement, 0));
        wal = mode && qstricmp(mode, "wal") == 0;
    }
    sqlite3_finalize(statement);
    if (wal)
        sqlite3_exec(db, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
}

} // namespace

// Opens both databases and creates missing tables; false when an open or a table fails. It may be
// called again with another folder, but it swaps the connections without a lock, so no other call
// may be running.
bool SqliteLocalStorage::init(const QString &dataDir)
{
    dropCachedStatements();
    sqlite3_close(configDb);
    sqlite3_close(cacheDb);
    configDb = nullptr;
    cacheDb = nullptr;

    // Kept as a member because storeDirectories later opens a second connection to the same file.
    configPath = dataDir + QStringLiteral("/.config");
    const QString cachePath = dataDir + QStringLiteral("/.cache");

    // Both databases hold secrets of one user (the session id among them): owner only. New
    // journals inherit the database file's mode; those an earlier run left keep their own.
    makePrivateFolder(dataDir);
    // Done before the opens below, because the journal files SQLite then creates take their mode
    // from the database file.
    for (const QString &database : {configPath, cachePath}) {
        makePrivateFile(database);
        for (const char *journal : {"-wal", "-shm", "-journal"})
            narrowPrivateFile(database + QLatin1String(journal));
    }

    // A failed settings database does not return at once: the cache is tried as well, so one run
    // logs both failures.
    bool configOpened = true;
    int rc = sqlite3_open_v2(configPath.toUtf8().constData(), &configDb, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        logWithCode(kOpenError, rc);
        // SQLite usually hands out a connection even when the open fails, and it has to be closed.
        // The pointer is then cleared so that later calls see a null connection and not a closed
        // one.
        sqlite3_close(configDb);
        configDb = nullptr;
        configOpened = false;
    }
    rc = sqlite3_open_v2(cachePath.toUtf8().constData(), &cacheDb, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        logWithCode(kOpenError, rc);
        sqlite3_close(cacheDb);
        cacheDb = nullptr;
        return false;
    }
    if (!configOpened)
        return false;

    // Set before the first statements, since creating tables and switching the journal can already
    // meet a lock held by another program. Without it they would fail at once with "busy".
    sqlite3_busy_timeout(configDb, kBusyTimeoutMs);
    sqlite3_busy_timeout(cacheDb, kBusyTimeoutMs);

    for (int i = 0; i < int(std::size(kSchema)); ++i) {
        // Entries 0 and 1, settings and directories, go to configDb; entries 2 to 4, blocks, files
        // and the index on files, go to cacheDb. A settings table added to the list needs this
        // bound raised.
        sqlite3 *db = i < 2 ? configDb : cacheDb;
        if (!execQuery(db, QString::fromLatin1(kSchema[i])))
            return false;
    }
    // A refused switch does not fail init; the database then works with the journal it has.
    useWriteAheadLog(configDb);
    useWriteAheadLog(cacheDb);
    return true;
}

// SQLite's reset and finalize return the error of the statement's last step again, so this is
// where a failed step turns into false. With ignoreConstraint, a row refused by a UNIQUE or
// PRIMARY KEY rule counts as success.
bool SqliteLocalStorage::checkFinalizeResult(int rc, sqlite3 *db, bool ignoreConstraint)
{
    if (rc == SQLITE_OK)
        return true;
    if (rc == SQLITE_CONSTRAINT && ignoreConstraint)
        return true;
    logWithCodeAndMessage(kFinalizeError, rc, kFinalizeErrmsg, db);
    return false;
}

// For statements made outside the cache. A null statement finalizes as SQLITE_OK and so gives
// true.
bool SqliteLocalStorage::finalizeStatement(sqlite3_stmt *statement, sqlite3 *db,
                                           bool ignoreConstraint)
{
    return checkFinalizeResult(sqlite3_finalize(statement), db, ignoreConstraint);
}

// Hands out a compiled statement, from the list of its connection when one is idle, else newly
// compiled. Taking it out of the list makes the caller its sole user, so two threads running the
// same SQL get two statements. After success the caller must give it back with releaseStatement;
// one that is kept would block closing the connection.
int SqliteLocalStorage::prepareCached(sqlite3 *db, const QString &sql, Prepared *prepared)
{
    prepared->db = db;
    // Keeps the address and no copy, so the caller's text must live until releaseStatement, which
    // uses it as the list key. A temporary passed to writeValues or readText lasts long enough, as
    // it lives to the end of the calling expression.
    prepared->sql = &sql;
    prepared->statement = nullptr;
    if (db && (db == configDb || db == cacheDb)) {
        // The lock covers the lookup alone; compiling below runs without it, so a slow prepare
        // holds up no other thread.
        QMutexLocker lock(&statementMutex);
        auto &statements = db == configDb ? configStatements : cacheStatements;
        const auto it = statements.find(sql);
        // A text whose statements are all in use keeps its entry with an empty list, so finding
        // the entry is not enough.
        if (it != statements.end() && !it->isEmpty()) {
            prepared->statement = it->takeLast();
            return SQLITE_OK;
        }
    }
    // Also the way for a connection other than the two shared ones, and for a null one, which
    // SQLite refuses with an error code.
    return prepare(db, sql, &prepared->statement);
}

// Ends the use of a statement from prepareCached: resets it, puts it back in its list or finalizes
// it, and returns whether its last step went well. The statement must not be touched afterwards,
// nor any column pointer read from it. The reset also ends an open read, which would otherwise
// hold its view of the database while the statement lies idle.
bool SqliteLocalStorage::releaseStatement(const Prepared &prepared, bool ignoreConstraint)
{
    sqlite3_stmt *statement = prepared.statement;
    if (!statement)
        return finalizeStatement(statement, prepared.db, ignoreConstraint);
    // A statement whose last step failed otherwise than on a constraint is finalized.
    const int rc = sqlite3_reset(statement);
    bool kept = false;
    if ((rc == SQLITE_OK || rc == SQLITE_CONSTRAINT)
        && (prepared.db == configDb || prepared.db == cacheDb)) {
        // A reset leaves the bound values in place. Clearing them frees the copied texts and keeps
        // a value of this call from turning up in the next one.
        sqlite3_clear_bindings(statement);
        QMutexLocker lock(&statementMutex);
        // The index operator creates the empty list the first time a text is released.
        auto &list = (prepared.db == configDb ? configStatements : cacheStatements)[*prepared.sql];
        // As many as threads use the text at once; more are not worth keeping.
        if (list.size() < 4) {
            list.append(statement);
            kept = true;
        }
    }
    if (!kept)
        sqlite3_finalize(statement);
    // Judges the code saved from the reset, since the statement may be gone by now. Example: a
    // busy step gives 5, the statement is finalized, and 5 is logged and returned as false.
    return checkFinalizeResult(rc, prepared.db, ignoreConstraint);
}

// Finalizes the idle statements of both connections; needed before either is closed.
void SqliteLocalStorage::dropCachedStatements()
{
    QMutexLocker lock(&statementMutex);
    for (auto *statements : {&configStatements, &cacheStatements}) {
        for (const QList<sqlite3_stmt *> &list : std::as_const(*statements)) {
            for (sqlite3_stmt *statement : list)
                sqlite3_finalize(statement);
        }
        // Without this the lists would keep pointers to finalized statements, and prepareCached
        // would hand them out after the next init.
        statements->clear();
    }
}

// Binds by position: the first value goes to ?1, the second to ?2, wherever these stand in the
// SQL. For "SET checked = ?2 WHERE path = ?1" the values {path, 1} put the path in the condition
// and 1 in the column.
int SqliteLocalStorage::bindValues(sqlite3_stmt *statement, SqlValues values)
{
    int index = 1;
    for (const SqlValue &value : values) {
        // A value with a text pointer is bound as text, otherwise its number is used. The first
        // failure stops the loop and returns its code.
        const int rc = value.text ? bindText(statement, index, *value.text)
                                  : sqlite3_bind_int64(statement, index, value.number);
        if (rc != SQLITE_OK)
            return rc;
        ++index;
    }
    return SQLITE_OK;
}

// For SQL without parameters or wanted rows. Nothing is cached, so the text is compiled anew at
// each call.
bool SqliteLocalStorage::execQuery(sqlite3 *db, const QString &sql)
{
    const int rc = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        logWithCodeAndMessage(kExecError, rc, kExecMsg, db);
        return false;
    }
    return true;
}

// Runs one writing statement from prepare to release. True means that SQLite reported no error,
// not that a row changed: an UPDATE whose path has no row is a success too.
bool SqliteLocalStorage::writeValues(sqlite3 *db, const QString &sql, SqlValues values,
                                     const char *operation)
{
    Prepared prepared;
    if (prepareCached(db, sql, &prepared) != SQLITE_OK) {
        logWithMessage(kStatementError, operation, db);
        // After a failed prepare the statement is null and this does nothing. Such a statement is
        // not passed to releaseStatement.
        sqlite3_finalize(prepared.statement);
        return false;
    }
    if (bindValues(prepared.statement, values) != SQLITE_OK) {
        logWithMessage(kBindError, operation, db);
        releaseStatement(prepared, false);
        return false;
    }
    // Only logs. The false result comes from releaseStatement, whose reset returns the same error,
    // so a failed step leaves two log lines.
    if (sqlite3_step(prepared.statement) != SQLITE_DONE)
        logWithMessage(kStepError, operation, db);
    return releaseStatement(prepared, false);
}

bool SqliteLocalStorage::writeText(sqlite3 *db, const QString &sql, const QString &value,
                                   const char *operation)
{
    return writeValues(db, sql, {value}, operation);
}

// Reads the first column of the first row. False stands for "no row" as well as for an error, and
// *result is then null; callers replace both with their default.
bool SqliteLocalStorage::readText(sqlite3 *db, const QString &sql, SqlValues values,
                                  const char *operation, QString *result,
                                  const char *prepareError, bool logOddStep)
{
    *result = QString();
    Prepared prepared;
    if (prepareCached(db, sql, &prepared) != SQLITE_OK) {
        logWithMessage(prepareError ? prepareError : kStatementError, operation, db);
        sqlite3_finalize(prepared.statement);
        return false;
    }
    if (bindValues(prepared.statement, values) != SQLITE_OK) {
        logWithMessage(kBindError, operation, db);
        releaseStatement(prepared, false);
        return false;
    }
    const int rc = sqlite3_step(prepared.statement);
    if (rc == SQLITE_ROW) {
        // Copied before the release, which makes SQLite's buffer invalid.
        const QString text = columnText(prepared.statement, 0);
        if (!releaseStatement(prepared, false))
            return false;
        *result = text;
        return true;
    }
    // SQLITE_DONE means that no row matched, which is an ordinary answer. Any other code is also
    // logged by the release below, whatever logOddStep says.
    if (rc != SQLITE_DONE && logOddStep)
        logWithCode(kSqlResult, rc);
    releaseStatement(prepared, false);
    return false;
}

// ---- settings ---------------------------------------------------------------------------

int SqliteLocalStorage::getConfigInt(const QString &key)
{
    // Returns -1 for a missing key, for text that is not a number and for a number outside int:
    // "3000000000" gives -1. A stored -1 looks the same as a missing key, so getters that put a
    // default in its place do so for both.
    QString text;
    if (!readText(configDb, kSelectSetting, {key}, "getConfigInt", &text))
        return -1;
    bool ok = false;
    const int value = text.toInt(&ok, 10);
    return ok ? value : -1;
}

qint64 SqliteLocalStorage::getConfigInt64(const QString &key)
{
    // The 64-bit form for times and sizes, with the same -1 rule. Its log lines carry the name
    // getConfigInt too.
    QString text;
    if (!readText(configDb, kSelectSetting, {key}, "getConfigInt", &text))
        return -1;
    bool ok = false;
    const qint64 value = text.toLongLong(&ok, 10);
    return ok ? value : -1;
}

QString SqliteLocalStorage::getConfigString(const QString &key)
{
    // A missing key and a failed read both give a null string, which callers test as empty.
    QString text;
    if (!readText(configDb, kSelectSetting, {key}, "getConfigString", &text))
        return QString();
    return text;
}

// REPLACE overwrites the row with the same key, so each setting keeps one row. Every call commits
// by itself.
bool SqliteLocalStorage::storeConfigValue(const QString &key, const QString &value)
{
    // Only digits, "-" and base64 characters reach the statement text.
    return execQuery(configDb, quoted(key, value));
}

// The SQL names its key as a literal and has one "?" for the value, so the value may hold any
// character.
bool SqliteLocalStorage::storeConfigText(const QString &sql, const QString &value,
                                         const char *operation)
{
    return writeText(configDb, sql, value, operation);
}

QDateTime SqliteLocalStorage::getConfigTime(const QString &key)
{
    const qint64 seconds = getConfigInt64(key);
    // Zero and negative seconds mean "no time". This covers a missing key and the -1 that
    // secondsText writes for an invalid time.
    if (seconds <= 0)
        return QDateTime();
    return QDateTime::fromSecsSinceEpoch(seconds);
}

// A missing value reads as 0. So does one beyond the signed 64-bit range, since parsing it fails
// with -1.
qint64 SqliteLocalStorage::getConfigSpace(const QString &key)
{
    const qint64 value = getConfigInt64(key);
    return value < 0 ? 0 : value;
}

QString SqliteLocalStorage::getComputerName()
{
    return getConfigString(QStringLiteral("computer_name"));
}

bool SqliteLocalStorage::storeComputerName(const QString &name)
{
    return storeConfigText(
        QStringLiteral("REPLACE INTO settings (key, value) VALUES ('computer_name', ?)"), name,
        "storeComputerName");
}

bool SqliteLocalStorage::storeSessionId(const QString &sessionId)
{
    return storeConfigText(
        QStringLiteral("REPLACE INTO settings (key, value) VALUES ('session_id', ?)"), sessionId,
        "storeSessionId");
}

QString SqliteLocalStorage::getSessionId()
{
    return getConfigString(QStringLiteral("session_id"));
}

QDateTime SqliteLocalStorage::getLastBackupTime()
{
    return getConfigTime(QStringLiteral("last_backup_time"));
}

bool SqliteLocalStorage::storeLastBackupTime(const QDateTime &time)
{
    return storeConfigValue(QStringLiteral("last_backup_time"), secondsText(time));
}

QDateTime SqliteLocalStorage::getNextBackupTime()
{
    return getConfigTime(QStringLiteral("next_backup_time"));
}

bool SqliteLocalStorage::storeNextBackupTime(const QDateTime &time)
{
    return storeConfigValue(QStringLiteral("next_backup_time"), secondsText(time));
}

int SqliteLocalStorage::getBackupDelta()
{
    const int value = getConfigInt(QStringLiteral("backup_delta"));
    // Zero counts as unset as well: a stored 0 reads back as 86400.
    return value <= 0 ? 86400 : value;
}

// The value is unsigned here but read back as int: 3000000000 does not fit and comes back as the
// default 86400.
bool SqliteLocalStorage::storeBackupDelta(uint delta)
{
    return storeConfigValue(QStringLiteral("backup_delta"), QString::number(delta));
}

int SqliteLocalStorage::getNetworkThroughput()
{
    const int value = getConfigInt(QStringLiteral("network_throughput"));
    // As with the backup delta, a stored 0 gives the default.
    return value <= 0 ? 75 : value;
}

bool SqliteLocalStorage::storeNetworkThroughput(uint throughput)
{
    return storeConfigValue(QStringLiteral("network_throughput"), QString::number(throughput));
}

int SqliteLocalStorage::getCpuUsage()
{
    const int value = getConfigInt(QStringLiteral("cpu_usage"));
    // Only -1 gives the default here; a stored 0 comes back as 0.
    return value == -1 ? 1 : value;
}

bool SqliteLocalStorage::storeCpuUsage(int usage)
{
    return storeConfigValue(QStringLiteral("cpu_usage"), QString::number(usage));
}

int SqliteLocalStorage::getLastBackupStatus()
{
    const int value = getConfigInt(QStringLiteral("last_backup_status"));
    // A missing status reads as 3, so callers cannot tell it from a stored 3.
    return value == -1 ? 3 : value;
}

bool SqliteLocalStorage::storeLastBackupStatus(int status)
{
    return storeConfigValue(QStringLiteral("last_backup_status"), QString::number(status));
}

int SqliteLocalStorage::getLastBackupState()
{
    const int value = getConfigInt(QStringLiteral("last_backup_state"));
    // Missing reads as 2; a stored 0 is kept.
    return value == -1 ? 2 : value;
}

bool SqliteLocalStorage::storeLastBackupState(int state)
{
    return storeConfigValue(QStringLiteral("last_backup_state"), QString::number(state));
}

// Stores the key wrapped by the KeyProtector and base64-encoded. On false nothing was written, or
// the write failed, and the earlier entry is still there.
bool SqliteLocalStorage::storeDataKey(const QByteArray &key)
{
    // An empty key clears the entry: its text becomes empty, which getDataKey returns as an empty
    // key.
    if (key.isEmpty())
        return storeConfigValue(QStringLiteral("data_key"), QString());
    const QSharedPointer<KeyProtector> protector = KeyProtector::instance();
    QByteArray wrapped;
    // Without protection the key is not stored at all: it never lands on disk in clear.
    if (!protector || !protector->protect(key, &wrapped))
        return false;
    // Base64 consists of letters, digits, "+", "/" and "=", so it needs no bound parameter.
    return storeConfigValue(QStringLiteral("data_key"), QString::fromLatin1(wrapped.toBase64()));
}

QByteArray SqliteLocalStorage::getDataKey()
{
    const QString text = getConfigString(QStringLiteral("data_key"));
    // No entry, a cleared entry and a failed read all end here as "no key".
    if (text.isEmpty())
        return QByteArray();
    const QByteArray decoded = QByteArray::fromBase64(text.toLatin1());
    const QSharedPointer<KeyProtector> protector = KeyProtector::instance();
    QByteArray plain;
    if (protector && protector->unprotect(decoded, &plain))
        return plain;
    // A key stored unprotected earlier stays readable.
    return decoded;
}

QString SqliteLocalStorage::getDateTimeFormat()
{
    return QString::fromLatin1(kDateTimeFormat);
}

QStringList SqliteLocalStorage::getExcludedExtensions()
{
    // "exe|tmp" gives two entries. Splitting an empty text would give one empty entry;
    // SkipEmptyParts turns it into an empty list.
    return getConfigString(QStringLiteral("exclusions"))
        .split(QLatin1Char('|'), Qt::SkipEmptyParts);
}

// "|" separates the entries, so an extension must not contain it: "a|b" would come back as two.
bool SqliteLocalStorage::storeExcludedExtenstions(const QStringList &extensions)
{
    return storeConfigText(
        QStringLiteral("REPLACE INTO settings (key, value) VALUES ('exclusions', ?)"),
        extensions.join(QLatin1Char('|')), "storeExcludedExtenstions");
}

// Reads the status and removes it, so it is reported once: with 0 stored, the first call returns 0
// and the next returns 2, the value for "none". If the delete fails, the same status is returned
// again next time.
int SqliteLocalStorage::takeAppUpdateStatus()
{
    const int value = getConfigInt(QStringLiteral("app_update_status"));
    if (value == -1)
        return 2;
    execQuery(configDb, QStringLiteral("DELETE FROM settings WHERE key = 'app_update_status'"));
    return value;
}

bool SqliteLocalStorage::storeAppUpdateStatus(int status)
{
    return storeConfigValue(QStringLiteral("app_update_status"), QString::number(status));
}

bool SqliteLocalStorage::storeLastRestoreDirectory(const QString &path)
{
    return storeConfigText(
        QStringLiteral("REPLACE INTO settings (key, value) VALUES ('restore_dir', ?)"), path,
        "storeLastRestoreDirectory");
}

QString SqliteLocalStorage::getLastRestoreDirectory()
{
    return getConfigString(QStringLiteral("restore_dir"));
}

// Keeps the most recent folders first and without repeats, at most six of them.
bool SqliteLocalStorage::storeRestoreDestinationFolder(const QString &path)
{
    QStringList folders = getRestoreDestinationFolders();
    folders.removeOne(path);
    // Trimming to five leaves room for the new entry. From A B C D E F, storing G drops F and
    // gives G A B C D E; storing C first removes it, leaves five, drops none and gives C A B D E
    // F.
    while (folders.size() > 5)
        folders.removeLast();
    folders.prepend(path);
    return storeConfigText(
        QStringLiteral("REPLACE INTO settings (key, value) VALUES ('restore_dest_folders', ?)"),
        folders.join(QLatin1Char('|')), "storeRestoreDestinationFolder");
}

QStringList SqliteLocalStorage::getRestoreDestinationFolders()
{
    return getConfigString(QStringLiteral("restore_dest_folders"))
        .split(QLatin1Char('|'), Qt::SkipEmptyParts);
}

bool SqliteLocalStorage::storeBackupOnStartup(bool enabled)
{
    return storeConfigValue(QStringLiteral("backup_on_startup"),
                            enabled ? QStringLiteral("1") : QStringLiteral("0"));
}

bool SqliteLocalStorage::getBackupOnStartup()
{
    // A missing setting reads as -1 and therefore as off.
    return getConfigInt(QStringLiteral("backup_on_startup")) == 1;
}

bool SqliteLocalStorage::storeTotalDiskSpace(quint64 space)
{
    return storeConfigValue(QStringLiteral("total_disk_space"), QString::number(space));
}

bool SqliteLocalStorage::storeUsedDiskSpace(quint64 space)
{
    return storeConfigValue(QStringLiteral("used_disk_space"), QString::number(space));
}

qint64 SqliteLocalStorage::getTotalDiskSpace()
{
    return getConfigSpace(QStringLiteral("total_disk_space"));
}

qint64 SqliteLocalStorage::getUsedDiskSpace()
{
    return getConfigSpace(QStringLiteral("used_disk_space"));
}

bool SqliteLocalStorage::storeSupplierType(int type)
{
    return storeConfigValue(QStringLiteral("supplier_type"), QString::number(type));
}

int SqliteLocalStorage::getSupplierType()
{
    const int value = getConfigInt(QStringLiteral("supplier_type"));
    // A missing type reads as 255; a stored 0 stays 0.
    return value == -1 ? 255 : value;
}

// ---- folder list ------------------------------------------------------------------------

QStringList SqliteLocalStorage::getDirectories()
{
    static const char kOperation[] = "getDirectories";
    // Without the order SQLite may read the paths from their unique index, sorted by name.
    static const QString sql = QStringLiteral("SELECT path FROM directories ORDER BY dirid");
    Prepared prepared;
    if (prepareCached(configDb, sql, &prepared) != SQLITE_OK) {
        logWithMessage(kStatementError, kOperation, configDb);
        sqlite3_finalize(prepared.statement);
        return QStringList();
    }
    QStringList paths;
    // Kept after the loop, because the code that ended it tells the end of the rows from a
    // failure.
    int rc;
    while ((rc = sqlite3_step(prepared.statement)) == SQLITE_ROW)
        paths << columnText(prepared.statement, 0);
    if (rc != SQLITE_DONE)
        logWithMessage(kStepError, kOperation, configDb);
    // After a failed step the reset returns the error again, so the rows read so far are dropped:
    // the caller gets the whole list or an empty one, never a part.
    if (!releaseStatement(prepared, false))
        return QStringList();
    return paths;
}

// Replaces the whole list. The insertion order sets the rising dirid values, and getDirectories
// sorts by them, so paths come back in the order given here. An empty list just clears the table.
bool SqliteLocalStorage::storeDirectories(const QStringList &paths)
{
    // The list is replaced in one transaction on a connection of its own: a failure keeps the
    // stored list, and statements of other threads on the shared connection stay out of it.
    static const char kOperation[] = "storeDirectories";
    // A null shared connection means that init did not open the settings database, so no second
    // connection to it is tried either.
    if (!configDb) {
        logWithMessage(kStatementError, kOperation, configDb);
        return false;
    }
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(configPath.toUtf8().constData(), &db, kOpenFlags, nullptr);
    if (rc != SQLITE_OK) {
        logWithCode(kOpenError, rc);
        sqlite3_close(db);
        return false;
    }
    // The timeout and the synchronous setting belong to a connection, so this one needs its own.
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    useWriteAheadLog(db);

    // Made with plain prepare, since the statement lists serve the two shared connections alone.
    // This function must finalize it on every way out, before closing the connection.
    sqlite3_stmt *insert = nullptr;
    if (prepare(db, QStringLiteral("INSERT INTO directories (name, path) VALUES ('name', ?)"),
                &insert)
        != SQLITE_OK) {
        logWithMessage(kStatementError, kOperation, db);
        sqlite3_finalize(insert);
        sqlite3_close(db);
        return false;
    }

    // IMMEDIATE takes the write lock now, so waiting for another writer happens here, before
    // anything is deleted. Later statements of the transaction then need no lock upgrade.
    bool ok = execQuery(db, QStringLiteral("BEGIN IMMEDIATE"));
    // Remembers whether a transaction is open, since a ROLLBACK without one is an error of its
    // own.
    const bool began = ok;
    ok = ok && execQuery(db, QStringLiteral("DELETE FROM directories"));
    for (int i = 0; ok && i < paths.size(); ++i) {
        if (bindText(insert, 1, paths.at(i)) != SQLITE_OK) {
            logWithMessage(kBindError, kOperation, db);
            sqlite3_reset(insert);
            continue;
        }
        rc = sqlite3_step(insert);
        if (rc != SQLITE_DONE) {
            // Repeats are logged too, though they do not stop the loop. The low byte of a result
            // code is its basic code: 2067, a UNIQUE violation in extended form, gives 2067 & 0xff
            // = 19, which is SQLITE_CONSTRAINT.
            logWithMessage(kStepError, kOperation, db);
            // A path given twice is stored once; any other failure keeps the old list.
            if ((rc & 0xff) != SQLITE_CONSTRAINT)
                ok = false;
        }
        // A stepped statement refuses new values until it is reset. The reset also clears the
        // error of a repeated path, so the finalize below does not report it again.
        sqlite3_reset(insert);
    }
    // The call stands on the left of && so that it runs even after a failure; the connection
    // cannot be closed while the statement exists.
    ok = finalizeStatement(insert, db, false) && ok;
    if (ok)
        ok = execQuery(db, QStringLiteral("COMMIT"));
    // Also reached when COMMIT itself fails, as that can leave the transaction open.
    if (!ok && began)
        execQuery(db, QStringLiteral("ROLLBACK"));
    sqlite3_close(db);
    return ok;
}

// Forgets a folder and the cached files below it. The match needs the "/" after the folder: for
// "/home/a" the first 8 characters of a path must be "/home/a/", so "/home/a/x" is removed and
// "/home/ab/x" stays.
bool SqliteLocalStorage::removeDirectory(const QString &path)
{
    static const char kOperation[] = "removeDirectory";
    const QString under = QString::fromLatin1(kUnderFolder);
    // The blocks go first, because the subquery finds their file numbers through the files rows
    // that the next statement deletes.
    const bool blocks = writeText(
        cacheDb,
        QStringLiteral("DELETE FROM blocks WHERE fileid IN (SELECT fileid FROM files WHERE %1)")
            .arg(under),
        path, kOperation);
    const bool files =
        writeText(cacheDb, QStringLiteral("DELETE FROM files WHERE %1").arg(under), path,
                  kOperation);
    // Runs even when a cache delete failed. The tables lie in two databases, so each step commits
    // alone and the result is true when all three worked.
    const bool folder = writeText(configDb, QStringLiteral("DELETE FROM directories WHERE path = ?"),
                                  path, kOperation);
    return blocks && files && folder;
}

// ---- upload cache -----------------------------------------------------------------------

QString SqliteLocalStorage::getFileFromUploadCache(bool *marked)
{
    // Set first, so every early return reports false.
    if (marked)
        *marked = false;
    static const char kOperation[] = "getFileFromUploadCache";
    // The queued row with the smallest number, read from the index of queued rows.
    static const QString sql =
        QStringLiteral("SELECT path, fileid FROM files WHERE checked = 0 ORDER BY fileid");
    Prepared prepared;
    if (prepareCached(cacheDb, sql, &prepared) != SQLITE_OK) {
        logWithMessage(kStatementError, kOperation, cacheDb);
        sqlite3_finalize(prepared.statement);
        return QString();
    }
    // An empty queue and a failed step both return a null path.
    if (sqlite3_step(prepared.statement) != SQLITE_ROW) {
        releaseStatement(prepared, false);
        return QString();
    }
    const QString path = columnText(prepared.statement, 0);
    const qint64 fileId = sqlite3_column_int64(prepared.statement, 1);
    // Released before the update, so that the read is not left open across the write. Path and
    // number were copied above.
    if (!releaseStatement(prepared, false))
        return QString();
    // A failed mark leaves the row queued; it is taken again later.
    const bool stored = writeValues(
        cacheDb, QStringLiteral("UPDATE files SET checked = 1 WHERE fileid = ?"), {fileId}, kOperation);
    // False with a path returned means that the row is still queued and the next call can return
    // it again; a loop that empties the queue has to watch for this.
    if (marked)
        *marked = stored;
    return path;
}

// Adds the path, or sets the mark of the row it already has: checked = false queues it for
// getFileFromUploadCache, true keeps it out. A plain INSERT and not REPLACE, because REPLACE would
// give the path a new fileid, lose its date and version, and cut it off from its blocks rows.
bool SqliteLocalStorage::storeFileInUploadCache(const QString &path, bool checked)
{
    static const char kOperation[] = "storeFileInUploadCache";
    static const QString sql =
        QStringLiteral("INSERT INTO files (path, moddate, version, checked) VALUES (?, 0, 0, ?)");
    Prepared prepared;
    if (prepareCached(cacheDb, sql, &prepared) != SQLITE_OK) {
        logWithMessage(kStatementError, kOperation, cacheDb);
        sqlite3_finalize(prepared.statement);
        return false;
    }
    if (bindValues(prepared.statement, {path, qint64(checked ? 1 : 0)}) != SQLITE_OK) {
        logWithMessage(kBindError, kOperation, cacheDb);
        releaseStatement(prepared, false);
        return false;
    }
    // A path that already has a row keeps it.
    sqlite3_step(prepared.statement);
    // The result is not used: a path already present is expected, other errors are logged here,
    // and the update below decides what is returned.
    releaseStatement(prepared, true);
    return updateCheckedForFileInUploadCache(path, checked);
}

// Changes the mark of an existing row. For an unknown path nothing changes and the result is still
// true.
bool SqliteLocalStorage::updateCheckedForFileInUploadCache(const QString &path, bool checked)
{
    return writeValues(cacheDb, QStringLiteral("UPDATE files SET checked = ?2 WHERE path = ?1"),
                       {path, qint64(checked ? 1 : 0)}, "updateCheckedForFileInUploadCache");
}

// Gives the number that links a path to its blocks rows. Numbering starts at 1, so 0 is free to
// mean "no row" or "failed"; a number beyond 32 bits gives 0 too.
uint SqliteLocalStorage::getCacheFileId(const QString &path)
{
    QString text;
    if (!readText(cacheDb, QStringLiteral("SELECT fileid FROM files WHERE path = ?"), {path},
                  "getCacheFileId", &text, kPrepareError))
        return 0;
    bool ok = false;
    const uint fileId = text.toUInt(&ok, 10);
    return ok ? fileId : 0;
}

// False when the path has no row.
bool SqliteLocalStorage::removeFileFromUploadCache(const QString &path)
{
    const uint fileId = getCacheFileId(path);
    if (fileId == 0)
        return false;
    static const char kOperation[] = "removeFileFromUploadCache";
    // Blocks before the file: if the second delete fails, the path still leads to its number and
    // the call can be repeated. The other way round, leftover blocks could no longer be found by
    // path.
    if (!writeValues(cacheDb, QStringLiteral("DELETE FROM blocks WHERE fileid = ?"), {qint64(fileId)},
                     kOperation))
        return false;
    return writeValues(cacheDb, QStringLiteral("DELETE FROM files WHERE fileid = ?"), {qint64(fileId)},
                       kOperation);
}

bool SqliteLocalStorage::storeDirectoryInUploadCache(const QString &path)
{
    // The cache database has no table for it: this fails at prepare, and nothing calls it.
    return writeText(cacheDb, QStringLiteral("REPLACE INTO directories (path, moddate) VALUES (?, 0)"),
                     path, "storeDirectoryInUploadCache");
}

bool SqliteLocalStorage::storeFileDate(const QString &path, const QDateTime &date)
{
    // An invalid date is stored as 0, the value new rows start with, and getFileDate returns it as
    // invalid again.
    const qint64 seconds = date.isValid() ? date.toSecsSinceEpoch() : 0;
    return writeValues(cacheDb, QStringLiteral("UPDATE files SET moddate = ?2 WHERE path = ?1"),
                       {path, seconds}, "storeFileDate");
}

QDateTime SqliteLocalStorage::getFileDate(const QString &path)
{
    QString text;
    if (!readText(cacheDb, QStringLiteral("SELECT moddate FROM files WHERE path = ?"), {path},
                  "getFileDate", &text, nullptr, true))
        return QDateTime();
    bool ok = false;
    const qint64 seconds = text.toLongLong(&ok, 10);
    // 0 means that no date was stored yet, so the epoch itself cannot be kept as a file date.
    if (!ok || seconds == 0)
        return QDateTime();
    // An instant for comparison only: in UTC it needs no time-zone lookup.
    return QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC);
}

// The path must have a row in files first, otherwise nothing is stored and the result is false.
// The pair of file and block number is the primary key, so a new hash replaces the old one of that
// block.
bool SqliteLocalStorage::storeFileBlock(const QString &path, uint blockId, const QString &hash)
{
    const uint fileId = getCacheFileId(path);
    if (fileId == 0)
        return false;
    return writeValues(cacheDb,
                       QStringLiteral("REPLACE INTO blocks (fileid, blockid, hash) VALUES (?, ?, ?)"),
                       {qint64(fileId), qint64(blockId), hash}, "storeFileBlock");
}

// False for an unknown path; for a known file, removing a block that is not there counts as
// success.
bool SqliteLocalStorage::removeFileBlock(const QString &path, uint blockId)
{
    const uint fileId = getCacheFileId(path);
    if (fileId == 0)
        return false;
    return writeValues(cacheDb, QStringLiteral("DELETE FROM blocks WHERE fileid = ? AND blockid = ?"),
                       {qint64(fileId), qint64(blockId)}, "removeFileBlock");
}

// A null string can mean an unknown path, a block not stored or a failed read.
QString SqliteLocalStorage::getFileBlock(const QString &path, uint blockId)
{
    const uint fileId = getCacheFileId(path);
    if (fileId == 0)
        return QString();
    QString hash;
    if (!readText(cacheDb, QStringLiteral("SELECT hash FROM blocks WHERE fileid = ? AND blockid = ?"),
                  {qint64(fileId), qint64(blockId)}, "getFileBlock", &hash))
        return QString();
    return hash;
}

int SqliteLocalStorage::getFileVersion(const QString &path)
{
    QString text;
    if (!readText(cacheDb, QStringLiteral("SELECT version FROM files WHERE path = ?"), {path},
                  "getFileVersion", &text))
        return 0;
    // New rows start at 0, the same answer as for an unknown path. The version is stored unsigned
    // but read as int: 3000000000 does not fit and reads as 0.
    return text.toInt();
}

bool SqliteLocalStorage::storeFileVersion(const QString &path, uint version)
{
    return writeValues(cacheDb, QStringLiteral("UPDATE files SET version = ?2 WHERE path = ?1"),
                       {path, qint64(version)}, "storeFileVersion");
}

// Rewrites the cache file without the pages that deletes left free. SQLite refuses this while
// another statement is running on the connection, and the call then returns false.
bool SqliteLocalStorage::vacuum()
{
    return execQuery(cacheDb, QStringLiteral("VACUUM"));
}

// Either form leaves nothing queued. With removeAll the rows of files go and the blocks rows stay;
// as AUTOINCREMENT does not reuse numbers, these cannot attach to a file added later. Without it,
// the rows are marked as taken and keep their dates, versions and hashes.
bool SqliteLocalStorage::resetUploadCache(bool removeAll)
{
    return execQuery(cacheDb, removeAll ? QStringLiteral("DELETE FROM files")
                                        : QStringLiteral("UPDATE files SET checked = 1"));
}
