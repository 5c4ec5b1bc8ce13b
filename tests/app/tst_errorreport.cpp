// Error report dialog: its form, the report it sends to the development server, and when it
// starts the client again.

#include "CrashHandler.h"
#include "DevServerFixture.h"
#include "ErrorReportDialog.h"
#include "ErrorReporting.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "RecordingProcessLauncher.h"
#include "SystemInfo.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QtTest>

namespace {

// Opens the error report dialog in this process, answers it from timers, and checks what the
// development server received and which program starts the launcher recorded. The dialog blocks in
// its own event loop, so the answer must be scheduled before it opens: runDialog() does this for a
// dialog the test owns, clickWhenShown() for one created inside the called function. The crash
// tests first let a child program leave a log and record in the data folder, then call
// offerCrashReport(). Close lists the ways to leave the dialog, which differ in whether they send
// a report and whether they may restart the client.
enum class Close { SendButton, DontSendButton, Escape, CloseWindow };

} // namespace

// Lets the enum travel through the test table's addColumn() and QFETCH. The macro has to stand at
// global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Close)

class TestErrorReport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void form_data();
    void form();
    void texts();
    void closing_data();
    void closing();
    void reportCarriesSessionTextAndLog();
    void reportWithoutSessionOrText();
    void controlsDisabledWhileSending();
    void crashReportOfferedAtNextStart();
    void crashReportDeclined();
    void noCrashNoOffer();

private:
    // Once an error report dialog is shown, sets its check box and clicks the button.
    void clickWhenShown(const char *button, bool restartChecked);
    // Runs the test-only crash program against the data folder.
    void crashChild();

    // Runs the dialog and closes it the given way once it is shown.
    int runDialog(ErrorReportDialog &dialog, Close how, bool restartChecked);

    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<DevServerFixture> m_server;
    std::unique_ptr<RecordingProcessLauncher> m_launcher;
};

// Runs before each data row too, so request and start counts begin at zero for every row. If a
// check here fails, Qt Test skips the test function.
void TestErrorReport::init()
{
    m_env.reset(new TestEnvironment);
    m_server.reset(new DevServerFixture);
    QVERIFY(m_server->isRunning());
    // Records the dialog's restart requests, so the tests can count them and look at their program
    // and arguments.
    m_launcher.reset(new RecordingProcessLauncher);
    m_launcher->setStartResult(true);
    // A report takes its session id from this storage, so it has to be open before a dialog sends
    // anything.
    QVERIFY(LocalStorage::getInstance()->init(getDataDirectory()));
}

// Takes the objects down in the reverse of the order init() made them, the environment last.
void TestErrorReport::cleanup()
{
    m_launcher.reset();
    m_server.reset();
    m_env.reset();
}

// Returns the dialog's result code. The box is set before the dialog opens, so its state is
// already in place when the button is clicked.
int TestErrorReport::runDialog(ErrorReportDialog &dialog, Close how, bool restartChecked)
{
    auto *box = dialog.findChild<QCheckBox *>(QStringLiteral("restartChckBox"));
    box->setChecked(restartChecked);
    // A zero timer fires only once an event loop runs, which here is the one inside exec(). With
    // the dialog as context the call is dropped if the dialog is destroyed first.
    QTimer::singleShot(0, &dialog, [&dialog, how] {
        switch (how) {
        case Close::SendButton:
            dialog.findChild<QPushButton *>(QStringLiteral("sendReportBtn"))->click();
            break;
        case Close::DontSendButton:
            dialog.findChild<QPushButton *>(QStringLiteral("closeBtn"))->click();
            break;
        case Close::Escape:
            // QDialog answers Escape with reject(), which does not pass through the close button's
            // click.
            QTest::keyClick(&dialog, Qt::Key_Escape);
            break;
        case Close::CloseWindow:
            // Closing a visible QDialog also ends in reject(), as when the user closes the window
            // from its frame.
            dialog.close();
            break;
        }
    });
    return dialog.exec();
}

