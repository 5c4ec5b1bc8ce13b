// The development server's state file and block folder; called with the state's mutex held.

#include "DevStateFile.h"

#include "DevStore.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

namespace {

const QString StateFileName = QStringLiteral("state.json");

} // namespace

void DevStateFile::save(const QString &stateDir, const DevStore &store)
{
    QDir dir(stateDir);
    dir.mkpath(QStringLiteral("blocks"));
    QJsonArray accounts;
    for (const DevAccount &a : store.accounts) {
        QJsonArray computers;
        for (const DevComputer &c : a.computers) {
            QJsonArray files;
            for (auto f = c.files.constBegin(); f != c.files.constEnd(); ++f) {
                QJsonArray versions;
                for (const DevVersion &v : f->versions) {
                    QJsonArray blocks;
                    for (auto b = v.blocks.constBegin(); b != v.blocks.constEnd(); ++b) {
                        const QString blob = QString::fromLatin1(
                            QCryptographicHash::hash(*b->data, QCryptographicHash::Sha1).toHex());
                        const QString blobPath = dir.filePath(QStringLiteral("blocks/") + blob);
                        if (!QFile::exists(blobPath)) {
                            QSaveFile out(blobPath);
                            if (out.open(QIODevice::WriteOnly)) {
                                out.write(*b->data);
                                out.commit();
                            }
                        }
                        blocks.append(QJsonObject {{QStringLiteral("number"), qint64(b.key())},
                                                   {QStringLiteral("hash"), b->hash},
                                                   {QStringLiteral("blob"), blob},
                                                   {QStringLiteral("sent_in"), qint64(b->sentInVersion)}});
                    }
                    versions.append(QJsonObject {{QStringLiteral("number"), qint64(v.number)},
                                                 {QStringLiteral("size"), v.size},
                                                 {QStringLiteral("date"), v.date},
                                                 {QStringLiteral("method"), v.method},
                                                 {QStringLiteral("backup"), v.backupSessionId},
                                                 {QStringLiteral("blocks"), blocks}});
                }
                files.append(QJsonObject {{QStringLiteral("path"), f.key()},
                                          {QStringLiteral("excluded"), f->excluded},
                                          {QStringLiteral("versions"), versions}});
            }
            computers.append(QJsonObject {{QStringLiteral("name"), c.name},
                                          {QStringLiteral("platform"), c.platform},
                                          {QStringLiteral("config"), QJsonObject::fromVariantMap(c.config)},
                                          {QStringLiteral("excluded_dirs"), QJsonArray::fromStringList(c.excludedDirs.values())},
                                          {QStringLiteral("files"), files}});
        }
        QJsonObject reactions;
        for (auto r = a.advertReactions.constBegin(); r != a.advertReactions.constEnd(); ++r)
            reactions.insert(QString::number(r.key()), r.value());
        accounts.append(QJsonObject {{QStringLiteral("email"), a.email},
                                     {QStringLiteral("user_name"), a.userName},
                                     {QStringLiteral("password_hash"), a.password},
                                     {QStringLiteral("account_type"), a.accountType},
                                     {QStringLiteral("key"), QString::fromLatin1(a.dataKey.toBase64())},
                                     {QStringLiteral("total_kib"), a.totalSpaceKiB},
                                     {QStringLiteral("advert_reactions"), reactions},
                                     {QStringLiteral("computers"), computers}});
    }
    QJsonObject sessions;
    for (auto s = store.sessions.constBegin(); s != store.sessions.constEnd(); ++s)
        sessions.insert(s.key(), QJsonObject {{QStringLiteral("email"), s->email},
                                              {QStringLiteral("computer"), s->computer}});
    QJsonObject root {{QStringLiteral("accounts"), accounts}, {QStringLiteral("sessions"), sessions}};
    QSaveFile out(dir.filePath(StateFileName));
    if (out.open(QIODevice::WriteOnly)) {
        out.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
        if (!out.commit())
            qWarning("devserver: could not write the state file");
    }
}

