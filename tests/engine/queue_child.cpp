// A client process that dies mid-run: it scans one folder into the upload queue of the data
// folder it is given, says "queued" and then waits to be killed.
//     queue_child <data folder> <backed-up folder>

#include "FolderScannerThread.h"
#include "LocalStorage.h"

#include <QCoreApplication>
#include <QThread>

#include <atomic>
#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    if (!LocalStorage::getInstance()->init(args.at(1)))
        return 3;
    std::atomic<quint64> found{0};
    std::atomic<quint64> size{0};
    FolderScannerThread scanner(args.at(2), &found, &size, true, false);
    scanner.start();
    scanner.wait();
    std::printf("queued %llu\n", static_cast<unsigned long long>(found.load()));
    std::fflush(stdout);
    for (;;)
        QThread::sleep(60);
}