void TestErrorReport::form_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QRect>("geometry");
    QTest::newRow("logo") << "label_3" << "QLabel" << QRect(0, 0, 580, 100);
    QTest::newRow("heading") << "label_2" << "QLabel" << QRect(15, 115, 541, 51);
    QTest::newRow("restart") << "restartChckBox" << "QCheckBox" << QRect(15, 200, 291, 17);
    QTest::newRow("warning") << "warningFrame" << "QFrame" << QRect(0, 280, 580, 61);
    // The box is wider than the 580 pixel dialog: it starts at -2 and ends at 582, so its left and
    // right borders fall outside the window. Its bottom, 340 + 63 = 403, likewise passes the
    // height of 400.
    QTest::newRow("buttons") << "groupBox" << "QGroupBox" << QRect(-2, 340, 584, 63);
    QTest::newRow("don't send") << "closeBtn" << "QPushButton" << QRect(330, 24, 91, 22);
    QTest::newRow("send") << "sendReportBtn" << "QPushButton" << QRect(439, 24, 130, 22);
}

void TestErrorReport::form()
{
    QFETCH(QString, name);
    QFETCH(QString, className);
    QFETCH(QRect, geometry);
    // The dialog is never shown here, so these are the positions its constructor set.
    ErrorReportDialog dialog;
    QWidget *widget = dialog.findChild<QWidget *>(name);
    QVERIFY(widget);
    // className() gives the object's own class, so replacing a widget by a subclass with its own
    // meta object fails, even where a cast would succeed.
    QCOMPARE(QString::fromLatin1(widget->metaObject()->className()), className);
    // geometry() is relative to the parent widget, so a widget moved to another parent needs new
    // numbers even if it looks the same on screen.
    QCOMPARE(widget->geometry(), geometry);
}

