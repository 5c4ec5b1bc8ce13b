// Crash handler: a child program crashes in each fatal way; its log lines and crash record are
// checked, and the record's stack trace is resolved here, in a healthy process.

#include "CrashHandler.h"
#include "SystemInfo.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <csignal>
#include <sys/utsname.h>
#include <unistd.h>

// Runs a separate crash program, one mode per test, and reads the log and crash record it leaves
// in its data folder. The record parser, trace formatter, symbol lookup and system information
// text are also called directly in this process, with made-up input or with this process's own
// memory map. The crash tests share runChild() and a TestEnvironment that is renewed around each
// test. The small function here gives the symbol tests a known address and name; noinline keeps it
// a real function of its own.
__attribute__((noinline)) int tstCrashHandlerKnownFunction(int x)
{
    return x * 3 + 1;
}

class TestCrashHandler : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() and cleanup() around each data row too, so a row starts with its own
    // environment. Because cleanup() has already dropped the old one, reset() here does not build
    // a new environment while the previous still exists.
    void init() { m_env.reset(new TestEnvironment); }
    void cleanup() { m_env.reset(); }

    void crashWritesLogAndRecord_data();
    void crashWritesLogAndRecord();
    void coreDumpsAreOff();
    void quietAbortLeavesNoReport();
    void recordIsTakenOnce();
    void parseRejectsDamagedRecords_data();
    void parseRejectsDamagedRecords();
    void traceLineFields_data();
    void traceLineFields();
    void symbolsOfThisProcess();
    void replacedFileGivesNoName();
    void systemInformationText_data();
    void systemInformationText();
    void systemFactsOfThisMachine();

private:
    QProcess *runChild(const QString &folder, const QString &mode);
    std::unique_ptr<TestEnvironment> m_env;
};

QProcess *TestCrashHandler::runChild(const QString &folder, const QString &mode)
{
    // Owned by the test object, so callers neither delete it nor lose its output. It is only
    // started here; each caller has to wait for its end before reading files.
    auto *child = new QProcess(this);
    // A core file with a relative name would land in the working directory, which is where
    // coreDumpsAreOff() looks for it.
    child->setWorkingDirectory(folder);
    child->start(QStringLiteral(CRASHCHILD_PATH), {folder, mode});
    return child;
}

void TestCrashHandler::crashWritesLogAndRecord_data()
{
    // The mode goes to the child; the signal must stand in the record, and the function must be
    // the whole name field of some trace line. throughMain asks for a line named main as well.
    QTest::addColumn<QString>("mode");
    QTest::addColumn<int>("signal");
    QTest::addColumn<QString>("function");
    QTest::addColumn<bool>("throughMain");
    QTest::newRow("null write") << "segv" << SIGSEGV << "crashchild::nullWrite()" << true;
    QTest::newRow("bus error") << "bus" << SIGBUS << "crashchild::busError(char const*)" << true;
    QTest::newRow("trap") << "ill" << SIGILL << "crashchild::illegalInstruction()" << true;
    QTest::newRow("divide by zero") << "fpe" << SIGFPE << "crashchild::divideByZero(int)" << true;
    QTest::newRow("abort") << "abort" << SIGABRT << "crashchild::callAbort()" << true;
    // An uncaught exception ends in std::terminate(), which calls abort() by default, hence the
    // same signal as the row above.
    QTest::newRow("uncaught exception") << "terminate" << SIGABRT << "crashchild::throwUncaught()" << true;
    // The recursion runs off the end of the stack, which raises SIGSEGV. A handler can run then
    // only on an alternate signal stack, since the normal one is used up.
    QTest::newRow("stack overflow") << "overflow" << SIGSEGV << "crashchild::recurse(int)" << false;
    // A thread's stack begins at its own entry function, so main cannot be among its callers.
    QTest::newRow("other thread") << "thread" << SIGSEGV << "crashchild::nullWrite()" << false;
    // After main has returned and the program's objects are destroyed, their memory reused.
    QTest::newRow("exit handler") << "exit" << SIGABRT << "crashchild::abortAfterStatics()" << false;
}

