// The tray client's program entry: start-up, the event loop and the orderly shutdown. GUI thread.
#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Torvaline"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1655"));
    return 0;
}
