// Installer window layout: the fixed size, the hidden tab bar, the widgets' places, the focus
// order and the keys that must not switch pages.

#include "InstallerWindow.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "ui_InstallerWindow.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QtTest>

namespace {

// Builds the real installer window in a test environment and checks what its form and constructor
// leave behind: sizes, positions, focus chain, pages and texts. Each test creates a window of its
// own, so none depends on another. Widgets are looked up by object name, which makes those names
// part of what the form must keep. Tests that need visibility or keyboard focus show the window
// first and wait until it is exposed.
QPushButton *button(QWidget &window, const char *name)
{
    return window.findChild<QPushButton *>(QLatin1String(name));
}

} // namespace

class TestInstallerLayout : public QObject
{
    Q_OBJECT

private slots:
    void fixedSize();
    void geometry_data();
    void geometry();
    void buttonsAndFocusOrder();
    void welcomePageAlone();
    void pageKeysDoNothing_data();
    void pageKeysDoNothing();
    void languageChangeRestoresFormTexts();
};

void TestInstallerLayout::fixedSize()
{
    TestEnvironment env;
    InstallerWindow window(nullptr, nullptr);
    QCOMPARE(window.objectName(), QStringLiteral("MainWindow"));
    QCOMPARE(window.size(), QSize(580, 400));
    QCOMPARE(window.minimumSize(), QSize(580, 400));
    QCOMPARE(window.maximumSize(), QSize(580, 400));
    // Minimum and maximum are equal, so even a resize from code is clamped back to 580 by 400.
    window.resize(800, 600);
    QCOMPARE(window.size(), QSize(580, 400));
    QCOMPARE(window.windowTitle(), QStringLiteral("Torvaline Installer"));
    QVERIFY(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(window.locale(), QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestInstallerLayout::geometry_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("rect");
    // The negative top moves the tab bar out above the window, and the 425 height makes up for it:
    // -23 + 425 = 402, just past the lower edge at 400. Changing one of the two numbers means
    // changing the other.
    QTest::newRow("tabWidget") << "tabWidget" << QRect(0, -23, 585, 425);
    QTest::newRow("logo_welcome") << "logo_welcome" << QRect(0, 0, 580, 100);
    QTest::newRow("welcomeLabel") << "welcomeLabel" << QRect(0, 100, 580, 177);
    QTest::newRow("warningFrame") << "warningFrame" << QRect(0, 277, 580, 65);
    // Four pixels wider than the window and starting at -2, the box reaches from -2 to 582, so its
    // left and right edges fall outside the 580 pixels of width.
    QTest::newRow("groupBox") << "groupBox" << QRect(-2, 340, 584, 63);
    // Rectangles are relative to the parent widget, as QWidget::geometry() gives them, not to the
    // window.
    QTest::newRow("cancelButton_1") << "cancelButton_1" << QRect(354, 24, 99, 22);
    QTest::newRow("nextButton_1") << "nextButton_1" << QRect(468, 24, 99, 22);
    QTest::newRow("progressBar") << "progressBar" << QRect(15, 250, 550, 23);
    QTest::newRow("progressLabel") << "progressLabel" << QRect(15, 180, 300, 22);
    QTest::newRow("label_4") << "label_4" << QRect(0, 100, 665, 320);
    QTest::newRow("installationLabel") << "installationLabel" << QRect(0, 100, 200, 60);
    QTest::newRow("logo_6") << "logo_6" << QRect(0, 0, 580, 100);
    QTest::newRow("groupBox_2") << "groupBox_2" << QRect(-2, 340, 584, 63);
    QTest::newRow("cancelButton_6") << "cancelButton_6" << QRect(468, 24, 99, 22);
}

void TestInstallerLayout::geometry()
{
    QFETCH(QString, name);
    QFETCH(QRect, rect);
    TestEnvironment env;
    InstallerWindow window(nullptr, nullptr);
    QWidget *widget = window.findChild<QWidget *>(name);
    // A widget that was renamed or removed ends the row here, before the pointer is used.
    QVERIFY(widget);
    QCOMPARE(widget->geometry(), rect);
}

void TestInstallerLayout::buttonsAndFocusOrder()
{
    TestEnvironment env;
    InstallerWindow window(nullptr, nullptr);
    QPushButton *install = button(window, "nextButton_1");
    QPushButton *cancel = button(window, "cancelButton_1");
    QPushButton *cancelInstallation = button(window, "cancelButton_6");
    QCOMPARE(install->text(), QStringLiteral("Install"));
    QVERIFY(install->isDefault());
    QVERIFY(install->autoDefault());
    QVERIFY(install->font().bold());
    QCOMPARE(cancel->text(), QStringLiteral("Cancel"));
    QVERIFY(!cancel->isDefault());
    QVERIFY(cancel->autoDefault());
    QCOMPARE(cancelInstallation->text(), QStringLiteral("Cancel"));
    // Unlike the two buttons of the welcome page, this one must not become the default button just
    // by getting the focus.
    QVERIFY(!cancelInstallation->autoDefault());
    auto *progress = window.findChild<QProgressBar *>(QStringLiteral("progressBar"));
    QCOMPARE(progress->value(), 0);
    QVERIFY(!progress->isTextVisible());
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    QCOMPARE(tabs->focusPolicy(), Qt::NoFocus);
    QVERIFY(tabs->documentMode());

    // The buttons follow each other in the focus chain, whatever lies between them.
    auto nextButton = [](QWidget *from) {
        QWidget *w = from->nextInFocusChain();
        // The focus chain is a ring. Stopping at the starting widget keeps the loop from running
        // forever when there is no other button, and the comparison then fails normally.
        while (w != from && !qobject_cast<QPushButton *>(w))
            w = w->nextInFocusChain();
        return w;
    };
    QCOMPARE(nextButton(install), cancel);
    QCOMPARE(nextButton(cancel), cancelInstallation);
}

void TestInstallerLayout::welcomePageAlone()
{
    TestEnvironment env;
    InstallerWindow window(nullptr, nullptr);
    window.show();
    // isVisible() is true only for widgets of a window that has been shown, so the checks further
    // down mean nothing before this.
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    // The installation page is not in the tab widget at the start, though it can still be found by
    // name under the window; pageKeysDoNothing uses that to add it.
    QCOMPARE(tabs->count(), 1);
    QCOMPARE(tabs->currentWidget()->objectName(), QStringLiteral("welcomeTab"));
    // The tab bar lies above the window's visible area.
    const QTabBar *bar = tabs->tabBar();
    // The bar's position is mapped to window coordinates, since its own geometry is relative to
    // the tab widget. Being above the top edge, having no height or being hidden are each enough
    // to pass.
    const QRect barInWindow(bar->mapTo(&window, QPoint(0, 0)), bar->size());
    QVERIFY(barInWindow.bottom() < 0 || bar->height() == 0 || !bar->isVisible());
    QVERIFY(!window.findChild<QWidget *>(QStringLiteral("warningFrame"))->isVisible());
}

void TestInstallerLayout::pageKeysDoNothing_data()
{
    QTest::addColumn<int>("modifiers");
    QTest::newRow("ctrl+tab") << int(Qt::ControlModifier);
    QTest::newRow("ctrl+shift+tab") << int(Qt::ControlModifier | Qt::ShiftModifier);
}

void TestInstallerLayout::pageKeysDoNothing()
{
    QFETCH(int, modifiers);
    TestEnvironment env;
    InstallerWindow window(nullptr, nullptr);
    auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
    auto *installationTab = window.findChild<QWidget *>(QStringLiteral("installationTab"));
    auto *welcomeTab = window.findChild<QWidget *>(QStringLiteral("welcomeTab"));
    // Both pages in the widget, as after a failed installation step.
    tabs->addTab(installationTab, QStringLiteral("Installation"));
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    window.activateWindow();
    // Each page is tried in turn, so that the key is pressed both on the first and on the last
    // page.
    for (QWidget *page : {welcomeTab, installationTab}) {
        tabs->setCurrentWidget(page);
        QWidget *button = page->findChild<QPushButton *>();
        // The key goes to a button on the page, as it would for a user, and from there it can
        // travel up to the tab widget, which by default changes pages on Ctrl+Tab.
        button->setFocus();
        // Qt reports Tab with Shift held as Key_Backtab, so a plain Key_Tab would not test the
        // backward direction.
        const Qt::Key key = (modifiers & Qt::ShiftModifier) ? Qt::Key_Backtab : Qt::Key_Tab;
        QTest::keyClick(button, key, Qt::KeyboardModifiers(modifiers));
        QCOMPARE(tabs->currentWidget(), page);
    }
}

void TestInstallerLayout::languageChangeRestoresFormTexts()
{
    TestEnvironment env;
    InstallerWindow window(nullptr, nullptr);
    auto *welcome = window.findChild<QLabel *>(QStringLiteral("welcomeLabel"));
    // The window starts with a text that names the Install button, while the form's own text names
    // Next. The two differ, so the test can tell whether the form's texts were set again.
    QVERIFY(welcome->text().contains(QStringLiteral("By clicking Install button")));
    QEvent change(QEvent::LanguageChange);
    // sendEvent delivers the event before it returns, so the new text can be checked without an
    // event loop.
    QCoreApplication::sendEvent(&window, &change);
    QVERIFY(welcome->text().contains(QStringLiteral("By clicking Next button")));
}

TORVALINE_TEST_MAIN(TestInstallerLayout)

#include "tst_installerlayout.moc"
