// A test stand-in for the client program: the real start-up with scripted answers to its message
// boxes and a recorded error report, or a process that logs and then dies of a fatal message.
//   appchild client [client arguments...]   TORVALINE_TEST_ANSWERS: yes|cancel|none (box closed)
//                                            TORVALINE_TEST_RECORD: file that gets one line per box
//                                            title and "error report" when the report is shown
//   appchild fatal <text>                   logs a warning, then a fatal message with the text
#include "ClientLog.h"
#include "ClientStartup.h"
#include "ErrorReporting.h"
#include "ScriptedPrompter.h"

#include <QCoreApplication>
#include <QFile>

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

    std::vector<char *> arguments{argv[0]};
    for (int i = 2; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    return runClient(int(arguments.size()) - 1, arguments.data());
}
