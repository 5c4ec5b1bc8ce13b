// Small system helpers shared by the client, the installer and the updater. Any thread.
#pragma once

#include <QString>

// The path without one leading "/"; other paths come back unchanged.
QString stripLeadingSlash(const QString &path);

// The computer's name: the host name; empty when the system cannot tell.
QString localComputerName();

// True when the client's data folder exists and the user's uninstall entry has a display name.
bool isApplicationInstalled();

// Always false: no caller needs to look at the running processes.
bool isProcessRunning(const QString &executableName);

// Raises the process's soft limit of open files to its hard limit, as programs that hold many
// files open do; a desktop session starts programs with a soft limit of 1,024.
void raiseOpenFileLimit();
