// The folder choice page driving the real engine against the development server: folders
// chosen and saved are backed up, a dropped folder leaves the server and the cache, and the
// backup mode and the skip move the schedule the engine reads. Test thread.
#include "EngineTestSupport.h"
#include "FolderPageSupport.h"
#include "MainWindow.h"
#include "RecordingTrayIcon.h"
#include "ScriptedPrompter.h"

#include <QAction>
#include <QApplication>
#include <QRegularExpression>
#include <QPushButton>
#include <QtTest>

#include <memory>

using namespace EngineTest;

class FolderChoiceBackupTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void chosenFoldersAreBackedUpAndDroppedOnesRemoved();
    void savingDuringABackupRestartsItWithTheNewList();
    void modeAndSkipMoveTheSchedule();

private:
    // The window wired to the engine as the client wires them, both queued.
    void makeWindow();
    bool serverHoldsAnyUnder(const QString &folder) const;

    std::unique_ptr<ScriptedPrompter> prompter;
    std::unique_ptr<RecordingTrayIcon> tray;
    std::unique_ptr<MainWindow> window;
};

void FolderChoiceBackupTest::init()
{
    EngineTestCase::init();
    prompter.reset(new ScriptedPrompter);
}

void FolderChoiceBackupTest::cleanup()
{
    // The engine first: its queued signals must not reach a window that is gone.
    shutDown(engine.get());
    window.reset();
    tray.reset();
    prompter.reset();
    EngineTestCase::cleanup();
}

void FolderChoiceBackupTest::makeWindow()
{
    window.reset(new MainWindow);
    tray.reset(new RecordingTrayIcon);
    window->setTrayIcon(tray.get());
    MainWindow *w = window.get();
    MainThread *e = engine.get();
    QVERIFY(connect(w, &MainWindow::forceBackupStart, e, &MainThread::forceBackupStart, Qt::QueuedConnection));
    QVERIFY(connect(w, qOverload<BackupStopReason>(&MainWindow::stopBackup), e, &MainThread::stopBackup,
                    Qt::QueuedConnection));
    QVERIFY(connect(w, &MainWindow::configSave, e, &MainThread::configSave, Qt::QueuedConnection));
    QVERIFY(connect(w, &MainWindow::forceCheckStatus, e, &MainThread::forceCheckStatus, Qt::QueuedConnection));
    QVERIFY(connect(e, &MainThread::stateChanged, w, &MainWindow::stateChanged, Qt::QueuedConnection));
}

bool FolderChoiceBackupTest::serverHoldsAnyUnder(const QString &folder) const
{
    const QString prefix = toServerPath(folder) + QLatin1Char('/');
    for (const StoredFile &file : server->files()) {
        if (file.path.startsWith(prefix))
            return true;
    }
    return false;
}

