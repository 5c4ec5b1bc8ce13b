// Program start on Linux through QProcess::startDetached.

#include "ProcessLauncher.h"

#include <QFileInfo>
#include <QProcess>

bool LinuxProcessLauncher::startDetached(const QString &program, const QStringList &arguments,
                                         const QString &workingDirectory)
{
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
