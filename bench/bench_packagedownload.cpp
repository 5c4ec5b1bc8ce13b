// Package download benchmark: one self-update of the client (check, download, SHA-1, unpack)
// with a large package, served over loopback TLS by a child run of this program so that only
// the client's side counts; prints how far it raised this process's peak memory. Main thread.

#include "BenchSupport.h"
#include "DevServerFixture.h"
#include "DownloadApplication.h"
#include "EngineTypes.h"
#include "PathUtils.h"
#include "ServiceConfig.h"
#include "UpdateThread.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>

namespace {

// Used twice: the server offers it as the update, and main derives the unpacked folder's name from
// it, so both must use the same string.
const char kVersion[] = "2.0";

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        fprintf(stderr, "%s\n", qPrintable(text));
}

// A package of the updater, the client and a stored payload that makes it `bytes` long (about).
bool writePackage(const QString &path, qint64 bytes)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    // These flags are mode 755: read, write and execute for the owner, read and execute for the
    // rest.
    const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const struct
    {
        const char *name;
        QByteArray data;
    } programs[] = {{"TorvalineUpdater", "#!/bin/sh\n"}, {"Torvaline", "#!/bin/sh\n"}};
    for (const auto &program : programs) {
        QuaZipNewInfo info(QString::fromLatin1(program.name));
        info.setPermissions(executable);
        QuaZipFile file(&zip);
        // The last 0 is the compression method, "stored": the data goes in as it is, so the
        // package size follows from the sizes written.
        if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, 0) || file.write(program.data) != program.data.size())
            return false;
        // An archive can have only one entry open for writing, so each is closed before the next
        // begins.
        file.close();
    }
    QuaZipNewInfo info(QStringLiteral("payload.bin"));
    info.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, info, nullptr, 0, 0))
        return false;
    // Data that does not repeat within a piece, cheap to make.
    QByteArray piece(1 << 20, Qt::Uninitialized);
    // The state carries on from piece to piece, so later pieces do not repeat the first. It must
    // not start at zero, where xorshift stays.
    quint64 state = 0x9e3779b97f4a7c15ULL;
    // Writes whole pieces of 1 MiB, so a size in between would be rounded up; main passes whole
    // MiB.
    for (qint64 written = 0; written < bytes; written += piece.size()) {
        auto *words = reinterpret_cast<quint64 *>(piece.data());
        for (int i = 0; i < piece.size() / 8; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            words[i] = state;
        }
        if (file.write(piece) != piece.size())
            return false;
    }
    file.close();
    // Writes the archive's directory, without which the file cannot be opened as a zip. The error
    // is therefore asked for afterwards.
    zip.close();
    return zip.getZipError() == UNZ_OK;
}