void FolderChoiceBackupTest::chosenFoldersAreBackedUpAndDroppedOnesRemoved()
{
    const QString photos = env->makeDir(QStringLiteral("photos"));
    const QString letters = env->makeDir(QStringLiteral("letters"));
    const QString photo = photos + QStringLiteral("/2020/beach.jpg");
    const QString bigPhoto = photos + QStringLiteral("/2020/sunset.jpg");
    const QString letter = letters + QStringLiteral("/ann.txt");
    const QByteArray photoContent = pattern(3000, 1);
    const QByteArray bigPhotoContent = pattern(150000, 2);
    const QByteArray letterContent = pattern(500, 3);
    QVERIFY(writeOldFile(photo, photoContent));
    QVERIFY(writeOldFile(bigPhoto, bigPhotoContent));
    QVERIFY(writeOldFile(letter, letterContent));

    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    createEngine();
    makeWindow();
    engine->start();
    QTRY_VERIFY_WITH_TIMEOUT(recorder->saw(STATE_IDLE), 60000);

    // Add both folders and save: the list is stored, the configuration sent and a backup run.
    window->afterSuccessfulLogin();
    QVERIFY(window->isVisible());
    prompter->answerFolder(photos);
    window->form()->addDirectory->click();
    prompter->answerFolder(letters);
    window->form()->addDirectory->click();
    window->form()->saveFoldersButton->click();
    QCOMPARE(client.storage->getDirectories(), (QStringList {letters, photos}));
    QVERIFY(!window->isVisible());
    QVERIFY(waitForRuns(1));
    QCOMPARE(serverPlainText(*server, photo, client.account.dataKey), photoContent);
    QCOMPARE(serverPlainText(*server, bigPhoto, client.account.dataKey), bigPhotoContent);
    QCOMPARE(serverPlainText(*server, letter, client.account.dataKey), letterContent);
    QVERIFY(server->waitForRequests(1, QStringLiteral("config/write"), 60000));
    QCOMPARE(server->lastRequest(QStringLiteral("config/write"))
                 .json()
                 .value(QStringLiteral("config"))
                 .toObject()
                 .value(QStringLiteral("directories"))
                 .toString(),
             letters + QLatin1Char(',') + photos);
    QVERIFY(client.storage->getFileDate(photo).isValid());
    QVERIFY(!client.storage->getFileBlock(bigPhoto, 2).isEmpty());

    // Drop the photos: the server forgets them, the cache holds none of their rows, and the
    // next run backs up the letters only.
    QMetaObject::invokeMethod(window.get(), "chooseFoldersToBackup", Q_ARG(bool, false));
    QCOMPARE(window->folderModel()->rowCount(), 2);
    QVERIFY(selectFolderRow(*window, photos));
    prompter->answer(QMessageBox::Yes);
    window->form()->removeDirectory->click();
    window->form()->saveFoldersButton->click();

    const RecordedRequest removal = server->lastRequest(QStringLiteral("backup/remove"));
    QCOMPARE(removal.json().value(QStringLiteral("dirs")).toVariant().toStringList(),
             QStringList {toServerPath(photos)});
    QCOMPARE(removal.status, 200);
    QVERIFY(!serverHoldsAnyUnder(photos));
    QVERIFY(serverHoldsAnyUnder(letters));
    for (const QString &path : {photo, bigPhoto}) {
        QVERIFY(!client.storage->getFileDate(path).isValid());
        QCOMPARE(client.storage->getFileVersion(path), 0);
        for (uint block = 1; block <= 3; ++block)
            QVERIFY(client.storage->getFileBlock(path, block).isEmpty());
    }
    QVERIFY(client.storage->getFileDate(letter).isValid());
    QCOMPARE(client.storage->getDirectories(), QStringList {letters});
    QVERIFY(!window->isVisible());
    QVERIFY(waitForRuns(2));
    QVERIFY(!serverHoldsAnyUnder(photos));
    QCOMPARE(serverPlainText(*server, letter, client.account.dataKey), letterContent);
    QCOMPARE(prompter->asked().size(), 3); // two folder dialogs and the removal question
}

void FolderChoiceBackupTest::savingDuringABackupRestartsItWithTheNewList()
{
    const QString photos = env->makeDir(QStringLiteral("photos"));
    const QString letters = env->makeDir(QStringLiteral("letters"));
    const QString photo = photos + QStringLiteral("/beach.jpg");
    const QString letter = letters + QStringLiteral("/ann.txt");
    QVERIFY(writeOldFile(photo, pattern(3000, 1)));
    QVERIFY(writeOldFile(letter, pattern(500, 3)));
    client = signIn(*env, *server, {photos});
    QVERIFY(client.account.ok);
    // The first start backs the photos up at once; its uploads wait until the stop ends them.
    server->setFault(QStringLiteral("write/quick"), Fault::hangForever());
    createEngine();
    makeWindow();
    engine->start();
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("write/quick")) >= 1, 60000);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_BACKING_UP, 60000);

    QMetaObject::invokeMethod(window.get(), "chooseFoldersToBackup", Q_ARG(bool, false));
    prompter->answerFolder(letters);
    window->form()->addDirectory->click();
    QSignalSpy stops(window.get(), qOverload<BackupStopReason>(&MainWindow::stopBackup));
    QSignalSpy starts(window.get(), &MainWindow::forceBackupStart);
    window->form()->saveFoldersButton->click();
    server->clearFaults();
    QCOMPARE(stops.count(), 1);
    QCOMPARE(stops.first().first().value<BackupStopReason>(), STOP_RESTART);
    QCOMPARE(starts.count(), 0);

    // The engine stops the run and starts a new one over both folders.
    QTRY_VERIFY_WITH_TIMEOUT(engine->backupState() == STATE_IDLE
                                 && serverPlainText(*server, letter, client.account.dataKey) == pattern(500, 3)
                                 && serverPlainText(*server, photo, client.account.dataKey) == pattern(3000, 1),
                             120000);
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_STARTING, STATE_RUNNING, STATE_FINISHED,
                                  STATE_IDLE}));
}

