// Client of the backup data server: one blocking method per request (JSON or multipart over HTTPS).
// An object is used only on the thread that made it; end its waits from elsewhere through a queued
// connection to resetEvents().
#pragma once

#include "StorageResults.h"

#include <QList>
#include <QMap>
#include <QNetworkRequest>
#include <QObject>
#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <functional>

class QEventLoop;
class QNetworkAccessManager;
class QNetworkReply;
class QSslConfiguration;

// Told when a request of the GUI thread begins and ends waiting for its reply. While one is
// set, those waits let user input through and the watcher sorts out which of it goes on.
class GuiWaitWatcher
{
public:
    virtual ~GuiWaitWatcher() = default;
    virtual void waitBegins() = 0;
    virtual void waitEnds() = 0;
};

class StorageCommunication : public QObject
{
    Q_OBJECT

public:
    StorageCommunication();
    ~StorageCommunication() override;

    // Account and status.
    LoginResult login(const QString &user, const QString &password, const QString &computer,
                      const QString &accountType);
    RequestResult registerUser(const QString &userName, const QString &email,
                               const QString &password, const QString &accountType);
    RequestResult getComputers(const QString &sessionId, QList<ComputerInfo> &computers);
    StatusResult getStatus(const QString &sessionId, int advertId, int advertState);
    QString getAdvert(const QString &sessionId, int advertId);
    RequestResult heartbeat();

    // Update and configuration.
    UpdateInfo checkUpdate(const QString &userAgent);
    RequestResult readConfig(const QString &sessionId, QVariantMap &config);
    RequestResult writeConfig(const QString &sessionId, const QVariantMap &config);

    // Error report; failures are only logged.
    void reportError(const QString &sessionId, const QByteArray &report, bool attachLog);

    // Backup and write sessions.
    BackupOpenResult openBackup(const QString &sessionId);
    bool closeBackup(const QString &sessionId, const QString &backupSessionId, bool succeeded);
    WriteOpenResult openWrite(const QString &sessionId, const QString &path, qint64 size,
                              quint32 version);
    RequestResult closeWrite(const QString &sessionId, const QString &writeSessionId,
                             const QString &backupSessionId);

    // Block uploads. Block map: part name ("<number>/<sha1 hex>") to encrypted bytes.
    RequestResult writeBlocks(const QString &sessionId, const QString &writeSessionId,
                              const QMap<QString, QByteArray> &blocks,
                              const QString &backupSessionId);
    RequestResult writeBlock(const QString &sessionId, const QString &writeSessionId,
                             quint32 blockNumber, const QByteArray &data, const QString &hash,
                             const QString &backupSessionId);
    WriteResult writeQuick(const QString &sessionId, const QByteArray &data, quint32 version,
                           const QString &path, quint64 size, const QString &hash,
                           const QString &backupSessionId);

    // Listing and reading. The records are new objects the caller deletes; never null.
    ServerReply *getDirectories(const QString &sessionId, const QString &name,
                                const QString &platform, bool showExcluded);
    ServerReply *getFiles(const QString &sessionId, const QString &path, const QString &name,
                          const QString &platform, bool showExcluded);
    ServerReply *getVersions(const QString &sessionId, const QString &path, const QString &name,
                             const QString &platform);
    HashListResult *readHashList(const QString &sessionId, const QString &path, int version,
                                 const QString &name, const QString &platform);
    // Not waited for: the caller reads the reply as it streams in and deletes it. The reply lives
    // in this object's manager and dies with this object.
    QNetworkReply *readFile(const QString &sessionId, const QString &path, int version,
                            const QString &name, const QString &platform);

    // Removal. The out-lists receive the reply's "dirs" and "files" arrays.
    RequestResult removeBackup(const QString &sessionId, const QVariantList &dirs,
                               const QVariantList &files, bool exclude, QVariantList &outDirs,
                               QVariantList &outFiles);
    RequestResult includeBackup(const QString &sessionId, const QVariantList &dirs,
                                const QVariantList &files, QVariantList &outDirs,
                                QVariantList &outFiles);
    RequestResult excludeBackup(const QString &sessionId, const QVariantList &dirs,
                                const QVariantList &files, QVariantList &outDirs,
                                QVariantList &outFiles);

