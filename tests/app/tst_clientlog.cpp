// The client log: offset text, line shape, threads, fatal messages and UTF-8. Test thread.
#include "AppTestSupport.h"
#include "ClientLog.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QDir>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <ctime>

#include <sys/stat.h>
#include <memory>

// Checks the text, shape and file handling of the client's log. The pure parts, offset text and
// line formatting, are compared with tables of fixed input. The rest writes to a log file in a
// TestEnvironment made anew for each test and each data row, either through logMessageHandler or
// from a child process where the message goes with the end of the program. Tests that install the
// handler keep the old one in previousHandler, so that cleanup() can put it back when a failed
// check leaves the test early.
class ClientLogTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void offsetText_data();
    void offsetText();
    void offsetFromTimeZone_data();
    void offsetFromTimeZone();
    void lineShape_data();
    void lineShape();
    void debugMessagesWriteNothing();
    void linesFromManyThreadsStayWhole();
    void fatalMessageIsTheLastLine();
    void warningFromExitHandler();
    void nonAsciiWrittenOnceAsUtf8();
    void reopensAfterClose();
    void dataFolderNarrowingReachesLog();

private:
    QString logPath() const { return env->dataDirectory() + QStringLiteral("/application.log"); }

    std::unique_ptr<TestEnvironment> env;
    // Non-null only while a test has logMessageHandler installed. A test that restores the handler
    // itself must also reset this to null, or cleanup() would install it a second time.
    QtMessageHandler previousHandler = nullptr;
};

void ClientLogTest::init()
{
    env = std::make_unique<TestEnvironment>();
}

// The order matters: a message that arrives after closeLogFile() opens the log again, so the
// handler goes first, then the file is closed, and only then does the environment holding its
// folder go.
void ClientLogTest::cleanup()
{
    if (previousHandler) {
        qInstallMessageHandler(previousHandler);
        previousHandler = nullptr;
    }
    closeLogFile();
    env.reset();
}

// Seconds are positive east of UTC. The text holds whole hours, cut towards zero: -12600 / 3600 is
// -3.5 and gives "-03", not "-04".
void ClientLogTest::offsetText_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("UTC") << 0 << QByteArray("+00");
    QTest::newRow("UTC+2") << 7200 << QByteArray("+02");
    QTest::newRow("UTC-5") << -18000 << QByteArray("-05");
    QTest::newRow("UTC+10") << 36000 << QByteArray("+10");
    QTest::newRow("UTC+5:30") << 19800 << QByteArray("+05");
    QTest::newRow("UTC-3:30") << -12600 << QByteArray("-03");
    // Less than an hour west leaves zero hours, which takes the plus sign: "-00" is never
    // expected.
    QTest::newRow("UTC-0:30") << -1800 << QByteArray("+00");
    QTest::newRow("UTC+14") << 50400 << QByteArray("+14");
    QTest::newRow("UTC-12") << -43200 << QByteArray("-12");
}

void ClientLogTest::offsetText()
{
    QFETCH(int, seconds);
    QFETCH(QByteArray, text);
    QCOMPARE(utcOffsetText(seconds), text);
}

// POSIX zone strings count the hours west of UTC, so their sign is the reverse of the result:
// "<+02>-2" is two hours east and gives "+02".
void ClientLogTest::offsetFromTimeZone_data()
{
    QTest::addColumn<QByteArray>("zone");
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("UTC") << QByteArray("UTC") << QByteArray("+00");
    QTest::newRow("fixed +2") << QByteArray("<+02>-2") << QByteArray("+02");
    QTest::newRow("fixed -5") << QByteArray("<-05>5") << QByteArray("-05");
    QTest::newRow("fixed +10") << QByteArray("<+10>-10") << QByteArray("+10");
    // The one row that is looked up in the system's time zone database; the others need no zone
    // files.
    QTest::newRow("India") << QByteArray("Asia/Kolkata") << QByteArray("+05");
    QTest::newRow("fixed -3:30") << QByteArray("<-0330>3:30") << QByteArray("-03");
}

void ClientLogTest::offsetFromTimeZone()
{
    QFETCH(QByteArray, zone);
    QFETCH(QByteArray, text);
    qputenv("TZ", zone);
    tzset();
    computeUtcOffset();
    const QByteArray offset = logUtcOffset();
    // TZ goes back to UTC before the comparison, since a failing QCOMPARE returns at once and
    // would leave the zone set for later tests. The offset already computed stays that of the row
    // until computeUtcOffset() runs again.
    qputenv("TZ", "UTC");
    tzset();
    QCOMPARE(offset, text);
}

