// The folder choice page, the removal of dropped folders, the backup mode and the skip, in the
// tray window over the real local storage and the development server, with scripted answers
// and a recording tray icon. No engine: its slots are stood in for by a recorder. Test thread.
#include "EngineTestSupport.h"
#include "FolderPageSupport.h"
#include "MainWindow.h"
#include "RecordingTrayIcon.h"
#include "ScriptedPrompter.h"
#include "StorageCommunication.h"
#include "WaitInputFilter.h"

#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QDir>
#include <QFileSystemModel>
#include <QJsonArray>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

using namespace EngineTest;

namespace {

const QString kEmptyHeading = QStringLiteral("Please set folders to backup. Torvaline can't help you without it.");
const QString kListedHeading = QStringLiteral("Choose which folders should be backed up:");
const QString kRemovalQuestion = QStringLiteral(
    "Entry removal: Folder will be removed from backup list and server disk space.\n Are you sure want to delete?");
const QString kServerRemovalFailed =
    QStringLiteral("Directories list save: Directories list failed to remove from server! Try again.");
const QString kNoFoldersBalloon = QStringLiteral("balloon: No folders to backup!\nUse application menu and add some.");
const QString kUnsavedQuestion =
    QStringLiteral("Directories list save: There are some unsaved changes.\nDo you want to save?");
const QString kRestoreEntry = QStringLiteral("Restore...");

// The file seeded under each stored folder, on the server and in the cache.
QString seededFile(const QString &folder)
{
    return folder + QStringLiteral("/kept.txt");
}

// The inotify watches the process holds, over all its inotify instances.
int inotifyWatches()
{
    int watches = 0;
    const QDir infos(QStringLiteral("/proc/self/fdinfo"));
    for (const QString &fd : infos.entryList(QDir::Files)) {
        QFile info(infos.filePath(fd));
        if (!info.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : info.readAll().split('\n'))
            watches += line.startsWith("inotify wd:") ? 1 : 0;
    }
    return watches;
}

// Runs the real folder dialog: browses a folder until its entries are listed, types the start
// of a subfolder's name until the completer offers it, then chooses that subfolder. What the
// dialog made is kept in weak pointers, with the watches the process held meanwhile.
class BrowsingPrompter : public ScriptedPrompter
{
public:
    BrowsingPrompter(const QString &browsed, const QString &chosen) : browsed(browsed), chosen(chosen) {}

    QStringList runFileDialog(QFileDialog &dialog) override
    {
        QTimer::singleShot(0, &dialog, [this, &dialog] {
            browse(dialog);
            if (dialog.isVisible())
                dialog.reject();
        });
        return Prompter::runFileDialog(dialog);
    }

    QPointer<QFileSystemModel> model;
    QPointer<QCompleter> completer;
    QPointer<QWidget> popup;
    int watchesWhileOpen = 0;

private:
    void browse(QFileDialog &dialog)
    {
        QTRY_VERIFY(dialog.isVisible());
        dialog.setDirectory(browsed);
        model = dialog.findChild<QFileSystemModel *>();
        auto *name = dialog.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        QVERIFY(model && name && name->completer());
        completer = name->completer();
        QTRY_VERIFY_WITH_TIMEOUT(model->rowCount(model->index(browsed)) > 0, 30000);
        QTest::keyClicks(name, QStringLiteral("fo"));
        popup = completer->popup();
        QTRY_VERIFY_WITH_TIMEOUT(popup->isVisible(), 30000);
        watchesWhileOpen = inotifyWatches();
        name->setText(chosen);
        QVERIFY(QMetaObject::invokeMethod(&dialog, "accept"));
    }

    QString browsed;
    QString chosen;
};

} // namespace

class FolderChoiceTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void save_data();
    void save();
    void pageOnOpen_data();
    void pageOnOpen();
    void refusal_data();
    void refusal();
    void folderDialogReleasedWhenClosed();
    void removal_data();
    void removal();
    void closing_data();
    void closing();
    void closingDuringWait();
    void modeSwitch_data();
    void modeSwitch();
    void skip_data();
    void skip();

private:
    // The window over the stored folders, with its engine signals recorded in one list.
    void makeWindow(const QStringList &stored);
    // Seeds a server version and a cache row for one file under each folder.
    void seedFolders(const QStringList &folders);
    bool hasCacheRow(const QString &folder) const;
    bool serverHolds(const QString &folder) const;
    void chooseFolders(bool addDefaultFolder = false);
    // The boxes and balloons the user was shown, in order.
    QStringList shown() const;
    // Whether the tray menu offers "Restore..." enabled; false when it has no such entry.
    bool restoreOffered() const;
    // A look whose menu has "Restore..." (idle after a complete backup).
    void showIdleLook();

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    std::unique_ptr<ScriptedPrompter> prompter;
    std::unique_ptr<RecordingTrayIcon> tray;
    std::unique_ptr<MainWindow> window;
    SignedInClient client;
    QStringList engineCalls;
};

