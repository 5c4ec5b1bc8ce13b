// File times as UTC seconds. QFileInfo gives them only as local time, and each conversion to
// and from local time looks the time zone up again (a stat of /etc/localtime when TZ is unset).

#include "FileTimes.h"

#include <QFile>

#include <sys/stat.h>

qint64 modificationSeconds(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return 0;
    return qint64(status.st_mtim.tv_sec);
}
