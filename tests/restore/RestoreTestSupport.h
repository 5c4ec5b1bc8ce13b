// Helpers of the restore tests: backups made by the real engine for one or two computers of
// an account on the development server, and waits on the restore window. Test (GUI) thread.
#pragma once

#include "EngineTestSupport.h"
#include "RestoreDetails.h"
#include "DirectoryModel.h"
#include "RestoreDialog.h"
#include "ui_RestoreDetails.h"
#include "ui_RestoreDialog.h"

#include <QApplication>
#include <QDirIterator>
#include <QSignalSpy>
#include <QTimer>

namespace RestoreTest {

inline const QString kEmail = QStringLiteral("ann@example.com");
inline const QString kThisComputer = QStringLiteral("test-pc");

// Runs the real engine over the folders with the stored session until one backup run has
// ended, then stops it. The folders become the stored folder list.
inline bool runBackup(const QSharedPointer<LocalStorage> &storage, const QStringList &folders)
{
    storage->storeDirectories(folders);
    storage->storeNextBackupTime(QDateTime::currentDateTime().addSecs(-10));
    // Full processor use: the low-load mode yields after every 16 bytes it encrypts, which
    // makes a backup of a few megabytes take minutes on a loaded machine.
    storage->storeCpuUsage(0);
    MainThread engine(EngineTest::fastTiming());
    EngineTest::StateRecorder recorder(&engine, storage);
    const int before = recorder.count(STATE_FINISHED);
    engine.start();
    engine.forceBackupStart();
    QDeadlineTimer deadline(60000);
    bool done = false;
    while (!deadline.hasExpired()) {
        if (recorder.count(STATE_FINISHED) > before && engine.backupState() == STATE_IDLE) {
            done = true;
            break;
        }
        QTest::qWait(10);
    }
    EngineTest::shutDown(&engine);
    return done;
}

// A backup of another computer of the signed-in account, made by the engine under that
// computer's own session; the client's own session and name are put back afterwards.
inline bool runBackupAs(DevServerFixture &server, const QSharedPointer<LocalStorage> &storage,
                        const QString &computer, const QStringList &folders)
{
    const QString ownSession = storage->getSessionId();
    const QString ownName = storage->getComputerName();
    const QStringList ownFolders = storage->getDirectories();
    storage->storeSessionId(server.openSession(kEmail, computer));
    storage->storeComputerName(computer);
    const bool ok = runBackup(storage, folders);
    storage->storeSessionId(ownSession);
    storage->storeComputerName(ownName);
    storage->storeDirectories(ownFolders);
    return ok;
}

// The first directory tree row (at any depth) with this text, or null.
inline QStandardItem *findTreeItem(RestoreDialog &dialog, const QString &text)
{
    const QList<QStandardItem *> found =
        dialog.directories()->findItems(text, Qt::MatchExactly | Qt::MatchRecursive, 0);
    return found.isEmpty() ? nullptr : found.first();
}

// Waits for the window's next tree load to end; call it before the event loop has run the
// step that starts the load (the zero-delay timer, a queued switch).
inline bool waitForTree(RestoreDialog &dialog)
{
    QSignalSpy spy(&dialog, &RestoreDialog::treeLoaded);
    return spy.wait(30000);
}

// Every file below dir (hidden ones too), relative to it, sorted.
inline QStringList filesBelow(const QString &dir)
{
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << it.next().mid(dir.size() + 1);
    out.sort();
    return out;
}

// Restores what is checked in the window into dest (empty: the original place) and waits for
// the end; false when it did not end in time.
inline bool restoreChecked(RestoreDialog &dialog, const QString &dest)
{
    Ui_RestoreDialog *ui = dialog.form();
    if (dest.isEmpty()) {
        ui->pathOriginalButton->setChecked(true);
    } else {
        ui->pathChosenButton->setChecked(true);
        ui->pathWhereToRestoreCombo->setEditText(dest);
    }
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    dialog.on_restoreButton_clicked();
    return finished.count() > 0 || finished.wait(60000);
}

// Closes every result window of a restore as soon as it shows, keeping what it said.
class ResultWindowCloser : public QObject
{
public:
    struct Shown
    {
        QString title;
        QString message;
        QString list;
    };

    ResultWindowCloser()
    {
        connect(&timer, &QTimer::timeout, this, [this] {
            const QWidgetList widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                auto *details = qobject_cast<RestoreDetails *>(widget);
                if (!details || !details->isVisible())
                    continue;
                shown.append({details->windowTitle(), details->form()->messageLabel->text(),
                              details->form()->errMsgBrowser->toPlainText()});
                details->form()->okButton->click();
            }
        });
        timer.start(20);
    }

    QList<Shown> shown;

private:
    QTimer timer;
};

} // namespace RestoreTest
