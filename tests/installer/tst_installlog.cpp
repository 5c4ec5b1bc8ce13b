// Install log: the offset text, the line format, and which runs leave or extend the file.

#include "InstallLog.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QtTest>

class TestInstallLog : public QObject
{
    Q_OBJECT

private slots:
    void utcOffset_data();
    void utcOffset();
    void lineFormat_data();
    void lineFormat();
    void debugOnlyRunLeavesNoFile();
    void runsAppendUntaggedLines();

private:
    // Returns an empty list when the file can't be opened. Skipping empty parts drops the piece
    // after the closing newline, so the size of the list is the number of lines.
    QStringList logLines(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return {};
        return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    // Runs the body with the install log handler in place, as one run of the installer.
    template<typename Body>
    void asOneRun(Body body)
    {
        // install() hands back the handler that was active before. It goes back in place after the
        // body, so messages logged between runs bypass the install log.
        const QtMessageHandler previous = InstallLog::install();
        body();
        qInstallMessageHandler(previous);
        // InstallLog::file() is shared by the whole process. Closing it lets a second asOneRun()
        // start like a new process and extend what the first run wrote.
        InstallLog::file()->close();
    }
};

void TestInstallLog::utcOffset_data()
{
    QTest::addColumn<int>("offsetSeconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("utc") << 0 << "+00";
    QTest::newRow("one hour ahead") << 3600 << "+01";
    // 19800 seconds are 5.5 hours; the minutes are dropped, not rounded.
    QTest::newRow("half hours cut") << 19800 << "+05";
    QTest::newRow("behind") << -10800 << "-03";
    // The hour part is 0 here, so the minus sign has to come from the offset itself and not from
    // the hours.
    QTest::newRow("half an hour behind") << -1800 << "-00";
    QTest::newRow("fourteen ahead") << 50400 << "+14";
}

void TestInstallLog::utcOffset()
{
    QFETCH(int, offsetSeconds);
    QFETCH(QString, text);
    // A fixed offset keeps the result independent of the time zone of the machine running the
    // test.
    const QDateTime now(QDate(2026, 12, 15), QTime(12, 0), Qt::OffsetFromUTC, offsetSeconds);
    QCOMPARE(InstallLog::computeUtcOffset(now), text);
}

void TestInstallLog::lineFormat_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("plain") << "Offline installation." << QByteArray("[05/02/2026/07:08:09+01] Offline installation.\n");
    // U+00ED is C3 AD in UTF-8. Encoding it a second time would give C3 83 C2 AD and fail the
    // comparison.
    QTest::newRow("non-ascii once as utf-8")
        << QStringLiteral("Kop\u00ed") << QByteArray("[05/02/2026/07:08:09+01] Kop\xc3\xad\n");
}

void TestInstallLog::lineFormat()
{
    QFETCH(QString, message);
    QFETCH(QByteArray, line);
    const QDateTime time(QDate(2026, 2, 5), QTime(7, 8, 9));
    QCOMPARE(InstallLog::formatLine(time, QStringLiteral("+01"), message), line);
}

void TestInstallLog::debugOnlyRunLeavesNoFile()
{
    TestEnvironment env;
    // Installing the handler must not create the file either, since the check is for its absence
    // and not for its being empty.
    asOneRun([] { qDebug() << "Autostart enabled."; });
    QVERIFY(!QFile::exists(env.dataDirectory() + QStringLiteral("/install.log")));
}

void TestInstallLog::runsAppendUntaggedLines()
{
    TestEnvironment env;
    const QString path = env.dataDirectory() + QStringLiteral("/install.log");
    // Three messages in two runs give two lines: the debug one is dropped even though a warning
    // has already opened the file.
    asOneRun([] {
        qWarning("Offline installation.");
        qDebug("Added to menu start.");
    });
    asOneRun([] { qCritical("Second run."); });

    const QStringList lines = logLines(path);
    QCOMPARE(lines.size(), 2);
    // captured(1) is empty without a match, so the comparisons below check the format too. A
    // severity tag before the message would end up in the capture and fail them. The pattern
    // accepts an offset of +00 and no other.
    const QRegularExpression format(QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4}/\\d\\d:\\d\\d:\\d\\d\\+00\\] (.*)$"));
    QCOMPARE(format.match(lines.at(0)).captured(1), QStringLiteral("Offline installation."));
    QCOMPARE(format.match(lines.at(1)).captured(1), QStringLiteral("Second run."));
    // Masks out the read bits of group and others; both must be unset.
    QCOMPARE(QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
}

TORVALINE_TEST_MAIN(TestInstallLog)

#include "tst_installlog.moc"
