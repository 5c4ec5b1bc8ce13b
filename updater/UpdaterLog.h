// The updater's log: every message, debug ones included, tagged "[UPDATER]: " and appended to
// the client's "application.log". Main thread only (the updater has no other).
#pragma once

#include <QString>
#include <QtGlobal>

namespace UpdaterLog {

// Takes the log folder (the client's data location, from the user's data folder) and the hour
// offset, and installs updaterLogMessageHandler.
void install();
// The log folder, ending in "/".
QString logDirectory();

} // namespace UpdaterLog

void updaterLogMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
