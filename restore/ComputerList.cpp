// ComputerList: item texts of the computers list.

#include "ComputerList.h"

#include "ServiceConfig.h"

#include <QCoreApplication>

namespace ComputerList {

QString usedSizeText(const QString &usedSpace)
{
    bool ok = false;
    quint64 bytes = usedSpace.toULongLong(&ok);
    // Text that is no number, an empty one included, counts as 0 and shows as "0.0MB".
    if (!ok)
        bytes = 0;
    // Exactly 1073741824 bytes is the first size shown in GB, as "1.0GB"; one byte less rounds to
    // "1024.0MB".
    if (bytes > 1073741823ull)
        return QString::number(double(bytes) / 1073741824.0, 'f', 1)
               + QCoreApplication::translate("RestoreDialog", "GB");
    return QString::number(double(bytes) / 1048576.0, 'f', 1)
           + QCoreApplication::translate("RestoreDialog", "MB");
}

QString itemText(const ComputerInfo &computer)
{
    return computer.name + QLatin1Char('/') + computer.platform + QLatin1Char('/')
           + usedSizeText(computer.usedSpace);
}

bool isThisComputer(const ComputerInfo &computer, const QString &storedName)
{
    // Both must match, as computers of different platforms can share a name; the name's case
    // counts.
    return computer.name == storedName && computer.platform == ServiceConfig::platformName();
}

} // namespace ComputerList