void FolderChoiceTest::initTestCase()
{
    registerEngineMetaTypes();
}

void FolderChoiceTest::init()
{
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    QVERIFY(server->isRunning());
    prompter.reset(new ScriptedPrompter);
    engineCalls.clear();
}

void FolderChoiceTest::cleanup()
{
    window.reset();
    tray.reset();
    prompter.reset();
    client = SignedInClient();
    server.reset();
    env.reset();
}

void FolderChoiceTest::makeWindow(const QStringList &stored)
{
    client = signIn(*env, *server, stored);
    QVERIFY(client.account.ok);
    window.reset(new MainWindow);
    tray.reset(new RecordingTrayIcon);
    window->setTrayIcon(tray.get());
    MainWindow *w = window.get();
    connect(w, &MainWindow::forceCheckStatus, w, [this] { engineCalls << QStringLiteral("forceCheckStatus"); });
    connect(w, &MainWindow::configSave, w, [this] { engineCalls << QStringLiteral("configSave"); });
    connect(w, &MainWindow::forceBackupStart, w, [this] { engineCalls << QStringLiteral("forceBackupStart"); });
    connect(w, qOverload<BackupStopReason>(&MainWindow::stopBackup), w,
            [this](BackupStopReason reason) { engineCalls << QStringLiteral("stopBackup %1").arg(int(reason)); });
}

void FolderChoiceTest::seedFolders(const QStringList &folders)
{
    for (const QString &folder : folders) {
        const QString path = seededFile(folder);
        QVERIFY(server->storeVersion(client.account.email, client.account.computer, toServerPath(path), 5,
                                     {{QStringLiteral("aa"), QByteArray(16, 'x')}}));
        QVERIFY(client.storage->storeFileInUploadCache(path, true));
        QVERIFY(client.storage->storeFileDate(path, QDateTime::currentDateTime().addDays(-1)));
        QVERIFY(client.storage->storeFileBlock(path, 1, QStringLiteral("aa")));
    }
}

bool FolderChoiceTest::hasCacheRow(const QString &folder) const
{
    const QString path = seededFile(folder);
    return client.storage->getFileDate(path).isValid() || !client.storage->getFileBlock(path, 1).isEmpty();
}

bool FolderChoiceTest::serverHolds(const QString &folder) const
{
    return server->file(toServerPath(seededFile(folder))).latest() != nullptr;
}

void FolderChoiceTest::chooseFolders(bool addDefaultFolder)
{
    QVERIFY(QMetaObject::invokeMethod(window.get(), "chooseFoldersToBackup", Q_ARG(bool, addDefaultFolder)));
}

QStringList FolderChoiceTest::shown() const
{
    QStringList out;
    for (const ScriptedPrompter::Asked &asked : prompter->asked()) {
        if (!asked.folderDialog)
            out << asked.request.title + QStringLiteral(": ") + asked.request.text;
    }
    for (const RecordingTrayIcon::Balloon &balloon : tray->balloons)
        out << QStringLiteral("balloon: ") + balloon.message;
    return out;
}

bool FolderChoiceTest::restoreOffered() const
{
    for (QAction *action : window->menu()->actions()) {
        if (action->text() == kRestoreEntry)
            return action->isEnabled();
    }
    return false;
}

void FolderChoiceTest::showIdleLook()
{
    client.storage->storeLastBackupState(STATE_IDLE);
    client.storage->storeLastBackupStatus(LAST_BACKUP_OK);
    window->stateChanged();
}

