// The gate of the windows that queued calls, replies and timers open: kept while a request of the
// GUI thread waits or a closed window's loop is still to return, then opened from the loop in
// the order asked, each once; dropped once the program ends. GUI thread.
#include "TestEnvironment.h"
#include "WindowLoop.h"

#include <QDialog>
#include <QPointer>
#include <QStringList>
#include <QTest>
#include <QTimer>

#include <memory>
#include <optional>

class WindowGateTest : public QObject
{
    Q_OBJECT

private slots:
    void keptWhileARequestWaits();
    void keptWhileAClosedWindowsLoopReturns();
    void droppedOnceTheProgramEnds();
};

// Openings asked during a wait (nested waits included) run once the last wait is over, in the
// order asked, one per turn of the loop; the second inside the window the first opens, as
// without the wait; one whose context is gone does not run.
void WindowGateTest::keptWhileARequestWaits()
{
    QStringList ran;
    QVERIFY(mayOpenWindow());
    openWhenNoWaitRuns(this, [&] { ran << QStringLiteral("at once"); });
    QCOMPARE(ran, QStringList{QStringLiteral("at once")});
    ran.clear();

    auto outer = std::make_optional<GuiRequestWait>();
    auto inner = std::make_optional<GuiRequestWait>();
    QVERIFY(!mayOpenWindow());
    auto gone = std::make_unique<QObject>();
    bool insideFirst = false;
    QDialog first;
    openWhenNoWaitRuns(this, [&] {
        ran << QStringLiteral("first");
        QTimer::singleShot(0, &first, [&] {
            // The second comes from this window's loop.
            QTRY_VERIFY(ran.size() == 3);
            first.accept();
        });
        execBesideOtherWindows(first);
    });
    openWhenNoWaitRuns(gone.get(), [&] { ran << QStringLiteral("gone"); });
    openWhenNoWaitRuns(this, [&] {
        insideFirst = first.isVisible();
        ran << QStringLiteral("second");
    });
    gone.reset();
    inner.reset();
    QCoreApplication::processEvents();
    QVERIFY(ran.isEmpty());
    // Asked now, while earlier ones are kept: after them.
    outer.reset();
    openWhenNoWaitRuns(this, [&] { ran << QStringLiteral("third"); });
    QVERIFY(ran.isEmpty());
    QTRY_COMPARE(ran, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QStringLiteral("third")}));
    QVERIFY(insideFirst);
}

// A window closed while its loop cannot return yet (a call of its loop still runs): an opening
// asked meanwhile runs only once that loop has returned, not inside it.
void WindowGateTest::keptWhileAClosedWindowsLoopReturns()
{
    QDialog window;
    bool windowRunning = false;
    bool ranInsideLoop = true;
    bool ran = false;
    QTimer::singleShot(0, &window, [&] {
        window.accept();
        QVERIFY(!mayOpenWindow());
        openWhenNoWaitRuns(this, [&] {
            ranInsideLoop = windowRunning;
            ran = true;
        });
        QVERIFY(!ran);
    });
    windowRunning = true;
    execBesideOtherWindows(window);
    windowRunning = false;
    QVERIFY(mayOpenWindow());
    QTRY_VERIFY(ran);
    QVERIFY(!ranInsideLoop);
}

void WindowGateTest::droppedOnceTheProgramEnds()
{
    bool ran = false;
    auto wait = std::make_optional<GuiRequestWait>();
    openWhenNoWaitRuns(this, [&] { ran = true; });
    endWindowOpenings();
    wait.reset();
    QVERIFY(!mayOpenWindow());
    openWhenNoWaitRuns(this, [&] { ran = true; });
    // The drain the wait's end posted has been delivered.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    QVERIFY(!ran);
}

TORVALINE_TEST_MAIN(WindowGateTest)
#include "tst_windowgate.moc"
