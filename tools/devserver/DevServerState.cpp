// The development server's stored state: request entry, direct set-up and snapshots. Called
// from the server thread and from tests; every public method takes the one mutex.

#include "DevServerState.h"

#include "DevRoutes.h"
#include "DevStateFile.h"

#include <QDateTime>
#include <QMutexLocker>

DevServerState::DevServerState(const QString &stateDir) : m_stateDir(stateDir)
{
    if (!m_stateDir.isEmpty())
        DevStateFile::load(m_stateDir, &m_store);
}

DevHttpResponse DevServerState::handle(const RecordedRequest &request, const QString &baseUrl)
{
    QMutexLocker lock(&m_mutex);
    DevRequest devRequest {request, baseUrl, m_store, {}, {}, {}, false};
    const DevHttpResponse response = DevRoutes::dispatch(devRequest);
    if (devRequest.changed)
        persistLocked();
    return response;
}

void DevServerState::persistLocked()
{
    if (!m_stateDir.isEmpty())
        DevStateFile::save(m_stateDir, m_store);
}

// ---- direct set-up ----------------------------------------------------------------------------

AccountSession DevServerState::createAccount(const QString &email, const QString &password,
                                             const QString &computer, const QString &platform)
{
    QMutexLocker lock(&m_mutex);
    AccountSession result;
    if (email.isEmpty() || password.isEmpty())
        return result;
    const auto it = m_store.accounts.find(email.toLower());
    if (it != m_store.accounts.end() && it->password != DevStore::passwordHash(email, password))
        return result;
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
    persistLocked();
    return result;
}

QString DevServerState::openSession(const QString &email, const QString &computer, const QString &platform)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return QString();
    m_store.ensureComputer(it.value(), computer, platform);
    const QString id = m_store.addSession(it.value(), computer);
    persistLocked();
    return id;
}

void DevServerState::setTotalSpace(const QString &email, qint64 totalKiB)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.find(email.toLower());
    if (it != m_store.accounts.end()) {
        it->totalSpaceKiB = totalKiB;
        persistLocked();
    }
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
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return 0;
    DevComputer &c = m_store.ensureComputer(it.value(), computer, QStringLiteral("linux"));
    DevVersion version;
    version.size = size;
    version.date = QDateTime::currentSecsSinceEpoch();
    version.method = QStringLiteral("stored");
    for (int i = 0; i < blocks.size(); ++i)
        version.blocks.insert(quint32(i + 1), DevBlock {blocks.at(i).first,
                                                     QSharedPointer<const QByteArray>::create(blocks.at(i).second), 0});
    const quint32 number = DevStore::commitVersion(c, path, version);
    persistLocked();
    return number;
}

void DevServerState::setExcluded(const QString &email, const QString &computer, const QString &path, bool excluded)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return;
    DevComputer &c = m_store.ensureComputer(it.value(), computer, QStringLiteral("linux"));
    if (c.files.contains(path))
        c.files[path].excluded = excluded;
    else if (excluded)
        c.excludedDirs.insert(path);
    else
        c.excludedDirs.remove(path);
    persistLocked();
}

void DevServerState::setConfig(const QString &email, const QString &computer, const QVariantMap &config)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.find(email.toLower());
    if (it == m_store.accounts.end())
        return;
    m_store.ensureComputer(it.value(), computer, QStringLiteral("linux")).config = config;
    persistLocked();
}

void DevServerState::reset()
{
    QMutexLocker lock(&m_mutex);
    m_store = DevStore();
    persistLocked();
}

// ---- snapshots --------------------------------------------------------------------------------

QList<StoredFile> DevServerState::files() const
{
    QMutexLocker lock(&m_mutex);
    QList<StoredFile> result;
    for (const DevAccount &a : m_store.accounts) {
        for (const DevComputer &c : a.computers) {
            for (auto it = c.files.constBegin(); it != c.files.constEnd(); ++it) {
                if (it->versions.isEmpty())
                    continue;
                StoredFile f;
                f.email = a.email;
                f.computer = c.name;
                f.path = it.key();
                f.excluded = it->excluded;
                for (const DevVersion &v : it->versions) {
                    StoredVersion sv;
                    sv.version = v.number;
                    sv.size = v.size;
                    sv.date = v.date;
                    sv.method = v.method;
                    sv.backupSessionId = v.backupSessionId;
                    for (auto b = v.blocks.constBegin(); b != v.blocks.constEnd(); ++b)
                        sv.blocks.append(StoredBlock {b.key(), b->hash, *b->data, b->sentInVersion});
                    f.versions.append(sv);
                }
                result.append(f);
            }
        }
    }
    return result;
}

StoredFile DevServerState::file(const QString &path, const QString &email, const QString &computer) const
{
    for (const StoredFile &f : files()) {
        if (f.path == path && (email.isEmpty() || f.email.compare(email, Qt::CaseInsensitive) == 0)
            && (computer.isEmpty() || f.computer == computer))
            return f;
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
    return it->computers.value(computer).config;
}

qint64 DevServerState::usedSpaceBytes(const QString &email) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_store.accounts.constFind(email.toLower());
    return it == m_store.accounts.constEnd() ? 0 : DevStore::usedBytes(*it);
}

