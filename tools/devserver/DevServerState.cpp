// The development server's stored state: request entry, direct set-up and snapshots. Called
// from the server thread and from tests; every public method takes the one mutex.

#include "DevServerState.h"

#include "DevIndex.h"
#include "DevRoutes.h"
#include "DevStateFile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMutexLocker>

namespace {

// One index transaction around everything a request or set-up call changes.
class IndexTransaction
{
public:
    // With no index the pointer stays null and both ends do nothing, so callers open a transaction
    // without asking whether the state persists.
    explicit IndexTransaction(DevStore &store) : m_index(store.index.get())
    {
        if (m_index)
            m_index->begin();
    }
    // Commits on every way out of the scope, early returns included; there is no rollback. Callers
    // declare the transaction after the mutex lock, so it is destroyed first and the commit still
    // runs under the mutex.
    ~IndexTransaction()
    {
        if (m_index)
            m_index->commit();
    }
    IndexTransaction(const IndexTransaction &) = delete;
    IndexTransaction &operator=(const IndexTransaction &) = delete;

private:
    DevIndex *m_index;
};

} // namespace

DevServerState::DevServerState(const QString &stateDir)
{
    if (!stateDir.isEmpty())
        openStateDir(stateDir);
}

DevServerState::~DevServerState() = default;

// Runs from the constructor only, before another thread can use the object, so it takes no mutex.
// The index is handed to m_store last; until then the store has none, and a failed open leaves it
// that way.
void DevServerState::openStateDir(const QString &stateDir)
{
    const QDir dir(stateDir);
    if (!m_store.blobs.setDirectory(dir.filePath(QStringLiteral("blocks"))))
        qWarning("devserver: cannot create the block folder in %s", qPrintable(stateDir));
    auto index = std::make_unique<DevIndex>();
    QString error;
    if (!index->open(dir.filePath(QStringLiteral("index.sqlite")), &error)) {
        qWarning("devserver: cannot open the index in %s: %s; nothing but blocks persists", qPrintable(stateDir),
                 qPrintable(error));
        // m_store.index stays null, which turns each later IndexTransaction into a no-op.
        return;
    }
    // The old state file is looked at only while the index is empty, so one left in the folder
    // cannot replace records already indexed. When nothing is imported, the else branch loads from
    // the index, empty or not.
    if (index->isEmpty() && DevStateFile::load(stateDir, &m_store)) {
        // Indexed before the rename, so a stop between the two steps leaves the old file under its
        // own name.
        index->putAll(m_store);
        const QString old = DevStateFile::fileIn(stateDir);
        QFile::rename(old, old + QStringLiteral(".imported"));
    } else {
        index->load(&m_store);
    }
    m_store.index = std::move(index);
}

DevHttpResponse DevServerState::handle(const RecordedRequest &request, const QString &baseUrl)
{
    // Held until dispatch returns, so requests and set-up calls run one at a time. The mutex is
    // not recursive: code reached from here must work on m_store and not call the public methods
    // of this class, which would deadlock.
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    DevRequest devRequest {request, baseUrl, m_store, {}, {}, {}};
    return DevRoutes::dispatch(devRequest);
}

// ---- direct set-up ----------------------------------------------------------------------------

AccountSession DevServerState::createAccount(const QString &email, const QString &password,
                                             const QString &computer, const QString &platform)
{
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    AccountSession result;
    if (email.isEmpty() || password.isEmpty())
        return result;
    // Accounts are looked up by the lower-case email, so the case of the argument does not matter.
    const auto it = m_store.accounts.find(email.toLower());
    // An existing account is reused when the password matches, so repeating the call gives another
    // session of the same account; a different password is refused and changes nothing.
    if (it != m_store.accounts.end() && it->password != DevStore::passwordHash(email, password))
        return result;
    // The reference binds to the stored account in both cases, so the steps below work on the
    // store and not on a copy.
    DevAccount &account = it != m_store.accounts.end()
                              ? it.value()
                              : m_store.addAccount(email, password, email.section(QLatin1Char('@'), 0, 0),
                                                   QStringLiteral("ST"));
    m_store.ensureComputer(account, computer, platform);
    result.sessionId = m_store.addSession(account, computer);
    result.ok = true;
    result.email = account.email;
    result.password = password;
    result.computer = computer;
    result.dataKey = account.dataKey;
    return result;
}

