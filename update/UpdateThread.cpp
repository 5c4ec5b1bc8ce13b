// The update thread: check, download and unpack on the worker; hand-over to the updater on
// the GUI thread.

#include "UpdateThread.h"

#include "Autostart.h"
#include "DownloadApplication.h"
#include "PathUtils.h"
#include "ProcessLauncher.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"
#include "StreamLog.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSharedPointer>

namespace {
// Both names are used as file names inside a program folder, to test a fresh download for
// completeness and, for the updater, to start it.
const char kUpdaterName[] = "TorvalineUpdater";
const char kClientName[] = "Torvaline";

// isFile() is needed beside isExecutable(), because a directory with its search bit set also
// counts as executable. Links are followed.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// Canonical paths resolve links and "..", so two spellings of one folder match. A missing path
// gives an empty string, and without the first test two missing folders would count as the same.
bool sameFolder(const QString &a, const QString &b)
{
    const QString canonical = QFileInfo(a).canonicalFilePath();
    return !canonical.isEmpty() && canonical == QFileInfo(b).canonicalFilePath();
}
} // namespace

UpdateThread::UpdateThread()
    : applicationExit([](int code) { QCoreApplication::exit(code); })
{
}

// The order matters: the interruption flag is set before the signal, so a worker that connects too
// late to receive stopRequested() still sees the flag in its next check. quit() ends the event
// loop of a worker that is waiting for the hand-over, and wait() blocks until run() has returned,
// since a QThread must not be destroyed while running.
UpdateThread::~UpdateThread()
{
    requestInterruption();
    emit stopRequested();
    quit();
    wait();
}

void UpdateThread::setApplicationExit(std::function<void(int)> exitFunction)
{
    // Must hold a callable: installUpdate() calls it without testing, and an empty std::function
    // throws.
    applicationExit = std::move(exitFunction);
}

QString UpdateThread::oldProgramFolderName() const
{
    // Only the last path component: "/d/A" gives "A". The updater puts its own base folder in
    // front.
    return QFileInfo(QCoreApplication::applicationDirPath()).fileName();
}

QString UpdateThread::newProgramFolderName() const
{
    return QFileInfo(updateDirectory).fileName();
}

void UpdateThread::run()
{
    // The event loop keeps the thread alive after a successful download until stopUpdater() or the
    // destructor quits it. On a failed check the thread finishes at once.
    if (checkForUpdate())
        exec();
}

bool UpdateThread::checkForUpdate()
{
    {
        // Made on the worker, so the queued resetEvents() is delivered to this thread. The inner
        // block drops it before the download begins.
        const QSharedPointer<StorageCommunication> storageCommunication(new StorageCommunication());
        connect(this, &UpdateThread::stopRequested, storageCommunication.data(),
                &StorageCommunication::resetEvents, Qt::QueuedConnection);
        // Tested after connecting: a stop request before the connection shows in the flag, a later
        // one arrives through the signal.
        if (isInterruptionRequested())
            return false;
        updateInfo = storageCommunication->checkUpdate(QString());
    }
    if (!updateInfo.success) {
        StreamLog::critical("Response error.");
        return false;
    }
    // Comes before the version is turned into a folder name by downloadUpdate().
    if (!DownloadApplication::isAcceptablePackage(updateInfo.version, updateInfo.location)) {
        StreamLog::critical("Update package refused:", updateInfo.version, updateInfo.location.toString());
        return false;
    }
    if (!DownloadApplication::isNewerVersion(updateInfo.version, ServiceConfig::clientVersion())) {
        StreamLog::critical("Update refused, version not newer than the running one:", updateInfo.version,
                            ServiceConfig::clientVersion());
        return false;
    }
    if (!downloadUpdate()) {
        StreamLog::critical("Problem with download.");
        return false;
    }
    StreamLog::warning("New version '", updateInfo.version, "' downloaded.");
    // Set before the signal, because the GUI thread may answer before emit returns and
    // onBackupStopped() would then drop the report. The store also follows the worker's last write
    // to updateDirectory, so the thread that takes the flag reads the finished path.
    awaitingStop = true;
    emit stopBackup(STOP_UPDATE);
    return true;
}

