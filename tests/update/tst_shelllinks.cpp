// Shell links as desktop entries: the Exec quoting round trip, the written lines and the
// refused arguments. Runs on the test's main thread in a private home.

#include "DesktopEntry.h"
#include "ShellLinks.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

// Each test writes a link with CreateShellLink or CreateWebLink into the root folder of the
// current TestEnvironment, then reads the file back, either parsed by DesktopEntry or as raw
// bytes. The round trip shows that writer and parser agree with each other, while the raw lines
// pin the exact escaping, so a matching mistake in both would still be caught. Failures of
// CreateShellLink are observed through the messages that env collects. Qt Test runs init and
// cleanup around every data row, so files and messages from one row are not carried in env to the
// next.
class TestShellLinks : public QObject
{
    Q_OBJECT

private slots:
    void init() { env = std::make_unique<TestEnvironment>(); }
    // Destroys the old environment before the next init builds another, so two never overlap. Qt
    // Test calls this after a failed row too.
    void cleanup() { env.reset(); }

    void execRoundTrip_data();
    void execRoundTrip();
    void writtenLines_data();
    void writtenLines();
    void refusedLink_data();
    void refusedLink();
    void minimalLink();
    void linkReplacesFile();
    void webLink();

private:
    // Dereferences env, so it works only between init and cleanup. The _data functions run outside
    // that span, when env is null, and cannot call it.
    QString linkPath(const QString &name) const { return env->root() + QLatin1Char('/') + name; }
    std::unique_ptr<TestEnvironment> env;
};

// The target is one raw path, whatever characters it holds, while arguments is command line text
// that is already quoted. argv is the list that must come out after writing, reading and splitting
// the Exec value.
void TestShellLinks::execRoundTrip_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QStringList>("argv");

    QTest::newRow("plain") << "/opt/t/Torvaline" << "" << QStringList{"/opt/t/Torvaline"};
    QTest::newRow("blanks") << "/home/a b/Program Files/Torvaline" << "-uninstall"
                            << QStringList{"/home/a b/Program Files/Torvaline", "-uninstall"};
    QTest::newRow("double quote") << "/home/say \"hi\"/Torvaline" << ""
                                  << QStringList{"/home/say \"hi\"/Torvaline"};
    QTest::newRow("single quote") << "/home/o'neil/Torvaline" << "" << QStringList{"/home/o'neil/Torvaline"};
    QTest::newRow("percent") << "/home/100%/x%f/Torvaline" << "" << QStringList{"/home/100%/x%f/Torvaline"};
    // Without a blank or other special character the path needs no quotes, so this row covers
    // percent doubling outside them; the "percent in quotes" row of writtenLines covers the other
    // case.
    QTest::newRow("percent unquoted") << "/home/50%off/Torvaline" << "" << QStringList{"/home/50%off/Torvaline"};
    QTest::newRow("backslash dollar backtick") << "/home/a\\b/$HOME/`id`/Torvaline" << ""
                                               << QStringList{"/home/a\\b/$HOME/`id`/Torvaline"};
    QTest::newRow("shell characters") << "/home/a;b|c&d<e>f*g?h#i(j)~k/Torvaline" << ""
                                      << QStringList{"/home/a;b|c&d<e>f*g?h#i(j)~k/Torvaline"};
    QTest::newRow("non-ASCII") << QString::fromUtf8("/home/Jürgen Ærø/Torvaline") << ""
                               << QStringList{QString::fromUtf8("/home/Jürgen Ærø/Torvaline")};
    // The leading blank belongs to the path, so trimming the target or the Exec value would break
    // this row.
    QTest::newRow("leading blank") << " /lead/Torvaline" << "" << QStringList{" /lead/Torvaline"};
    // The quotes here group words and vanish on splitting: -a "two words" 10% gives three
    // arguments, and the lone percent sign survives.
    QTest::newRow("quoted arguments") << "/opt/Torvaline" << "-a \"two words\" 10%"
                                      << QStringList{"/opt/Torvaline", "-a", "two words", "10%"};
}

