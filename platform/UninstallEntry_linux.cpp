// The uninstall entry as a group of an INI file in the user's config folder.

#include "UninstallEntry.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace UninstallEntry {

namespace {
const char kKey[] = "Torvaline";
} // namespace

QString filePath()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Torvaline/uninstall.ini");
}

void write(const Values &values)
{
    QSettings settings(filePath(), QSettings::IniFormat);
    settings.remove(QLatin1String(kKey));
    settings.beginGroup(QLatin1String(kKey));
    for (const auto &value : values)
        settings.setValue(value.first, value.second);
    settings.endGroup();
    settings.sync();
}

void remove()
{
    bool empty = false;
    {
        QSettings settings(filePath(), QSettings::IniFormat);
        settings.remove(QLatin1String(kKey));
        settings.sync();
        empty = settings.allKeys().isEmpty();
    }
    // Nothing else in the file: the file goes, and its folder when nothing else is in it.
    if (empty) {
        QFile::remove(filePath());
        QDir().rmdir(QFileInfo(filePath()).path());
    }
}

QVariant value(const QString &name)
{
    QSettings settings(filePath(), QSettings::IniFormat);
    return settings.value(QLatin1String(kKey) + QLatin1Char('/') + name);
}

QString displayName()
{
    return value(QStringLiteral("DisplayName")).toString();
}

} // namespace UninstallEntry
