// UpdateThread: one self-update of the client. The object lives on the GUI thread (its slot,
// the hand-over to the updater, runs there); run() checks for, downloads and unpacks the
// package on the worker thread, with server objects made and released there.
#pragma once

#include "EngineTypes.h"
#include "StorageResults.h"

#include <QString>
#include <QSystemTrayIcon>
#include <QThread>

#include <atomic>
#include <functional>

class UpdateThread : public QThread
{
    Q_OBJECT

public:
    UpdateThread();
    // Ends a running worker (its server wait or download is cut short) and waits for it.
    ~UpdateThread() override;

    // How the client ends after the updater started (QCoreApplication::exit by default).
    void setApplicationExit(std::function<void(int)> exitFunction);

    // The program folder names handed to the updater: the running client's and the new one.
    QString oldProgramFolderName() const;
    QString newProgramFolderName() const;

signals:
    void showMessageInSystray(const QString &message, QSystemTrayIcon::MessageIcon type,
                              TrayMessageAction action = ACTION_NONE);
    void stopBackup(BackupStopReason reason);
    // Emitted by the destructor: ends the worker's waits.
    void stopRequested();

public slots:
    void onBackupStopped();

protected:
    void run() override;

private:
    bool checkForUpdate();
    bool downloadUpdate();
    // Whether a program folder holds the client and the updater, both executable.
    bool isCompleteProgramFolder(const QString &folder) const;
    void installUpdate();
    void stopUpdater();

    UpdateInfo updateInfo;
    QString dataDirectory;
    QString updateDirectory;
    std::function<void(int)> applicationExit;
    // Set on the worker just before the stop request; the first stop report after it takes it,
    // so the updater is started at most once.
    std::atomic<bool> awaitingStop{false};
};
