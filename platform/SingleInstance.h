// One running client per user and program file: a lock file holding the owner's pid and a local
// socket over which a later start sends its message. GUI thread only.
#pragma once

#include <QObject>
#include <QString>

#include <memory>

class QLocalServer;
class QLockFile;

class SingleInstance : public QObject
{
    Q_OBJECT

public:
    // programPath: the program file; a client started from another file is another program.
    explicit SingleInstance(const QString &programPath, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Whether another instance owns the lock. The first call takes the lock when it is free (or
    // left behind by a process that no longer runs) and starts listening for messages.
    bool isRunning();
    // Sends a message to the running instance; true when it confirmed receipt within the time.
    bool sendMessage(const QString &message, int timeoutMs);

    // "Torvaline-<uid>-<first 16 hex digits of the SHA-1 of the canonical program path>".
    static QString baseName(const QString &programPath);
    // The lock file in the user's runtime folder: baseName + ".lock". Its first line is the owner's
    // pid (QLockFile's format); the removal code finds running clients from these files.
    static QString lockFilePath(const QString &programPath);
    // The local socket beside the lock file.
    static QString socketPath(const QString &programPath);

signals:
    void messageReceived(const QString &message);

private:
    void acceptConnection();

    const QString programPath;
    std::unique_ptr<QLockFile> lock;
    QLocalServer *server = nullptr;
    bool checked = false;
    bool otherRunning = false;
};