// The order matters: taking the record removes its file, so the checks of its existence and
// permissions come before takeCrashRecord().
void TestCrashHandler::crashWritesLogAndRecord()
{
    QFETCH(QString, mode);
    QFETCH(int, signal);
    QFETCH(QString, function);
    QFETCH(bool, throughMain);

    const QString folder = m_env->makeDir(QStringLiteral("data"));
    QProcess *child = runChild(folder, mode);
    QVERIFY(child->waitForFinished(60000));
    // QProcess reports CrashExit for a child killed by a signal. A handler that ended the process
    // with a plain exit would fail here.
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);

    QFile log(folder + QStringLiteral("/application.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(log.readAll());
    // The multiline option lets ^ and $ match at each line of the log. The offset is fixed at +00,
    // and the space before the line's end is part of the format.
    const QRegularExpression fatal(
        QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4}/\\d\\d:\\d\\d:\\d\\d\\+00\\] CRITICAL: Fatal exception ! $"),
        QRegularExpression::MultilineOption);
    QVERIFY2(fatal.match(text).hasMatch(), qPrintable(text.left(400)));
    QVERIFY(text.contains(QStringLiteral("] CRITICAL: Stack trace:  \"called from ")));
    // The expected text is computed in this process, so it must not contain anything that differs
    // between two processes on the same machine.
    QVERIFY(text.contains(QStringLiteral("] CRITICAL: System info:  \"") + systemInformation()
                          + QStringLiteral("\" \n")));
    QCOMPARE(text.count(QStringLiteral("Fatal exception !")), 1);

    const QString recordPath = crashRecordPath(folder);
    QVERIFY(QFile::exists(recordPath));
    // The mask keeps only the read bits of group and others; both must be clear.
    QCOMPARE(QFile::permissions(recordPath) & (QFile::ReadGroup | QFile::ReadOther), QFile::Permissions());
    CrashRecord record;
    QVERIFY(takeCrashRecord(recordPath, &record));
    QCOMPARE(record.signal, signal);
    QVERIFY(!record.frames.isEmpty());
    QVERIFY(record.frames.first().sp != 0);

    // The log's frames are the record's, without names.
    QString unnamed;
    // Rebuilds the logged trace from the record with empty names. As the quotes enclose the whole
    // joined text, log and record must hold the same frames in the same order.
    for (const CrashFrame &frame : record.frames)
        unnamed += stackTraceLine(frame, QString());
    QVERIFY(text.contains(QStringLiteral("Stack trace:  \"") + unnamed + QStringLiteral("\" \n")));

    const QString trace = stackTrace(record);
    // The tab before and the newline after make the whole symbol field match, so a longer name
    // containing this one does not count. Any frame may carry it, because after an abort the
    // library's own frames lie above the caller.
    QVERIFY2(trace.contains(QLatin1Char('\t') + function + QLatin1Char('\n')), qPrintable(trace.left(2000)));
    if (throughMain)
        QVERIFY2(trace.contains(QStringLiteral("\tmain\n")), qPrintable(trace));
}

void TestCrashHandler::coreDumpsAreOff()
{
    const QString folder = m_env->makeDir(QStringLiteral("data"));
    QProcess *child = runChild(folder, QStringLiteral("segv"));
    QVERIFY(child->waitForFinished(60000));
    // The child reports its own settings on standard output, which QProcess has buffered and can
    // still deliver after the crash.
    QCOMPARE(QString::fromLatin1(child->readAllStandardOutput()), QStringLiteral("dumpable 0 core 0 0\n"));
    QCOMPARE(QDir(folder).entryList({QStringLiteral("core*")}), QStringList());
}

void TestCrashHandler::quietAbortLeavesNoReport()
{
    const QString folder = m_env->makeDir(QStringLiteral("data"));
    QProcess *child = runChild(folder, QStringLiteral("quiet-abort"));
    QVERIFY(child->waitForFinished(60000));
    // Shows that the child really died of a signal; without this, a child that ended normally
    // would also leave no files and pass.
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    QVERIFY(!QFile::exists(folder + QStringLiteral("/application.log")));
    QVERIFY(!QFile::exists(crashRecordPath(folder)));
}