// Rows: the stored list, what the user does on the page, the engine's state as the window
// sees it and the server's answer to "backup/remove" (status 0: the server's own answer). Actions:
// "add P" picks P in the folder dialog; "remove P" selects P and removes it with no answer ready;
// "confirm P" does the same and answers Yes. None of the stored folders exists on disk.
void FolderChoiceTest::save_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<int>("engineState");
    QTest::addColumn<int>("replyStatus");
    QTest::addColumn<QByteArray>("replyBody");
    QTest::addColumn<QStringList>("storedAfter");
    QTest::addColumn<QStringList>("removeRequest");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QStringList>("userSees");
    QTest::addColumn<bool>("pageOpen");
    QTest::addColumn<QStringList>("keptFolders");
    QTest::addColumn<QString>("logged"); // "warning: TEXT" or "critical: TEXT"

    const QString a = QStringLiteral("/srv/a");
    const QString b = QStringLiteral("/srv/b");
    const QString c = QStringLiteral("/srv/c");
    const QStringList started {QStringLiteral("configSave"), QStringLiteral("forceBackupStart")};
    const QStringList removedStarted {QStringLiteral("forceCheckStatus"), QStringLiteral("configSave"),
                                      QStringLiteral("forceBackupStart")};

    QTest::newRow("folder added, idle")
        << QStringList {a} << QStringList {"add " + b} << 2 << 0 << QByteArray() << QStringList {b, a}
        << QStringList {} << started << QStringList {} << false << QStringList {a} << QString();
    QTest::newRow("folder added while a backup runs: restart")
        << QStringList {a} << QStringList {"add " + b} << 4 << 0 << QByteArray() << QStringList {b, a}
        << QStringList {} << QStringList {"configSave", "stopBackup 2"} << QStringList {} << false
        << QStringList {a} << QString();
    QTest::newRow("list unchanged, stored as shown, idle")
        << QStringList {a, b, c} << QStringList {"add /srv/d", "remove /srv/d"} << 2 << 0 << QByteArray()
        << QStringList {c, b, a} << QStringList {} << started << QStringList {} << false << QStringList {a, b, c} << QString();
    QTest::newRow("stored folder removed, idle")
        << QStringList {a, b} << QStringList {"confirm " + a} << 2 << 0 << QByteArray() << QStringList {b}
        << QStringList {"srv/a"} << removedStarted << QStringList {kRemovalQuestion} << false << QStringList {b} << QString();
    QTest::newRow("two removed, sent in stored order")
        << QStringList {a, b, c} << QStringList {"confirm " + c, "confirm " + a} << 2 << 0 << QByteArray()
        << QStringList {b} << QStringList {"srv/a", "srv/c"} << removedStarted
        << QStringList {kRemovalQuestion, kRemovalQuestion} << false << QStringList {b} << QString();
    QTest::newRow("every folder removed, idle: warning balloon")
        << QStringList {a} << QStringList {"confirm " + a} << 2 << 0 << QByteArray() << QStringList {}
        << QStringList {"srv/a"} << QStringList {"forceCheckStatus", "configSave"}
        << QStringList {kRemovalQuestion, kNoFoldersBalloon} << false << QStringList {} << QString();
    QTest::newRow("every folder removed while a backup runs: stop")
        << QStringList {a} << QStringList {"confirm " + a} << 4 << 0 << QByteArray() << QStringList {}
        << QStringList {"srv/a"} << QStringList {"forceCheckStatus", "configSave", "stopBackup 4"}
        << QStringList {kRemovalQuestion} << false << QStringList {} << QString();
    QTest::newRow("nothing stored, nothing chosen")
        << QStringList {} << QStringList {} << 2 << 0 << QByteArray() << QStringList {} << QStringList {}
        << QStringList {} << QStringList {} << false << QStringList {} << QString();
    QTest::newRow("folder names compared with their case")
        << QStringList {"/srv/Docs"} << QStringList {"add /srv/docs", "remove /srv/docs", "add /srv/docs",
                                                    "confirm /srv/Docs"}
        << 2 << 0 << QByteArray() << QStringList {"/srv/docs"} << QStringList {"srv/Docs"} << removedStarted
        << QStringList {kRemovalQuestion} << false << QStringList {} << QString();
    QTest::newRow("removal answered No")
        << QStringList {a} << QStringList {"remove " + a, "add " + b} << 2 << 0 << QByteArray()
        << QStringList {b, a} << QStringList {} << started << QStringList {kRemovalQuestion} << false
        << QStringList {a} << QString();
    QTest::newRow("folder unknown to the server counts as removed")
        << QStringList {a, b} << QStringList {"confirm " + a} << 2 << 200
        << QByteArray(R"({"dirs":[{"srv/a":404}],"files":[]})") << QStringList {b} << QStringList {"srv/a"}
        << removedStarted << QStringList {kRemovalQuestion} << false << QStringList {b}
        << QString("warning: Directory not found:  \"srv/a\"");
    QTest::newRow("session refused")
        << QStringList {a, b} << QStringList {"confirm " + a} << 2 << 401 << QByteArray() << QStringList {a, b}
        << QStringList {"srv/a"} << QStringList {} << QStringList {kRemovalQuestion, kServerRemovalFailed} << true
        << QStringList {a, b} << QString();
    QTest::newRow("one folder not removed")
        << QStringList {a, b, c} << QStringList {"confirm " + a, "confirm " + b} << 2 << 200
        << QByteArray(R"({"dirs":[{"srv/a":200},{"srv/b":500}],"files":[]})") << QStringList {a, b, c}
        << QStringList {"srv/a", "srv/b"} << QStringList {}
        << QStringList {kRemovalQuestion, kRemovalQuestion, kServerRemovalFailed} << true
        << QStringList {a, b, c} << QString("critical: Remove directory error for path:  QMap((\"srv/b\", QVariant(qlonglong, 500)))");
    QTest::newRow("reply names a file")
        << QStringList {a, b} << QStringList {"confirm " + a} << 2 << 200
        << QByteArray(R"({"dirs":[{"srv/a":200}],"files":[{"srv/a/x":200}]})") << QStringList {a, b}
        << QStringList {"srv/a"} << QStringList {} << QStringList {kRemovalQuestion, kServerRemovalFailed} << true
        << QStringList {a, b}
        << QString("critical: removeDirsFromServer remove file error for path:  QMap((\"srv/a/x\", QVariant(qlonglong, 200)))");
    QTest::newRow("reply is no JSON")
        << QStringList {a, b} << QStringList {"confirm " + a} << 2 << 200 << QByteArray("removed")
        << QStringList {a, b} << QStringList {"srv/a"} << QStringList {}
        << QStringList {kRemovalQuestion, kServerRemovalFailed} << true << QStringList {a, b} << QString();
}

