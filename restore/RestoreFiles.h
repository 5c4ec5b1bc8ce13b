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
#include <memory>
#include <utility>
#include <vector>

namespace Botan {
class HashFunction;
}

class FileCipher;
class RestoredRows;
class QLabel;
class QNetworkReply;
class QProgressBar;
class QTimer;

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
    // Before start: an entry the restore list could not hold, listed with the files that
    // failed, so that the restore does not end as successful.
    void noteNotRestored(const QString &serverPath, const QString &reason);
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
    // Back in place: reads the backed-up folders the list's targets are placed below.
    void readBackedUpFolders();
    // Where an entry goes: the folder that holds it and its name there.
    struct Place
    {
        FolderHandles::Handle folder;
        QString name;
        // The first folder of the way that is not there, when the walk ended before it.
        QString missing;
    };
    // The folder of local, reached from its starting folder: the chosen folder, or back in place
    // the deepest backed-up folder holding local, below which nothing is followed; back in place
    // a target no backed-up folder holds, a backed-up folder itself and a folder above one lie
    // on a way reached through links of root or the user only. With create the missing folders
    // are made; without it the walk ends at the deepest folder that stands.
    Place placeOf(const QString &local, bool create, FolderHandles::Failure *failure);
    // Back in place: local is on a way reached through links of root or the user.
    bool onTrustedWay(const QString &clean) const;
    // The folder at the clean path, reached through links of root or the user from the deepest
    // open folder at or above it, or from "/"; it stays open while later entries lie below it.
    // With create missing folders are made; without it the walk ends at the deepest folder
    // that stands, named in *reachedPath. Null, with the reason, when the way is refused.
    const FolderHandles::Handle *reachFolder(const QString &path, bool create,
                                             FolderHandles::Failure *failure, QString *reachedPath);
    // Keeps the folder at path open below the others: a few at a time, besides the backed-up
    // folders that entries are still to come into.
    const FolderHandles::Handle *keepOpen(const QString &path, FolderHandles::Handle handle);
    // Back in place: folder is a backed-up folder that an entry of the list still goes into.
    bool stillToFill(const QString &folder) const;
    // The chosen folder's handle, opened once per restore, made first when it is missing. Null,
    // with the reason, when it cannot be reached.
    const FolderHandles::Handle *chosenHandle(FolderHandles::Failure *failure);
    // Clears folder of the temporary files that restores ended early left, once per restore.
    void sweepOnce(const FolderHandles::Handle &folder);
    // Back in place: local is a backed-up folder or lies above one.
    bool leadsToBackedUpFolder(const QString &local) const;
    // Records current as failed with reason; false when that ended the restore.
    bool giveUp(const QString &reason, bool lowerMaximum);
    // A directory entry: removes a file in its way when allowed, creates it when no file of
    // the list will. False when the entry failed.
    bool placeDirectory(const QString &local);
    bool hasFileBelow(const QString &targetPath) const;
    // Moves the finished temporary file to local; its reason on failure.
    QString placeFile(const QString &local);
    // Gives the finished temporary file the owner, group and mode of the file it replaces.
    void keepOwnerAndMode(const FolderHandles::Handle &folder, const QString &name);
    void stampFile();

    QNetworkReply *reply = nullptr;
    // The chosen folder, opened at its first use.
    FolderHandles::Handle chosenFolder;
    // Back in place: folders reached on the entries' ways, each below the one before, so that
    // a restore of many folders holds a few descriptors and walks from "/" once per way.
    std::vector<std::pair<QString, FolderHandles::Handle>> openFolders;
    // Back in place: the backed-up folders, clean, read at the start.
    QStringList backedUpFolders;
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
    // Starts the next entry after one was given up. A child, so that its event belongs to the
    // window: the requests of the step it starts end when that window closes.
    QTimer *giveUpTimer;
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