void TestCrashHandler::recordIsTakenOnce()
{
    const QString folder = m_env->makeDir(QStringLiteral("data"));
    const QString path = crashRecordPath(folder);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // Frame numbers are hexadecimal without a prefix: "11" must come back as 0x11, which is 17.
    // What follows the maps line is kept as raw bytes, its newline included.
    file.write("Torvaline crash record 1\nsignal 6\nframe 10 20 30\nframe 11 21 0\nmaps\nsome map\n");
    file.close();

    CrashRecord record;
    QVERIFY(takeCrashRecord(path, &record));
    QCOMPARE(record.signal, 6);
    QCOMPARE(record.frames.size(), 2);
    QCOMPARE(record.frames.at(1).pc, quint64(0x11));
    QCOMPARE(record.frames.at(1).sp, quint64(0x21));
    QCOMPARE(record.maps, QByteArray("some map\n"));
    QVERIFY(!QFile::exists(path));
    // The folder must be empty, so taking the record may not leave a renamed or temporary copy
    // either.
    QCOMPARE(QDir(folder).entryList(QDir::Files), QStringList());
    QVERIFY(!takeCrashRecord(path, &record));
}

void TestCrashHandler::parseRejectsDamagedRecords_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("other header") << QByteArray("crash\nsignal 6\n");
    // "1x" starts with a valid digit, but a partly readable number must reject the whole record.
    QTest::newRow("bad address") << QByteArray("Torvaline crash record 1\nframe 1x 2 3\n");
    // A frame needs three numbers: pc, sp and fp.
    QTest::newRow("short frame") << QByteArray("Torvaline crash record 1\nframe 1 2\nmaps\n");
    // Unknown lines are refused before the maps line; after it they would be map text.
    QTest::newRow("stray line") << QByteArray("Torvaline crash record 1\nsignal 6\nhello\n");
}

void TestCrashHandler::parseRejectsDamagedRecords()
{
    QFETCH(QByteArray, text);
    CrashRecord record;
    // A marker that no row contains. In the stray line row "signal 6" comes before the bad line,
    // yet the caller's record must still hold 99: a failed parse changes nothing.
    record.signal = 99;
    QVERIFY(!parseCrashRecord(text, &record));
    QCOMPARE(record.signal, 99);
}

void TestCrashHandler::traceLineFields_data()
{
    QTest::addColumn<quint64>("pc");
    QTest::addColumn<quint64>("sp");
    QTest::addColumn<quint64>("fp");
    QTest::addColumn<QString>("symbol");
    QTest::addColumn<QString>("line");
    QTest::newRow("named") << quint64(0x55d0c1a2b3c4) << quint64(0x7ffd1000) << quint64(0xabc) << "main"
                           << "called from 55d0c1a2b3c4\tSTACK 7ffd1000\tFRAME abc\tmain\n";
    // Zero is written as a single 0, and an empty name still leaves its tab, so each line has the
    // same fields.
    QTest::newRow("no name, zero frame") << quint64(0x401000) << quint64(0x10) << quint64(0) << QString()
                                         << "called from 401000\tSTACK 10\tFRAME 0\t\n";
}

void TestCrashHandler::traceLineFields()
{
    QFETCH(quint64, pc);
    QFETCH(quint64, sp);
    QFETCH(quint64, fp);
    QFETCH(QString, symbol);
    QFETCH(QString, line);
    CrashFrame frame;
    frame.pc = pc;
    frame.sp = sp;
    frame.fp = fp;
    QCOMPARE(stackTraceLine(frame, symbol), line);
}

void TestCrashHandler::symbolsOfThisProcess()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    // The map has to come from this very run, since load addresses can change from one start to
    // the next.
    const QByteArray map = maps.readAll();
    const quint64 address = quint64(reinterpret_cast<quintptr>(&tstCrashHandlerKnownFunction));
    QCOMPARE(symbolForAddress(map, address, true), QStringLiteral("tstCrashHandlerKnownFunction(int)"));
    // One byte past the entry still lies inside the function, so the name holds even if the lookup
    // steps back a byte.
    QCOMPARE(symbolForAddress(map, address + 1, false), QStringLiteral("tstCrashHandlerKnownFunction(int)"));
    // A shared library's exported function, through its dynamic symbols at least.
    const quint64 libc = quint64(reinterpret_cast<quintptr>(&::getpid));
    // Only part of the name is compared, because a C library may export the same address under
    // aliases such as __getpid.
    QVERIFY(symbolForAddress(map, libc, true).contains(QStringLiteral("getpid")));
    // An address outside the mappings gives an empty name, not the nearest symbol.
    QCOMPARE(symbolForAddress(map, 0x10, true), QString());
}