    // For tests: shortens the time a request may go without receiving anything (default 120 s).
    static void setStallTimeoutForTesting(int msecs);
    // For tests: the overall limit of a request (default 3 minutes for a status reply, 5 for a
    // JSON one; an upload's body time and a JSON reply's time at 16 KiB/s on top); 0 restores
    // the defaults.
    static void setTimeLimitForTesting(int msecs);
    // For tests: the most a JSON reply's limit grows to (default 20 minutes); 0 restores it.
    static void setTimeCeilingForTesting(int msecs);
    // Requests this process has sent so far, any thread (for benchmarks).
    static quint64 requestsSent();
    // The one warning of a reply refused (or cut) for its shape, naming the request.
    static void warnMalformed(const char *request);

    // The watcher of the GUI thread's waits (not owned); null, the default, holds user input
    // back during them. Set and cleared on the GUI thread while no request waits.
    static void setGuiWaitWatcher(GuiWaitWatcher *watcher);

    // The overall limit of this object's requests from now on, where it is shorter than their
    // own; 0 leaves them their own.
    void setTimeLimit(int msecs);
    // Items of the top-level list of a JSON reply go to take as they are read, and the list
    // then holds none of them; false from take makes the reply malformed.
    void setListItemReader(std::function<bool(QVariant &&)> take);

public slots:
    // Ends every wait in progress on this object.
    void resetEvents();

private:
    // How much of a reply a request reads: the status only, or the JSON body as well, with or
    // without the peer certificate check before it.
    enum class ReplyRead { StatusOnly, Json, CheckedJson };

    // The status, and the parsed body when it was read and is JSON (invalid otherwise, which
    // includes any status but 200 and a failed certificate check).
    struct JsonReply
    {
        int status = 200;
        QVariant value;
    };

    // The standard headers; a non-empty userAgent replaces the standard User-Agent value.
    QNetworkRequest createRequest(const QString &url, const QString &userAgent = QString());
    QNetworkRequest jsonRequest(const QString &path);
    QNetworkRequest multipartRequest(const QString &path, const QByteArray &boundary);
    static QByteArray toJson(const QVariant &value);
    void waitForReply(QNetworkReply *reply);
    int replyStatus(QNetworkReply *reply);
    bool verifyPeerCertificate(const QSslConfiguration &configuration);
    // Takes the body so that it is freed once parsed.
    QVariant parseJson(QByteArray body);
    std::function<bool(QVariant &&)> listItemReader;

    // Posts postBody (a GET when it is null) on net and waits; the reply dies with net. The
    // body is taken as it arrives, into content when given, else dropped; a reply whose
    // announced or received size passes replyLimit is aborted and marked oversize.
    // Every request is held to an overall limit; a bulk upload also to the lowest rate.
    QNetworkReply *transfer(QNetworkAccessManager &net, const QNetworkRequest &request,
                            const QByteArray *postBody, qint64 replyLimit, QByteArray *content,
                            bool bulk);
    // One request on a manager of its own, read as far as `read` says.
    JsonReply exchange(const QNetworkRequest &request, const QByteArray *postBody,
                       ReplyRead read, QObject *managerParent, bool bulk = false);
    JsonReply postJsonRequest(const QString &path, const QVariantMap &body, ReplyRead read);
    // For the requests that map no status: false, with a plain network warning, on any
    // failure. Reads the body into content when given.
    bool sendPlain(const QNetworkRequest &request, const QByteArray &body, QByteArray *content,
                   bool bulk = false);
    ServerReply *requestListing(const QString &path, const QVariantMap &body, ReplyRead read);
    RequestResult sendRemoval(const QString &path, const QVariantMap &body, QVariantList &outDirs,
                              QVariantList &outFiles);

    QList<QEventLoop *> events;
    QNetworkAccessManager *manager;
    int timeLimitMs = 0;
};
