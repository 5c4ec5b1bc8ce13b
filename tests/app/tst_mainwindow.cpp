// The tray window over the real local storage: its look, menu, balloons and forwarding slots,
// with a recording tray icon.
#include "LocalStorage.h"
#include "MainWindow.h"
#include "PathUtils.h"
#include "RecordingTrayIcon.h"
#include "TestEnvironment.h"

#include <QAction>
#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void startsOffline();

private:
    std::unique_ptr<TestEnvironment> env;
};

void TestMainWindow::init()
{
    env = std::make_unique<TestEnvironment>();
    QVERIFY(LocalStorage::getInstance()->init(getDataDirectory()));
}

void TestMainWindow::cleanup()
{
    env.reset();
}

void TestMainWindow::startsOffline()
{
    MainWindow window;
    RecordingTrayIcon tray;
    window.setTrayIcon(&tray);
    QCOMPARE(window.currentVisualState(), VISUAL_OFFLINE);
    QCOMPARE(tray.currentIcon(), QStringLiteral(":/tray-offline"));
    QCOMPARE(tray.contextMenu(), window.menu());
    QStringList texts;
    for (QAction *action : window.menu()->actions())
        texts << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QCOMPARE(texts, (QStringList{"Connection error", "Check your Internet connection", "-", "Limited mode - switch",
                                 "No folders backed up - log in to set", "-", "Help && Feedback...", "Exit"}));
}

TORVALINE_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
