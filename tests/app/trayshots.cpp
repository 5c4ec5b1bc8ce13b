// Takes screenshots of the tray menu in three looks, the message dialog, the folder choice page,
// the error report dialog and the update prompt, for looking at by hand: run on an X display with a tray host (trayer), e.g.
//   tests/support/with-xvfb.sh sh -c 'trayer --edge top --align right --widthtype request --height 24 &
//     sleep 1; build/tests/app/trayshots /tmp/shots'
// The menu opens as after a left click on the tray icon, with the pointer moved onto it. GUI thread.
#include "ErrorReportDialog.h"
#include "LocalStorage.h"
#include "MainWindow.h"
#include "MessageDialog.h"
#include "PathUtils.h"
#include "TestEnvironment.h"
#include "TrayIcon.h"
#include "UpdateDialog.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QPixmap>
#include <QCursor>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>

#include <cstdio>

namespace {

bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Clicks the tray icon, waits for the menu and saves the screen around icon and menu.
bool shootMenu(QSystemTrayIcon &icon, TrayIcon &port, MainWindow &window, const QString &file)
{
    const QRect iconRect = icon.geometry();
    if (!iconRect.isValid()) {
        std::fprintf(stderr, "the tray icon has no place on the screen (no tray host?)\n");
        return false;
    }
    const QPoint at = iconRect.center();
    QCursor::setPos(at);
    QTimer::singleShot(100, &port, [&port] { emit port.activated(QSystemTrayIcon::Trigger); });
    bool saved = false;
    // The left click pops the menu up in a loop of its own: a timer shoots from inside it.
    QTimer poll;
    QElapsedTimer shownFor;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!window.menu()->isVisible() || saved)
            return;
        if (!shownFor.isValid())
            shownFor.start();
        if (shownFor.elapsed() < 400)
            return;
        const QRect area = iconRect.united(window.menu()->geometry()).adjusted(-30, -10, 30, 30);
        saved = QGuiApplication::primaryScreen()->grabWindow(0).copy(area).save(file);
        window.menu()->hide();
    });
    poll.start(20);
    return waitFor([&] { return saved; });
}

bool shootDialog(QWidget &dialog, const QString &file)
{
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog))
        return false;
    QTest::qWait(300);
    const bool saved = dialog.grab().save(file);
    dialog.hide();
    return saved;
}

} // namespace

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/shots");
    QDir().mkpath(out);
    TestEnvironment env;
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage->init(getDataDirectory()))
        return 1;
    const QDateTime now = QDateTime::currentDateTime();
    storage->storeComputerName(QStringLiteral("test-pc"));
    storage->storeSessionId(QStringLiteral("session"));
    storage->storeDirectories({QStringLiteral("/home/ann/Documents"), QStringLiteral("/home/ann/Pictures"),
                               QStringLiteral("/home/ann/Music")});
    storage->storeLastBackupStatus(LAST_BACKUP_OK);
    storage->storeLastBackupTime(now.addSecs(-3 * 3600 - 600));
    storage->storeNextBackupTime(now.addSecs(20 * 3600));
    storage->storeLastBackupState(STATE_IDLE);

    QSystemTrayIcon icon(QIcon(QStringLiteral(":/tray-icon")));
    icon.show();
    SystemTrayIcon port(&icon);
    MainWindow window;
    window.setTrayIcon(&port);
    QObject::connect(&port, &TrayIcon::activated, &window, &MainWindow::systrayActivated);
    QTest::qWait(1500); // the tray host embeds the icon

    StatusResult status;
    status.success = true;
    status.usedSpace = 3355443;
    status.totalSpace = 10485760;
    window.setLastResultStatus(status);
    bool ok = shootMenu(icon, port, window, out + QStringLiteral("/menu-ok.png"));

    storage->storeLastBackupState(STATE_RUNNING);
    window.stateChanged();
    window.updateFilesFoundAndUploadedCount(1572864ull * 1024, 120ull * 1024 * 1024);
    QTest::qWait(2500); // one refresh shows the progress
    ok = shootMenu(icon, port, window, out + QStringLiteral("/menu-backing-up.png")) && ok;

    storage->storeLastBackupState(STATE_CHECK_LOGIN);
    window.stateChanged();
    ok = shootMenu(icon, port, window, out + QStringLiteral("/menu-logged-off.png")) && ok;

    MessageDialog message(ServerReplyError(417));
    ok = shootDialog(message, out + QStringLiteral("/message-417.png")) && ok;
    MessageDialog advert(QStringLiteral("<p style=\"font-size:14px\">This month: <b>5GB more</b> for everyone who "
                                        "invites a friend. <a href=\"https://www.torvaline.com/offer\">See the offer"
                                        "</a>.</p>"));
    ok = shootDialog(advert, out + QStringLiteral("/advertisement.png")) && ok;
    ok = shootDialog(window, out + QStringLiteral("/folder-choice.png")) && ok;
    ErrorReportDialog report;
    ok = shootDialog(report, out + QStringLiteral("/error-report.png")) && ok;
    UpdateDialog update;
    ok = shootDialog(update, out + QStringLiteral("/update-prompt.png")) && ok;
    std::printf("%s\n", ok ? "saved" : "failed");
    return ok ? 0 : 1;
}