// Asks for no password, unlike createAccount. An unknown account gives an empty id and creates
// nothing.
QString DevServerState::openSession(const QString &email, const QString &computer, const QString &platform)
{
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return QString();
    m_store.ensureComputer(it.value(), computer, platform);
    return m_store.addSession(it.value(), computer);
}

void DevServerState::setTotalSpace(const QString &email, qint64 totalKiB)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.find(email.toLower());
    if (it != m_store.accounts.end())
        m_store.setTotalSpace(it.value(), totalKiB);
}

void DevServerState::openBackupSession(const QString &sessionId, const QString &backupSessionId)
{
    QMutexLocker lock(&m_mutex);
    // value() gives a default session for an unknown id; the record is then stored with that
    // session's email and computer.
    const DevSession session = m_store.sessions.value(sessionId);
    BackupSessionRecord record;
    record.id = backupSessionId;
    record.email = session.email;
    record.computer = session.computer;
    m_store.backupSessions.insert(record.id, record);
}

void DevServerState::setUpdate(const QString &version, const QByteArray &package, const QString &fileName)
{
    QMutexLocker lock(&m_mutex);
    m_store.update.version = version;
    m_store.update.package = package;
    m_store.update.fileName = fileName.isEmpty() ? QStringLiteral("Torvaline-%1-linux.zip").arg(version) : fileName;
}

void DevServerState::clearUpdate()
{
    QMutexLocker lock(&m_mutex);
    m_store.update = DevUpdate();
}

void DevServerState::addAdvert(int id, const QString &html)
{
    QMutexLocker lock(&m_mutex);
    m_store.adverts.insert(id, html);
}

quint32 DevServerState::storeVersion(const QString &email, const QString &computer, const QString &path,
                                     qint64 size, const QList<QPair<QString, QByteArray>> &blocks)
{
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return 0;
    DevComputer &c = m_store.ensureComputer(it.value(), computer, QStringLiteral("linux"));
    DevVersion version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    // Tells these versions from uploaded ones, which carry write/quick or write/open.
    version.method = QStringLiteral("stored");
    // Block numbers start at 1 while the list starts at 0: three blocks get the numbers 1, 2 and
    // 3.
    for (int i = 0; i < blocks.size(); ++i)
        version.blocks.insert(quint32(i + 1), m_store.storeBlock(blocks.at(i).first, blocks.at(i).second));
    return m_store.commitVersion(c, path, version);
}

void DevServerState::setExcluded(const QString &email, const QString &computer, const QString &path, bool excluded)
{
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return;
    DevComputer &c = m_store.ensureComputer(it.value(), computer, QStringLiteral("linux"));
    // Only a path with a stored file gets the file flag. Any other path, even one never seen, is
    // taken as a directory, so excluding a file before its first version sets a directory rule.
    if (c.files.contains(path))
        m_store.setFileExcluded(c, path, excluded);
    else
        m_store.setDirExcluded(c, path, excluded);
}

void DevServerState::setConfig(const QString &email, const QString &computer, const QVariantMap &config)
{
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return;
    m_store.setConfig(m_store.ensureComputer(it.value(), computer, QStringLiteral("linux")), config);
}

void DevServerState::reset()
{
    QMutexLocker lock(&m_mutex);
    IndexTransaction transaction(m_store);
    m_store.clear();
}

// ---- snapshots --------------------------------------------------------------------------------

