// Crash handling: fatal signals and std::terminate write the crash lines into the log and a crash
// record beside it with async-signal-safe calls only; a later, healthy process reads the record,
// resolves the symbol names and offers the report. Installed once on the GUI thread at start-up.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

struct CrashFrame
{
    quint64 pc = 0;
    quint64 sp = 0;
    quint64 fp = 0;
};

// What a crashed process left behind: its signal, its frames and its memory map.
struct CrashRecord
{
    int signal = 0;
    QList<CrashFrame> frames;
    QByteArray maps;    // the crashed process's /proc/self/maps
};

// The crash record's file in the data folder.
QString crashRecordPath(const QString &dataDirectory);

// Installs the handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT (on an alternate stack
// for this thread) and a terminate handler. The log lines go to logFilePath with the log's time
// stamp and UTC-offset text; the record goes to crashRecordPath(dataDirectory). Everything the
// handler writes is prepared here, including the system information.
void installCrashHandler(const QString &dataDirectory, const QString &logFilePath,
                         const QByteArray &utcOffsetText);

// Turns off core dumps of this process: the crash report takes their place.
void disableCoreDumps();

// Ends the process with SIGABRT without a crash report (a fatal log message already said why).
[[noreturn]] void abortWithoutCrashReport();

// Reads a crash record and removes its file; false when there is none or it does not parse.
// Only one of several processes calling this for the same file gets the record.
bool takeCrashRecord(const QString &path, CrashRecord *record);
bool parseCrashRecord(const QByteArray &text, CrashRecord *record);

// One line per frame: "called from <pc>\tSTACK <sp>\tFRAME <fp>\t<symbol>\n", with the symbol
// names looked up in the program files the record's memory map names.
QString stackTrace(const CrashRecord &record);
QString stackTraceLine(const CrashFrame &frame, const QString &symbol);

// The name of the function holding a code address, looked up in the program files of a memory
// map; `exact` is false for return addresses (the call lies just before). Empty when unknown.
QString symbolForAddress(const QByteArray &maps, quint64 address, bool exact);