void TestErrorReport::texts()
{
    ErrorReportDialog dialog;
    QCOMPARE(dialog.objectName(), QStringLiteral("ErrorReportDialog"));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Torvaline"));
    QCOMPARE(dialog.size(), QSize(580, 400));
    // Equal minimum and maximum sizes keep the user from resizing the window, whose widgets have
    // fixed positions.
    QCOMPARE(dialog.minimumSize(), QSize(580, 400));
    QCOMPARE(dialog.maximumSize(), QSize(580, 400));
    QVERIFY(dialog.reportText.isEmpty());
    // Qt chooses colours by group, so a colour set for the active window alone would change when
    // the window loses focus or is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
        for (QPalette::ColorRole role : {QPalette::Button, QPalette::Base, QPalette::Window})
            QCOMPARE(dialog.palette().color(group, role), QColor(255, 255, 255));

    auto *box = dialog.findChild<QCheckBox *>(QStringLiteral("restartChckBox"));
    QVERIFY(box->isChecked());
    QCOMPARE(box->text(), QStringLiteral("Restart Torvaline"));
    auto *send = dialog.findChild<QPushButton *>(QStringLiteral("sendReportBtn"));
    auto *dontSend = dialog.findChild<QPushButton *>(QStringLiteral("closeBtn"));
    QCOMPARE(send->text(), QStringLiteral("Send Error Report"));
    QCOMPARE(dontSend->text(), QStringLiteral("Don't Send"));
    QVERIFY(send->font().bold());
    // The two buttons share one style sheet except for the bold line. A change to one must be made
    // to the other, or this comparison fails.
    QCOMPARE(dontSend->styleSheet(), QString(send->styleSheet()).remove(QStringLiteral("\tfont-weight: bold;\n")));
    QCOMPARE(send->styleSheet(),
             QStringLiteral("QPushButton  {\n\tfont-weight: bold;\n\tborder: 1px solid #C4C4C4;\n"
                            "    background: qlineargradient(x1: 0, y1: 0, x2: 0, y2: 1,\n"
                            "                                 stop: 0 #FAFAFA, stop: 1.0 #E3E7EF);\n}\n\n"
                            "QPushButton::hover {\n\tbackground-color: #b0b6c0;\n\tborder-top: 2px solid #EEEEEE;\n"
                            "\tborder-right: 2px solid #CCCCCC;\n\tborder-left: 2px solid #EEEEEE;\n"
                            "\tborder-bottom: 2px solid #CCCCCC;\n}"));
    QCOMPARE(dialog.findChild<QWidget *>(QStringLiteral("warningIconLabel"))->styleSheet(),
             QStringLiteral("QLabel#warningIconLabel{\n\tfont-family: Arial, Verdana;\n    color: red;\n"
                            "\tfont-size: 25px;\n\tbackground-color: white;\n}"));
    QCOMPARE(dialog.styleSheet(), QStringLiteral("QDialog { \n\tbackground-color: white;\n}\nQWidget {\n"
                                                 "\tfont-family: Arial, Verdana;\n\tfont-size: 12px;\n}"));
    // Tab order: the next widget that takes focus by Tab.
    const auto nextTab = [](QWidget *from) {
        // The focus chain is a ring that also holds labels and frames, so widgets without Tab
        // focus are skipped. Coming back to the start ends the loop when nothing else takes focus.
        QWidget *w = from->nextInFocusChain();
        while (w != from && !(w->focusPolicy() & Qt::TabFocus))
            w = w->nextInFocusChain();
        return w;
    };
    // Together with the next check this fixes the order: send button, check box, then the button
    // that declines.
    QCOMPARE(nextTab(send), static_cast<QWidget *>(box));
    QCOMPARE(nextTab(box), static_cast<QWidget *>(dontSend));

    auto *heading = dialog.findChild<QLabel *>(QStringLiteral("label_2"));
    QTextDocument document;
    // The heading is rich text; passing it through a document compares the words and line breaks
    // the user sees, not the markup.
    document.setHtml(heading->text());
    QCOMPARE(document.toPlainText(),
             QStringLiteral("Torvaline application has encountered a problem and needs to close.\n"
                            "We are sorry for the inconvenience."));
    auto *warning = dialog.findChild<QLabel *>(QStringLiteral("warningLabel"));
    QCOMPARE(warning->text(),
             QStringLiteral("Warning: uncheck this box only if it's a recurring problem.\n"
                            "If you don't restart the application, your data will not be backed up."));
    // As plain text the newline in the warning stays a line break; rich text would turn it into a
    // space.
    QCOMPARE(warning->textFormat(), Qt::PlainText);
    auto *frame = dialog.findChild<QFrame *>(QStringLiteral("warningFrame"));
    auto *layout = qobject_cast<QHBoxLayout *>(frame->layout());
    QVERIFY(layout);
    QCOMPARE(layout->objectName(), QStringLiteral("warningLayout"));
    QCOMPARE(layout->spacing(), 2);
    // The frame starts at x 0, so this margin gives the warning the 15 pixel indent that the
    // heading and the check box have in form_data().
    QCOMPARE(layout->contentsMargins().left(), 15);
    auto *icon = dialog.findChild<QLabel *>(QStringLiteral("warningIconLabel"));
    QCOMPARE(layout->itemAt(0)->widget(), static_cast<QWidget *>(icon));
    QCOMPARE(layout->itemAt(1)->widget(), static_cast<QWidget *>(warning));
    // Equal limits fix the width of the icon's column, so the layout gives the remaining width to
    // the warning text.
    QCOMPARE(icon->minimumWidth(), 40);
    QCOMPARE(icon->maximumWidth(), 40);
    QVERIFY(!icon->pixmap().isNull());
    // The picture has exactly the size of its label, so it is shown without scaling or cropping.
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("label_3"))->pixmap().size(), QSize(580, 100));
}