void DevStateFile::load(const QString &stateDir, DevStore *store)
{
    QDir dir(stateDir);
    QFile in(dir.filePath(StateFileName));
    if (!in.open(QIODevice::ReadOnly))
        return;
    const QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
    QHash<QString, QSharedPointer<const QByteArray>> blobs;
    auto blob = [&](const QString &id) {
        auto it = blobs.constFind(id);
        if (it != blobs.constEnd())
            return it.value();
        QFile f(dir.filePath(QStringLiteral("blocks/") + id));
        QByteArray bytes;
        if (f.open(QIODevice::ReadOnly))
            bytes = f.readAll();
        const auto data = QSharedPointer<const QByteArray>::create(bytes);
        blobs.insert(id, data);
        return data;
    };
    for (const QJsonValue &av : root.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject ao = av.toObject();
        DevAccount a;
        a.email = ao.value(QStringLiteral("email")).toString();
        a.userName = ao.value(QStringLiteral("user_name")).toString();
        a.password = ao.value(QStringLiteral("password_hash")).toString();
        a.accountType = ao.value(QStringLiteral("account_type")).toString();
        a.dataKey = QByteArray::fromBase64(ao.value(QStringLiteral("key")).toString().toLatin1());
        a.totalSpaceKiB = ao.value(QStringLiteral("total_kib")).toInteger(DevAccount::DefaultTotalSpaceKiB);
        const QJsonObject reactions = ao.value(QStringLiteral("advert_reactions")).toObject();
        for (auto r = reactions.begin(); r != reactions.end(); ++r)
            a.advertReactions.insert(r.key().toInt(), r.value().toInt());
        for (const QJsonValue &cv : ao.value(QStringLiteral("computers")).toArray()) {
            const QJsonObject co = cv.toObject();
            DevComputer c;
            c.name = co.value(QStringLiteral("name")).toString();
            c.platform = co.value(QStringLiteral("platform")).toString();
            c.config = co.value(QStringLiteral("config")).toObject().toVariantMap();
            for (const QJsonValue &x : co.value(QStringLiteral("excluded_dirs")).toArray())
                c.excludedDirs.insert(x.toString());
            for (const QJsonValue &fv : co.value(QStringLiteral("files")).toArray()) {
                const QJsonObject fo = fv.toObject();
                DevFile f;
                f.excluded = fo.value(QStringLiteral("excluded")).toBool();
                for (const QJsonValue &vv : fo.value(QStringLiteral("versions")).toArray()) {
                    const QJsonObject vo = vv.toObject();
                    DevVersion v;
                    v.number = quint32(vo.value(QStringLiteral("number")).toInteger());
                    v.size = vo.value(QStringLiteral("size")).toInteger();
                    v.date = vo.value(QStringLiteral("date")).toInteger();
                    v.method = vo.value(QStringLiteral("method")).toString();
                    v.backupSessionId = vo.value(QStringLiteral("backup")).toString();
                    for (const QJsonValue &bv : vo.value(QStringLiteral("blocks")).toArray()) {
                        const QJsonObject bo = bv.toObject();
                        v.blocks.insert(quint32(bo.value(QStringLiteral("number")).toInteger()),
                                        DevBlock {bo.value(QStringLiteral("hash")).toString(),
                                               blob(bo.value(QStringLiteral("blob")).toString()),
                                               quint32(bo.value(QStringLiteral("sent_in")).toInteger())});
                    }
                    f.versions.insert(v.number, v);
                }
                c.files.insert(fo.value(QStringLiteral("path")).toString(), f);
            }
            a.computers.insert(c.name, c);
        }
        store->accounts.insert(a.email.toLower(), a);
    }
    const QJsonObject sessions = root.value(QStringLiteral("sessions")).toObject();
    for (auto s = sessions.begin(); s != sessions.end(); ++s) {
        const QJsonObject so = s.value().toObject();
        store->sessions.insert(s.key(), DevSession {so.value(QStringLiteral("email")).toString(),
                                            so.value(QStringLiteral("computer")).toString()});
    }
}
