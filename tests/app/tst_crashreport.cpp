// A crash of the running client: the client's own start-up installed the crash handler, so a
// fatal signal leaves the crash lines in its log and a record that the next start offers.

#include "AppTestSupport.h"
#include "CrashHandler.h"
#include "DevServerFixture.h"
#include "ErrorReportDialog.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "SingleInstance.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QtTest>

#include <csignal>

#include <sys/syscall.h>
#include <unistd.h>

class TestCrashReport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void crashedClientIsReportedAtNextStart();
    void declinedReportKeepsTheStart();

private:
    std::unique_ptr<QProcess> startClient(const QProcessEnvironment &more = QProcessEnvironment());
    QStringList recorded() const;
    bool waitUntilAnswering();
    void crashClient();
    QString recordPath() const { return m_env->root() + QStringLiteral("/record.txt"); }

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<DevServerFixture> m_server;
};

void TestCrashReport::init()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<DevServerFixture>();
    QVERIFY(m_server->isRunning());
    writeServiceConfig(*m_env, *m_server);
}

void TestCrashReport::cleanup()
{
    m_server.reset();
    m_env.reset();
}

std::unique_ptr<QProcess> TestCrashReport::startClient(const QProcessEnvironment &more)
{
    QProcessEnvironment extra = more;
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath());
    auto client = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    client->waitForStarted(30000);
    return client;
}

QStringList TestCrashReport::recorded() const
{
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool TestCrashReport::waitUntilAnswering()
{
    SingleInstance probe(QStringLiteral(APPCHILD_PATH));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (probe.sendMessage(QStringLiteral("DUPLICATE"), 5000))
            return true;
        QTest::qWait(50);
    }
    return false;
}

void TestCrashReport::crashClient()
{
    std::unique_ptr<QProcess> client = startClient();
    QVERIFY(waitUntilAnswering());
    // To the main thread: a signal to the process may reach any of its threads.
    const pid_t pid = pid_t(client->processId());
    ::syscall(SYS_tgkill, pid, pid, SIGSEGV);
    QVERIFY(client->waitForFinished(60000));
    QCOMPARE(client->exitStatus(), QProcess::CrashExit);
    QVERIFY(QFile::exists(crashRecordPath(getDataDirectory())));
}

void TestCrashReport::crashedClientIsReportedAtNextStart()
{
    crashClient();
    const QStringList lines = logTexts(getDataDirectory() + QStringLiteral("/application.log"));
    QVERIFY2(lines.contains(QStringLiteral("CRITICAL: Fatal exception ! ")), qPrintable(lines.join('\n')));
    QVERIFY(!lines.filter(QStringLiteral("CRITICAL: Stack trace:  \"called from ")).isEmpty());
    QVERIFY(!lines.filter(QStringLiteral("CRITICAL: System info:  \"System information: ")).isEmpty());

    // The next start offers the report and goes on running.
    std::unique_ptr<QProcess> next = startClient();
    QVERIFY(waitUntilAnswering());
    QFile record(recordPath());
    QVERIFY(record.open(QIODevice::ReadOnly));
    QVERIFY(record.readAll().split('\n').contains("error report"));
    QVERIFY(!QFile::exists(crashRecordPath(getDataDirectory())));
    next->terminate();
    QVERIFY(next->waitForFinished(60000));

    // Sent from here: the server gets the session, the named trace and the client's log.
    crashClient();
    QFile log(getDataDirectory() + QStringLiteral("/application.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QByteArray logText = log.readAll();
    QVERIFY(LocalStorage::getInstance()->init(getDataDirectory()));
    QTimer::singleShot(0, this, [] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<ErrorReportDialog *>(w))
                dialog->findChild<QPushButton *>(QStringLiteral("sendReportBtn"))->click();
    });
    offerCrashReport(getDataDirectory());
    const QList<ErrorReportRecord> reports = m_server->errorReports();
    QCOMPARE(reports.size(), 1);
    const QString trace = QString::fromUtf8(reports.first().report);
    // Names are resolved by the healthy process: the event loop the signal interrupted is named.
    QVERIFY2(trace.contains(QStringLiteral("QCoreApplication::")), qPrintable(trace));
    QVERIFY(reports.first().hasLog);
    QCOMPARE(reports.first().log, logText);
    QVERIFY(logText.contains("Starting  TorvalineClient"));
}

void TestCrashReport::declinedReportKeepsTheStart()
{
    crashClient();
    QFile::remove(recordPath());
    // The report dialog itself, answered "Don't Send" with "Restart Torvaline" unticked.
    QProcessEnvironment decline;
    decline.insert(QStringLiteral("TORVALINE_TEST_CRASH_REPORT"), QStringLiteral("decline"));
    std::unique_ptr<QProcess> next = startClient(decline);
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("engine started"))
                                 || next->state() == QProcess::NotRunning,
                             60000);
    QCOMPARE(recorded(), (QStringList{QStringLiteral("crash report declined"), QStringLiteral("engine started")}));
    QVERIFY2(next->state() == QProcess::Running, "the start ended with the declined report");
    QVERIFY(waitUntilAnswering());
    ::kill(pid_t(next->processId()), SIGTERM);
    QVERIFY(next->waitForFinished(60000));
    QCOMPARE(next->exitCode(), 0);
    // The trace is in the log once: the crash wrote it, the declined offer did not repeat it.
    const QStringList lines = logTexts(getDataDirectory() + QStringLiteral("/application.log"));
    QCOMPARE(lines.filter(QStringLiteral("CRITICAL: Stack trace: ")).size(), 1);
    QCOMPARE(lines.filter(QStringLiteral("CRITICAL: System info: ")).size(), 1);
}

TORVALINE_TEST_MAIN(TestCrashReport)
#include "tst_crashreport.moc"