bool UpdateThread::downloadUpdate()
{
    StreamLog::warning("Downloading new update.");
    dataDirectory = getDataDirectory();
    DownloadApplication::removeSwapLeftovers(dataDirectory);
    // The package's file name (checked) without ".zip": the new version's program folder.
    updateDirectory = dataDirectory + QLatin1Char('/') + DownloadApplication::programFolderName(updateInfo.version);
    // A folder of this version left by an earlier attempt stays until a new one is complete;
    // never the running or the registered client's.
    const bool earlier = QFileInfo::exists(updateDirectory) || QFileInfo(updateDirectory).isSymLink();
    // The isSymLink() part catches a dangling link, for which exists() returns false although the
    // name is taken.
    if (earlier) {
        // An empty result leaves only the running client's folder to compare with.
        const QString registered = Autostart::program();
        if (sameFolder(updateDirectory, QCoreApplication::applicationDirPath())
            || (!registered.isEmpty() && sameFolder(updateDirectory, QFileInfo(registered).path()))) {
            StreamLog::critical("Update folder is in use:", updateDirectory);
            return false;
        }
    }
    // With an earlier folder "/d/X" the package goes to "/d/.X.new" beside it; otherwise straight
    // to "/d/X".
    const QString downloadDirectory = earlier ? QFileInfo(updateDirectory).path() + QStringLiteral("/.")
                                                    + QFileInfo(updateDirectory).fileName() + QStringLiteral(".new")
                                              : updateDirectory;

    DownloadApplication downloader(downloadDirectory, updateInfo.location, updateInfo.hash, nullptr);
    connect(this, &UpdateThread::stopRequested, &downloader, &DownloadApplication::abort, Qt::QueuedConnection);
    if (isInterruptionRequested())
        return false;
    // Stays false throughout; a stop reaches the download through abort() instead.
    const bool cancelled = false;
    if (!downloader.download(&cancelled))
        return false;
    // Tested before the swap, so an incomplete package never displaces the earlier folder.
    if (!isCompleteProgramFolder(downloadDirectory)) {
        StreamLog::critical("Update package lacks the client or the updater:", updateDirectory);
        DownloadApplication::removeDir(downloadDirectory);
        return false;
    }
    if (earlier) {
        StreamLog::warning("Replacing an earlier download:", updateDirectory);
        if (!DownloadApplication::replaceFolder(downloadDirectory, updateDirectory)) {
            StreamLog::critical("Update folder could not be replaced:", updateDirectory);
            DownloadApplication::removeDir(downloadDirectory);
            return false;
        }
    }
    return true;
}

bool UpdateThread::isCompleteProgramFolder(const QString &folder) const
{
    return isExecutableFile(folder + QLatin1Char('/') + QLatin1String(kClientName))
           && isExecutableFile(folder + QLatin1Char('/') + QLatin1String(kUpdaterName));
}

void UpdateThread::onBackupStopped()
{
    // Only the answer to this thread's own stop request, and only once.
    if (awaitingStop.exchange(false))
        installUpdate();
}

void UpdateThread::installUpdate()
{
    // Runs on the GUI thread, once the engine has reported its stop.
    const QString updater = updateDirectory + QLatin1Char('/') + QLatin1String(kUpdaterName);
    if (updateDirectory.isEmpty() || !QFileInfo(updater).isFile()) {
        StreamLog::critical("Updater doesn't exist.");
        stopUpdater();
        return;
    }
    // The names of the real folders, passed as two arguments.
    const QStringList arguments{oldProgramFolderName(), newProgramFolderName()};
    ProcessLauncher *launcher = ProcessLauncher::instance();
    int result = launcher->shellExecute(QStringLiteral("open"), updater, arguments);
    StreamLog::warning("Update result: ", result);
    // Only a denied start is tried again, with the "runas" verb; any other error goes straight to
    // the test below, which judges the last result.
    if (result == ProcessLauncher::ShellAccessDenied) {
        result = launcher->shellExecute(QStringLiteral("runas"), updater, arguments);
        StreamLog::warning("Update result sec: ", result);
    }
    // Values up to and including the limit mean failure. The client then keeps running, and as
    // awaitingStop is already taken, a further stop report does not retry.
    if (result <= ProcessLauncher::ShellErrorLimit) {
        StreamLog::critical("TorvalineUpdater doesn't work this time :( path: ", updateDirectory);
        emit showMessageInSystray(QStringLiteral("Failed to apply update"), QSystemTrayIcon::Information,
                                  ACTION_NONE);
    } else {
        StreamLog::warning("Stopping Application.");
        // The default only asks the main event loop to end and returns, so stopUpdater() below
        // still runs.
        applicationExit(0);
    }
    stopUpdater();
}

void UpdateThread::stopUpdater()
{
    StreamLog::warning("Stopping Updater.");
    // Lets exec() in run() return, which finishes the thread.
    quit();
}
