// System helpers that need nothing of the platform.
#include "SystemUtils.h"

QString stripLeadingSlash(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')))
        return path.mid(1);
    return path;
}

bool isProcessRunning(const QString &)
{
    return false;
}