void TestErrorReport::closing_data()
{
    QTest::addColumn<Close>("how");
    QTest::addColumn<bool>("checked");
    QTest::addColumn<int>("result");
    QTest::addColumn<bool>("sent");
    QTest::addColumn<bool>("restarted");
    QTest::newRow("send, restart") << Close::SendButton << true << int(QDialog::Accepted) << true << true;
    QTest::newRow("send, no restart") << Close::SendButton << false << int(QDialog::Accepted) << true << false;
    QTest::newRow("don't send, restart") << Close::DontSendButton << true << int(QDialog::Rejected) << false << true;
    QTest::newRow("don't send, no restart") << Close::DontSendButton << false << int(QDialog::Rejected) << false << false;
    // This row and the next have the box ticked and still expect no restart: only the two buttons
    // act on the box, while leaving the dialog any other way just rejects it.
    QTest::newRow("escape") << Close::Escape << true << int(QDialog::Rejected) << false << false;
    QTest::newRow("window closed") << Close::CloseWindow << true << int(QDialog::Rejected) << false << false;
}

void TestErrorReport::closing()
{
    QFETCH(Close, how);
    QFETCH(bool, checked);
    QFETCH(int, result);
    QFETCH(bool, sent);
    QFETCH(bool, restarted);

    ErrorReportDialog dialog;
    dialog.reportText = QStringLiteral("trace");
    QCOMPARE(runDialog(dialog, how, checked), result);
    QCOMPARE(m_server->requestCount(QStringLiteral("reporterror")), sent ? 1 : 0);
    QCOMPARE(m_launcher->starts().size(), restarted ? 1 : 0);
    if (restarted) {
        // The program to start is the running executable itself, here the test binary, without
        // arguments.
        QCOMPARE(m_launcher->starts().first().program, QCoreApplication::applicationFilePath());
        QCOMPARE(m_launcher->starts().first().arguments, QStringList());
    }

    // A client that shows the dialog while starting goes on in place of a restart.
    ErrorReportDialog starting;
    // From here on the launcher must stay untouched. Its count still includes the first dialog: in
    // the row "send, restart" it is 1 already and has to remain 1, where another start would make
    // it 2.
    starting.setRestartInProcess(true);
    QCOMPARE(runDialog(starting, how, checked), result);
    QCOMPARE(m_launcher->starts().size(), restarted ? 1 : 0);
}

void TestErrorReport::reportCarriesSessionTextAndLog()
{
    const AccountSession account = m_server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("pw"));
    QVERIFY(LocalStorage::getInstance()->storeSessionId(account.sessionId));
    QFile log(getDataDirectory() + QStringLiteral("/application.log"));
    QVERIFY(log.open(QIODevice::WriteOnly));
    // The bytes c3 a9 are one accented letter in UTF-8. They show that the log is sent byte for
    // byte, without a conversion on the way.
    const QByteArray logText = "[15/12/2026/10:00:00+00] CRITICAL: Fatal exception ! \nsecond line \xc3\xa9\n";
    log.write(logText);
    // Closing flushes QFile's buffer, so the whole text is on disk before the report picks the
    // file up.
    log.close();

    ErrorReportDialog dialog;
    // Laid out like a line of stackTraceLine(), with a letter outside ASCII that must arrive as
    // UTF-8.
    dialog.reportText = QStringLiteral("called from 401000\tSTACK 10\tFRAME 0\tmain \u00e9\n");
    QCOMPARE(runDialog(dialog, Close::SendButton, false), int(QDialog::Accepted));

    const QList<ErrorReportRecord> reports = m_server->errorReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().sessionId, account.sessionId);
    QCOMPARE(reports.first().report, dialog.reportText.toUtf8());
    // The report text and the log arrive as two files, told apart by the prefixes dump/ and
    // report/.
    QVERIFY(reports.first().dumpName.startsWith(QStringLiteral("dump/")));
    QVERIFY(reports.first().hasLog);
    QVERIFY(reports.first().logName.startsWith(QStringLiteral("report/")));
    QCOMPARE(reports.first().log, logText);
}

