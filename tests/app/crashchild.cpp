// Test-only program that installs the crash handler and then crashes in the way its second
// argument names: crashchild <data folder> <segv|bus|ill|fpe|abort|terminate|overflow|thread|exit>;
// "quiet-abort" ends without a report; "idle" waits for a signal, as a stand-in for a running client.

#include "CrashHandler.h"
#include "FreedHeap.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace crashchild {

volatile int g_zero = 0;
int *volatile g_null = nullptr;

// The null write and the division reach the crash handler as signals: a sanitizer build's
// undefined-behaviour checks would end the process before either faults.
__attribute__((noinline, no_sanitize("undefined"))) void nullWrite()
{
    *g_null = 1;
}

__attribute__((noinline)) void busError(const char *folder)
{
    const QByteArray path = QByteArray(folder) + "/bus.tmp";
    const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0)
        ::_exit(3);
    volatile char *page = static_cast<volatile char *>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    if (page == MAP_FAILED || ftruncate(fd, 0) != 0)
        ::_exit(3);
    (void)page[0];
}

__attribute__((noinline)) void illegalInstruction()
{
    __builtin_trap();
}

__attribute__((noinline, no_sanitize("undefined"))) int divideByZero(int value)
{
    return value / g_zero;
}

__attribute__((noinline)) void callAbort()
{
    std::abort();
}

__attribute__((noinline)) void throwUncaught()
{
    throw std::runtime_error("not caught");
}

__attribute__((noinline)) int recurse(int depth)
{
    volatile char pad[512];
    pad[0] = char(depth);
    if (depth < 0)
        return 0;
    return recurse(depth + 1) + pad[0];
}

__attribute__((noinline)) void crashInThread()
{
    std::thread worker([] { nullWrite(); });
    worker.join();
}

// "exit": main returns, and once exit() has destroyed the program's objects an exit handler
// registered before any of them was made reuses the freed heap, as later code would, filling
// it with a pattern, and aborts.
bool g_abortAtExit = false;

__attribute__((noinline)) void abortAfterStatics()
{
    reuseFreedHeap();
    std::abort();
}

void exitHandler()
{
    if (g_abortAtExit)
        abortAfterStatics();
}

// Runs before the program's objects are made, so the exit handler runs after they are gone.
__attribute__((constructor(101))) void registerExitHandler()
{
    std::atexit(exitHandler);
}

} // namespace crashchild

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc < 3)
        return 2;
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QByteArray mode = argv[2];
    installCrashHandler(folder, folder + QStringLiteral("/application.log"), "+00");
    disableCoreDumps();

    struct rlimit core;
    getrlimit(RLIMIT_CORE, &core);
    printf("dumpable %d core %llu %llu\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0),
           (unsigned long long)core.rlim_cur, (unsigned long long)core.rlim_max);
    fflush(stdout);

    if (mode == "segv")
        crashchild::nullWrite();
    else if (mode == "bus")
        crashchild::busError(argv[1]);
    else if (mode == "ill")
        crashchild::illegalInstruction();
    else if (mode == "fpe")
        return crashchild::divideByZero(argc);
    else if (mode == "abort")
        crashchild::callAbort();
    else if (mode == "terminate")
        crashchild::throwUncaught();
    else if (mode == "overflow")
        return crashchild::recurse(0);
    else if (mode == "thread")
        crashchild::crashInThread();
    else if (mode == "exit")
        crashchild::g_abortAtExit = true;
    else if (mode == "quiet-abort")
        abortWithoutCrashReport();
    else if (mode == "idle")
        for (;;)
            ::pause();
    return 0;
}
