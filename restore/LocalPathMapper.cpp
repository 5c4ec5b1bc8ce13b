// LocalPathMapper: server paths as local paths ("/" + server path) and target checks.

#include "LocalPathMapper.h"

#include "PathUtils.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

namespace LocalPathMapper {

QString localPath(const QString &path)
{
    return QLatin1Char('/') + toServerPath(path);
}

bool exists(const QString &path)
{
    return QFileInfo::exists(localPath(path));
}

bool staysInside(const QString &target, const QString &base)
{
    if (target.contains(QLatin1Char('\\')) || target.contains(QChar(0)) || base.isEmpty())
        return false;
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
    const QString prefix = cleanBase.endsWith(QLatin1Char('/')) ? cleanBase
                                                                 : cleanBase + QLatin1Char('/');
    return cleanTarget.startsWith(prefix);
}

QString symbolicLinkOnTheWay(const QString &target, const QString &base)
{
    const QString cleanTarget = QDir::cleanPath(target);
    const QString cleanBase = QDir::cleanPath(base);
    if (!staysInside(cleanTarget, cleanBase) || cleanTarget == cleanBase)
        return QString();
    const QString rest = cleanTarget.mid(cleanBase.size()).mid(cleanBase.endsWith('/') ? 0 : 1);
    QString current = cleanBase;
    const QStringList parts = rest.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &part : parts) {
        current = current.endsWith(QLatin1Char('/')) ? current + part
                                                     : current + QLatin1Char('/') + part;
        const QFileInfo info(current);
        if (info.isSymLink())
            return current;
        if (!info.exists())
            break;
    }
    return QString();
}

} // namespace LocalPathMapper
