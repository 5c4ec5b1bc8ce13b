// System helpers over the Linux host name, the XDG data folder and the uninstall entry.
#include "SystemUtils.h"

#include "UninstallEntry.h"

#include <QFileInfo>
#include <QStandardPaths>

#include <mutex>

#include <sys/resource.h>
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

StartedProgramLimit::StartedProgramLimit()
{
    startMutex.lock();
    if (limitRaised)
        setSoftFileLimit(false);
}

StartedProgramLimit::~StartedProgramLimit()
{
    if (limitRaised)
        setSoftFileLimit(true);
    startMutex.unlock();
}
