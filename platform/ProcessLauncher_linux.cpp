// Program start on Linux, detached, with the descriptor limit this process was started with.

#include "ProcessLauncher.h"
#include "SystemUtils.h"

#include <QFileInfo>

// Starts programs through startProgramDetached and turns shell-style requests into result codes.
// shellExecute checks the verb and the file first, then hands over to startDetached with an empty
// working directory, so the program gets this process's.
bool LinuxProcessLauncher::startDetached(const QString &program, const QStringList &arguments,
                                         const QString &workingDirectory)
{
    return startProgramDetached(program, arguments, workingDirectory);
}

int LinuxProcessLauncher::shellExecute(const QString &verb, const QString &program,
                                       const QStringList &arguments)
{
    if (verb != QLatin1String("open"))
        return ShellAccessDenied;
    const QFileInfo info(program);
    // isFile follows symbolic links and is false for a folder, so a folder gives
    // ShellFileNotFound, not ShellAccessDenied.
    if (!info.isFile())
        return ShellFileNotFound;
    if (!info.isExecutable())
        return ShellAccessDenied;
    return startDetached(program, arguments, QString()) ? ShellStarted : ShellOutOfResources;
}
