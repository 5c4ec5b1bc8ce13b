// The state file of earlier development server state folders; called with the state's mutex held.

#include "DevStateFile.h"

#include "DevStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Rebuilds a store's accounts and login sessions in memory from one JSON document. load() walks
// the nesting from the outside in (account, computer, file, version, block), fills each record as
// a local value and then copies it into its parent, so a record has to be complete before that
// insert. Folder contents and used space are not read from the JSON: they are recomputed through
// DevStore::countVersion() from the versions that were kept.
const QString StateFileName = QStringLiteral("state.json");

} // namespace

QString DevStateFile::fileIn(const QString &dir)
{
    return QDir(dir).filePath(StateFileName);
}

bool DevStateFile::load(const QString &stateDir, DevStore *store)
{
    QDir dir(stateDir);
    QFile in(fileIn(stateDir));
    if (!in.open(QIODevice::ReadOnly))
        return false;
    const QJsonObject root = QJsonDocument::fromJson(in.readAll()).object();
    // Block sizes are not in the JSON; they come from the length of the blob's file. QFileInfo
    // reports 0 for a file that does not exist, so such a block adds nothing to the used space.
    auto blobSize = [&](const QString &id) {
        return QFileInfo(dir.filePath(QStringLiteral("blocks/") + id)).size();
    };
    for (const QJsonValue &av : root.value(QStringLiteral("accounts")).toArray()) {
        const QJsonObject ao = av.toObject();
        DevAccount a;
        a.email = ao.value(QStringLiteral("email")).toString();
        a.userName = ao.value(QStringLiteral("user_name")).toString();
        a.password = ao.value(QStringLiteral("password_hash")).toString();
        a.accountType = ao.value(QStringLiteral("account_type")).toString();
        a.dataKey = QByteArray::fromBase64(ao.value(QStringLiteral("key")).toString().toLatin1());
        // The default applies when the member is absent, so that such an account gets the normal
        // space and not zero.
        a.totalSpaceKiB = ao.value(QStringLiteral("total_kib")).toInteger(DevAccount::DefaultTotalSpaceKiB);
        const QJsonObject reactions = ao.value(QStringLiteral("advert_reactions")).toObject();
        // JSON object keys are strings, so the advert ids are parsed back to numbers: "7": 2
        // becomes status 2 for advert 7.
        for (auto r = reactions.begin(); r != reactions.end(); ++r)
            a.advertReactions.insert(r.key().toInt(), r.value().toInt());
        for (const QJsonValue &cv : ao.value(QStringLiteral("computers")).toArray()) {
            const QJsonObject co = cv.toObject();
            DevComputer c;
            c.owner = a.email.toLower();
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
                        const QString blob = bo.value(QStringLiteral("blob")).toString();
                        // The map orders the blocks by number whatever their order in the array,
                        // and reads of a file depend on that order.
                        v.blocks.insert(quint32(bo.value(QStringLiteral("number")).toInteger()),
                                        DevBlock {bo.value(QStringLiteral("hash")).toString(), blob.toLatin1(),
                                                  blobSize(blob),
                                                  quint32(bo.value(QStringLiteral("sent_in")).toInteger())});
                    }
                    f.versions.insert(v.number, v);
                }
                const QString path = fo.value(QStringLiteral("path")).toString();
                // Counted only after all versions are in the map: a version number that occurs
                // twice keeps its last entry, and counting while parsing would have counted the
                // overwritten one too.
                for (const DevVersion &v : std::as_const(f.versions))
                    DevStore::countVersion(c, path, v);
                // A file without versions is dropped, because the file listing takes the last
                // version of each file without checking for one. The loop above counted nothing
                // for it, so no folder names it either.
                if (!f.versions.isEmpty())
                    c.files.insert(path, f);
            }
            a.computers.insert(c.name, c);
        }
        store->accounts.insert(a.email.toLower(), a);
    }
    const QJsonObject sessions = root.value(QStringLiteral("sessions")).toObject();
    for (auto s = sessions.begin(); s != sessions.end(); ++s) {
        const QJsonObject so = s.value().toObject();
        // The e-mail is kept as written; DevStore::accountOf() lower-cases it at lookup.
        store->sessions.insert(s.key(), DevSession {so.value(QStringLiteral("email")).toString(),
                                            so.value(QStringLiteral("computer")).toString()});
    }
    return true;
}
