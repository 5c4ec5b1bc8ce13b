// A test stand-in for the client program: the real start-up with scripted answers to its message
// boxes and a recorded error report, or a process that logs and then dies of a fatal message.
//   appchild client [client arguments...]   TORVALINE_TEST_ANSWERS: yes|cancel|none (box closed)
//                                            TORVALINE_TEST_RECORD: file that gets one line per box
//                                            title and "error report" when the report is shown,
//                                            "engine started" when the engine's worker starts and
//                                            "login window <page>" each time the login window opens
//                                            TORVALINE_TEST_FAIL_CONNECTIONS: comma-separated numbers
//                                            of the client's connections to leave unmade
//   appchild fatal <text>                   logs a warning, then a fatal message with the text
#include "ClientLog.h"
#include "ClientObjects.h"
#include "ClientStartup.h"
#include "ErrorReporting.h"
#include "LoginDialog.h"
#include "MainThread.h"
#include "ScriptedPrompter.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFile>
#include <QTabWidget>

#include <cstring>
#include <vector>

namespace {

void record(const QString &line)
{
    QFile file(qEnvironmentVariable("TORVALINE_TEST_RECORD"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::Append))
        return;
    file.write(line.toUtf8() + '\n');
}

class RecordingPrompter : public ScriptedPrompter
{
public:
    using ScriptedPrompter::ask;
    PromptAnswer ask(QWidget *parent, const PromptRequest &request) override
    {
        record(request.title);
        return ScriptedPrompter::ask(parent, request);
    }
};

// Records each opening of the login window with the page it shows.
class LoginWindowWatcher : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *tabs = static_cast<QWidget *>(watched)->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
            record(QStringLiteral("login window %1").arg(tabs ? tabs->currentIndex() : -1));
        }
        return false;
    }
};

void watchClientObjects()
{
    QList<int> failing;
    const QStringList numbers = qEnvironmentVariable("TORVALINE_TEST_FAIL_CONNECTIONS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &number : numbers)
        failing << number.toInt();
    setFailingConnections(failing);
    setClientObjectsHook([](ClientObjects &objects) {
        QObject::connect(objects.engine.get(), &QThread::started, [] { record(QStringLiteral("engine started")); });
        objects.loginWindow->installEventFilter(new LoginWindowWatcher(objects.loginWindow.get()));
    });
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && std::strcmp(argv[1], "fatal") == 0) {
        QCoreApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Torvaline"));
        computeUtcOffset();
        qInstallMessageHandler(logMessageHandler);
        qWarning() << "before the end";
        qFatal("%s", argv[2]);
    }
    if (argc < 2 || std::strcmp(argv[1], "client") != 0)
        return 2;

    RecordingPrompter prompter;
    const QByteArray answer = qgetenv("TORVALINE_TEST_ANSWERS");
    if (answer == "yes")
        prompter.answer(QMessageBox::Yes);
    else if (answer == "cancel")
        prompter.answer(QMessageBox::Cancel);
    setErrorReportPresenter([](QWidget *, const QString &) { record(QStringLiteral("error report")); });
    watchClientObjects();

    std::vector<char *> arguments{argv[0]};
    for (int i = 2; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    return runClient(int(arguments.size()) - 1, arguments.data());
}
