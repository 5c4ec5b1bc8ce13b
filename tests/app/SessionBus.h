// A session bus of a test's own: dbus-daemon with its socket in /tmp, starting no services but
// those whose files lie in the folder given. Test thread.
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QIODevice>
#include <QProcess>
#include <QString>

class PrivateSessionBus
{
public:
    ~PrivateSessionBus()
    {
        if (daemon.state() == QProcess::NotRunning)
            return;
        daemon.terminate();
        daemon.waitForFinished(10000);
    }

    // The bus's address once it listens; empty when it did not start. The bus's files go to
    // folder; with serviceFolder, the bus starts the services its files name when asked.
    QString start(const QString &folder, const QString &serviceFolder = QString())
    {
        const QString config = folder + QStringLiteral("/session-bus.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return QString();
        const QByteArray services = serviceFolder.isEmpty()
                                        ? QByteArray()
                                        : "  <servicedir>" + serviceFolder.toUtf8() + "</servicedir>\n";
        file.write("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:tmpdir=/tmp</listen>\n"
                   + services
                   + "  <policy context=\"default\">\n"
                     "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                     "    <allow eavesdrop=\"true\"/>\n"
                     "    <allow own=\"*\"/>\n"
                     "  </policy>\n"
                     "</busconfig>\n");
        file.close();
        daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config,
                                                     QStringLiteral("--nofork"), QStringLiteral("--print-address")});
        if (!daemon.waitForStarted(30000))
            return QString();
        QElapsedTimer waited;
        waited.start();
        while (!daemon.canReadLine() && waited.elapsed() < 30000 && daemon.state() == QProcess::Running)
            daemon.waitForReadyRead(1000);
        return QString::fromUtf8(daemon.readLine().trimmed());
    }

private:
    QProcess daemon;
};
