// Helpers of the updater tests: program folders in the data location holding the stub client
// (and the real updater), and what a stub recorded when it was started. Test's main thread.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <QStringList>

namespace UpdaterTest {

// Copies a program into the folder under the given name, executable; false on failure.
inline bool installProgram(const QString &program, const QString &folder, const QString &name)
{
    QDir().mkpath(folder);
    const QString target = folder + QLatin1Char('/') + name;
    QFile::remove(target);
    return QFile::copy(program, target)
           && QFile::setPermissions(target, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The lines the stub client in the folder wrote, one per start.
inline QStringList stubStarts(const QString &folder)
{
    QFile file(folder + QStringLiteral("/started.log"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The line a stub writes when started in its folder with the one empty argument.
inline QString startedLine(const QString &folder)
{
    return QStringLiteral("cwd=%1 argc=2 []").arg(folder);
}

} // namespace UpdaterTest
