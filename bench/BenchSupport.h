// Helpers shared by the benchmarks. Any thread.
#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/resource.h>

// User plus system CPU seconds of the whole process so far.
inline double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6
           + double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}

// /proc entry of this process, or of another one by its pid.
inline QString procEntry(const char *name, qint64 pid = 0)
{
    return pid > 0 ? QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name))
                   : QStringLiteral("/proc/self/") + QLatin1String(name);
}

// Resets the peak resident size the kernel keeps for a process (Linux 4.0 and later).
inline void resetPeakResidentMemory(qint64 pid = 0)
{
    QFile refs(procEntry("clear_refs", pid));
    if (refs.open(QIODevice::WriteOnly))
        refs.write("5");
}

// A field of a process's status in MB, "VmHWM:" (peak resident) or "VmRSS:" (resident now).
inline double processMemoryMb(const char *field = "VmHWM:", qint64 pid = 0)
{
    QFile status(procEntry("status", pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toDouble() / 1024.0;
    }
    return 0;
}

// Points HOME and the XDG data, config and cache folders below the folder (made when missing).
inline void useBenchHome(const QString &home)
{
    const struct
    {
        const char *variable;
        const char *sub;
    } folders[] = {{"HOME", ""}, {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CONFIG_HOME", "/.config"},
                   {"XDG_CACHE_HOME", "/.cache"}};
    for (const auto &folder : folders) {
        QDir().mkpath(home + QLatin1String(folder.sub));
        qputenv(folder.variable, QFile::encodeName(home + QLatin1String(folder.sub)));
    }
}

// What the development server program prints when it listens; empty address when it did not.
struct DevServerAddress
{
    QString address;
    QString caFile;
    QString domain;
};

// Starts the development server program with the arguments and waits up to ten seconds for
// its address lines.
inline DevServerAddress startDevServer(QProcess *server, const QString &program, const QStringList &arguments)
{
    server->setProgram(program);
    server->setArguments(arguments);
    server->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server->start();
    DevServerAddress where;
    QDeadlineTimer serverStart(10000);
    while ((where.address.isEmpty() || where.caFile.isEmpty() || where.domain.isEmpty())
           && !serverStart.hasExpired()) {
        if (!server->canReadLine() && !server->waitForReadyRead(200))
            continue;
        while (server->canReadLine()) {
            const QString line = QString::fromUtf8(server->readLine()).trimmed();
            if (line.startsWith(QLatin1String("address ")))
                where.address = line.mid(8);
            else if (line.startsWith(QLatin1String("ca_file ")))
                where.caFile = line.mid(8);
            else if (line.startsWith(QLatin1String("service_domain ")))
                where.domain = line.mid(15);
        }
    }
    if (where.caFile.isEmpty() || where.domain.isEmpty())
        where.address.clear();
    return where;
}
