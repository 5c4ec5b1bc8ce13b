// Lookups over and changes of the development server's stored data; the caller holds the
// state's mutex.

#include "DevStore.h"

#include "DevIndex.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

// Resolves sessions to accounts and computers, and changes the stored data in memory and, when
// there is an index, there as well. A request's session id leads through accountOf() or
// computerOf() to a pointer into the nested maps, which the changing methods then take by
// reference; it must not be used after its entry is removed or clear() has run. An upload first
// passes through storeBlock(), which only writes bytes, and then commitVersion(), which ties the
// blocks to a file. countVersion() and removeFile() are counterparts: what one adds to the blob
// use counts, used bytes and folder contents, the other takes away.
DevStore::DevStore() = default;
DevStore::~DevStore() = default;

DevAccount *DevStore::accountOf(const QString &sessionId)
{
    const auto it = sessions.constFind(sessionId);
    if (it == sessions.constEnd())
        return nullptr;
    // Sessions keep the e-mail as the account spells it, while accounts are keyed in lower case.
    const auto acc = accounts.find(it->email.toLower());
    return acc == accounts.end() ? nullptr : &acc.value();
}

DevComputer *DevStore::computerOf(const QString &sessionId)
{
    DevAccount *account = accountOf(sessionId);
    if (!account)
        return nullptr;
    // accountOf() has already shown that the session exists, so value() returns the real one here.
    // The computer it names may still be absent from the account; addSession() does not check for
    // it.
    const auto it = account->computers.find(sessions.value(sessionId).computer);
    return it == account->computers.end() ? nullptr : &it.value();
}

// Returns a reference into the account's map, adding the computer if the name is new. For a known
// name the platform argument is ignored and the stored one stays.
DevComputer &DevStore::ensureComputer(DevAccount &account, const QString &name, const QString &platform)
{
    auto it = account.computers.find(name);
    if (it == account.computers.end()) {
        DevComputer c;
        c.owner = account.email.toLower();
        c.name = name;
        c.platform = platform;
        it = account.computers.insert(name, c);
        if (index)
            index->putComputer(c);
    }
    return it.value();
}

DevAccount &DevStore::addAccount(const QString &email, const QString &password, const QString &userName,
                                 const QString &accountType)
{
    DevAccount account;
    account.email = email;
    account.userName = userName;
    account.password = passwordHash(email, password);
    account.accountType = accountType;
    account.dataKey.resize(32);
    // Eight 32-bit words fill the 32 bytes; the resize has to come first, as fillRange() writes
    // straight into the buffer.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(account.dataKey.data()), 8);
    if (index)
        index->putAccount(account);
    // An account already held under the same lower-case e-mail is replaced, together with its
    // computers in memory.
    return accounts.insert(email.toLower(), account).value();
}

QString DevStore::addSession(const DevAccount &account, const QString &computer)
{
    const QString id = newId();
    const DevSession session {account.email, computer};
    sessions.insert(id, session);
    if (index)
        index->putSession(id, session);
    return id;
}

void DevStore::setTotalSpace(DevAccount &account, qint64 totalKiB)
{
    account.totalSpaceKiB = totalKiB;
    if (index)
        index->putAccount(account);
}

void DevStore::setAdvertReaction(DevAccount &account, int id, int status)
{
    account.advertReactions.insert(id, status);
    if (index)
        index->putAdvertReaction(account.email.toLower(), id, status);
}

void DevStore::setConfig(DevComputer &computer, const QVariantMap &config)
{
    computer.config = config;
    if (index)
        index->putComputer(computer);
}

void DevStore::setFileExcluded(DevComputer &computer, const QString &path, bool excluded)
{
    // Looked up with find(), since operator[] would create a file without versions for an unknown
    // path.
    const auto it = computer.files.find(path);
    if (it == computer.files.end())
        return;
    it->excluded = excluded;
    if (index)
        index->putFileExcluded(computer, path, excluded);
}

// Marks the folder alone; the flags of files and folders below it stay as they are, and the
// listings work out inherited exclusion when they read.
void DevStore::setDirExcluded(DevComputer &computer, const QString &dir, bool excluded)
{
    if (excluded)
        computer.excludedDirs.insert(dir);
    else
        computer.excludedDirs.remove(dir);
    if (index)
        index->putExcludedDir(computer, dir, excluded);
}

// The block does not count as used space until commitVersion() attaches it to a file. A
// sentInVersion of 0 means "not yet known" and is filled in there.
DevBlock DevStore::storeBlock(const QString &hash, const QByteArray &ciphertext, quint32 sentInVersion)
{
    return DevBlock {hash, blobs.put(ciphertext), ciphertext.size(), sentInVersion};
}

