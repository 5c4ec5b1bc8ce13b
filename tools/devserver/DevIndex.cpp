// The development server's SQLite index; called with the state's mutex held.

#include "DevIndex.h"

#include "DevStore.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>

#include <sqlite3.h>

#include <functional>

namespace {

// Keeps a copy of the DevStore in SQLite tables. The put functions write single changes through
// run, putAll writes a whole store in one transaction, and load rebuilds the store by walking from
// account to computer, file, version and block. Rows are tied together by repeated key columns,
// beginning with the owner, which for an account is its lower-cased address. load therefore reads
// parents before children and skips a child whose parent is absent. Without an open database,
// reads and writes do nothing.
const char *const Schema = R"(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
CREATE TABLE IF NOT EXISTS accounts (owner TEXT PRIMARY KEY, email TEXT, user_name TEXT,
    password_hash TEXT, account_type TEXT, data_key BLOB, total_kib INTEGER);
CREATE TABLE IF NOT EXISTS advert_reactions (owner TEXT, advert INTEGER, status INTEGER,
    PRIMARY KEY (owner, advert)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS computers (owner TEXT, name TEXT, platform TEXT, config TEXT,
    PRIMARY KEY (owner, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS excluded_dirs (owner TEXT, computer TEXT, dir TEXT,
    PRIMARY KEY (owner, computer, dir)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS files (owner TEXT, computer TEXT, path TEXT, excluded INTEGER,
    PRIMARY KEY (owner, computer, path)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS versions (owner TEXT, computer TEXT, path TEXT, number INTEGER,
    size INTEGER, date INTEGER, method TEXT, backup TEXT,
    PRIMARY KEY (owner, computer, path, number)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blocks (owner TEXT, computer TEXT, path TEXT, version INTEGER,
    number INTEGER, hash TEXT, blob BLOB, size INTEGER, sent_in INTEGER,
    PRIMARY KEY (owner, computer, path, version, number)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS sessions (id TEXT PRIMARY KEY, email TEXT, computer TEXT);
)";

// Copies the text, since SQLite's pointer is valid only until the statement moves on. A NULL
// column has length 0 and gives an empty string.
QString textAt(sqlite3_stmt *s, int column)
{
    return QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(s, column)),
                             sqlite3_column_bytes(s, column));
}

// The constructor makes a deep copy, which has to outlive the current row.
QByteArray bytesAt(sqlite3_stmt *s, int column)
{
    return QByteArray(static_cast<const char *>(sqlite3_column_blob(s, column)), sqlite3_column_bytes(s, column));
}

// Runs a query and hands each row to `row`.
void forEachRow(sqlite3 *db, const char *sql, const std::function<void(sqlite3_stmt *)> &row)
{
    sqlite3_stmt *s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
        qWarning("devserver: %s", sqlite3_errmsg(db));
        return;
    }
    while (sqlite3_step(s) == SQLITE_ROW)
        row(s);
    sqlite3_finalize(s);
}

// The value stored under the key, null when there is none.
template<typename Map>
typename Map::mapped_type *entryOf(Map &map, const typename Map::key_type &key)
{
    // Uses find rather than operator[], so that looking up a missing key adds no entry. The
    // returned pointer leads into the map and holds only while the map itself is not restructured.
    const auto it = map.find(key);
    return it == map.end() ? nullptr : &it.value();
}

} // namespace

DevIndex::~DevIndex()
{
    if (!m_db)
        return;
    // The cached statements go first: sqlite3_close refuses to close a connection that still has
    // unfinalized ones. Null entries left by a failed prepare are harmless to finalize.
    for (sqlite3_stmt *s : std::as_const(m_statements))
        sqlite3_finalize(s);
    sqlite3_close(m_db);
}

bool DevIndex::open(const QString &file, QString *error)
{
    // The schema creates only what does not exist, so opening an existing file keeps its rows.
    // SQLite normally sets the handle even when opening fails; that is where the message comes
    // from, and why it is closed afterwards.
    if (sqlite3_open(file.toUtf8().constData(), &m_db) != SQLITE_OK
        || sqlite3_exec(m_db, Schema, nullptr, nullptr, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(m_db ? sqlite3_errmsg(m_db) : "out of memory");
        sqlite3_close(m_db);
        // A null handle turns later calls of run and load into no-ops.
        m_db = nullptr;
        return false;
    }
    // Lets a statement wait up to 5 seconds for a lock held by another connection before it fails
    // as busy.
    sqlite3_busy_timeout(m_db, 5000);
    return true;
}

// Executes one statement with its values bound in list order. Result rows are discarded, so
// queries belong in forEachRow.
bool DevIndex::run(const char *sql, const QVariantList &values)
{
    if (!m_db)
        return false;
    // A reference into the cache: preparing through it stores the statement for the next call with
    // this SQL. After a failure the entry stays null and the next call prepares again.
    sqlite3_stmt *&s = m_statements[sql];
    if (!s && sqlite3_prepare_v2(m_db, sql, -1, &s, nullptr) != SQLITE_OK) {
        qWarning("devserver: %s", sqlite3_errmsg(m_db));
        s = nullptr;
        return false;
    }
    for (int i = 0; i < values.size(); ++i) {
        const QVariant &v = values.at(i);
        switch (v.typeId()) {
        case QMetaType::QString: {
            const QByteArray utf8 = v.toString().toUtf8();
            // SQLite numbers parameters from 1, the list from 0. SQLITE_TRANSIENT makes SQLite
            // copy the bytes, which is needed because utf8 is destroyed before the statement is
            // stepped.
            sqlite3_bind_text(s, i + 1, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            break;
        }
        case QMetaType::QByteArray: {
            const QByteArray bytes = v.toByteArray();
            sqlite3_bind_blob(s, i + 1, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
            break;
        }
        default:
            // Takes integers and booleans alike; an excluded flag of true is stored as 1.
            sqlite3_bind_int64(s, i + 1, v.toLongLong());
        }
    }
    const int rc = sqlite3_step(s);
    // The statement is reused, so it must be reset before values can be bound again; clearing the
    // bindings also releases the copied values.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        qWarning("devserver: %s", sqlite3_errmsg(m_db));
        return false;
    }
    return true;
}

// Judged by the accounts table alone. Also true when no database is open.
bool DevIndex::isEmpty()
{
    bool empty = true;
    if (m_db)
        forEachRow(m_db, "SELECT 1 FROM accounts LIMIT 1", [&](sqlite3_stmt *) { empty = false; });
    return empty;
}

// Calls may nest, which SQLite's own BEGIN does not allow. For begin, begin, commit, commit the
// depth runs 1, 2, 1, 0, and a single BEGIN and a single COMMIT are sent.
void DevIndex::begin()
{
    if (m_depth++ == 0)
        run("BEGIN");
}

void DevIndex::commit()
{
    // The first test ignores a commit without a begin and keeps the depth from dropping below
    // zero.
    if (m_depth > 0 && --m_depth == 0)
        run("COMMIT");
}

void DevIndex::putAccount(const DevAccount &a)
{
    // The inserts name no columns, so the values must stay in the column order of Schema. Storing
    // an existing key again replaces its row.
    run("INSERT OR REPLACE INTO accounts VALUES (?, ?, ?, ?, ?, ?, ?)",
        {a.email.toLower(), a.email, a.userName, a.password, a.accountType, a.dataKey, a.totalSpaceKiB});
}

void DevIndex::putAdvertReaction(const QString &owner, int id, int status)
{
    run("INSERT OR REPLACE INTO advert_reactions VALUES (?, ?, ?)", {owner, id, status});
}

void DevIndex::putComputer(const DevComputer &c)
{
    // Turned back into a QString below so that run binds it as text; a QByteArray would be stored
    // as a blob.
    const QByteArray config = QJsonDocument(QJsonObject::fromVariantMap(c.config)).toJson(QJsonDocument::Compact);
    run("INSERT OR REPLACE INTO computers VALUES (?, ?, ?, ?)",
        {c.owner, c.name, c.platform, QString::fromUtf8(config)});
}

// The row itself is the mark: it exists while the folder is excluded and is deleted otherwise. A
// file, in contrast, keeps its row with a 0 or 1 flag.
void DevIndex::putExcludedDir(const DevComputer &c, const QString &dir, bool excluded)
{
    if (excluded)
        run("INSERT OR REPLACE INTO excluded_dirs VALUES (?, ?, ?)", {c.owner, c.name, dir});
    else
        run("DELETE FROM excluded_dirs WHERE owner = ? AND computer = ? AND dir = ?", {c.owner, c.name, dir});
}

void DevIndex::putFileExcluded(const DevComputer &c, const QString &path, bool excluded)
{
    run("INSERT OR REPLACE INTO files VALUES (?, ?, ?, ?)", {c.owner, c.name, path, excluded});
}

// Writes the file row too, because load ignores versions whose file has no row. Callers that need
// the file, version and block rows to appear together must put begin and commit around the call.
void DevIndex::putVersion(const DevComputer &c, const QString &path, bool excluded, const DevVersion &v)
{
    putFileExcluded(c, path, excluded);
    run("INSERT OR REPLACE INTO versions VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
        {c.owner, c.name, path, v.number, v.size, v.date, v.method, v.backupSessionId});
    for (auto b = v.blocks.constBegin(); b != v.blocks.constEnd(); ++b) {
        run("INSERT OR REPLACE INTO blocks VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {c.owner, c.name, path, v.number, b.key(), b->hash, b->blob, b->size, b->sentInVersion});
    }
}

void DevIndex::removeFile(const DevComputer &c, const QString &path)
{
    const QVariantList key {c.owner, c.name, path};
    run("DELETE FROM blocks WHERE owner = ? AND computer = ? AND path = ?", key);
    run("DELETE FROM versions WHERE owner = ? AND computer = ? AND path = ?", key);
    run("DELETE FROM files WHERE owner = ? AND computer = ? AND path = ?", key);
}

void DevIndex::putSession(const QString &id, const DevSession &session)
{
    run("INSERT OR REPLACE INTO sessions VALUES (?, ?, ?)", {id, session.email, session.computer});
}

// Empties the tables but keeps them, so the cached statements remain usable.
void DevIndex::clear()
{
    for (const char *sql : {"DELETE FROM accounts", "DELETE FROM advert_reactions", "DELETE FROM computers",
                            "DELETE FROM excluded_dirs", "DELETE FROM files", "DELETE FROM versions",
                            "DELETE FROM blocks", "DELETE FROM sessions"})
        run(sql);
}

// Expects a store without accounts: rows are added to what is there, and the final pass counts all
// versions in the store, not just the loaded ones.
void DevIndex::load(DevStore *store)
{
    if (!m_db)
        return;
    forEachRow(m_db, "SELECT owner, email, user_name, password_hash, account_type, data_key, total_kib FROM accounts",
               [&](sqlite3_stmt *s) {
                   DevAccount &a = store->accounts[textAt(s, 0)];
                   a.email = textAt(s, 1);
                   a.userName = textAt(s, 2);
                   a.password = textAt(s, 3);
                   a.accountType = textAt(s, 4);
                   a.dataKey = bytesAt(s, 5);
                   a.totalSpaceKiB = sqlite3_column_int64(s, 6);
               });
    // These lookups read fixed columns, so the queries using them must select owner, computer and
    // path first, in that order.
    auto account = [store](sqlite3_stmt *s) { return entryOf(store->accounts, textAt(s, 0)); };
    auto computer = [&](sqlite3_stmt *s) {
        DevAccount *a = account(s);
        return a ? entryOf(a->computers, textAt(s, 1)) : nullptr;
    };
    forEachRow(m_db, "SELECT owner, advert, status FROM advert_reactions", [&](sqlite3_stmt *s) {
        if (DevAccount *a = account(s))
            a->advertReactions.insert(sqlite3_column_int(s, 1), sqlite3_column_int(s, 2));
    });
    forEachRow(m_db, "SELECT owner, name, platform, config FROM computers", [&](sqlite3_stmt *s) {
        DevAccount *a = account(s);
        if (!a)
            return;
        DevComputer &c = a->computers[textAt(s, 1)];
        c.owner = textAt(s, 0);
        c.name = textAt(s, 1);
        c.platform = textAt(s, 2);
        // Text that does not parse as a JSON object gives an empty configuration.
        c.config = QJsonDocument::fromJson(textAt(s, 3).toUtf8()).object().toVariantMap();
    });
    forEachRow(m_db, "SELECT owner, computer, dir FROM excluded_dirs", [&](sqlite3_stmt *s) {
        if (DevComputer *c = computer(s))
            c->excludedDirs.insert(textAt(s, 2));
    });
    forEachRow(m_db, "SELECT owner, computer, path, excluded FROM files", [&](sqlite3_stmt *s) {
        if (DevComputer *c = computer(s))
            c->files[textAt(s, 2)].excluded = sqlite3_column_int(s, 3) != 0;
    });
    auto file = [&](sqlite3_stmt *s) {
        DevComputer *c = computer(s);
        return c ? entryOf(c->files, textAt(s, 2)) : nullptr;
    };
    forEachRow(m_db, "SELECT owner, computer, path, number, size, date, method, backup FROM versions",
               [&](sqlite3_stmt *s) {
                   DevFile *f = file(s);
                   if (!f)
                       return;
                   DevVersion &v = f->versions[quint32(sqlite3_column_int64(s, 3))];
                   v.number = quint32(sqlite3_column_int64(s, 3));
                   v.size = sqlite3_column_int64(s, 4);
                   v.date = sqlite3_column_int64(s, 5);
                   v.method = textAt(s, 6);
                   v.backupSessionId = textAt(s, 7);
               });
    // Rows come in key order: the version of the previous row is looked up once.
    QString lastKey;
    // Stays valid between rows because this pass inserts into the blocks of a version and never
    // into the versions map. Null is remembered too, so the blocks of an absent version are
    // skipped without another lookup.
    DevVersion *version = nullptr;
    forEachRow(m_db, "SELECT owner, computer, path, version, number, hash, blob, size, sent_in FROM blocks",
               [&](sqlite3_stmt *s) {
                   // The line breaks keep the parts apart: without them "ab" with "c" and "a" with
                   // "bc" would give the same key. Rows in another order would only cost more
                   // lookups.
                   const QString key = textAt(s, 0) + QLatin1Char('\n') + textAt(s, 1) + QLatin1Char('\n')
                                       + textAt(s, 2) + QLatin1Char('\n')
                                       + QString::number(sqlite3_column_int64(s, 3));
                   if (key != lastKey) {
                       lastKey = key;
                       DevFile *f = file(s);
                       version = f ? entryOf(f->versions, quint32(sqlite3_column_int64(s, 3))) : nullptr;
                   }
                   if (version)
                       version->blocks.insert(quint32(sqlite3_column_int64(s, 4)),
                                              DevBlock {textAt(s, 5), bytesAt(s, 6), sqlite3_column_int64(s, 7),
                                                        quint32(sqlite3_column_int64(s, 8))});
               });
    for (DevAccount &a : store->accounts) {
        for (DevComputer &c : a.computers) {
            // The loop header has no increment, because erase already returns the next entry.
            // Files without versions are dropped from the store here, though their rows remain in
            // the table.
            for (auto f = c.files.begin(); f != c.files.end();) {
                if (f->versions.isEmpty()) {
                    f = c.files.erase(f);
                    continue;
                }
                // Has to follow the block pass, so that countVersion receives versions with their
                // blocks filled in.
                for (const DevVersion &v : std::as_const(f->versions))
                    DevStore::countVersion(c, f.key(), v);
                ++f;
            }
        }
    }
    forEachRow(m_db, "SELECT id, email, computer FROM sessions", [&](sqlite3_stmt *s) {
        store->sessions.insert(textAt(s, 0), DevSession {textAt(s, 1), textAt(s, 2)});
    });
}

// Adds and replaces rows but deletes none; rows for things the store no longer holds stay unless
// clear has run before.
void DevIndex::putAll(const DevStore &store)
{
    // Without the surrounding transaction, each of the many inserts would be committed on its own.
    begin();
    for (const DevAccount &a : store.accounts) {
        putAccount(a);
        for (auto r = a.advertReactions.constBegin(); r != a.advertReactions.constEnd(); ++r)
            putAdvertReaction(a.email.toLower(), r.key(), r.value());
        for (const DevComputer &c : a.computers) {
            putComputer(c);
            for (const QString &dir : c.excludedDirs)
                putExcludedDir(c, dir, true);
            for (auto f = c.files.constBegin(); f != c.files.constEnd(); ++f) {
                // A file without versions writes no row, which agrees with load dropping such
                // files.
                for (const DevVersion &v : f->versions)
                    putVersion(c, f.key(), f->excluded, v);
            }
        }
    }
    for (auto s = store.sessions.constBegin(); s != store.sessions.constEnd(); ++s)
        putSession(s.key(), s.value());
    commit();
}