void TestErrorReport::reportWithoutSessionOrText()
{
    // The start-up failure's report: no session stored, no text, the log goes along.
    QFile log(getDataDirectory() + QStringLiteral("/application.log"));
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("[15/12/2026/10:00:00+00] CRITICAL: Could not initialize local storage \n");
    log.close();

    // showErrorReport() creates its own dialog, so the click has to be prepared before the call,
    // which returns only when the dialog has been answered.
    clickWhenShown("sendReportBtn", true);
    showErrorReport();

    const QList<ErrorReportRecord> reports = m_server->errorReports();
    QCOMPARE(reports.size(), 1);
    // A missing session or an empty text does not hold the report back; the fields just arrive
    // empty, which matters for failures before any login.
    QCOMPARE(reports.first().sessionId, QString());
    QCOMPARE(reports.first().report, QByteArray());
    QVERIFY(reports.first().hasLog);
    QVERIFY(reports.first().log.contains("Could not initialize local storage"));
}

void TestErrorReport::controlsDisabledWhileSending()
{
    // Holds back the server's answer so that the dialog stays in its sending state long enough for
    // the poll to look at it.
    m_server->setFault(QStringLiteral("reporterror"), Fault::delay(1000));
    ErrorReportDialog dialog;
    QList<bool> enabledWhileSending;
    QTimer poll;
    poll.setInterval(5);
    connect(&poll, &QTimer::timeout, &dialog, [&] {
        // Takes a single sample: nothing before the request has reached the server, and nothing
        // more once the list is filled. This works only because the dialog keeps an event loop
        // running while it waits for the answer.
        if (!enabledWhileSending.isEmpty() || m_server->requestCount(QStringLiteral("reporterror")) == 0)
            return;
        for (const char *name : {"sendReportBtn", "closeBtn", "restartChckBox"})
            enabledWhileSending << dialog.findChild<QWidget *>(QLatin1String(name))->isEnabled();
    });
    poll.start();
    QCOMPARE(runDialog(dialog, Close::SendButton, true), int(QDialog::Accepted));
    // An empty list fails as well, so the test cannot pass without having looked while the request
    // was under way.
    QCOMPARE(enabledWhileSending, QList<bool>({false, false, false}));
    // The restart follows the ticked box although the box was disabled during sending.
    QCOMPARE(m_launcher->starts().size(), 1);
}

// Returns at once and answers the dialog later, from the event loop that the dialog itself runs.
// Each call answers one dialog.
void TestErrorReport::clickWhenShown(const char *button, bool restartChecked)
{
    const QString name = QLatin1String(button);
    auto *timer = new QTimer(this);
    timer->setInterval(10);
    connect(timer, &QTimer::timeout, this, [timer, name, restartChecked] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<ErrorReportDialog *>(w);
            // A dialog may exist before it is shown; clicking then would come before its event
            // loop has started.
            if (!dialog || !dialog->isVisible())
                continue;
            timer->deleteLater();
            // Stopped before the click, because sending runs an event loop in which this timer
            // would otherwise fire again and click a second time.
            timer->stop();
            dialog->findChild<QCheckBox *>(QStringLiteral("restartChckBox"))->setChecked(restartChecked);
            dialog->findChild<QPushButton *>(name)->click();
            return;
        }
    });
    timer->start();
}

void TestErrorReport::crashChild()
{
    QProcess child;
    // The child gets this process's data folder, so its log and crash record lie where
    // offerCrashReport() and the report look for them.
    child.start(QStringLiteral(CRASHCHILD_PATH), {getDataDirectory(), QStringLiteral("segv")});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::CrashExit);
}

