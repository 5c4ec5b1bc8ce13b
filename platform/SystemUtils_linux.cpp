// System helpers over the Linux host name, the XDG data folder and the uninstall entry.
#include "SystemUtils.h"

#include "UninstallEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <climits>
#include <csignal>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

QString localComputerName()
{
    char name[257] = {};
    if (gethostname(name, sizeof(name) - 1) != 0)
        return QString();
    return QString::fromLocal8Bit(name);
}

bool isApplicationInstalled()
{
    // The data folder of the three programs, as getDataDirectory() names it; only looked at.
    const QString dataFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Torvaline");
    if (!QFileInfo(dataFolder).isDir())
        return false;
    return !UninstallEntry::displayName().isEmpty();
}

namespace {

// The soft limit before the raise, once raised; guarded by startMutex.
std::mutex startMutex;
bool limitRaised = false;
rlim_t startSoftLimit = 0;

// Sets the soft limit of open files to the one the process had, or raised to the hard one.
void setSoftFileLimit(bool raised)
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    limit.rlim_cur = raised ? limit.rlim_max : qMin(startSoftLimit, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

void raiseOpenFileLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    const rlim_t soft = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    const std::lock_guard<std::mutex> lock(startMutex);
    limitRaised = true;
    startSoftLimit = soft;
}

bool startedProgramFileLimit(quint64 *soft)
{
    const std::lock_guard<std::mutex> lock(startMutex);
    if (soft)
        *soft = quint64(startSoftLimit);
    return limitRaised;
}

namespace {

// Descriptors a lowered limit leaves free for the start itself and for other threads.
constexpr int kStartDescriptorRoom = 64;

// The number of descriptors the process holds, or -1 when it cannot be told.
int heldDescriptors()
{
    const QDir fds(QStringLiteral("/proc/self/fd"));
    if (!fds.exists())
        return -1;
    return int(fds.entryList(QDir::Files | QDir::System | QDir::NoDotAndDotDot).size());
}

// In a started program's own process, before its exec: only async-signal-safe calls.
[[noreturn]] void failStart(int reportFd, int error)
{
    (void)!::write(reportFd, &error, sizeof error);
    ::_exit(127);
}

// Also before the exec: every descriptor but the standard three is closed by the exec, whoever
// opened it and however, so the program holds none of this process's files, folders or
// connections. The descriptors stay usable until then. Without close_range (kernels before
// 5.11) each number below limit is marked.
void closeAllOnExec(int limit)
{
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    for (int fd = 3; fd < limit; ++fd)
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// One past the highest descriptor the process may hold.
int descriptorLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > rlim_t(INT_MAX))
        return INT_MAX;
    return int(limit.rlim_cur);
}

} // namespace

bool startProgramDetached(const QString &program, const QStringList &arguments,
                          const QString &workingDirectory)
{
    const QString path =
        program.contains(QLatin1Char('/')) ? program : QStandardPaths::findExecutable(program);
    if (path.isEmpty())
        return false;
    // Everything the child needs is made before the fork: a threaded process's child may not allocate.
    const QByteArray file = QFile::encodeName(path);
    std::vector<QByteArray> words{QFile::encodeName(program)};
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    const QByteArray folder = QFile::encodeName(workingDirectory);
    quint64 soft = 0;
    const bool setLimit = startedProgramFileLimit(&soft);
    struct rlimit limit {};
    if (setLimit && ::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        limit.rlim_cur = qMin(rlim_t(soft), limit.rlim_max);
    const int highest = descriptorLimit();

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        // The program runs in a session of its own and is not this process's child.
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0)
            failStart(report[1], errno);
        if (grandchild > 0)
            ::_exit(0);
        sigset_t none;
        sigemptyset(&none);
        ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
        struct sigaction byDefault {};
        byDefault.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &byDefault, nullptr);
        if (!folder.isEmpty() && ::chdir(folder.constData()) != 0)
            failStart(report[1], errno);
        if (setLimit)
            ::setrlimit(RLIMIT_NOFILE, &limit);
        closeAllOnExec(highest);
        ::execv(file.constData(), argv.data());
        failStart(report[1], errno);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return got == 0;
}

void closeDescriptorsOnExec()
{
    closeAllOnExec(descriptorLimit());
}

StartedProgramLimit::StartedProgramLimit()
{
    startMutex.lock();
    if (!limitRaised)
        return;
    const int held = heldDescriptors();
    if (held < 0 || rlim_t(held) + kStartDescriptorRoom > startSoftLimit)
        return;
    setSoftFileLimit(false);
    lowered = true;
}

StartedProgramLimit::~StartedProgramLimit()
{
    if (lowered)
        setSoftFileLimit(true);
    startMutex.unlock();
}