void TestShellLinks::execRoundTrip()
{
    QFETCH(QString, target);
    QFETCH(QString, arguments);
    QFETCH(QStringList, argv);

    const QString path = linkPath(QStringLiteral("link.desktop"));
    // The description carries quotes and a percent sign because Comment, unlike Exec, must come
    // back without any command line quoting or percent doubling.
    CreateShellLink(target, arguments, path, QStringLiteral("Run \"it\" 100%"), 0, QStringLiteral("/work dir"),
                    QStringLiteral(""), 0);
    QVERIFY(QFile::exists(path));
    const QMap<QString, QString> keys = DesktopEntry::read(path);
    QStringList parsed;
    // The split must succeed before parsed means anything; on failure the raw Exec value is
    // printed to show which text was rejected.
    QVERIFY2(DesktopEntry::splitExecLine(keys.value(QStringLiteral("Exec")), &parsed),
             qPrintable(keys.value(QStringLiteral("Exec"))));
    QCOMPARE(parsed, argv);
    QCOMPARE(keys.value(QStringLiteral("Comment")), QStringLiteral("Run \"it\" 100%"));
    QCOMPARE(keys.value(QStringLiteral("Path")), QStringLiteral("/work dir"));
    QCOMPARE(keys.value(QStringLiteral("Type")), QStringLiteral("Application"));
    // No name is passed in: link is the file name without its .desktop suffix.
    QCOMPARE(keys.value(QStringLiteral("Name")), QStringLiteral("link"));
    // The icon path was empty, so the key must be left out altogether.
    QVERIFY(!keys.contains(QStringLiteral("Icon")));
    QCOMPARE(env->messages().size(), 0);
}

// The raw lines, as any desktop entry reader (GLib, KDE) takes them.
void TestShellLinks::writtenLines_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<QByteArray>("execLine");

    QTest::newRow("plain") << "/opt/Torvaline" << "-uninstall" << QByteArray("Exec=/opt/Torvaline -uninstall");
    QTest::newRow("blank") << "/a b/Torvaline" << "" << QByteArray("Exec=\"/a b/Torvaline\"");
    QTest::newRow("quote") << "/a\"b/T" << "" << QByteArray("Exec=\"/a\\\\\"b/T\"");
    // One backslash in the path becomes two by quoting and four by the string rule, written as
    // eight in this literal.
    QTest::newRow("backslash") << "/a\\b/T" << "" << QByteArray("Exec=\"/a\\\\\\\\b/T\"");
    QTest::newRow("dollar") << "/a$b/T" << "" << QByteArray("Exec=\"/a\\\\$b/T\"");
    // A single percent sign would start a field code in Exec, so it is doubled; by itself it does
    // not call for quotes.
    QTest::newRow("percent") << "/a%b/T" << "" << QByteArray("Exec=/a%%b/T");
    QTest::newRow("percent in quotes") << "/a %b/T" << "" << QByteArray("Exec=\"/a %%b/T\"");
}

void TestShellLinks::writtenLines()
{
    QFETCH(QString, target);
    QFETCH(QString, arguments);
    QFETCH(QByteArray, execLine);

    const QString path = linkPath(QStringLiteral("raw.desktop"));
    CreateShellLink(target, arguments, path, QStringLiteral(""), 0, QStringLiteral(""), QStringLiteral(""), 0);
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // Splitting on the newline alone keeps any other stray byte, such as a carriage return, in the
    // line, where the exact comparisons would fail on it.
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.first(), QByteArray("[Desktop Entry]"));
    QVERIFY2(lines.contains(execLine), file.fileName().toUtf8());
}

// Each row spoils one argument and leaves the others valid. The link path is a flag rather than a
// string because env does not exist yet while rows are built.
void TestShellLinks::refusedLink_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("emptyLinkPath");
    QTest::addColumn<int>("showCommand");
    QTest::addColumn<int>("iconIndex");

    QTest::newRow("empty target") << "" << "" << false << 0 << 0;
    QTest::newRow("empty link path") << "/opt/T" << "" << true << 0 << 0;
    // Null differs from empty here: the literal "" in other rows becomes an empty, non-null
    // QString that is accepted as no arguments, while QString() must be refused.
    QTest::newRow("null arguments") << "/opt/T" << QString() << false << 0 << 0;
    QTest::newRow("negative show command") << "/opt/T" << "" << false << -1 << 0;
    QTest::newRow("negative icon index") << "/opt/T" << "" << false << 0 << -1;
}

