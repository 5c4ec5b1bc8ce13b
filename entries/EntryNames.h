// EntryNames: the check that keeps server-supplied names usable as one local path component,
// and the listing filters built on it. Any thread.
#pragma once

#include <QString>
#include <QVariant>

namespace EntryNames {

// A name that is one path component: not empty, not "." or "..", without "/", "\" or NUL.
bool isSafeName(const QString &name);
// A "/"-joined listed directory name whose every component is safe.
bool isSafePath(const QString &path);

// Logs that a listed name was refused.
void logRefusedName(const QString &name);

// A "files" reply without the elements whose "name" is not safe (each logged).
QVariant safeFiles(const QVariant &reply);
// A "directories" reply without the elements (at any depth) whose "name" is not safe.
QVariant safeDirectories(const QVariant &reply);

} // namespace EntryNames