void FolderChoiceTest::save()
{
    QFETCH(QStringList, stored);
    QFETCH(QStringList, actions);
    QFETCH(int, engineState);
    QFETCH(int, replyStatus);
    QFETCH(QByteArray, replyBody);
    QFETCH(QStringList, storedAfter);
    QFETCH(QStringList, removeRequest);
    QFETCH(QStringList, calls);
    QFETCH(QStringList, userSees);
    QFETCH(bool, pageOpen);
    QFETCH(QStringList, keptFolders);
    QFETCH(QString, logged);

    makeWindow(stored);
    seedFolders(stored);
    client.storage->storeLastBackupState(engineState);
    window->stateChanged();
    QCOMPARE(window->currentVisualState() == VISUAL_BACKING_UP, engineState == STATE_RUNNING);
    if (replyStatus)
        server->addFault(QStringLiteral("backup/remove"), Fault::answer(replyStatus, replyBody));

    // As after a first login when nothing is stored (no Desktop folder here), else from the menu.
    if (stored.isEmpty())
        window->afterSuccessfulLogin();
    else
        chooseFolders();
    QVERIFY(window->isVisible());
    for (const QString &action : actions) {
        const QString verb = action.section(QLatin1Char(' '), 0, 0);
        const QString path = action.section(QLatin1Char(' '), 1);
        if (verb == QLatin1String("add")) {
            prompter->answerFolder(path);
            window->form()->addDirectory->click();
        } else {
            QVERIFY2(selectFolderRow(*window, path), qPrintable(path));
            if (verb == QLatin1String("confirm"))
                prompter->answer(QMessageBox::Yes);
            window->form()->removeDirectory->click();
        }
    }
    QVERIFY(window->form()->saveFoldersButton->isEnabled());
    window->form()->saveFoldersButton->click();

    QCOMPARE(client.storage->getDirectories(), storedAfter);
    const QList<RecordedRequest> removals = server->requests(QStringLiteral("backup/remove"));
    QCOMPARE(removals.size(), removeRequest.isEmpty() ? 0 : 1);
    if (!removals.isEmpty()) {
        const QJsonObject body = removals.first().json();
        QCOMPARE(body.value(QStringLiteral("session_id")).toString(), client.account.sessionId);
        QCOMPARE(body.value(QStringLiteral("dirs")).toVariant().toStringList(), removeRequest);
        QCOMPARE(body.value(QStringLiteral("files")).toArray(), QJsonArray());
        QCOMPARE(body.value(QStringLiteral("exclude")).toInt(-1), 0);
    }
    QCOMPARE(engineCalls, calls);
    QCOMPARE(shown(), userSees);
    if (!tray->balloons.isEmpty()) {
        QCOMPARE(tray->balloons.first().icon, QSystemTrayIcon::Warning);
        QCOMPARE(window->pendingTrayMessageAction(), ACTION_CHOOSE_FOLDERS);
    }
    QCOMPARE(window->isVisible(), pageOpen);
    // A failed save leaves the user's list and only the save button enabled.
    QCOMPARE(window->form()->saveFoldersButton->isEnabled(), pageOpen);
    QVERIFY(!window->form()->addDirectory->isEnabled());
    QVERIFY(!window->form()->removeDirectory->isEnabled());
    QCOMPARE(window->form()->foldersLabel->text(), folderRows(*window).isEmpty() ? kEmptyHeading : kListedHeading);
    for (const QString &folder : stored) {
        QCOMPARE(hasCacheRow(folder), keptFolders.contains(folder));
        if (!replyStatus)
            QCOMPARE(serverHolds(folder), keptFolders.contains(folder));
    }
    if (!logged.isEmpty()) {
        const QtMsgType level = logged.startsWith(QLatin1String("critical: ")) ? QtCriticalMsg : QtWarningMsg;
        const QString text = logged.section(QLatin1String(": "), 1);
        QVERIFY2(env->logged(text, level), qPrintable(text));
    }
}

