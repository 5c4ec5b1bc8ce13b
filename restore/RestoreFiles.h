// RestoreFiles: one restore: creates the listed directories, downloads each file as a stream,
// decrypts it, checks every block against the server's hash list and moves the whole file into
// place through open folder handles. GUI thread, driven by the reply's signals and single-shot
// timers.
#pragma once

#include "DownloadStateMonitor.h"
#include "FolderHandles.h"
#include "SelectionModeInterface.h"
#include "StorageCommunication.h"

#include <QByteArray>
#include <QFile>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QSharedPointer>
#include <QString>

#include <functional>
#include <map>
#include <memory>

namespace Botan {
class HashFunction;
}

class FileCipher;
class RestoredRows;
class QLabel;
class QNetworkReply;
class QProgressBar;

class RestoreFiles : public QObject
{
    Q_OBJECT

public:
    enum ConflictPolicy { SkipOnce = 0, ReplaceOnce = 1, Ask = 2, ReplaceAll = 3, SkipAll = 4 };

    // parent is the restore window (it parents the conflict question); fileLabel is required.
    RestoreFiles(const RestoreList &items, QObject *parent, QProgressBar *progressBar,
                 QLabel *fileLabel, const QString &computerName, const QString &platform);
    ~RestoreFiles() override;

    // Every target must stay inside this folder; empty: each target must be the clean local
    // form of its server path (restore to the original place).
    void setTargetFolder(const QString &folder);

    void start();
    QString errorReason() const;
    QMap<QString, DownloadErrorRecord *> failedFiles() const;

    static constexpr int BlockSize = 65536;
    static constexpr int GiveUpDelayMs = 2000;
    // The download reply holds at most this much of the body; the rest waits in the socket.
    static constexpr qint64 ReadBufferSize = 1 << 20;

    // Test seam: runs with the local path of each finished file just before it is placed.
    static void setPlacementHook(std::function<void(const QString &local)> hook);

signals:
    void restoreCompleted();

public slots:
    void cancelRestore();
    void stopRestore();

private slots:
    void startNextDownload();
    void downloadProgress(qint64 bytesReceived, qint64 bytesTotal);
    void downloadFinished();
    void downloadReadyRead();
    void prepareDownload();

private:
    bool verifyBlock(const QByteArray &plain);
    // Copies size bytes of blockBuffer from offset into block.
    void takeBlock(qsizetype offset, qsizetype size);
    bool resolveConflict();
    bool selectEntry();
    enum Collision { NothingThere, SameKind, DirectoryInTheWay, FileInTheWay };
    static bool collides(Collision c) { return c == DirectoryInTheWay || c == FileInTheWay; }
    // What stands at local, against the kind of the current entry.
    Collision collision(const QString &local) const;
    // Drops the current entry, and a folder's contents with it, listing each as skipped.
    void skipCurrent();
    void finish();
    void markRestored();
    // Runs the selection mode's marking of the tree after the files marked restored.
    void updateMarking();
    void setUpCipher();
    // Why the current entry's target may not be written, or an empty text.
    QString refusal(const QString &local) const;
    void dropTempFile();
    void abortReply();
    QString localOf(const RestoreFileRecord &record) const;
    // The folder the walk to local starts from (the chosen folder, the deepest backed-up folder
    // holding local or local itself, else the starting folder found for local at the start) and
    // the components below it.
    QString walkBase(const QString &local, QStringList *components) const;
    // Opens the starting folders the list needs, as they stand at the start.
    void openBases();
    // Back in place, for a way no backed-up folder holds: opens the deepest folder of it that
    // stands, through the links of root or the user, and keeps it as a starting folder.
    void openStandingFolder(const QString &way);
    // The deepest of startingFolders that holds the clean path, or an empty text.
    QString standingFolderOf(const QString &clean) const;
    // Clears folder of the temporary files that restores ended early left, once per restore.
    void sweepOnce(const FolderHandles::Handle &folder);
    // The starting folder's handle, opened once per restore; with create a missing folder is
    // made first, links on its own path followed. Null, with the reason when there is one,
    // when it cannot be reached.
    const FolderHandles::Handle *baseHandle(const QString &base, bool create,
                                            FolderHandles::Failure *failure);
    // Back in place: local is a backed-up folder or lies above one.
    bool leadsToBackedUpFolder(const QString &local) const;
    // A directory entry that is a starting folder or lies above a backed-up folder: reached as
    // the user set it up, a link there followed and never removed.
    bool placeSetUpFolder(const QString &local, const QString &base, bool isBase);
    // Records current as failed with reason; false when that ended the restore.
    bool giveUp(const QString &reason, bool lowerMaximum);
    // A directory entry: removes a file in its way when allowed, creates it when no file of
    // the list will. False when the entry failed.
    bool placeDirectory(const QString &local);
    bool hasFileBelow(const QString &targetPath) const;
    // Moves the finished temporary file to local; its reason on failure.
    QString placeFile(const QString &local);
    void stampFile();

    QNetworkReply *reply = nullptr;
    // The starting folders by path, each opened once; a folder that was not there is not kept
    // until it is made.
    std::map<QString, FolderHandles::Handle> bases;
    // Back in place: the backed-up folders, clean, read at the start.
    QStringList backedUpFolders;
    // Back in place: for the targets no backed-up folder holds, the deepest folders of their
    // ways that stood at the start.
    QSet<QString> startingFolders;
    // Folders already cleared of stale temporary files in this restore.
    QSet<QPair<quint64, quint64>> sweptFolders;
    // The current attempt's temporary file and the folder handle it lies in.
    FolderHandles::Handle tempFolder;
    QString tempName;
    QFile tempFile;
    RestoreList items;
    QString sessionId;
    RestoreFileRecord current;
    int conflictPolicy = Ask;
    QByteArray blockBuffer;
    // One encrypted block at a time, its space kept from block to block.
    QByteArray block;
    std::unique_ptr<Botan::HashFunction> blockHasher;
    qint64 fileBytesReceived = 0;
    qint64 totalBytesReceived = 0;
    QString errorText;
    StorageCommunication communication;
    QPointer<QProgressBar> progressBar;
    QPointer<QLabel> fileLabel;
    bool stopped = false;
    DownloadStateMonitor *monitor;
    uint blockNumber = 1;
    QMap<uint, QString> blockHashes;
    QString computerName;
    QString platform;
    FileCipher *cipher = nullptr;
    qint64 progressMaximum = 0;
    QString targetFolder;
    // Tags the reply of the current attempt; signals of an older attempt change nothing.
    quint64 attempt = 0;
    bool finished = false;
    // The user agreed to replace what stands at the current entry's place.
    bool replaceApproved = false;
    // Entries the user skipped, by server path; owned.
    QMap<QString, DownloadErrorRecord *> skipped;
    std::unique_ptr<RestoredRows> restoredRows;
    // The item of the last file marked restored, until the tree's marking has followed.
    DirectoryItem *markingPending = nullptr;
};
