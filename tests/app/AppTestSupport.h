// Helpers for the client program's tests: start the program or the test stand-in as a child
// process in the test's private folders, read the client log and a child's descriptor limits.
// Test thread only.
#pragma once

#include "DevServerFixture.h"
#include "TestEnvironment.h"

#include <QSettings>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// The client's log lines, without their time stamps ("[dd/MM/yyyy/hh:mm:ss+HH] ").
// Points the client started from this test at the in-process development server.
inline void writeServiceConfig(const TestEnvironment &env, const DevServerFixture &server)
{
    QSettings config(env.configHome() + QStringLiteral("/Torvaline/service.conf"), QSettings::IniFormat);
    config.setValue(QStringLiteral("data_server_host"), server.address());
    config.setValue(QStringLiteral("service_domain"), DevServerFixture::serviceDomain());
    config.setValue(QStringLiteral("extra_ca_file"), DevServerFixture::caFile());
}

inline QStringList logTexts(const QString &logPath)
{
    QFile file(logPath);
    QStringList texts;
    if (!file.open(QIODevice::ReadOnly))
        return texts;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.isEmpty())
            continue;
        const int end = line.indexOf("] ");
        texts << QString::fromUtf8(end < 0 ? line : line.mid(end + 2));
    }
    return texts;
}

// Starts a tray host (trayer) on the test's display, at the top right; true once it runs.
inline bool startTrayHost(QProcess &trayer)
{
    trayer.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                            QStringLiteral("right"), QStringLiteral("--widthtype"),
                                            QStringLiteral("request"), QStringLiteral("--height"),
                                            QStringLiteral("24")});
    return trayer.waitForStarted(30000);
}

inline void stopTrayHost(QProcess &trayer)
{
    trayer.terminate();
    trayer.waitForFinished(10000);
}

// The lines a child recorded in its TORVALINE_TEST_RECORD file so far.
inline QStringList recordedLines(const QString &recordPath)
{
    QFile file(recordPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

// The soft and hard limits of open files in a process's /proc limits; zeros when unreadable.
inline QPair<quint64, quint64> openFileLimits(qint64 pid)
{
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    if (!limits.open(QIODevice::ReadOnly))
        return {};
    for (const QByteArray &row : limits.readAll().split('\n')) {
        // "Max open files <soft> <hard> files"
        const QList<QByteArray> fields = row.simplified().split(' ');
        if (row.startsWith("Max open files") && fields.size() == 6)
            return {fields.at(3).toULongLong(), fields.at(4).toULongLong()};
    }
    return {};
}

// A child process with the test's environment (HOME, XDG folders, offscreen) plus extra values.
inline std::unique_ptr<QProcess> startChild(const QString &program, const QStringList &arguments,
                                            const QProcessEnvironment &extra = QProcessEnvironment())
{
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    for (const QString &key : extra.keys())
        environment.insert(key, extra.value(key));
    process->setProcessEnvironment(environment);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(program, arguments);
    return process;
}