void FolderChoiceTest::pageOnOpen_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("opening");
    QTest::addColumn<bool>("desktopExists");
    QTest::addColumn<bool>("opens");
    QTest::addColumn<QStringList>("expectedRows");
    QTest::addColumn<bool>("listedHeading");
    QTest::addColumn<bool>("saveEnabled");

    const QStringList abc {QStringLiteral("/srv/a"), QStringLiteral("/srv/b"), QStringLiteral("/srv/c")};
    const QStringList cba {QStringLiteral("/srv/c"), QStringLiteral("/srv/b"), QStringLiteral("/srv/a")};
    const QString desktop = QStringLiteral("<desktop>");
    QTest::newRow("first login offers the Desktop")
        << QStringList {} << "login" << true << true << QStringList {desktop} << true << true;
    QTest::newRow("first login without a Desktop folder")
        << QStringList {} << "login" << false << true << QStringList {} << true << true;
    QTest::newRow("login with folders stored opens nothing")
        << abc << "login" << true << false << cba << true << false;
    QTest::newRow("menu, nothing stored") << QStringList {} << "menu" << true << true << QStringList {} << false
                                          << false;
    QTest::newRow("menu lists the stored folders last on top") << abc << "menu" << false << true << cba << true
                                                               << false;
    QTest::newRow("balloon click, nothing stored")
        << QStringList {} << "balloon" << true << true << QStringList {} << false << false;
    QTest::newRow("balloon click with folders") << abc << "balloon" << false << true << cba << true << false;
}

void FolderChoiceTest::pageOnOpen()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, opening);
    QFETCH(bool, desktopExists);
    QFETCH(bool, opens);
    QFETCH(QStringList, expectedRows);
    QFETCH(bool, listedHeading);
    QFETCH(bool, saveEnabled);

    const QString desktop = env->home() + QStringLiteral("/Desktop");
    if (desktopExists)
        QVERIFY(QDir().mkpath(desktop));
    expectedRows.replaceInStrings(QStringLiteral("<desktop>"), desktop);
    makeWindow(stored);
    QCOMPARE(folderRows(*window), stored.isEmpty() ? QStringList() : expectedRows);
    showIdleLook();

    if (opening == QLatin1String("login")) {
        window->afterSuccessfulLogin();
    } else if (opening == QLatin1String("menu")) {
        chooseFolders();
    } else {
        window->showMessageInSystray(QStringLiteral("pick"), QSystemTrayIcon::Warning, ACTION_CHOOSE_FOLDERS);
        emit tray->messageClicked();
        QTRY_VERIFY(window->isVisible());
    }
    QCOMPARE(window->isVisible(), opens);
    QCOMPARE(folderRows(*window), expectedRows);
    if (!opens)
        return;
    QCOMPARE(window->form()->foldersLabel->text(), listedHeading ? kListedHeading : kEmptyHeading);
    QVERIFY(window->form()->foldersLabel->styleSheet().contains(listedHeading ? QStringLiteral("font-size: 12px;")
                                                                              : QStringLiteral("font-size: 18px;")));
    QCOMPARE(window->form()->saveFoldersButton->isEnabled(), saveEnabled);
    QVERIFY(window->form()->addDirectory->isEnabled());
    QVERIFY(window->form()->removeDirectory->isEnabled());
    // While the page is shown the menu keeps the restore window closed.
    QVERIFY(!restoreOffered());
    QVERIFY(prompter->asked().isEmpty());
}

void FolderChoiceTest::refusal_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<bool>("refused");

    QTest::newRow("a listed folder") << QStringList {"/data"} << "/data" << true;
    QTest::newRow("inside a listed folder") << QStringList {"/srv/x", "/data"} << "/data/photos" << true;
    QTest::newRow("deep inside") << QStringList {"/data"} << "/data/photos/2020" << true;
    QTest::newRow("listed with a final slash") << QStringList {"/data/"} << "/data" << true;
    QTest::newRow("inside one listed with a final slash") << QStringList {"/data/"} << "/data/x" << true;
    QTest::newRow("everything lies inside the root") << QStringList {"/"} << "/home/ann" << true;
    QTest::newRow("a folder holding a listed one") << QStringList {"/data/photos"} << "/data" << false;
    QTest::newRow("other case, same folder") << QStringList {"/Data/Photos"} << "/data/photos" << false;
    QTest::newRow("other case, inside") << QStringList {"/Data"} << "/data/photos" << false;
    QTest::newRow("same beginning, other folder") << QStringList {"/data"} << "/database" << false;
    QTest::newRow("a missing listed folder still counts") << QStringList {"/gone"} << "/gone/sub" << true;
}

