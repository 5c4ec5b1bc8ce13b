// System facts from uname, sysconf and /proc. Any thread.

#include "SystemInfo.h"

#include <QFile>

#include <cstdint>

#include <sys/utsname.h>
#include <unistd.h>

namespace {

quint64 minimumMappingAddress()
{
    QFile file(QStringLiteral("/proc/sys/vm/mmap_min_addr"));
    if (file.open(QIODevice::ReadOnly)) {
        bool ok = false;
        const quint64 value = file.readAll().trimmed().toULongLong(&ok);
        if (ok)
            return value;
    }
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? quint64(page) : 0;
}

// The last address of the user part of the address space, as the kernel's layout for the
// processor sets it (4-level page tables on x86-64, 48-bit on AArch64).
quint64 maximumMappingAddress()
{
#if defined(__x86_64__)
    return 0x7ffffffff000ull - 1;
#elif defined(__aarch64__)
    return 0xffffffffffffull;
#elif defined(__i386__)
    return 0xbfffffffull;
#else
    return quint64(UINTPTR_MAX);
#endif
}

} // namespace

SystemFacts readSystemFacts()
{
    SystemFacts facts;
    const long processors = sysconf(_SC_NPROCESSORS_ONLN);
    facts.logicalProcessors = processors > 0 ? int(processors) : 0;
    facts.minimumAddress = minimumMappingAddress();
    facts.maximumAddress = maximumMappingAddress();

    struct utsname names;
    if (uname(&names) == 0) {
        facts.machine = QString::fromLocal8Bit(names.machine);
        facts.haveVersion = true;
        facts.systemName = QString::fromLocal8Bit(names.sysname);
        facts.release = QString::fromLocal8Bit(names.release);
        facts.version = QString::fromLocal8Bit(names.version);
    }
    return facts;
}