void ClientLogTest::lineShape_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");
    const QString text = QStringLiteral("Could not connect login dialog");
    QTest::newRow("warning") << int(QtWarningMsg) << text
                             << QByteArray("[14/12/2026/09:05:07+01] Could not connect login dialog \n");
    QTest::newRow("critical") << int(QtCriticalMsg) << text
                              << QByteArray("[14/12/2026/09:05:07+01] CRITICAL: Could not connect login dialog \n");
    QTest::newRow("fatal") << int(QtFatalMsg) << text
                           << QByteArray("[14/12/2026/09:05:07+01] FATAL: Could not connect login dialog \n");
    // An empty result stands for "write no line".
    QTest::newRow("debug") << int(QtDebugMsg) << text << QByteArray();
    // Each line ends in one blank before the newline; a message that brings its own final blank
    // must not get a second one.
    QTest::newRow("final blank kept once") << int(QtCriticalMsg) << QStringLiteral("crypto key bad length ")
                                           << QByteArray("[14/12/2026/09:05:07+01] CRITICAL: crypto key bad length \n");
    QTest::newRow("inner blanks kept") << int(QtWarningMsg) << QStringLiteral("Starting  TorvalineClient")
                                       << QByteArray("[14/12/2026/09:05:07+01] Starting  TorvalineClient \n");
    // A report of several lines, as the web engine gives its graphics set-up: a stamped line each.
    QTest::newRow("several lines") << int(QtInfoMsg)
                                   << QStringLiteral("\n\nGL Type: glx\r\nSurface Type: OpenGL\n\nInit Parameters:\n  *  "
                                                     "in-process-gpu \n")
                                   << QByteArray("[14/12/2026/09:05:07+01] GL Type: glx \n"
                                                 "[14/12/2026/09:05:07+01] Surface Type: OpenGL \n"
                                                 "[14/12/2026/09:05:07+01] Init Parameters: \n"
                                                 "[14/12/2026/09:05:07+01]   *  in-process-gpu \n");
    // The severity prefix is repeated on each line, so that a line read alone still shows it.
    QTest::newRow("several lines, critical") << int(QtCriticalMsg) << QStringLiteral("first\nsecond")
                                             << QByteArray("[14/12/2026/09:05:07+01] CRITICAL: first \n"
                                                           "[14/12/2026/09:05:07+01] CRITICAL: second \n");
}

// The time and offset are passed in, so the expected bytes depend neither on the clock nor on TZ.
// Day and month come in that order, padded with zeros: 9:05:07 becomes 09:05:07.
void ClientLogTest::lineShape()
{
    QFETCH(int, type);
    QFETCH(QString, message);
    QFETCH(QByteArray, line);
    const QDateTime time(QDate(2026, 12, 14), QTime(9, 5, 7));
    QCOMPARE(formatLogLine(QtMsgType(type), message, time, "+01"), line);
}

void ClientLogTest::debugMessagesWriteNothing()
{
    const QString dataDir = env->dataDirectory();
    // With the folder gone beforehand, finding it afterwards could only mean that the handler had
    // made it for a message it should drop.
    QDir(dataDir).removeRecursively();
    logMessageHandler(QtDebugMsg, QMessageLogContext(), QStringLiteral("only debug"));
    QVERIFY(!QFileInfo::exists(dataDir));
}

