// Helpers of the tests that run the client's wired objects in the test process: start and end
// them over the test's development server, drive the login window inside its modal loop, and
// script steps that run inside the windows' loops.
// GUI thread.
#pragma once

#include "ClientObjects.h"
#include "LoginDialog.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDialog.h"
#include "RecordingTrayIcon.h"
#include "TestEnvironment.h"
#include "TorvalineApplication.h"

#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QList>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>

namespace ClientTest {

template<typename T>
T *child(QWidget *w, const char *name)
{
    return w->findChild<T *>(QLatin1String(name));
}

inline int currentPage(QWidget *w) { return child<QTabWidget>(w, "tabWidget")->currentIndex(); }

// The running client's objects, made and wired as the start-up does, with a recording tray icon.
struct RunningClient
{
    ClientObjects objects;
    std::unique_ptr<RecordingTrayIcon> trayIcon;
    bool started = false;

    bool start()
    {
        auto *application = qobject_cast<TorvalineApplication *>(QCoreApplication::instance());
        trayIcon = std::make_unique<RecordingTrayIcon>();
        started = startClientObjects(objects, *application, trayIcon.get());
        return started;
    }

    // Stops the worker and destroys the objects as the shutdown does.
    void stop()
    {
        stopClientObjects(objects);
        destroyClientObjects(objects);
        trayIcon.reset();
    }

    ~RunningClient() { stop(); }
    LoginDialog *loginWindow() const { return objects.loginWindow.get(); }
};

// Runs steps inside the login window's modal loop the next time it is shown; a window still open
// afterwards is closed, so its loop ends. done is true once the steps have run.
class WhenLoginWindowShown : public QObject
{
public:
    WhenLoginWindowShown(LoginDialog *window, std::function<void()> steps)
        : window(window), steps(std::move(steps))
    {
        window->installEventFilter(this);
    }

    bool done = false;
    // The page shown when the window opened.
    int openedOnPage = -1;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == window && event->type() == QEvent::Show && !armed) {
            armed = true;
            openedOnPage = currentPage(window);
            QTimer::singleShot(0, this, [this] {
                steps();
                if (window->isVisible())
                    window->close();
                done = true;
            });
        }
        return false;
    }

private:
    LoginDialog *window;
    std::function<void()> steps;
    bool armed = false;
};

// Steps run from a timer, so they go on inside the nested event loops of the client's windows
// and menus; each step runs once its condition holds.
class Script : public QObject
{
public:
    struct Step
    {
        const char *name;
        std::function<bool()> ready;
        std::function<void()> act;
    };

    explicit Script(QList<Step> steps) : steps(std::move(steps))
    {
        connect(&timer, &QTimer::timeout, this, &Script::poll);
        timer.start(20);
    }

    bool done() const { return next >= steps.size(); }
    QString waitingFor() const { return done() ? QString() : QLatin1String(steps.at(next).name); }

private:
    void poll()
    {
        if (done() || running)
            return;
        const Step &step = steps.at(next);
        if (!step.ready())
            return;
        running = true;
        ++next;
        step.act();
        running = false;
    }

    QTimer timer;
    QList<Step> steps;
    qsizetype next = 0;
    bool running = false;
};

// Runs the steps; when one is still waited for after limitMs, unstick closes what was opened,
// so that the nested loops end. The name of the step it got stuck at, or an empty text.
inline QString runSteps(const QList<Script::Step> &steps, const std::function<void()> &unstick,
                        int limitMs = 90000)
{
    Script script(steps);
    QString stuckAt;
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, &guard, [&] {
        if (script.done())
            return;
        stuckAt = script.waitingFor();
        unstick();
    });
    guard.start(limitMs);
    if (!QTest::qWaitFor([&] { return script.done() || !stuckAt.isEmpty(); }, limitMs + 30000))
        return script.waitingFor();
    return stuckAt;
}

inline void logIn(LoginDialog *window, const QString &email, const QString &password)
{
    child<QLineEdit>(window, "emailLineEdit")->setText(email);
    child<QLineEdit>(window, "passwordLineEdit")->setText(password);
    child<QPushButton>(window, "loginPushButton")->click();
}

inline void registerAccount(LoginDialog *window, const QString &email, const QString &password)
{
    child<QPushButton>(window, "chooseTabCreateAccountPushButton")->click();
    child<QLineEdit>(window, "signupEmailLineEdit")->setText(email);
    child<QLineEdit>(window, "signupPasswordLineEdit")->setText(password);
    child<QLineEdit>(window, "signupRepeatPasswordlineEdit")->setText(password);
    child<QWidget>(window, "signupAcceptTermsCheckBox")->setProperty("checked", true);
    child<QPushButton>(window, "createAccountPushButton")->click();
}

} // namespace ClientTest

// main() for a test whose application object is the client's own.
#define TORVALINE_CLIENT_TEST_MAIN(TestObject)                                                     \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TestEnvironment::prepareProcess();                                                         \
        TorvalineApplication application(argc, argv);                                              \
        application.setApplicationName(QStringLiteral("Torvaline"));                               \
        TestObject test;                                                                           \
        return QTest::qExec(&test, argc, argv);                                                    \
    }
