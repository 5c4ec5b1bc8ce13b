// Small system helpers shared by the client, the installer and the updater. Any thread.
#pragma once

#include <QString>
#include <QStringList>

// The path without one leading "/"; other paths come back unchanged.
QString stripLeadingSlash(const QString &path);

// The computer's name: the host name; empty when the system cannot tell.
QString localComputerName();

// True when the client's data folder exists and the user's uninstall entry has a display name.
bool isApplicationInstalled();

// Always false: no caller needs to look at the running processes.
bool isProcessRunning(const QString &executableName);

// Raises the process's soft limit of open files to its hard limit, as programs that hold many
// files open do; a desktop session starts programs with a soft limit of 1,024. The soft limit
// the process had is remembered for the programs it starts.
void raiseOpenFileLimit();

// The soft limit of open files a started program is to get: the one the process had before
// raiseOpenFileLimit. False when the limit was not raised (a program then inherits the process's).
bool startedProgramFileLimit(quint64 *soft);

// Starts program (found on PATH when it names no folder) detached with these arguments in
// workingDirectory (empty: this process's), with the soft limit of open files above set in the
// program's own process only, so the start needs no lower limit here. True when it was started.
bool startProgramDetached(const QString &program, const QStringList &arguments,
                          const QString &workingDirectory);

// For a start that this process does not make itself (one inside a library): marks every
// descriptor the process holds but the standard three to be closed by an exec, as
// startProgramDetached does in the program's own process, so the program gets none of them.
void closeDescriptorsOnExec();

// For a start that this process cannot set the limit for itself (one inside a library): while
// one lives, the process's soft limit of open files is the one it had before raiseOpenFileLimit,
// so the program inherits that one, but only while the descriptors held leave room below it for
// the start and for other threads; otherwise the raised limit stays, so that the start (and
// every other open meanwhile) does not fail. Starts take turns across threads; keep the scope
// to the start itself.
class StartedProgramLimit
{
public:
    StartedProgramLimit();
    ~StartedProgramLimit();
    StartedProgramLimit(const StartedProgramLimit &) = delete;
    StartedProgramLimit &operator=(const StartedProgramLimit &) = delete;

private:
    bool lowered = false;
};
