// Lookups over the development server's stored data; the caller holds the state's mutex.

#include "DevStore.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

DevAccount *DevStore::accountOf(const QString &sessionId)
{
    const auto it = sessions.constFind(sessionId);
    if (it == sessions.constEnd())
        return nullptr;
    const auto acc = accounts.find(it->email.toLower());
    return acc == accounts.end() ? nullptr : &acc.value();
}

DevComputer *DevStore::computerOf(const QString &sessionId)
{
    DevAccount *account = accountOf(sessionId);
    if (!account)
        return nullptr;
    const auto it = account->computers.find(sessions.value(sessionId).computer);
    return it == account->computers.end() ? nullptr : &it.value();
}

DevComputer &DevStore::ensureComputer(DevAccount &account, const QString &name, const QString &platform)
{
    auto it = account.computers.find(name);
    if (it == account.computers.end()) {
        DevComputer c;
        c.name = name;
        c.platform = platform;
        it = account.computers.insert(name, c);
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
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(account.dataKey.data()), 8);
    return accounts.insert(email.toLower(), account).value();
}

QString DevStore::addSession(const DevAccount &account, const QString &computer)
{
    const QString id = newId();
    sessions.insert(id, DevSession {account.email, computer});
    return id;
}

quint32 DevStore::commitVersion(DevComputer &computer, const QString &path, DevVersion version)
{
    DevFile &file = computer.files[path];
    const quint32 latest = file.versions.isEmpty() ? 0 : file.versions.lastKey();
    if (version.number == 0 || version.number <= latest)
        version.number = latest + 1;
    for (auto it = version.blocks.begin(); it != version.blocks.end(); ++it) {
        if (it->sentInVersion == 0)
            it->sentInVersion = version.number;
    }
    file.versions.insert(version.number, version);
    return version.number;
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

qint64 DevStore::usedBytes(const DevComputer &computer)
{
    QSet<const QByteArray *> seen;
    qint64 total = 0;
    for (const DevFile &f : computer.files) {
        for (const DevVersion &v : f.versions) {
            for (const DevBlock &b : v.blocks) {
                if (!seen.contains(b.data.data())) {
                    seen.insert(b.data.data());
                    total += b.data->size();
                }
            }
        }
    }
    return total;
}

qint64 DevStore::usedBytes(const DevAccount &account)
{
    qint64 total = 0;
    for (const DevComputer &c : account.computers)
        total += usedBytes(c);
    return total;
}

bool DevStore::fits(const DevAccount &account, qint64 size)
{
    return (usedBytes(account) + 1023) / 1024 + (size + 1023) / 1024 <= account.totalSpaceKiB;
}

bool DevStore::isServerPath(const QString &path)
{
    return !path.isEmpty() && !path.startsWith(QLatin1Char('/'));
}

bool DevStore::isUnder(const QString &path, const QString &dir)
{
    return path.startsWith(dir + QLatin1Char('/'));
}

QString DevStore::newId()
{
    QByteArray raw(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), 4);
    return QString::fromLatin1(raw.toHex());
}

QString DevStore::passwordHash(const QString &email, const QString &password)
{
    return QString::fromLatin1(QCryptographicHash::hash((email.toLower() + QLatin1Char('\n') + password).toUtf8(),
                                                        QCryptographicHash::Sha256)
                                   .toHex());
}
