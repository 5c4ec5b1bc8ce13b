// FolderScannerThread: walks one backed-up folder (or handles one backed-up file) on its own
// thread, registers new and changed files in the upload cache and queues them when the walk ends.
#pragma once

#include "FoundPaths.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <functional>

class EntryContainer;
class LocalStorage;
class RunPaths;
class StorageCommunication;

class FolderScannerThread : public QThread
{
    Q_OBJECT

public:
    // filesFound and foundSize point to the engine's run counters; the scanner only adds to them.
    FolderScannerThread(const QString &path, std::atomic<quint64> *filesFound,
                        std::atomic<quint64> *foundSize,
                        bool recursive, bool firstBackup);
    ~FolderScannerThread() override;

    // Callable from any thread; the walk ends at its next entry and queues nothing, and a
    // request under way is ended through stopProcessing().
    void stop();

    // Before start(): the run's counted paths (a path already in it is not counted again), and
    // calls before the walk and before the queueing step (tests hold the scanner there).
    void setRunPaths(RunPaths *paths);
    void setProbes(std::function<void()> starting, std::function<void()> queueing);

signals:
    void stopProcessing();

protected:
    void run() override;

private:
    void setExclusions();
    bool fetchFilesList(QString &folderPath, EntryContainer &tree);
    void fetchHashList(const QString &filePath, EntryContainer &tree);
    void scanDirectory(const QDir &folder, bool useServerLists);
    void scanFile(const QFile &file);
    // Compares, excludes and registers one non-empty file; true when it was registered.
    bool registerIfChanged(const QFileInfo &info);
    bool isExcluded(const QString &absolutePath) const;
    // Counts a file that cannot be backed up as found (it is never uploaded) and warns once.
    void reportSkipped(const QString &shownPath, const char *reason);
    void reportUndecodableNames(const QDir &folder);
    bool countFound(const QString &path, quint64 size);
    void pause() const;

    std::atomic<bool> running{true};
    bool firstBackup;
    FoundPaths foundFiles;
    QString path;
    QString sessionId;
    int cpuUsage = 0;
    QSharedPointer<LocalStorage> storage;
    QSharedPointer<StorageCommunication> storageCommunication;
    std::atomic<quint64> *filesFound;
    std::atomic<quint64> *foundSize;
    bool recursive;
    QRegularExpression exclusionPattern;
    RunPaths *runPaths = nullptr;
    std::function<void()> startingProbe;
    std::function<void()> queueingProbe;
};
