// Program start on Linux through QProcess::startDetached.

#include "ProcessLauncher.h"
#include "SystemUtils.h"

#include <QFileInfo>
#include <QProcess>

bool LinuxProcessLauncher::startDetached(const QString &program, const QStringList &arguments,
                                         const QString &workingDirectory)
{
    // The program gets the descriptor limit this process was started with, not its raised one.
    const StartedProgramLimit limit;
    return QProcess::startDetached(program, arguments, workingDirectory);
}

int LinuxProcessLauncher::shellExecute(const QString &verb, const QString &program,
                                       const QStringList &arguments)
{
    if (verb != QLatin1String("open"))
        return ShellAccessDenied;
    const QFileInfo info(program);
    if (!info.isFile())
        return ShellFileNotFound;
    if (!info.isExecutable())
        return ShellAccessDenied;
    return startDetached(program, arguments, QString()) ? ShellStarted : ShellOutOfResources;
}