void FolderChoiceTest::refusal()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, chosen);
    QFETCH(bool, refused);

    makeWindow(stored);
    chooseFolders();
    const QStringList before = folderRows(*window);
    prompter->answerFolder(chosen);
    window->form()->addDirectory->click();

    QCOMPARE(prompter->asked().size(), refused ? 2 : 1);
    QVERIFY(prompter->asked().first().folderDialog);
    QCOMPARE(prompter->fileDialogs().size(), 1);
    const ScriptedPrompter::FileDialogSetup &dialog = prompter->fileDialogs().first();
    QCOMPARE(dialog.fileMode, QFileDialog::Directory);
    QCOMPARE(dialog.acceptMode, QFileDialog::AcceptOpen);
    QCOMPARE(dialog.nameFilters, QStringList {QStringLiteral("Directories")});
    if (refused) {
        const PromptRequest &box = prompter->asked().at(1).request;
        QCOMPARE(box.icon, QMessageBox::Warning);
        QCOMPARE(box.title, QStringLiteral("Entry selection error"));
        QCOMPARE(box.text, QStringLiteral("Selected entry \"%1\"\nis already on backup list.").arg(chosen));
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(folderRows(*window), before);
    } else {
        QCOMPARE(folderRows(*window), QStringList {chosen} + before);
    }
    QCOMPARE(window->form()->saveFoldersButton->isEnabled(), !refused);
    QCOMPARE(client.storage->getDirectories(), stored);
}

void FolderChoiceTest::folderDialogReleasedWhenClosed()
{
    const QString browsed = env->makeDir(QStringLiteral("browsed"));
    const QString chosen = browsed + QStringLiteral("/folder1");
    QVERIFY(QDir().mkpath(chosen));
    QVERIFY(QDir().mkpath(browsed + QStringLiteral("/folder2")));
    const int watchesBefore = inotifyWatches();
    makeWindow({QStringLiteral("/srv/a")});
    chooseFolders();
    prompter.reset();
    auto *browsing = new BrowsingPrompter(browsed, chosen);
    prompter.reset(browsing);

    window->form()->addDirectory->click();

    QCOMPARE(folderRows(*window), (QStringList {chosen, QStringLiteral("/srv/a")}));
    // The dialog watched what it browsed and offered completions while it was open...
    QVERIFY2(browsing->watchesWhileOpen > watchesBefore, qPrintable(QString::number(browsing->watchesWhileOpen)));
    // ...and nothing of it is left once it has closed.
    QVERIFY(browsing->model.isNull());
    QVERIFY(browsing->completer.isNull());
    QVERIFY(browsing->popup.isNull() || !browsing->popup->isVisible());
    QTRY_COMPARE(inotifyWatches(), watchesBefore);
}

void FolderChoiceTest::removal_data()
{
    QTest::addColumn<QString>("selected");
    QTest::addColumn<int>("answer");
    QTest::addColumn<QStringList>("userSees");
    QTest::addColumn<QStringList>("rowsAfter");

    const QString none = QStringLiteral("Entry removal error: Select at least one entry from list.");
    QTest::newRow("nothing selected") << QString() << 0 << QStringList {none}
                                      << QStringList {"/srv/new", "/srv/b", "/srv/a"};
    QTest::newRow("stored folder, Yes") << "/srv/b" << int(QMessageBox::Yes) << QStringList {kRemovalQuestion}
                                        << QStringList {"/srv/new", "/srv/a"};
    QTest::newRow("stored folder, No") << "/srv/a" << int(QMessageBox::No) << QStringList {kRemovalQuestion}
                                       << QStringList {"/srv/new", "/srv/b", "/srv/a"};
    QTest::newRow("stored folder, box closed") << "/srv/a" << 0 << QStringList {kRemovalQuestion}
                                               << QStringList {"/srv/new", "/srv/b", "/srv/a"};
    QTest::newRow("folder added on the page goes without asking")
        << "/srv/new" << 0 << QStringList {} << QStringList {"/srv/b", "/srv/a"};
}

void FolderChoiceTest::removal()
{
    QFETCH(QString, selected);
    QFETCH(int, answer);
    QFETCH(QStringList, userSees);
    QFETCH(QStringList, rowsAfter);

    const QStringList stored {QStringLiteral("/srv/a"), QStringLiteral("/srv/b")};
    makeWindow(stored);
    chooseFolders();
    prompter->answerFolder(QStringLiteral("/srv/new"));
    window->form()->addDirectory->click();
    if (!selected.isEmpty())
        QVERIFY(selectFolderRow(*window, selected));
    if (answer)
        prompter->answer(QMessageBox::StandardButton(answer));
    window->form()->removeDirectory->click();

    QCOMPARE(shown(), userSees);
    if (!userSees.isEmpty()) {
        const PromptRequest &box = prompter->asked().last().request;
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.buttons, selected.isEmpty() ? QMessageBox::StandardButtons(QMessageBox::Ok)
                                                 : QMessageBox::StandardButtons(QMessageBox::Yes | QMessageBox::No));
    }
    QCOMPARE(folderRows(*window), rowsAfter);
    // Nothing leaves the page before saving.
    QCOMPARE(client.storage->getDirectories(), stored);
    QCOMPARE(server->requestCount(QStringLiteral("backup/remove")), 0);
    QVERIFY(window->form()->saveFoldersButton->isEnabled());
}

