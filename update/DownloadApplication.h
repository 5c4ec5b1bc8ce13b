// DownloadApplication: self-update helpers shared by the client, the installer and the updater:
// the package download with its SHA-1 check and unpacking (one object per download, used on
// its caller's thread), and stateless static operations on the caller's thread: registration
// of the client for the current user, program start, folder copy and removal, and the
// settings upload to the server. Defined in files by job: PackageDownload, PackageUnpack,
// ProgramFolder, DesktopRegistration, SettingsUpload; the rest in DownloadApplication.cpp.
#pragma once

#include "TransferWatch.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QFile;
class QNetworkAccessManager;
class QNetworkReply;
class QProgressBar;

// Limits of one unpack: the total size of the unpacked entries, and how far one entry may expand
// beyond its compressed size (entries up to ratioFloorBytes are not held to the ratio).
struct UnpackLimits
{
    qint64 totalBytes = qint64(1) << 30;
    qint64 expansionRatio = 200;
    qint64 ratioFloorBytes = qint64(1) << 20;
};

// Limits of one package download: the body's size (a larger announced length fails at once);
// how long the reply may go without receiving anything, as for the server requests; and the
// whole download's time, the base plus the expected size (the length the package's own 2xx
// answer announces, after any redirect; else maxBytes) at the given rate. Besides, the lowest
// rate of bulk transfers holds (TransferWatch). Only the 2xx answer's body counts.
struct DownloadLimits
{
    qint64 maxBytes = UnpackLimits().totalBytes;
    int stallMs = 120 * 1000;
    qint64 overallBaseMs = 10 * 60 * 1000;
    qint64 overallBytesPerSecond = 16 * 1024;
};

class DownloadApplication : public QObject
{
    Q_OBJECT

public:
    // A downloader of the package at url into targetDir (made by download, which refuses an
    // existing one); the progress bar (not owned) may be null.
    DownloadApplication(const QString &targetDir, const QUrl &url, const QByteArray &expectedHash,
                        QProgressBar *progressBar);
    ~DownloadApplication() override;

    // Downloads the package, checks its SHA-1, saves it as targetDir + "/" + the URL's file
    // name and unpacks it there; true when all of it succeeded. targetDir must not exist yet:
    // everything goes into a new folder beside it, renamed to targetDir once complete, and
    // removed on any failure. The body is written to the file and hashed as it arrives, within
    // the limits. Waits in a local event loop; *cancelled (owned by the caller, set while the
    // download runs) is only read.
    bool download(const bool *cancelled);
    void setLimits(const DownloadLimits &limits);
    // Whether the SHA-1 of data, as lower-case hexadecimal text, equals the expected hash.
    bool verifyHash(const QByteArray &data) const;

    // The program folder of a client version: "Torvaline-<version>-<platform>".
    static QString programFolderName(const QString &version);
    // Whether an announced package may be installed: a version of dot-separated numbers and an
    // https location whose file is programFolderName(version) + ".zip".
    static bool isAcceptablePackage(const QString &version, const QUrl &location);
    // Whether a version of dot-separated numbers is above another, part by part as numbers
    // (missing parts count 0); false when either is not of that form.
    static bool isNewerVersion(const QString &version, const QString &than);

    // Extracts every entry of the archive into a new folder beside targetDir and renames it to
    // targetDir once all entries are in it; an existing targetDir is refused untouched. An
    // entry whose name would leave the folder, any read or write failure, or a size beyond the
    // limits fails the whole unpack and removes the new folder.
    static bool unpack(const QString &zipPath, const QString &targetDir, const UnpackLimits &limits = UnpackLimits());

    // Sends the backup settings to the server ("config/write"); true when the server accepted
    // them. Blocks until the server has answered.
    static bool saveConfigurationToServer();

    // Registration. Each returns true whatever the outcome of the writes.
    // Autostart entry for the executable (made absolute).
    static bool addAutostart(const QString &executablePath);
    static bool removeAutostart();
    // The uninstall entry for the executable, path as passed.
    static bool writeUninstallEntry(const QString &executablePath);
    static bool removeUninstallEntry();
    // The Start-menu folder with its program, uninstall and web site links, then the uninstall
    // entry.
    static bool createShortcuts(const QString &executablePath);
    static bool removeStartMenuFolder();
    // Has no Linux form.
    static void disableWindowsBackupMonitoring();
    // The Start-menu folder of the client: startMenuProgramsFolder() + "/Torvaline".
    static QString startMenuFolder();

    // Starts folder + executableName (a name beginning with "/") detached, in folder, with one
    // empty argument; true when it was started.
    static bool startProgram(const QString &folder, const QString &executableName);
    // Copies the source tree into the target (created one level deep when missing) without
    // overwriting; false when the source is missing, the target cannot be created or any entry
    // could not be copied (the others are still copied).
    static bool copyDir(const QString &sourceFolder, const QString &targetFolder);
    // Puts a complete new folder in the place of target: an existing target and the new folder
    // are exchanged in one step and the old one, now at the new folder's name, is removed; a
    // missing target is taken by a rename. Where the file system cannot exchange, the old one
    // is moved aside to target + ".old" first. The new folder must lie beside the target.
    static bool replaceFolder(const QString &newFolder, const QString &target);
    // Removes from the folder (the data folder) what a replacement or an unpack cut short left
    // beside a program folder: its hidden new folders and its old ones moved aside.
    static void removeSwapLeftovers(const QString &folder);
    // For tests: called after each step of replaceFolder with the step's name ("exchanged",
    // "removed", ...); null for none.
    static void setSwapHookForTesting(std::function<void(const QString &step)> hook);
    // Removes the folder tree; false only when the folder does not exist. Symbolic links are
    // removed, never followed.
    static bool removeDir(const QString &folder);

public slots:
    void updateDownloadProgress(qint64 received, qint64 total);
    // Ends a running download as a cancelled one; call on the downloader's thread.
    void abort();

private:
    void refreshProgress();
    // The watch of a download expecting this many bytes.
    TransferWatch::Limits watchLimits(qint64 expectedBytes) const;
    // Whether a SHA-1 digest, as lower-case hexadecimal text, equals the expected hash.
    bool hashMatches(const QByteArray &digest) const;
    bool isCancelled(const bool *cancelled) const { return aborted || (cancelled && *cancelled); }

    QString targetDir;
    QUrl url;
    QFile *packageFile = nullptr;
    QNetworkReply *reply = nullptr;
    QNetworkAccessManager *networkManager = nullptr; // a child of the downloader
    QByteArray expectedHash;
    QProgressBar *progressBar = nullptr;
    qint64 bytesTotal = 0;
    qint64 bytesReceived = 0;
    DownloadLimits limits;
    bool aborted = false;
};