void FolderChoiceBackupTest::modeAndSkipMoveTheSchedule()
{
    const QString letters = env->makeDir(QStringLiteral("letters"));
    QVERIFY(writeOldFile(letters + QStringLiteral("/ann.txt"), pattern(500, 3)));
    client = signIn(*env, *server, {letters});
    QVERIFY(client.account.ok);
    createEngine();
    makeWindow();
    // The window's clock a day ahead, so that no time it sets falls due during the test.
    const QDateTime now = QDateTime::fromSecsSinceEpoch(QDateTime::currentSecsSinceEpoch() + 86400);
    window->setClock([now] { return now; });
    engine->start();
    // The first start backs the stored folders up at once and schedules the next backup.
    QVERIFY(waitForRuns(1));
    QVERIFY(client.storage->getNextBackupTime().isValid());

    // The entries of the tray menu, as the user chooses them.
    QTRY_COMPARE(window->currentVisualState(), VISUAL_OK);
    const auto trigger = [this](const QString &pattern) {
        const QRegularExpression text(pattern);
        for (QAction *action : window->menu()->actions()) {
            if (text.match(action->text()).hasMatch() && action->isEnabled()) {
                action->trigger();
                return true;
            }
        }
        return false;
    };
    const QString skipEntry = QStringLiteral("^(Next backup in .* - skip|Skip next backup)$");

    // A fresh installation is in the limited mode: the switch goes to the regular one.
    QVERIFY(trigger(QStringLiteral("^Limited mode - switch$")));
    QCOMPARE(client.storage->getBackupDelta(), 14400);
    QCOMPARE(client.storage->getNetworkThroughput(), 85);
    QCOMPARE(client.storage->getCpuUsage(), 0);
    QCOMPARE(client.storage->getNextBackupTime(), now.addSecs(14400));

    QVERIFY(trigger(skipEntry));
    QCOMPARE(client.storage->getNextBackupTime(), now.addSecs(2 * 14400));

    QVERIFY(trigger(QStringLiteral("^Regular mode - switch$")));
    QCOMPARE(client.storage->getBackupDelta(), 86400);
    QCOMPARE(client.storage->getNetworkThroughput(), 75);
    QCOMPARE(client.storage->getCpuUsage(), 1);
    QCOMPARE(client.storage->getNextBackupTime(), now.addSecs(86340));

    QVERIFY(trigger(skipEntry));
    QCOMPARE(client.storage->getNextBackupTime(), now.addSecs(86340 + 86400));

    // A skip onto a time already past: the engine starts the backup at its next check.
    QVERIFY(client.storage->storeNextBackupTime(QDateTime::currentDateTime().addSecs(-3 * 86400)));
    QVERIFY(trigger(skipEntry));
    QVERIFY(client.storage->getNextBackupTime() < QDateTime::currentDateTime());
    QVERIFY(waitForRuns(2));
    QVERIFY(client.storage->getNextBackupTime() > QDateTime::currentDateTime());
}

TORVALINE_TEST_MAIN(FolderChoiceBackupTest)
#include "tst_folderchoicebackup.moc"
