// The tray window's update offer: what an announcement of a new client version does, as a pure
// decision, and the offer itself (prompt, update thread, postponement). GUI thread.
#pragma once

#include "EngineTypes.h"

#include <QDateTime>
#include <QObject>
#include <QSharedPointer>
#include <QSystemTrayIcon>

#include <functional>

enum class UpdateOfferStep {
    Nothing,       // no prompt now
    ReleaseThread, // the finished update thread is released; no prompt on this announcement
    Prompt         // a new update thread is made and the prompt shown
};

// postponeSeconds: the last period chosen (7200 at start, -1: not before the next start);
// postponedAt: null before the first answer.
UpdateOfferStep updateOfferStep(int postponeSeconds, bool threadExists, bool threadFinished,
                                const QDateTime &postponedAt, const QDateTime &now);

class UpdateThread;

// The tray window's update offer: on an announcement it prompts the user, starts an accepted
// update thread wired for the hand-over, or keeps the chosen postponement. Owned by the tray
// window, which relays its balloons and stop request and feeds it the engine's stop report.
// GUI thread.
class UpdateOffer : public QObject
{
    Q_OBJECT

public:
    explicit UpdateOffer(QObject *parent = nullptr);
    // Releases the update thread, which ends and waits for its worker.
    ~UpdateOffer() override;

    // Seams for tests: the clock, the prompt (returns its postponement) and how an update thread
    // ends the client.
    void setClock(std::function<QDateTime()> clock);
    void setPrompt(std::function<int()> prompt);
    void setApplicationExit(std::function<void(int)> exitFunction);

    int postponeSeconds() const { return updatePostponeSeconds; }
    QDateTime postponedAt() const { return updatePostponedAt; }
    UpdateThread *thread() const { return updateThread.data(); }

public slots:
    void applicationUpdateAvailable();

signals:
    void showMessageInSystray(const QString &message, QSystemTrayIcon::MessageIcon type, TrayMessageAction action);
    void stopBackup(BackupStopReason reason);
    // The engine has stopped for the update (connect the tray window's backupStopped() here).
    void backupStopped();
    // The user chose to install now: the tray window hides itself.
    void updateAccepted();

private:
    int updatePostponeSeconds = 7200;
    QDateTime updatePostponedAt;
    QSharedPointer<UpdateThread> updateThread;
    bool offerWaiting = false; // an announcement waits until the prompt may open
    std::function<QDateTime()> clock;
    std::function<int()> prompt;
    std::function<void(int)> applicationExit;
};
