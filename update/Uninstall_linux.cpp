// Finding and ending the user's running clients through their lock files, /proc and process
// file descriptors. GUI thread (the waits block it for a bounded time).

#include "Uninstall.h"

#include "KeyProtector_linux.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

int openPidFd(qint64 pid)
{
    return int(::syscall(SYS_pidfd_open, pid_t(pid), 0));
}

bool signalPidFd(int fd, int signalNumber)
{
    return ::syscall(SYS_pidfd_send_signal, fd, signalNumber, nullptr, 0) == 0;
}

QByteArray readProcFile(qint64 pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

// The real and effective user ids from /proc/PID/status, which stays readable for processes
// that turned off their core dumps.
bool processUids(qint64 pid, uid_t *real, uid_t *effective)
{
    const QList<QByteArray> lines = readProcFile(pid, "status").split('\n');
    for (const QByteArray &line : lines) {
        if (!line.startsWith("Uid:"))
            continue;
        const QList<QByteArray> fields = line.mid(4).simplified().split(' ');
        if (fields.size() < 2)
            return false;
        bool ok1 = false, ok2 = false;
        *real = uid_t(fields.at(0).toUInt(&ok1));
        *effective = uid_t(fields.at(1).toUInt(&ok2));
        return ok1 && ok2;
    }
    return false;
}

// The program the process runs: its executable link where it can be read (a client without
// core dumps hides it), else the first argument it was started with.
QString processProgram(qint64 pid)
{
    const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
    if (!exe.isEmpty()) {
        const QString deleted = QStringLiteral(" (deleted)");
        return exe.endsWith(deleted) ? exe.chopped(deleted.size()) : exe;
    }
    const QByteArray cmdline = readProcFile(pid, "cmdline");
    const int end = cmdline.indexOf('\0');
    return QFile::decodeName(end < 0 ? cmdline : cmdline.left(end));
}

bool isInside(const QString &path, const QString &folder)
{
    QString base = QDir::cleanPath(folder);
    if (!base.endsWith(QLatin1Char('/')))
        base += QLatin1Char('/');
    return base != QLatin1String("./") && path.startsWith(base);
}

// Waits until every process of the descriptors has ended or the time is up; the descriptors
// of ended processes are closed and dropped.
void waitForEnd(QList<int> &fds, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!fds.isEmpty()) {
        QList<pollfd> polls;
        for (int fd : fds)
            polls.append({fd, POLLIN, 0});
        const int left = int(deadline.remainingTime());
        const int n = ::poll(polls.data(), nfds_t(polls.size()), left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        for (const pollfd &p : polls) {
            if (p.revents) {
                ::close(p.fd);
                fds.removeOne(p.fd);
            }
        }
    }
}

} // namespace

QString Uninstall::programConfigFolder()
{
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return config.isEmpty() ? QString() : QDir::cleanPath(config + QStringLiteral("/Torvaline"));
}

void Uninstall::keepQtSettingsInProgramFolder()
{
    const QString folder = programConfigFolder();
    if (folder.isEmpty())
        return;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder);
}

void Uninstall::removeConfigFiles()
{
    const QString folder = programConfigFolder();
    if (folder.isEmpty())
        return;
    // Only the key folder in its usual place, never one an option pointed elsewhere.
    const QString keys = QDir::cleanPath(LinuxKeyProtector::defaultOptions().fallbackFolder);
    const QFileInfo keysInfo(keys);
    if (keys == folder + QStringLiteral("/keys") && keysInfo.isDir() && !keysInfo.isSymLink())
        QDir(keys).removeRecursively();
    QFile::remove(folder + QStringLiteral("/QtProject.conf"));
    QDir().rmdir(folder);
}

QString Uninstall::lockFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
}

QList<qint64> Uninstall::lockedPids(const QString &folder)
{
    QList<qint64> pids;
    if (folder.isEmpty())
        return pids;
    const QString pattern = QStringLiteral("Torvaline-%1-*.lock").arg(::getuid());
    const QFileInfoList locks = QDir(folder).entryInfoList({pattern}, QDir::Files | QDir::Hidden);
    for (const QFileInfo &lock : locks) {
        QFile file(lock.filePath());
        if (!file.open(QIODevice::ReadOnly))
            continue;
        bool ok = false;
        const qint64 pid = file.readLine(32).trimmed().toLongLong(&ok);
        if (ok && pid > 1 && pid != ::getpid() && !pids.contains(pid))
            pids.append(pid);
    }
    return pids;
}

bool Uninstall::isOwnClient(qint64 pid, const QString &programName, const QStringList &programFolders)
{
    if (pid <= 1 || pid == ::getpid())
        return false;
    uid_t real = 0, effective = 0;
    if (!processUids(pid, &real, &effective) || real != ::getuid() || effective != ::getuid())
        return false;
    const QString program = processProgram(pid);
    if (QFileInfo(program).fileName() != programName)
        return false;
    if (!QDir::isAbsolutePath(program))
        return true;    // started through the search path; the name is all there is to check
    const QString clean = QDir::cleanPath(program);
    for (const QString &folder : programFolders)
        if (isInside(clean, folder))
            return true;
    return false;
}

QList<qint64> Uninstall::endClients(const QList<qint64> &pids, const QString &programName,
                                    const QStringList &programFolders, const Waits &waits)
{
    // The descriptor pins the process: a pid reused after the check is not signalled.
    QList<qint64> signalled;
    QList<int> fds;
    for (qint64 pid : pids) {
        const int fd = openPidFd(pid);
        if (fd < 0)
            continue;
        if (!isOwnClient(pid, programName, programFolders) || !signalPidFd(fd, SIGTERM)) {
            ::close(fd);
            continue;
        }
        signalled.append(pid);
        fds.append(fd);
    }
    waitForEnd(fds, waits.terminateMs);
    if (fds.isEmpty())
        return signalled;
    for (int fd : std::as_const(fds))
        signalPidFd(fd, SIGKILL);
    waitForEnd(fds, waits.killMs);
    for (int fd : std::as_const(fds))
        ::close(fd);
    return signalled;
}