void TestErrorReport::crashReportOfferedAtNextStart()
{
    const AccountSession account = m_server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("pw"));
    QVERIFY(LocalStorage::getInstance()->storeSessionId(account.sessionId));
    crashChild();
    QFile log(getDataDirectory() + QStringLiteral("/application.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    // Read before the offer, so the later comparison with the received log also shows that
    // offering the report added nothing to the file beforehand.
    const QByteArray logText = log.readAll();
    QVERIFY(logText.contains("] CRITICAL: Fatal exception ! \n"));
    QVERIFY(logText.contains("] CRITICAL: Stack trace:  \"called from "));
    QVERIFY(logText.contains("] CRITICAL: System info:  \"System information: \n"));

    clickWhenShown("sendReportBtn", true);
    offerCrashReport(getDataDirectory());

    const QList<ErrorReportRecord> reports = m_server->errorReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.first().sessionId, account.sessionId);
    const QString trace = QString::fromUtf8(reports.first().report);
    QVERIFY2(trace.startsWith(QStringLiteral("called from ")), qPrintable(trace));
    // The crashed child logged its frames without names. The name here is found afterwards by this
    // process, from the record.
    QVERIFY2(trace.contains(QStringLiteral("\tcrashchild::nullWrite()\n")), qPrintable(trace));
    QVERIFY(reports.first().hasLog);
    QCOMPARE(reports.first().log, logText);
    // The record is used up by the offer, so one crash is not offered again at each later start.
    QVERIFY(!QFile::exists(crashRecordPath(getDataDirectory())));
    // In place of a restart the starting client goes on.
    QCOMPARE(m_launcher->starts().size(), 0);
    // Looks at the messages of this process, not at the file: the trace is already in the log from
    // the crash and must not be logged anew.
    QVERIFY(!m_env->logged(QStringLiteral("Stack trace: ")));
}

void TestErrorReport::crashReportDeclined()
{
    crashChild();
    const QString logPath = getDataDirectory() + QStringLiteral("/application.log");
    // Opens the file anew at each call, since the offer in between could have added lines. A file
    // that cannot be read gives an empty text, and the counts of 1 then fail.
    auto logText = [&logPath] {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) ? QString::fromUtf8(log.readAll()) : QString();
    };
    // The crash itself logged the trace and the system information.
    QCOMPARE(logText().count(QStringLiteral("] CRITICAL: Stack trace:  \"called from ")), 1);
    QCOMPARE(logText().count(QStringLiteral("] CRITICAL: System info:  \"System information: ")), 1);

    clickWhenShown("closeBtn", false);
    offerCrashReport(getDataDirectory());
    QCOMPARE(m_server->requestCount(QStringLiteral("reporterror")), 0);
    QCOMPARE(m_launcher->starts().size(), 0);
    // Declining logs neither a second time.
    QVERIFY(!m_env->logged(QStringLiteral("Stack trace: ")));
    QVERIFY(!m_env->logged(QStringLiteral("System info: ")));
    // The search text is shorter than in the check before the offer, so a second trace is counted
    // even if its first frame line is missing or looks different.
    QCOMPARE(logText().count(QStringLiteral("Stack trace: ")), 1);
    QCOMPARE(logText().count(QStringLiteral("System info: ")), 1);
}

void TestErrorReport::noCrashNoOffer()
{
    bool shown = false;
    // The timer can fire during the call only if offerCrashReport() starts an event loop, as a
    // dialog does. Rejecting that dialog makes the test fail instead of waiting for an answer that
    // never comes.
    QTimer::singleShot(0, this, [&shown] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<ErrorReportDialog *>(w)) {
                shown = true;
                dialog->reject();
            }
    });
    offerCrashReport(getDataDirectory());
    QVERIFY(!shown);
    QCOMPARE(m_server->requestCount(), 0);
}

TORVALINE_TEST_MAIN(TestErrorReport)
#include "tst_errorreport.moc"
