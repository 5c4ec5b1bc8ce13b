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
#include <QPointer>
#include <QSharedPointer>
#include <QString>

#include <functional>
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
    // The folder the walk to local starts from and the components below it.
    QString walkBase(const QString &local, QStringList *components) const;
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
