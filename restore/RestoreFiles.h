// RestoreFiles: one restore: creates the listed directories, downloads each file as a stream,
// decrypts it, checks every block against the server's hash list and moves the whole file into
// place. GUI thread, driven by the reply's signals and single-shot timers.
#pragma once

#include "DownloadStateMonitor.h"
#include "SelectionModeInterface.h"
#include "StorageCommunication.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QSharedPointer>
#include <QString>

class FileCipher;
class QLabel;
class QNetworkReply;
class QProgressBar;
class QTemporaryFile;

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
    bool verifyBlock(const QByteArray &block);
    bool resolveConflict();
    bool selectEntry();
    void finish();
    bool removeTree(const QString &path);
    void markRestored();
    void setUpCipher();
    // Why the current entry's target may not be written, or an empty text.
    QString refusal(const QString &local) const;
    void dropTempFile();
    void abortReply();
    QString localOf(const RestoreFileRecord &record) const;

    QNetworkReply *reply = nullptr;
    QSharedPointer<QTemporaryFile> tempFile;
    RestoreList items;
    QString sessionId;
    RestoreFileRecord current;
    int conflictPolicy = Ask;
    QByteArray blockBuffer;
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
};