void TestCrashHandler::replacedFileGivesNoName()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    QVERIFY(maps.open(QIODevice::ReadOnly));
    const quint64 address = quint64(reinterpret_cast<quintptr>(&tstCrashHandlerKnownFunction));
    QByteArray changed;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        // Lines of the maps file pad the path with spaces; simplified() reduces them so that the
        // fields can be counted.
        QList<QByteArray> fields = line.simplified().split(' ');
        // Field 4 is the inode, and a sixth field means that the mapping has a path. With inode 1
        // the map no longer agrees with the file now at that path, as after an update, and a name
        // read from it could be wrong.
        if (fields.size() >= 6)
            fields[4] = "1";
        changed += fields.join(' ') + '\n';
    }
    QCOMPARE(symbolForAddress(changed, address, true), QString());
}

void TestCrashHandler::systemInformationText_data()
{
    QTest::addColumn<QString>("machine");
    QTest::addColumn<bool>("haveVersion");
    QTest::addColumn<QString>("text");
    const QString head = QStringLiteral("System information: \nLogical processors: 4\nProcessor type: ");
    const QString space = QStringLiteral("Application address space: 10000-7ffffffeffff\n");
    const QString version = QStringLiteral("OS version: Linux 6.1.0-13-amd64, build: #1 SMP Debian");
    // Only the machine name changes between the first three rows: x86_64 becomes x64, i686 becomes
    // x86, and aarch64 falls to unknown.
    QTest::newRow("64-bit") << "x86_64" << true << head + "x64\n" + space + version;
    QTest::newRow("32-bit") << "i686" << true << head + "x86\n" + space + version;
    QTest::newRow("arm") << "aarch64" << true << head + "unknown\n" + space + version;
    // Without a version the last line is left out entirely, and the text ends with the newline of
    // the address space line.
    QTest::newRow("no version") << "x86_64" << false << head + "x64\n" + space;
}

void TestCrashHandler::systemInformationText()
{
    QFETCH(QString, machine);
    QFETCH(bool, haveVersion);
    QFETCH(QString, text);
    SystemFacts facts;
    facts.logicalProcessors = 4;
    facts.machine = machine;
    // The limits are printed in hexadecimal without a prefix, so 0x10000 appears as 10000.
    facts.minimumAddress = 0x10000;
    facts.maximumAddress = 0x7ffffffeffff;
    facts.haveVersion = haveVersion;
    facts.systemName = QStringLiteral("Linux");
    facts.release = QStringLiteral("6.1.0-13-amd64");
    facts.version = QStringLiteral("#1 SMP Debian");
    QCOMPARE(formatSystemInformation(facts), text);
}

void TestCrashHandler::systemFactsOfThisMachine()
{
    const SystemFacts facts = readSystemFacts();
    QCOMPARE(facts.logicalProcessors, int(sysconf(_SC_NPROCESSORS_ONLN)));
    struct utsname names;
    QCOMPARE(uname(&names), 0);
    QCOMPARE(facts.machine, QString::fromLocal8Bit(names.machine));
    QCOMPARE(facts.release, QString::fromLocal8Bit(names.release));
    QVERIFY(facts.haveVersion);
    QVERIFY(facts.minimumAddress > 0);
    // A local variable's address is certain to be in use, so it must lie between the reported
    // limits, whatever the machine's exact values are.
    const quintptr stackAddress = quintptr(&facts);
    QVERIFY(facts.minimumAddress < stackAddress && stackAddress <= facts.maximumAddress);
}

TORVALINE_TEST_GUILESS_MAIN(TestCrashHandler)
#include "tst_crashhandler.moc"
