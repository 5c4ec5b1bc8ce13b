// Path helpers of the storage layer: the server form of a local path, the data directory
// shared by the three programs, and the user's standard folders. Callable from any thread.
#pragma once

#include <QStandardPaths>
#include <QString>
#include <QStringList>

// The path as the server names it: without one leading "/".
QString toServerPath(const QString &path);

// The per-user data folder of all three programs, created if missing (mode 0700).
QString getDataDirectory();
// The same for the log's own opening, which cannot log: the line about a narrowed folder
// goes into narrowedLine (left empty when there was nothing to narrow).
QString getDataDirectory(QString *narrowedLine);

// Makes a data folder readable by its owner only: created 0700 when missing, an existing one
// with wider modes narrowed, with one log line. False when it cannot be had.
bool makePrivateFolder(const QString &path);

// Makes a data file readable by its owner only: created empty with mode 0600 when missing, an
// existing one narrowed to 0600. Call before the file is first written.
bool makePrivateFile(const QString &path);

// Narrows an existing file to 0600; a missing one is left missing. False when it cannot be had.
bool narrowPrivateFile(const QString &path);

// The path of a standard folder when it exists, otherwise a null string.
QString getStorageLocation(QStandardPaths::StandardLocation location);

// The existing folders among desktop, documents, movies, music and pictures, or the home folder.
QStringList getDefaultBackupFolders();
