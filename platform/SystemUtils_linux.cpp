// System helpers over the Linux host name, the XDG data folder and the uninstall entry.
#include "SystemUtils.h"

#include "UninstallEntry.h"

#include <QFileInfo>
#include <QStandardPaths>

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

void raiseOpenFileLimit()
{
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}