void FolderChoiceTest::closing_data()
{
    QTest::addColumn<bool>("unsaved");
    QTest::addColumn<int>("answer");
    QTest::addColumn<bool>("asked");
    QTest::addColumn<bool>("pageOpen");
    QTest::addColumn<QStringList>("storedAfter");

    const QStringList stored {QStringLiteral("/srv/a")};
    const QStringList saved {QStringLiteral("/srv/new"), QStringLiteral("/srv/a")};
    QTest::newRow("nothing unsaved") << false << 0 << false << false << stored;
    QTest::newRow("unsaved, No") << true << int(QMessageBox::No) << true << false << stored;
    QTest::newRow("unsaved, box closed") << true << 0 << true << false << stored;
    QTest::newRow("unsaved, Yes saves") << true << int(QMessageBox::Yes) << true << false << saved;
}

void FolderChoiceTest::closing()
{
    QFETCH(bool, unsaved);
    QFETCH(int, answer);
    QFETCH(bool, asked);
    QFETCH(bool, pageOpen);
    QFETCH(QStringList, storedAfter);

    makeWindow({QStringLiteral("/srv/a")});
    showIdleLook();
    chooseFolders();
    QVERIFY(!restoreOffered());
    if (unsaved) {
        prompter->answerFolder(QStringLiteral("/srv/new"));
        window->form()->addDirectory->click();
    }
    if (answer)
        prompter->answer(QMessageBox::StandardButton(answer));
    const QStringList userRows = folderRows(*window);
    window->close();

    QCOMPARE(shown(), asked ? QStringList {kUnsavedQuestion} : QStringList {});
    QCOMPARE(window->isVisible(), pageOpen);
    QCOMPARE(client.storage->getDirectories(), storedAfter);
    if (storedAfter == QStringList {QStringLiteral("/srv/a")}) {
        // Closed without saving: the menu is rebuilt at once and the user's rows wait until the
        // page is shown again, which lists the stored folders.
        QVERIFY(restoreOffered());
        QCOMPARE(folderRows(*window), userRows);
        QCOMPARE(window->form()->saveFoldersButton->isEnabled(), unsaved);
        chooseFolders();
        QCOMPARE(folderRows(*window), storedAfter);
        QVERIFY(!window->form()->saveFoldersButton->isEnabled());
    } else {
        QCOMPARE(engineCalls, (QStringList {QStringLiteral("configSave"), QStringLiteral("forceBackupStart")}));
    }
}

