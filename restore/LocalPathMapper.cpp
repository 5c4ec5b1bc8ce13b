// LocalPathMapper: server paths as local paths ("/" + server path) and target checks.

#include "LocalPathMapper.h"

#include "PathUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace LocalPathMapper {

QString localPath(const QString &path)
{
    // Any leading slash is taken off before one is put on, so "home/a" and "/home/a" both give
    // "/home/a".
    return QLatin1Char('/') + toServerPath(path);
}

bool exists(const QString &path)
{
    return QFileInfo::exists(localPath(path));
}

// Compares texts only and does not ask the file system, so links on the way are not seen here.
bool staysInside(const QString &target, const QString &base)
{
    if (target.contains(QLatin1Char('\\')) || target.contains(QChar(0)) || base.isEmpty())
        return false;
    // Checked before cleanPath, which would resolve the dots: "/data/x/../y" is refused although
    // it would become "/data/y".
    const QStringList parts = target.split(QLatin1Char('/'));
    for (const QString &part : parts) {
        if (part == QLatin1String(".") || part == QLatin1String(".."))
            return false;
    }
    const QString cleanTarget = QDir::cleanPath(target);
    const QString cleanBase = QDir::cleanPath(base);
    if (!QDir::isAbsolutePath(cleanTarget) || !QDir::isAbsolutePath(cleanBase))
        return false;
    if (cleanTarget == cleanBase)
        return true;
    // The slash keeps "/data/ab" out of base "/data/a". The root already ends in one, and a second
    // would match nothing.
    const QString prefix = cleanBase.endsWith(QLatin1Char('/')) ? cleanBase
                                                                 : cleanBase + QLatin1Char('/');
    return cleanTarget.startsWith(prefix);
}

} // namespace LocalPathMapper