// The child: serves the package (mapped, not read) until its standard input closes.
int serve(const QString &packagePath)
{
    QFile package(packagePath);
    if (!package.open(QIODevice::ReadOnly))
        return 1;
    // Pages are loaded as they are sent, so the child need not hold a copy of the package.
    uchar *mapped = package.map(0, package.size());
    if (!mapped)
        return 1;
    DevServerFixture server;
    if (!server.isRunning())
        return 1;
    // fromRawData does not copy, so the mapping must last as long as the server uses it. `package`
    // is declared before `server` and is therefore destroyed after it.
    server.setUpdate(QString::fromLatin1(kVersion),
                     QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), package.size()));
    printf("address %s\nca_file %s\nservice_domain %s\n", qPrintable(server.address()),
           qPrintable(DevServerFixture::caFile()), DevServerFixture::Domain);
    // Standard output to a pipe is buffered in full, so without the flush the parent would not see
    // the address while this process waits below.
    fflush(stdout);
    // Blocks until the parent closes the pipe; should the parent die, the pipe closes too and the
    // child does not stay behind.
    while (getchar() != EOF) {
    }
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    // Called before the application object and everything after it, so paths looked up later can
    // already fall under the temporary home.
    useBenchHome(home.path());

    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    registerEngineMetaTypes();
    qInstallMessageHandler(quietHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Self-update with a large package: peak memory."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("megabytes"), QStringLiteral("Package size in MiB."),
                                        QStringLiteral("MB"), QStringLiteral("768"));
    // Internal: the serving child.
    const QCommandLineOption serveOption(QStringLiteral("serve"), QString(), QStringLiteral("PACKAGE"));
    parser.addOptions({sizeOption, serveOption});
    parser.process(app);
    // The serving child leaves here, after the same setup with a temporary home of its own.
    if (parser.isSet(serveOption))
        return serve(parser.value(serveOption));

    QTextStream out(stdout);
    // Shifting by 20 turns MiB into bytes: 768 becomes 805306368.
    const qint64 bytes = parser.value(sizeOption).toLongLong() << 20;
    const QString packagePath = home.path() + QStringLiteral("/served.zip");
    out << "Writing a package of " << (bytes >> 20) << " MiB ...\n";
    out.flush();
    if (!writePackage(packagePath, bytes)) {
        out << "Could not write the package.\n";
        return 1;
    }
    const qint64 packageBytes = QFileInfo(packagePath).size();

    QProcess server;
    // Starts this same program as the server, in a separate process, so its memory and CPU time
    // stay out of the figures below.
    const DevServerAddress where =
        startDevServer(&server, QCoreApplication::applicationFilePath(), {QStringLiteral("--serve"), packagePath});
    if (where.address.isEmpty()) {
        out << "The serving child did not start.\n";
        return 1;
    }
    // Must be done before the update thread starts, so that it contacts the child and accepts its
    // certificate.
    ServiceConfig::setOverride(where.address, where.domain, where.caFile);
    ServiceConfig::installSslConfiguration();

    // Writing the package has already raised the peak. After the reset it starts again from the
    // current resident size, which the next line takes as the base.
    resetPeakResidentMemory();
    const double residentBefore = processMemoryMb("VmHWM:");
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    bool downloaded = false;
    {
        UpdateThread thread;
        QEventLoop loop;
        // With the loop as context object the lambda runs in this thread, so `downloaded` needs no
        // lock. Both connections are made before the start, so no signal is missed.
        QObject::connect(&thread, &UpdateThread::stopBackup, &loop, [&] {
            downloaded = true;
            loop.quit();
        });
        // Ends the wait when the thread finishes without stopBackup as well; `downloaded` then
        // stays false and the run counts as failed.
        QObject::connect(&thread, &QThread::finished, &loop, &QEventLoop::quit);
        thread.start();
        loop.exec();
    }
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;
    // Both readings are peaks, so this is how far the update went above the starting level, even
    // if the memory was released again.
    const double peakRise = processMemoryMb("VmHWM:") - residentBefore;
    const QString unpacked = getDataDirectory() + QLatin1Char('/')
                             + DownloadApplication::programFolderName(QString::fromLatin1(kVersion))
                             + QStringLiteral("/payload.bin");
    // The signal alone is not enough: the unpacked payload must also have its full length. A
    // missing file has size 0.
    const bool complete = downloaded && QFileInfo(unpacked).size() >= bytes;
    // Gives the child end of file on its standard input, which ends its loop in serve.
    server.closeWriteChannel();
    server.waitForFinished(10000);

    out << "package body: " << packageBytes << " bytes (" << QString::number(double(packageBytes) / (1 << 20), 'f', 1)
        << " MiB)\n"
        << "update: " << (complete ? "downloaded, verified and unpacked" : "FAILED") << "\n"
        << "wall: " << QString::number(seconds, 'f', 1) << " s, cpu: " << QString::number(cpu, 'f', 1) << " s\n"
        << "peak resident memory raised by: " << QString::number(peakRise, 'f', 1) << " MB (goal: below 50 MB)\n";
    // Depends only on the update being complete; the memory goal is printed for the reader to
    // judge.
    return complete ? 0 : 1;
}