namespace {

// Copies the file with the bytes of every block in every version, so the record can be used after
// the mutex is released. The caller must hold the mutex. The cost grows with the stored data, not
// just with the number of files.
StoredFile snapshot(const DevBlobStore &blobs, const DevAccount &a, const DevComputer &c, const QString &path,
                    const DevFile &file)
{
    StoredFile f;
    f.email = a.email;
    f.computer = c.name;
    f.path = path;
    f.excluded = file.excluded;
    for (const DevVersion &v : file.versions) {
        StoredVersion sv;
        sv.version = v.number;
        sv.size = v.size;
        sv.date = v.date;
        sv.method = v.method;
        sv.backupSessionId = v.backupSessionId;
        // A version refers to its blocks through blob references; the bytes come from the blob
        // store, so a block shared by two versions is copied into both.
        for (auto b = v.blocks.constBegin(); b != v.blocks.constEnd(); ++b)
            sv.blocks.append(StoredBlock {b.key(), b->hash, blobs.bytes(b->blob), b->sentInVersion});
        f.versions.append(sv);
    }
    return f;
}

} // namespace

QList<StoredFile> DevServerState::files() const
{
    QMutexLocker lock(&m_mutex);
    QList<StoredFile> result;
    for (const DevAccount &a : m_store.accounts) {
        for (const DevComputer &c : a.computers) {
            for (auto it = c.files.constBegin(); it != c.files.constEnd(); ++it)
                result.append(snapshot(m_store.blobs, a, c, it.key(), it.value()));
        }
    }
    return result;
}

StoredFile DevServerState::file(const QString &path, const QString &email, const QString &computer) const
{
    QMutexLocker lock(&m_mutex);
    for (const DevAccount &a : m_store.accounts) {
        // An empty email or computer matches any, and the first match wins, so a path present on
        // two computers needs both to be certain. The email is compared without regard to case,
        // the computer name exactly.
        if (!email.isEmpty() && a.email.compare(email, Qt::CaseInsensitive) != 0)
            continue;
        for (const DevComputer &c : a.computers) {
            if (!computer.isEmpty() && c.name != computer)
                continue;
            const auto it = c.files.constFind(path);
            if (it != c.files.constEnd())
                return snapshot(m_store.blobs, a, c, path, it.value());
        }
    }
    return StoredFile();
}

QList<BackupSessionRecord> DevServerState::backupSessions() const
{
    QMutexLocker lock(&m_mutex);
    return m_store.backupSessions.values();
}

QList<WriteSessionRecord> DevServerState::writeSessions() const
{
    QMutexLocker lock(&m_mutex);
    QList<WriteSessionRecord> result;
    for (const DevWriteSession &w : m_store.writeSessions)
        result.append(w.record);
    return result;
}

QList<ErrorReportRecord> DevServerState::errorReports() const
{
    QMutexLocker lock(&m_mutex);
    return m_store.errorReports;
}

QList<AdvertReaction> DevServerState::advertReactions() const
{
    QMutexLocker lock(&m_mutex);
    return m_store.reactionLog;
}

QList<ComputerRecord> DevServerState::computers() const
{
    QMutexLocker lock(&m_mutex);
    QList<ComputerRecord> result;
    for (const DevAccount &a : m_store.accounts) {
        for (const DevComputer &c : a.computers)
            result.append(ComputerRecord {a.email, c.name, c.platform, DevStore::usedBytes(c), c.config});
    }
    return result;
}

QVariantMap DevServerState::config(const QString &email, const QString &computer) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.constFind(email.toLower());
    if (it == m_store.accounts.constEnd())
        return QVariantMap();
    // value() gives a default computer for an unknown name, so reading adds nothing to the
    // account, whereas setConfig makes the computer.
    return it->computers.value(computer).config;
}

qint64 DevServerState::usedSpaceBytes(const QString &email) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.constFind(email.toLower());
    return it == m_store.accounts.constEnd() ? 0 : DevStore::usedBytes(*it);
}