void ClientLogTest::linesFromManyThreadsStayWhole()
{
    // Sets the offset back to "+00", which the pattern below expects; the time zone test may have
    // left another one.
    computeUtcOffset();
    previousHandler = qInstallMessageHandler(logMessageHandler);
    const int threads = 8;
    const int perThread = 200;
    const QString filler(300, QLatin1Char('x'));
    QList<QThread *> workers;
    for (int t = 0; t < threads; ++t) {
        workers << QThread::create([t, filler]() {
            for (int i = 0; i < perThread; ++i)
                qWarning().noquote() << QStringLiteral("thread %1 line %2 %3").arg(t).arg(i).arg(filler);
        });
        workers.last()->start();
    }
    for (QThread *worker : workers) {
        QVERIFY(worker->wait(60000));
        delete worker;
    }
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;

    QFile file(logPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    // 8 threads with 200 lines each give 1600 lines; the newline after the last one makes split()
    // return one more, empty element.
    QCOMPARE(lines.size(), threads * perThread + 1);
    QVERIFY(lines.last().isEmpty());
    // Anchored at both ends with exactly 300 fillers, so two lines run together or one cut short
    // cannot match. The thread number is a single digit: more than ten threads would need a wider
    // pattern.
    const QRegularExpression shape(QStringLiteral(
        "^\\[\\d\\d/\\d\\d/\\d{4}/\\d\\d:\\d\\d:\\d\\d\\+00\\] thread (\\d) line (\\d+) x{300} $"));
    QSet<QString> seen;
    for (int i = 0; i < lines.size() - 1; ++i) {
        const QRegularExpressionMatch match = shape.match(QString::fromUtf8(lines.at(i)));
        QVERIFY2(match.hasMatch(), lines.at(i).left(80).constData());
        seen.insert(match.captured(1) + QLatin1Char('/') + match.captured(2));
    }
    // Lines may come in any order, but 1600 different thread/line pairs among 1600 lines mean that
    // none was lost or written twice.
    QCOMPARE(seen.size(), threads * perThread);
    QCOMPARE(QFileInfo(logPath()).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther),
             QFileDevice::Permissions());
}

// Runs in a child process because a fatal message ends the program, which would take the test with
// it.
void ClientLogTest::fatalMessageIsTheLastLine()
{
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("fatal"), QStringLiteral("the end")});
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QCOMPARE(logTexts(logPath()), QStringList({QStringLiteral("before the end "), QStringLiteral("FATAL: the end ")}));
}

void ClientLogTest::warningFromExitHandler()
{
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("exit-warning"), QStringLiteral("after the end")});
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(logTexts(logPath()), QStringList({QStringLiteral("before the end "), QStringLiteral("after the end ")}));
    QFile file(logPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // logTexts() gives the texts without their stamp, so the raw file is searched to see that date
    // and offset are still written this late. Multiline lets ^ match at the start of the second
    // line.
    const QRegularExpression stamped(QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4}/\\d\\d:\\d\\d:\\d\\d\\+00\\] after the end \n"),
                                     QRegularExpression::MultilineOption);
    const QString text = QString::fromUtf8(file.readAll());
    QVERIFY2(stamped.match(text).hasMatch(), qPrintable(text));
}

void ClientLogTest::nonAsciiWrittenOnceAsUtf8()
{
    previousHandler = qInstallMessageHandler(logMessageHandler);
    qWarning() << "Scanning directory " << QStringLiteral("/home/zoë/Übung €");
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    QFile file(logPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Encoding twice would turn the bytes c3 ab of the first accented letter into c3 83 c2 ab. The
    // literal is split before "bung" because b is a hex digit and would be read as part of \x9c.
    // The two blanks are the message's own and the one QDebug puts between items.
    QVERIFY(bytes.endsWith(QByteArray("Scanning directory  \"/home/zo\xc3\xab/\xc3\x9c" "bung \xe2\x82\xac\" \n")));
}

// The first line must survive the reopening, so the file is appended to, not emptied.
void ClientLogTest::reopensAfterClose()
{
    previousHandler = qInstallMessageHandler(logMessageHandler);
    qCritical() << "first";
    closeLogFile();
    qWarning() << "second";
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    QCOMPARE(logTexts(logPath()), QStringList({QStringLiteral("CRITICAL: first "), QStringLiteral("second ")}));
}

void ClientLogTest::dataFolderNarrowingReachesLog()
{
    // As an older client left it: the first line written narrows the folder, and says so in
    // the log, before the line that opened it.
    const QString dir = env->dataDirectory();
    QVERIFY(QDir().mkpath(dir));
    // Sets the mode outright, as what mkpath() gives depends on the umask and on whether the
    // folder was there already.
    QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
    previousHandler = qInstallMessageHandler(logMessageHandler);
    qWarning() << "first";
    qWarning() << "second";
    qInstallMessageHandler(previousHandler);
    previousHandler = nullptr;
    struct stat status;
    QCOMPARE(::stat(QFile::encodeName(dir).constData(), &status), 0);
    QCOMPARE(int(status.st_mode & 07777), 0700);
    // The notice appears once: the second warning finds the folder narrowed and adds only its own
    // line.
    QCOMPARE(logTexts(logPath()),
             QStringList({QStringLiteral("Data folder was open to other users, now owner only:  \"")
                              + dir + QStringLiteral("\" "),
                          QStringLiteral("first "), QStringLiteral("second ")}));
}

TORVALINE_TEST_MAIN(ClientLogTest)
#include "tst_clientlog.moc"
