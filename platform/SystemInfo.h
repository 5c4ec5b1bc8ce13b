// A short description of the processor and the operating system, for crash reports.
// Callable from any thread.
#pragma once

#include <QString>
#include <QtGlobal>

// What the system says about itself (uname and sysconf on Linux).
struct SystemFacts
{
    int logicalProcessors = 0;
    QString machine;               // uname's machine field, e.g. "x86_64"
    quint64 minimumAddress = 0;    // lowest address a program may map
    quint64 maximumAddress = 0;    // highest address of the program's address space
    bool haveVersion = false;
    QString systemName;            // e.g. "Linux"
    QString release;               // e.g. "6.1.0-13-amd64"
    QString version;               // the kernel's build text
};

SystemFacts readSystemFacts();

// "System information: \n", the processor count and type, the address space and, when known,
// the system version; no line break at the end unless the version is missing.
QString formatSystemInformation(const SystemFacts &facts);

// formatSystemInformation(readSystemFacts()).
QString systemInformation();
