// The update prompt offscreen: its choices, its keys and that only its buttons end it.
// GUI thread.

#include "TestEnvironment.h"
#include "UpdateDialog.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

// Each test builds its own UpdateDialog, finds the child widgets by object name and drives them
// with simulated clicks and keys. The outcome is read from the dialog result together with
// postponeSeconds: 0 means install now, a positive number is the delay in seconds, and -1 means
// the next computer start. Since -1 is also the starting value, it shows a choice only along with
// an accepted result.
class TestUpdateDialog : public QObject
{
    Q_OBJECT

private slots:
    void layout();
    void buttons_data();
    void buttons();
    void keys_data();
    void keys();
    void closeAndRejectDoNothing();
};

void TestUpdateDialog::layout()
{
    UpdateDialog dialog;
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Torvaline Update"));
    // Equal minimum and maximum sizes fix the dialog at 354 by 220.
    QCOMPARE(dialog.minimumSize(), QSize(354, 220));
    QCOMPARE(dialog.maximumSize(), QSize(354, 220));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowCloseButtonHint));
    QVERIFY(!(dialog.windowFlags() & Qt::WindowSystemMenuHint));
    auto *box = dialog.findChild<QComboBox *>(QStringLiteral("updateTimeSelectionBox"));
    QVERIFY(box);
    QCOMPARE(box->count(), 4);
    const QStringList texts{"10 minutes", "2 hours", "4 hours", "on next computer start"};
    const QList<int> seconds{600, 7200, 14400, -1};
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(box->itemText(i), texts.at(i));
        // The delay travels as item data, so the texts can change without touching the seconds,
        // but order matters: other tests select periods by index.
        QCOMPARE(box->itemData(i).toInt(), seconds.at(i));
    }
    QCOMPARE(box->currentIndex(), 0);
    auto *install = dialog.findChild<QPushButton *>(QStringLiteral("installUpdateButton"));
    QVERIFY(install->isDefault());
    QCOMPARE(install->text(), QStringLiteral("Install update now"));
    QCOMPARE(dialog.findChild<QPushButton *>(QStringLiteral("postponeUpdateButton"))->toolTip(),
             QStringLiteral("Postpone update for time period chosen above."));
    QVERIFY(dialog.findChild<QLabel *>(QStringLiteral("updateInfoLabel"))->text().contains(QStringLiteral("Apply udate now?")));
    QCOMPARE(dialog.findChild<QLabel *>(QStringLiteral("reminderLabel"))->text(), QStringLiteral("Remind me in :"));
    QCOMPARE(dialog.postponeSeconds, -1);
    QVERIFY(!dialog.findChild<QLabel *>(QStringLiteral("logoLabel"))->pixmap().isNull());

    // Tab order: install, periods, postpone.
    dialog.show();
    // Keyboard focus needs an active window, and focus changes may arrive late, hence the retrying
    // checks below.
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    install->setFocus();
    QTRY_VERIFY(install->hasFocus());
    QTest::keyClick(install, Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), box);
    QTest::keyClick(box, Qt::Key_Tab);
    QTRY_COMPARE(QApplication::focusWidget(), dialog.findChild<QPushButton *>(QStringLiteral("postponeUpdateButton")));
}

void TestUpdateDialog::buttons_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<QString>("button");
    QTest::addColumn<int>("expected");

    // Selects the last period first, to show that installing ignores the box and yields 0 rather
    // than -1.
    QTest::newRow("install") << 3 << "installUpdateButton" << 0;
    // A period of -1 means leave the box alone, so the first entry, 600 seconds, applies.
    QTest::newRow("postpone untouched") << -1 << "postponeUpdateButton" << 600;
    QTest::newRow("2 hours") << 1 << "postponeUpdateButton" << 7200;
    QTest::newRow("4 hours") << 2 << "postponeUpdateButton" << 14400;
    QTest::newRow("next start") << 3 << "postponeUpdateButton" << -1;
}

void TestUpdateDialog::buttons()
{
    QFETCH(int, period);
    QFETCH(QString, button);
    QFETCH(int, expected);

    UpdateDialog dialog;
    if (period >= 0)
        dialog.findChild<QComboBox *>(QStringLiteral("updateTimeSelectionBox"))->setCurrentIndex(period);
    // exec() blocks in its own event loop, so the click is queued beforehand and fires once that
    // loop runs. If the click did not end the dialog, exec() would not return.
    QTimer::singleShot(0, &dialog, [&dialog, button] {
        QTest::mouseClick(dialog.findChild<QPushButton *>(button), Qt::LeftButton);
    });
    // Both buttons accept; only postponeSeconds tells them apart.
    QCOMPARE(dialog.exec(), int(QDialog::Accepted));
    QCOMPARE(dialog.postponeSeconds, expected);
}

void TestUpdateDialog::keys_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("keypad Enter") << int(Qt::Key_Enter) << int(Qt::KeypadModifier) << true;
    QTest::newRow("Return") << int(Qt::Key_Return) << int(Qt::NoModifier) << false;
    QTest::newRow("Escape") << int(Qt::Key_Escape) << int(Qt::NoModifier) << false;
    // The key code alone decides: Key_Enter accepts even without the keypad modifier, while
    // Key_Return does not.
    QTest::newRow("main Enter without keypad") << int(Qt::Key_Enter) << int(Qt::NoModifier) << true;
}

void TestUpdateDialog::keys()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    QFETCH(bool, accepted);

    UpdateDialog dialog;
    auto *box = dialog.findChild<QComboBox *>(QStringLiteral("updateTimeSelectionBox"));
    // Picks 4 hours, so an accepted key must give 0 and not 14400, proving that Enter installs
    // even with the focus on the box.
    box->setCurrentIndex(2);
    dialog.show();
    QVERIFY(QTest::qWaitForWindowActive(&dialog));
    box->setFocus();
    QTRY_VERIFY(box->hasFocus());
    QTest::keyClick(box, Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // A dialog that was never finished also reports Rejected, so the visibility check is what
    // shows that an ignored key left it open.
    QCOMPARE(dialog.result(), accepted ? int(QDialog::Accepted) : int(QDialog::Rejected));
    QCOMPARE(dialog.isVisible(), !accepted);
    QCOMPARE(dialog.postponeSeconds, accepted ? 0 : -1);
    QCOMPARE(box->currentIndex(), 2);
}

// QDialog by default routes both Escape and closing to reject(), so all three ways are tried in
// turn on one dialog, which must stay visible after each.
void TestUpdateDialog::closeAndRejectDoNothing()
{
    UpdateDialog dialog;
    dialog.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dialog));
    dialog.reject();
    QVERIFY(dialog.isVisible());
    dialog.close();
    QVERIFY(dialog.isVisible());
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QVERIFY(dialog.isVisible());
}

TORVALINE_TEST_MAIN(TestUpdateDialog)
#include "tst_updatedialog.moc"