void TestShellLinks::refusedLink()
{
    QFETCH(QString, target);
    QFETCH(QString, arguments);
    QFETCH(bool, emptyLinkPath);
    QFETCH(int, showCommand);
    QFETCH(int, iconIndex);

    const QString path = linkPath(QStringLiteral("refused.desktop"));
    CreateShellLink(target, arguments.isNull() ? QString() : arguments, emptyLinkPath ? QString("") : path,
                    QStringLiteral(""), showCommand, QStringLiteral(""), QStringLiteral(""), iconIndex);
    QVERIFY(!QFile::exists(path));
    // The whole list is compared, so a refusal logs exactly one message, including its trailing
    // space. In the empty link path row this is the telling check, since path was never passed on.
    QCOMPARE(env->messageTexts(), QStringList{QStringLiteral("CreateShellLink failed ")});
    QCOMPARE(env->messages().first().type, QtCriticalMsg);
}

void TestShellLinks::minimalLink()
{
    const QString path = linkPath(QStringLiteral("Torvaline.desktop"));
    CreateShellLink(QStringLiteral("/opt/T/Torvaline"), QStringLiteral(""), path, QStringLiteral(""), 0,
                    QStringLiteral(""), QStringLiteral(""), 0);
    const QMap<QString, QString> keys = DesktopEntry::read(path);
    QCOMPARE(keys.value(QStringLiteral("Exec")), QStringLiteral("/opt/T/Torvaline"));
    // value() gives an empty string for a missing key as well, so contains() is needed to prove
    // that empty arguments write no key.
    QVERIFY(!keys.contains(QStringLiteral("Comment")));
    QVERIFY(!keys.contains(QStringLiteral("Path")));
    QVERIFY(!keys.contains(QStringLiteral("Icon")));

    // Writes over the same file, now with an icon. Index 3 is accepted but leaves no trace in the
    // Icon value, which is the path alone.
    CreateShellLink(QStringLiteral("/opt/T/Torvaline"), QStringLiteral(""), path, QStringLiteral(""), 0,
                    QStringLiteral(""), QStringLiteral("/opt/T/icon.png"), 3);
    QCOMPARE(DesktopEntry::read(path).value(QStringLiteral("Icon")), QStringLiteral("/opt/T/icon.png"));
}

void TestShellLinks::linkReplacesFile()
{
    const QString path = linkPath(QStringLiteral("again.desktop"));
    CreateShellLink(QStringLiteral("/old/T"), QStringLiteral(""), path, QStringLiteral("old"), 0,
                    QStringLiteral(""), QStringLiteral(""), 0);
    CreateShellLink(QStringLiteral("/new/T"), QStringLiteral(""), path, QStringLiteral(""), 0,
                    QStringLiteral(""), QStringLiteral(""), 0);
    const QMap<QString, QString> keys = DesktopEntry::read(path);
    QCOMPARE(keys.value(QStringLiteral("Exec")), QStringLiteral("/new/T"));
    // The first link had the comment "old"; its absence shows that the file is replaced as a
    // whole, not merged key by key.
    QVERIFY(!keys.contains(QStringLiteral("Comment")));

    // A link that cannot be saved leaves the old file.
    CreateShellLink(QStringLiteral("/newer/T"), QStringLiteral(""), env->root() + QStringLiteral("/missing/x.desktop"),
                    QStringLiteral(""), 0, QStringLiteral(""), QStringLiteral(""), 0);
    // The parent folder was never created, so saving fails, and that must be reported as critical.
    QVERIFY(env->logged(QStringLiteral("CreateShellLink failed"), QtCriticalMsg));
}

void TestShellLinks::webLink()
{
    const QString path = linkPath(QStringLiteral("Torvaline Website.desktop"));
    // Success is returned here as a bool, so the test checks it directly instead of going through
    // the messages.
    QVERIFY(CreateWebLink(QStringLiteral("https://www.torvaline.test/"), path, QStringLiteral("Torvaline Website")));
    const QMap<QString, QString> keys = DesktopEntry::read(path);
    QCOMPARE(keys.value(QStringLiteral("Type")), QStringLiteral("Link"));
    QCOMPARE(keys.value(QStringLiteral("URL")), QStringLiteral("https://www.torvaline.test/"));
    QCOMPARE(keys.value(QStringLiteral("Name")), QStringLiteral("Torvaline Website"));
    QCOMPARE(startMenuProgramsFolder(), env->home() + QStringLiteral("/.local/share/applications"));
    QCOMPARE(shellLinkFileName(QStringLiteral("Uninstall")), QStringLiteral("Uninstall.desktop"));
}

TORVALINE_TEST_MAIN(TestShellLinks)
#include "tst_shelllinks.moc"
