// Text form of the system facts for crash reports. Any thread.

#include "SystemInfo.h"

namespace {

// Builds the system text of a crash report in two steps: readSystemFacts gathers the values and
// formatSystemInformation only formats what it is given. Machine names are matched exactly, so
// "aarch64" is reported as unknown.
QString processorType(const QString &machine)
{
    if (machine == QLatin1String("x86_64") || machine == QLatin1String("amd64"))
        return QStringLiteral("x64");
    static const char *const x86[] = {"i386", "i486", "i586", "i686", "x86"};
    for (const char *name : x86)
        if (machine == QLatin1String(name))
            return QStringLiteral("x86");
    return QStringLiteral("unknown");
}

} // namespace

QString formatSystemInformation(const SystemFacts &facts)
{
    QString text = QStringLiteral("System information: \n");
    text += QStringLiteral("Logical processors: ") + QString::number(facts.logicalProcessors);
    text += QStringLiteral("\nProcessor type: ") + processorType(facts.machine) + QLatin1Char('\n');
    // Both addresses are hexadecimal without a prefix: a minimum of 65536 is written as 10000.
    text += QStringLiteral("Application address space: ") + QString::number(facts.minimumAddress, 16)
            + QLatin1Char('-') + QString::number(facts.maximumAddress, 16) + QLatin1Char('\n');
    // Without a version the text ends with the line break of the address line.
    if (facts.haveVersion)
        text += QStringLiteral("OS version: ") + facts.systemName + QLatin1Char(' ') + facts.release
                + QStringLiteral(", build: ") + facts.version;
    return text;
}

QString systemInformation()
{
    return formatSystemInformation(readSystemFacts());
}
