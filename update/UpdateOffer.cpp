// The update offer: its decision and the tray window's offer flow. GUI thread.

#include "UpdateOffer.h"

#include "StreamLog.h"
#include "UpdateDialog.h"
#include "UpdateThread.h"
#include "WindowLoop.h"

// Decides what an announced version leads to, and runs the prompt and the update thread
// accordingly. The decision depends on its arguments alone: -1 rules out every offer, then an
// existing thread blocks a new one, then the postponement must have passed. With 600 seconds from
// 12:00:00, 12:10:00 still gives Nothing and any later moment gives Prompt.
// applicationUpdateAvailable stores each answer and its time as input for the next call.
UpdateOfferStep updateOfferStep(int postponeSeconds, bool threadExists, bool threadFinished,
                                const QDateTime &postponedAt, const QDateTime &now)
{
    if (postponeSeconds == -1)
        return UpdateOfferStep::Nothing;
    if (threadExists)
        return threadFinished ? UpdateOfferStep::ReleaseThread : UpdateOfferStep::Nothing;
    if (postponedAt.isValid() && postponedAt.addSecs(postponeSeconds) >= now)
        return UpdateOfferStep::Nothing;
    return UpdateOfferStep::Prompt;
}

UpdateOffer::UpdateOffer(QObject *parent)
    : QObject(parent),
      clock([] { return QDateTime::currentDateTime(); }),
      prompt([] {
          UpdateDialog dialog(nullptr);
          // Both buttons accept; anything else that ends the prompt installs nothing.
          if (execBesideOtherWindows(dialog) != QDialog::Accepted)
              return -1;
          return dialog.postponeSeconds;
      })
{
}

UpdateOffer::~UpdateOffer() = default;

void UpdateOffer::setClock(std::function<QDateTime()> clockFunction)
{
    clock = std::move(clockFunction);
}

void UpdateOffer::setPrompt(std::function<int()> promptFunction)
{
    prompt = std::move(promptFunction);
}

void UpdateOffer::setApplicationExit(std::function<void(int)> exitFunction)
{
    applicationExit = std::move(exitFunction);
}

void UpdateOffer::applicationUpdateAvailable()
{
    const UpdateOfferStep step =
        updateOfferStep(updatePostponeSeconds, !updateThread.isNull(),
                        updateThread && updateThread->isFinished(), updatePostponedAt, clock());
    // Releasing a finished thread is all this call does; a prompt has to wait for a later
    // announcement.
    if (step == UpdateOfferStep::ReleaseThread)
        updateThread.reset();
    if (step != UpdateOfferStep::Prompt || offerWaiting)
        return;
    if (!mayOpenWindow()) {
        // Asked again once the prompt may open.
        offerWaiting = true;
        openWhenNoWaitRuns(this, [this] {
            // Cleared before the repeated call, which would otherwise return at the offerWaiting
            // check. That call decides afresh, since time has passed.
            offerWaiting = false;
            applicationUpdateAvailable();
        });
        return;
    }

    // Created before the prompt opens: an announcement arriving while the prompt runs its event
    // loop then finds an unfinished thread and does not open a second one.
    updateThread.reset(new UpdateThread());
    if (applicationExit)
        updateThread->setApplicationExit(applicationExit);
    connect(updateThread.data(), &UpdateThread::showMessageInSystray, this, &UpdateOffer::showMessageInSystray,
            Qt::QueuedConnection);
    connect(updateThread.data(), &UpdateThread::stopBackup, this, &UpdateOffer::stopBackup, Qt::QueuedConnection);
    connect(this, &UpdateOffer::backupStopped, updateThread.data(), &UpdateThread::onBackupStopped,
            Qt::QueuedConnection);
    // Balloon texts of the offer are not translated.
    emit showMessageInSystray(QStringLiteral("Application update available !"), QSystemTrayIcon::Information,
                              ACTION_NONE);

    const int answer = prompt();
    if (answer == 0) {
        updateThread->start(QThread::InheritPriority);
        emit updateAccepted();
        emit showMessageInSystray(
            QStringLiteral("Update is downloading...\nYou will be notified when it will be ready."),
            QSystemTrayIcon::Information, ACTION_NONE);
    } else {
        // An answer of -1 makes every later decision Nothing for as long as the value stays.
        updatePostponeSeconds = answer;
        StreamLog::debug("Update postponed : ", answer, " secs");
        updateThread.reset();
    }
    // Read after the prompt has closed, so the delay counts from the answer and not from when the
    // question appeared.
    updatePostponedAt = clock();
}
