// Helpers the restore's files share: the log texts of more than one step, the progress units
// and the parts of a clean path. Pure functions, any thread.
#pragma once

#include <QString>
#include <QtGlobal>

namespace RestoreFilesHelpers {

const char kCreatePath[] = "Could not create path: ";
const char kMove[] = "Unable to move from temporary to original path: ";
const char kLimit[] = "Reached connections limit";

// The progress bar's value in units of 2^shift bytes; the shift that makes maximum fit an int.
int progressUnits(qint64 bytes, int shift);
int unitShift(qint64 maximum);

// The folder that holds a clean path, and its last name.
QString parentOf(const QString &path);
QString nameOf(const QString &path);

} // namespace RestoreFilesHelpers
