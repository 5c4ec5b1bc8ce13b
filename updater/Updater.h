// The updater: records that an update was tried, starts the new client and registers it, or
// falls back to the old client. Main thread only; no event loop.
#pragma once

#include <QString>
#include <QStringList>

// The two program folder names of the command line.
struct UpdateArgs
{
    QString oldDir;
    QString newDir;
};

// The run after the log is set up: arguments as the application received them (program name
// first); the exit code (1 new client started, 0 fell back, 1 wrong arguments).
int runUpdater(const QStringList &arguments);

// Starts the new client and registers it; on failure records it and starts the old one.
// true when the new client started.
bool performUpdate(const UpdateArgs &args);

// Starts the program detached in its own folder; true when it was started.
bool startApplication(const QString &exePath);
