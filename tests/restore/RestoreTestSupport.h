// Helpers of the restore tests: backups made by the real engine for one or two computers of
// an account on the development server, waits on the restore window, and the fixture a restore
// test case holds. Test (GUI) thread.
#pragma once

#include "EngineTestSupport.h"
#include "RestoreDetails.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "RestoreDialog.h"
#include "RestoreFiles.h"
#include "ScriptedPrompter.h"
#include "ui_RestoreDetails.h"
#include "ui_RestoreDialog.h"

#include <QApplication>
#include <QDirIterator>
#include <QLabel>
#include <QProgressBar>
#include <QSignalSpy>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QWidget>

#include <initializer_list>
#include <memory>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace RestoreTest {

inline const QString kEmail = QStringLiteral("ann@example.com");
inline const QString kThisComputer = QStringLiteral("test-pc");

// Runs the real engine over the folders with the stored session until one backup run has
// ended (false when it has not within timeoutMs), then stops it. The folders become the stored
// folder list.
inline bool runBackup(const QSharedPointer<LocalStorage> &storage, const QStringList &folders,
                      int timeoutMs = 60000, const EngineTiming &timing = EngineTest::fastTiming())
{
    storage->storeDirectories(folders);
    storage->storeNextBackupTime(QDateTime::currentDateTime().addSecs(-10));
    // Full processor use: the low-load mode yields after every 16 bytes it encrypts, which
    // makes a backup of a few megabytes take minutes on a loaded machine.
    storage->storeCpuUsage(0);
    MainThread engine(timing);
    EngineTest::StateRecorder recorder(&engine, storage);
    const int before = recorder.count(STATE_FINISHED);
    engine.start();
    engine.forceBackupStart();
    QDeadlineTimer deadline(timeoutMs);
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

// Picks the window's restore destination: dest, or the original place when empty.
inline void chooseDestination(RestoreDialog &dialog, const QString &dest)
{
    Ui_RestoreDialog *ui = dialog.form();
    if (dest.isEmpty()) {
        ui->pathOriginalButton->setChecked(true);
    } else {
        ui->pathChosenButton->setChecked(true);
        ui->pathWhereToRestoreCombo->setEditText(dest);
    }
}

// Restores what is checked in the window into dest (empty: the original place) and waits for
// the end; false when it did not end within timeoutMs.
inline bool restoreChecked(RestoreDialog &dialog, const QString &dest, int timeoutMs = 60000)
{
    chooseDestination(dialog, dest);
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    dialog.on_restoreButton_clicked();
    return finished.count() > 0 || finished.wait(timeoutMs);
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

// The file's bytes, or "(missing)".
inline QByteArray contentOf(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(missing)");
}

// Paints the widget at once, as the window may be painted while the client waits for a reply,
// once an answer is held by the gate; then lets the answer go.
class PaintWhileHeld : public QObject
{
public:
    PaintWhileHeld(QWidget *widget, std::shared_ptr<FaultGate> gate)
    {
        connect(&timer, &QTimer::timeout, this, [this, widget, gate] {
            if (gate->held() == 0)
                return;
            timer.stop();
            widget->repaint();
            ++painted;
            gate->release();
        });
        timer.start(5);
    }

    int painted = 0; // paints made while an answer was held

private:
    QTimer timer;
};

// The owner of what a test hands to another local user: no account of the machine.
inline constexpr uid_t kOtherUid = 64124;

// Gives the entry at path (a link itself, not what it leads to) to that other user; root only.
inline bool giveToOtherUser(const QString &path)
{
    return ::lchown(QFile::encodeName(path).constData(), kOtherUid, kOtherUid) == 0;
}

// Takes capabilities (CAP_CHOWN, CAP_DAC_OVERRIDE, ...) from the calling thread's effective set
// while it lives, so that root meets the refusals an ordinary user meets; they stay permitted and
// come back at the end. The restore runs on this thread; the server's threads keep theirs.
class WithoutCapabilities
{
public:
    explicit WithoutCapabilities(std::initializer_list<int> capabilities)
    {
        header.version = _LINUX_CAPABILITY_VERSION_3;
        header.pid = 0;
        if (::syscall(SYS_capget, &header, saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {saved[0], saved[1]};
        for (const int capability : capabilities)
            reduced[capability / 32].effective &= ~(1u << (capability % 32));
        dropped = ::syscall(SYS_capset, &header, reduced) == 0;
    }
    ~WithoutCapabilities()
    {
        if (dropped)
            ::syscall(SYS_capset, &header, saved);
    }
    WithoutCapabilities(const WithoutCapabilities &) = delete;
    WithoutCapabilities &operator=(const WithoutCapabilities &) = delete;

    bool dropped = false;

private:
    __user_cap_header_struct header {};
    __user_cap_data_struct saved[2] {};
};

// A file record of the restore list: target, the server path of the backed-up local file, size.
inline RestoreFileRecord fileRecordOf(const QString &target, const QString &local, int size)
{
    RestoreFileRecord record;
    record.targetPath = target;
    record.serverPath = toServerPath(local);
    record.type = 1;
    record.size = size;
    return record;
}

// Selects the tree row and shows its folder in the contents list, as a click on it does.
inline void showContents(RestoreDialog &dialog, QStandardItem *item)
{
    dialog.form()->directoriesView->setCurrentIndex(item->index());
    dialog.on_directoriesView_clicked(item->index());
}

// Shows the window, waits for its tree and checks the folder of that name (empty: the top),
// first showing it in the contents list when asked. The folder's row, or null on failure.
inline DirectoryItem *openAndCheck(RestoreDialog &dialog, const QString &folder, bool show = false)
{
    dialog.show();
    if (!waitForTree(dialog))
        return nullptr;
    auto *item = folder.isEmpty() ? dialog.directories()->root()
                                  : dynamic_cast<DirectoryItem *>(findTreeItem(dialog, folder));
    if (!item)
        return nullptr;
    if (show)
        showContents(dialog, item);
    return dialog.directories()->setData(item->index(), Qt::Checked, Qt::CheckStateRole) ? item : nullptr;
}

// Clicks the check box of the row at index as a user does, after scrolling it into view.
inline void clickCheckBox(QTreeView *view, const QModelIndex &index)
{
    view->scrollTo(index);
    QStyleOptionViewItem option;
    option.initFrom(view->viewport());
    option.rect = view->visualRect(index);
    option.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay
                      | QStyleOptionViewItem::HasDecoration;
    const QRect box = view->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option, view);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(), box.center());
}

// Clicks the name of the row at index as a user does, after scrolling it into view.
inline void clickRow(QTreeView *view, const QModelIndex &index)
{
    view->scrollTo(index);
    const QRect rect = view->visualRect(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::KeyboardModifiers(),
                      QPoint(rect.left() + qMin(rect.width() - 1, 60), rect.center().y()));
}

// Runs the event loop until the window has laid out and painted what the click changed.
inline void settle(QWidget *window)
{
    QCoreApplication::processEvents();
    window->repaint();
    QCoreApplication::processEvents();
}

// What a restore test case holds: the environment, the development server and the signed-in
// client for the whole case, a scripted prompter and a result-window closer for each test.
// A test class derives from it beside QObject and calls the steps from its own slots.
class Fixture
{
protected:
    // initTestCase: false when the server did not start.
    bool startServer()
    {
        env.reset(new TestEnvironment);
        server.reset(new DevServerFixture);
        return server->isRunning();
    }

    // Signs in with the folders as the stored list and backs them up once.
    bool signInAndBackUp(const QStringList &folders, int timeoutMs = 60000,
                         const EngineTiming &timing = EngineTest::fastTiming())
    {
        client = EngineTest::signIn(*env, *server, folders);
        return client.account.ok && runBackup(client.storage, folders, timeoutMs, timing);
    }

    // init: answers prepared afresh, faults, requests and messages of earlier tests gone.
    void beginTest(bool closeResults = true)
    {
        prompter.reset(new ScriptedPrompter);
        if (closeResults)
            closer.reset(new ResultWindowCloser);
        server->clearFaults();
        server->clearRequests();
        env->clearMessages();
    }

    // cleanup.
    void endTest()
    {
        RestoreFiles::setPlacementHook(nullptr);
        closer.reset();
        prompter.reset();
    }

    // cleanupTestCase.
    void stopServer()
    {
        client = EngineTest::SignedInClient();
        server.reset();
        env.reset();
    }

    // A new empty folder to restore into.
    QString newDest() { return env->makeDir(QStringLiteral("dest%1").arg(++dests)); }

    // Runs a downloader over the list into dest (empty: the original place) to its end; null
    // when it did not end in time.
    std::unique_ptr<RestoreFiles> download(const RestoreList &list, const QString &dest,
                                           QProgressBar *bar = nullptr)
    {
        std::unique_ptr<RestoreFiles> files(
            new RestoreFiles(list, &window, bar, &label, QString(), QString()));
        files->setTargetFolder(dest);
        QSignalSpy done(files.get(), &RestoreFiles::restoreCompleted);
        files->start();
        if (done.isEmpty())
            done.wait(30000);
        return done.isEmpty() ? nullptr : std::move(files);
    }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    std::unique_ptr<ScriptedPrompter> prompter;
    std::unique_ptr<ResultWindowCloser> closer;
    EngineTest::SignedInClient client;
    int dests = 0;
    // The downloader's parent (it parents the conflict question) and its label.
    QWidget window;
    QLabel label;
};

} // namespace RestoreTest