quint32 DevStore::commitVersion(DevComputer &computer, const QString &path, DevVersion version)
{
    DevFile &file = computer.files[path];
    const quint32 latest = file.versions.isEmpty() ? 0 : file.versions.lastKey();
    // Numbers only grow, which keeps the last map entry the newest version. With 3 as the latest,
    // a wanted 0 or 2 becomes 4, while 7 stays 7.
    if (version.number == 0 || version.number <= latest)
        version.number = latest + 1;
    for (auto it = version.blocks.begin(); it != version.blocks.end(); ++it) {
        // Has to follow the choice of the number. Blocks that already carry a version number keep
        // it.
        if (it->sentInVersion == 0)
            it->sentInVersion = version.number;
    }
    countVersion(computer, path, version);
    if (index)
        index->putVersion(computer, path, file.excluded, version);
    file.versions.insert(version.number, version);
    return version.number;
}

void DevStore::countVersion(DevComputer &computer, const QString &path, const DevVersion &version)
{
    computer.leavesByDir[parentOf(path)].insert(leafOf(path));
    for (const DevBlock &b : version.blocks) {
        // Only the first use of a blob adds its size. A 4096-byte blob in two versions goes from 0
        // to 1 and adds 4096, then from 1 to 2 and adds nothing; removeFile() subtracts it once,
        // when the count is back at 0.
        if (computer.blobUses[b.blob]++ == 0)
            computer.usedBytes += b.size;
    }
}

void DevStore::removeFile(DevComputer &computer, const QString &path)
{
    const auto file = computer.files.find(path);
    if (file == computer.files.end())
        return;
    for (const DevVersion &v : std::as_const(file->versions)) {
        for (const DevBlock &b : v.blocks) {
            const auto uses = computer.blobUses.find(b.blob);
            if (uses != computer.blobUses.end() && --uses.value() == 0) {
                computer.blobUses.erase(uses);
                computer.usedBytes -= b.size;
            }
        }
    }
    const auto leaves = computer.leavesByDir.find(parentOf(path));
    if (leaves != computer.leavesByDir.end()) {
        leaves->remove(leafOf(path));
        // Folders left without files are dropped, because the folder listing is built from the
        // keys of this map.
        if (leaves->isEmpty())
            computer.leavesByDir.erase(leaves);
    }
    // Erased last, as the loops above still read the file's versions through this iterator.
    computer.files.erase(file);
    if (index)
        index->removeFile(computer, path);
}

void DevStore::clear()
{
    accounts.clear();
    sessions.clear();
    backupSessions.clear();
    writeSessions.clear();
    errorReports.clear();
    reactionLog.clear();
    adverts.clear();
    update = DevUpdate();
    blobs.clearMemory();
    if (index)
        index->clear();
}

QStringList DevStore::filesUnder(const DevComputer &computer, const QString &dir)
{
    const QString prefix = dir + QLatin1Char('/');
    QStringList paths;
    // The map is sorted by path, so all matches follow each other from the lower bound on. The
    // slash in the prefix keeps "docs2/a" out of the files under "docs".
    for (auto it = computer.files.lowerBound(prefix); it != computer.files.constEnd() && it.key().startsWith(prefix);
         ++it)
        paths.append(it.key());
    return paths;
}

QString DevStore::parentOf(const QString &path)
{
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

QString DevStore::leafOf(const QString &path)
{
    // Without a slash lastIndexOf() gives -1, so mid(0) returns the whole path.
    return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
}

const DevVersion *DevStore::findVersion(const DevComputer &computer, const QString &path, quint32 number)
{
    const auto file = computer.files.constFind(path);
    if (file == computer.files.constEnd() || file->versions.isEmpty())
        return nullptr;
    if (number == 0)
        return &file->versions.last();
    const auto it = file->versions.constFind(number);
    return it == file->versions.constEnd() ? nullptr : &it.value();
}

qint64 DevStore::usedBytes(const DevAccount &account)
{
    qint64 total = 0;
    for (const DevComputer &c : account.computers)
        total += c.usedBytes;
    return total;
}

int DevStore::fileCount(const DevAccount &account)
{
    int files = 0;
    for (const DevComputer &c : account.computers)
        files += int(c.files.size());
    return files;
}

bool DevStore::fits(const DevAccount &account, qint64 size)
{
    // Both amounts are rounded up to whole KiB separately: 1025 used bytes count as 2 and a new
    // file of 1 byte as 1, so a total of 3 KiB is just enough. The new file counts in full, even
    // if some of its blocks are already stored.
    return (usedBytes(account) + 1023) / 1024 + (size + 1023) / 1024 <= account.totalSpaceKiB;
}

bool DevStore::isServerPath(const QString &path)
{
    return !path.isEmpty() && !path.startsWith(QLatin1Char('/'));
}

bool DevStore::isUnder(const QString &path, const QString &dir)
{
    // A folder is not under itself, and the added slash keeps "a/bc" from counting as under "a/b".
    return path.startsWith(dir + QLatin1Char('/'));
}

QString DevStore::newId()
{
    QByteArray raw(16, Qt::Uninitialized);
    // Four 32-bit words fill the 16 bytes, giving an id of 32 hex digits.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), 4);
    return QString::fromLatin1(raw.toHex());
}

QString DevStore::passwordHash(const QString &email, const QString &password)
{
    // The e-mail is lower-cased so that its spelling at login does not change the hash.
    return QString::fromLatin1(QCryptographicHash::hash((email.toLower() + QLatin1Char('\n') + password).toUtf8(),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}