// The page closed with a dropped folder unsaved while a server request of the GUI thread waits:
// the save that "Yes" makes does not start inside that wait; the page keeps its rows and asks
// again once the wait is over.
void FolderChoiceTest::closingDuringWait()
{
    const QStringList stored {QStringLiteral("/srv/a"), QStringLiteral("/srv/b")};
    makeWindow(stored);
    seedFolders({QStringLiteral("/srv/a")});
    WaitInputFilter waitInput(window.get());
    StorageCommunication::setGuiWaitWatcher(&waitInput);
    const auto unwatch = qScopeGuard([] { StorageCommunication::setGuiWaitWatcher(nullptr); });
    chooseFolders();
    QVERIFY(selectFolderRow(*window, QStringLiteral("/srv/a")));
    prompter->answer(QMessageBox::Yes);
    window->form()->removeDirectory->click();
    QVERIFY(window->form()->saveFoldersButton->isEnabled());
    prompter->answer(QMessageBox::Yes);

    const QString waited = QStringLiteral("user/computers");
    server->setFault(waited, Fault::hangForever());
    StorageCommunication waiting;
    bool closed = false;
    bool waitOver = false;
    int removalsDuringWait = -1;
    QStringList shownDuringWait;
    bool visibleDuringWait = false;
    QTimer poll;
    connect(&poll, &QTimer::timeout, &poll, [&] {
        if (server->requestCount(waited) < 1)
            return;
        if (!closed) {
            closed = true;
            window->close();
            return;
        }
        // A poll after the close has been handled: the wait ends.
        poll.stop();
        removalsDuringWait = server->requestCount(QStringLiteral("backup/remove"));
        shownDuringWait = shown();
        visibleDuringWait = window->isVisible();
        waiting.resetEvents();
    });
    poll.start(20);
    QTimer::singleShot(0, &poll, [&] {
        QList<ComputerInfo> computers;
        waiting.getComputers(client.storage->getSessionId(), computers);
        waitOver = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(waitOver, 30000);
    QCOMPARE(removalsDuringWait, 0);
    QCOMPARE(shownDuringWait, QStringList {kRemovalQuestion});
    QVERIFY(visibleDuringWait);

    QTRY_VERIFY(!window->isVisible());
    QCOMPARE(shown(), (QStringList {kRemovalQuestion, kUnsavedQuestion}));
    QCOMPARE(server->requestCount(QStringLiteral("backup/remove")), 1);
    QCOMPARE(client.storage->getDirectories(), QStringList {QStringLiteral("/srv/b")});
    QVERIFY(!serverHolds(QStringLiteral("/srv/a")));
}

void FolderChoiceTest::modeSwitch_data()
{
    QTest::addColumn<int>("deltaBefore");
    QTest::addColumn<int>("delta");
    QTest::addColumn<int>("throughput");
    QTest::addColumn<int>("cpuUsage");
    QTest::addColumn<int>("nextInSeconds");
    QTest::addColumn<QString>("entry");

    const QString regular = QStringLiteral("Regular mode - switch");
    const QString limited = QStringLiteral("Limited mode - switch");
    QTest::newRow("fresh install is limited: to regular") << 0 << 14400 << 85 << 0 << 14400 << regular;
    QTest::newRow("limited to regular") << 86400 << 14400 << 85 << 0 << 14400 << regular;
    QTest::newRow("regular to limited, a minute short of a day") << 14400 << 86400 << 75 << 1 << 86340 << limited;
    QTest::newRow("any other interval counts as limited") << 3600 << 14400 << 85 << 0 << 14400 << regular;
}

void FolderChoiceTest::modeSwitch()
{
    QFETCH(int, deltaBefore);
    QFETCH(int, delta);
    QFETCH(int, throughput);
    QFETCH(int, cpuUsage);
    QFETCH(int, nextInSeconds);
    QFETCH(QString, entry);

    makeWindow({QStringLiteral("/srv/a")});
    showIdleLook();
    if (deltaBefore)
        QVERIFY(client.storage->storeBackupDelta(uint(deltaBefore)));
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0, 0));
    window->setClock([now] { return now; });
    // The schedule starts again from the switch, whatever was stored.
    QVERIFY(client.storage->storeNextBackupTime(now.addSecs(600)));
    QSignalSpy switched(window.get(), &MainWindow::changeOptionsSignal);

    QVERIFY(QMetaObject::invokeMethod(window.get(), "changeOptions"));

    QCOMPARE(client.storage->getBackupDelta(), delta);
    QCOMPARE(client.storage->getNetworkThroughput(), throughput);
    QCOMPARE(client.storage->getCpuUsage(), cpuUsage);
    QCOMPARE(client.storage->getNextBackupTime(), now.addSecs(nextInSeconds));
    QCOMPARE(switched.count(), 1);
    QStringList texts;
    for (QAction *action : window->menu()->actions())
        texts << action->text();
    QVERIFY2(texts.contains(entry), qPrintable(texts.join(QLatin1String(" | "))));
}

void FolderChoiceTest::skip_data()
{
    QTest::addColumn<int>("delta");
    QTest::addColumn<QVariant>("nextInSeconds"); // invalid: no time stored
    QTest::addColumn<int>("skips");
    QTest::addColumn<int>("newNextInSeconds");

    QTest::newRow("regular, due in an hour") << 14400 << QVariant(3600) << 1 << 5 * 3600;
    QTest::newRow("skipped twice") << 14400 << QVariant(3600) << 2 << 9 * 3600;
    QTest::newRow("no time stored: from now") << 86400 << QVariant() << 1 << 86400;
    QTest::newRow("long past stays past") << 14400 << QVariant(-20 * 3600) << 1 << -16 * 3600;
}

void FolderChoiceTest::skip()
{
    QFETCH(int, delta);
    QFETCH(QVariant, nextInSeconds);
    QFETCH(int, skips);
    QFETCH(int, newNextInSeconds);

    makeWindow({QStringLiteral("/srv/a")});
    const QDateTime now(QDate(2026, 12, 16), QTime(12, 0, 0));
    window->setClock([now] { return now; });
    QVERIFY(client.storage->storeBackupDelta(uint(delta)));
    QVERIFY(client.storage->storeNextBackupTime(nextInSeconds.isValid() ? now.addSecs(nextInSeconds.toInt())
                                                                        : QDateTime()));
    for (int i = 0; i < skips; ++i)
        QVERIFY(QMetaObject::invokeMethod(window.get(), "skipNextBackup"));
    QCOMPARE(client.storage->getNextBackupTime(), now.addSecs(newNextInSeconds));
    QCOMPARE(client.storage->getBackupDelta(), delta);
}

TORVALINE_TEST_MAIN(FolderChoiceTest)
#include "tst_folderchoice.moc"
