// Starting other programs (the stand-in for the shell's program start). The launcher in use is
// process-wide; tests install a recording one. Call from the programs' main threads.
#pragma once

#include <QString>
#include <QStringList>

class ProcessLauncher
{
public:
    // The shell's answers: above ShellErrorLimit when the program was started.
    enum ShellResult {
        ShellOutOfResources = 0,
        ShellFileNotFound = 2,
        ShellAccessDenied = 5,
        ShellErrorLimit = 32,
        ShellStarted = 42
    };

    virtual ~ProcessLauncher();

    // Starts the program detached with these arguments in workingDirectory (empty: the
    // caller's); true when it was started.
    virtual bool startDetached(const QString &program, const QStringList &arguments,
                               const QString &workingDirectory) = 0;
    // The shell's start of a program with a verb ("open", or "runas" for a start with raised
    // rights): a ShellResult, above ShellErrorLimit when started.
    virtual int shellExecute(const QString &verb, const QString &program, const QStringList &arguments) = 0;

    // The installed launcher, or the platform's own.
    static ProcessLauncher *instance();
    // Installs a launcher (not owned); nullptr returns to the platform's own.
    static void setInstance(ProcessLauncher *launcher);
};

// Starts programs with QProcess, arguments passed as a list (no shell in between).
class LinuxProcessLauncher : public ProcessLauncher
{
public:
    bool startDetached(const QString &program, const QStringList &arguments,
                       const QString &workingDirectory) override;
    // "open" starts the program; Linux has no raised-rights start, so "runas" (like any other
    // verb) starts nothing and answers ShellAccessDenied.
    int shellExecute(const QString &verb, const QString &program, const QStringList &arguments) override;
};
