// Suspend and resume from a stand-in logind on a private system bus; SIGTERM as the session's end.
// Test thread.
#include "SystemEvents.h"
#include "TestEnvironment.h"
#include "TorvalineApplication.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <csignal>
#include <memory>

// Plays logind on a private dbus-daemon and checks that the application turns PrepareForSleep into
// its suspend and resume signals, and SIGTERM into sessionEnding. The tests share the bus and the
// one application object from main(), and they depend on their order. The first needs a bus where
// nobody owns the login1 name; the second registers that name on a connection that stays open.
class SystemEventsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void withoutLogindLogsOnce();
    void prepareForSleepBecomesSuspendAndResume();
    void terminateSignalEndsTheSession();

private:
    void sendPrepareForSleep(bool start);

    QProcess bus;
    QString busAddress;
    std::unique_ptr<TestEnvironment> env;
};

void SystemEventsTest::initTestCase()
{
    env = std::make_unique<TestEnvironment>();
    // Without forking, the daemon stays the child that kill() reaches. The session configuration
    // lets an ordinary user own org.freedesktop.login1, which the usual system one refuses.
    bus.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--session"), QStringLiteral("--nofork"),
                                               QStringLiteral("--print-address")});
    QVERIFY(bus.waitForStarted(30000));
    // A started process may not be listening yet; the printed address line shows that the bus is
    // ready.
    QTRY_VERIFY_WITH_TIMEOUT(bus.canReadLine(), 30000);
    busAddress = QString::fromUtf8(bus.readLine().trimmed());
    // Read by Qt when the system bus is first used.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.toUtf8());
}

void SystemEventsTest::cleanupTestCase()
{
    bus.kill();
    bus.waitForFinished(30000);
    env.reset();
}

void SystemEventsTest::sendPrepareForSleep(bool start)
{
    // Under a name already in use, connectToBus() returns the existing connection, so the signal
    // comes from the owner of the login1 name.
    QDBusConnection logind = QDBusConnection::connectToBus(busAddress, QStringLiteral("logind"));
    QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                                     QStringLiteral("org.freedesktop.login1.Manager"),
                                                     QStringLiteral("PrepareForSleep"));
    // True announces the sleep, false its end.
    signal << start;
    QVERIFY(logind.send(signal));
}

void SystemEventsTest::withoutLogindLogsOnce()
{
    env->clearMessages();
    std::unique_ptr<SystemEvents> events(SystemEvents::createPlatformEvents(nullptr));
    QCOMPARE(env->countLogged(QStringLiteral("System suspend and resume are not reported")), 1);
}

void SystemEventsTest::prepareForSleepBecomesSuspendAndResume()
{
    QDBusConnection logind = QDBusConnection::connectToBus(busAddress, QStringLiteral("logind"));
    QVERIFY(logind.isConnected());
    // Has to precede watchSystemEvents(), which would otherwise find no logind, the case of the
    // test before.
    QVERIFY(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    env->clearMessages();
    auto *application = qobject_cast<TorvalineApplication *>(QCoreApplication::instance());
    application->watchSystemEvents();
    QCOMPARE(env->countLogged(QStringLiteral("System suspend")), 0);
    QSignalSpy suspend(application, &TorvalineApplication::aboutToSuspend);
    QSignalSpy resume(application, &TorvalineApplication::aboutToResume);

    sendPrepareForSleep(true);
    QTRY_COMPARE_WITH_TIMEOUT(suspend.size(), 1, 30000);
    QCOMPARE(suspend.at(0).at(0).value<BackupStopReason>(), STOP_SUSPEND);
    QCOMPARE(resume.size(), 0);

    sendPrepareForSleep(false);
    QTRY_COMPARE_WITH_TIMEOUT(resume.size(), 1, 30000);
    // Still one: the resume must not count as another suspend.
    QCOMPARE(suspend.size(), 1);
}

void SystemEventsTest::terminateSignalEndsTheSession()
{
    auto *application = qobject_cast<TorvalineApplication *>(QCoreApplication::instance());
    // Repeated here so that this test also works when run alone. Unhandled, SIGTERM would end the
    // test process, so the watching has to start before raise().
    application->watchSystemEvents();
    QSignalSpy ending(application, &TorvalineApplication::sessionEnding);
    ::raise(SIGTERM);
    QTRY_COMPARE_WITH_TIMEOUT(ending.size(), 1, 30000);
}

int main(int argc, char *argv[])
{
    TestEnvironment::prepareProcess();
    // The tests cast QCoreApplication::instance() to this type, so it must exist before qExec().
    TorvalineApplication application(argc, argv);
    SystemEventsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_systemevents.moc"
