// Suspend and resume from logind's PrepareForSleep on the system bus; SIGTERM and the session
// manager's end of session. GUI thread; the signal handler only writes to a pipe.
#include "SystemEvents.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDebug>
#include <QGuiApplication>
#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Feeds three sources into the signals of SystemEvents: logind's PrepareForSleep becomes
// suspending or resuming, while SIGTERM and Qt's commitDataRequest both become sessionEnding. The
// constructor connects them and carries on without logind or without a QGuiApplication. SIGTERM
// travels from the signal handler to the event loop through a process-wide pipe, so only the
// object that opened the pipe watches and closes it.
const char kLogindService[] = "org.freedesktop.login1";
const char kLogindPath[] = "/org/freedesktop/login1";
const char kLogindManager[] = "org.freedesktop.login1.Manager";
const char kNoLogind[] = "System suspend and resume are not reported: logind is not on the system bus";

// Global because a signal handler gets no object; -1 in the first slot means the pipe is not open.
int g_termPipe[2] = {-1, -1};

void onTerminate(int)
{
    const char byte = 1;
    // Emitting a Qt signal is not allowed in a signal handler, but write is. If the non-blocking
    // pipe is full the byte is dropped, which is harmless as unread bytes already wake the
    // notifier.
    const ssize_t ignored = write(g_termPipe[1], &byte, 1);
    (void)ignored;
}

class LinuxSystemEvents : public SystemEvents
{
    Q_OBJECT

public:
    explicit LinuxSystemEvents(QObject *parent) : SystemEvents(parent)
    {
        watchLogind();
        watchTerminate();
        if (auto *gui = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
            connect(gui, &QGuiApplication::commitDataRequest, this, &SystemEvents::sessionEnding);
    }

    ~LinuxSystemEvents() override
    {
        // The order matters: the handler goes first so that no signal writes to a closed
        // descriptor, then the notifier, before the descriptor it watches is closed.
        if (notifier) {
            std::signal(SIGTERM, SIG_DFL);
            delete notifier;
            close(g_termPipe[0]);
            close(g_termPipe[1]);
            g_termPipe[0] = g_termPipe[1] = -1;
        }
    }

private slots:
    void prepareForSleep(bool start)
    {
        if (start)
            emit suspending();
        else
            emit resuming();
    }

private:
    void watchLogind()
    {
        QDBusConnection bus = QDBusConnection::systemBus();
        // The tests run in this order because interface() is null on a bus that is not connected.
        const bool present = bus.isConnected() && bus.interface()
                             && bus.interface()->isServiceRegistered(QLatin1String(kLogindService)).value();
        if (!present) {
            qWarning() << kNoLogind;
            return;
        }
        // This form of connect finds the slot by its text signature, so prepareForSleep must stay
        // a declared slot taking one bool.
        bus.connect(QLatin1String(kLogindService), QLatin1String(kLogindPath), QLatin1String(kLogindManager),
                    QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
    }

    void watchTerminate()
    {
        if (g_termPipe[0] >= 0 || pipe2(g_termPipe, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        notifier = new QSocketNotifier(g_termPipe[0], QSocketNotifier::Read);
        connect(notifier, &QSocketNotifier::activated, this, [this]() {
            char byte;
            // Emptying the pipe folds several waiting SIGTERMs into one sessionEnding and keeps
            // the notifier from firing again for old bytes.
            while (read(g_termPipe[0], &byte, 1) > 0) {
            }
            emit sessionEnding();
        });
        struct sigaction action = {};
        action.sa_handler = onTerminate;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        // Installed last, when the pipe and its reader exist.
        sigaction(SIGTERM, &action, nullptr);
    }

    QSocketNotifier *notifier = nullptr;
};

} // namespace

SystemEvents *SystemEvents::createPlatformEvents(QObject *parent)
{
    return new LinuxSystemEvents(parent);
}

#include "SystemEvents_linux.moc"
