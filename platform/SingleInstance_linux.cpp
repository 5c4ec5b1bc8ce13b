// The single-instance lock and message socket in the user's runtime folder (XDG_RUNTIME_DIR).
#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QDataStream>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>
#include <QThread>

#include <unistd.h>

namespace {

// Lets the first start of a program become the owner and later starts pass it a message. isRunning
// settles the role by the lock file; the owner then listens on a local socket, and
// acceptConnection turns complete frames into messageReceived. sendMessage is the other end: it
// connects, writes one frame and waits for this acknowledgement byte. Both ends derive the socket
// path from the program path, so they meet only when it resolves to the same file.
const char kAck = '\x06';
// Largest message accepted from a connecting instance.
const quint32 kMaxMessageBytes = 64 * 1024;

QString runtimeFolder()
{
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::tempPath();
    return folder;
}

} // namespace

SingleInstance::SingleInstance(const QString &programPath, QObject *parent)
    : QObject(parent), programPath(programPath)
{
}

SingleInstance::~SingleInstance()
{
    // The lock is a member and is released after this body, so listening has stopped before
    // another start can take the lock.
    if (server)
        server->close();
}

QString SingleInstance::baseName(const QString &programPath)
{
    // Resolving symbolic links gives one name however the program was reached. The result is empty
    // for a file that does not exist, hence the absolute path as a fallback.
    QString canonical = QFileInfo(programPath).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = QFileInfo(programPath).absoluteFilePath();
    const QByteArray hash = QCryptographicHash::hash(canonical.toUtf8(), QCryptographicHash::Sha1).toHex();
    return QStringLiteral("Torvaline-%1-%2").arg(getuid()).arg(QString::fromLatin1(hash.left(16)));
}

QString SingleInstance::lockFilePath(const QString &programPath)
{
    return runtimeFolder() + QLatin1Char('/') + baseName(programPath) + QStringLiteral(".lock");
}

QString SingleInstance::socketPath(const QString &programPath)
{
    return runtimeFolder() + QLatin1Char('/') + baseName(programPath);
}

bool SingleInstance::isRunning()
{
    // The first call fixes the answer: an instance that found another one running keeps saying so
    // even after that one has ended.
    if (checked)
        return otherRunning;
    checked = true;
    lock = std::make_unique<QLockFile>(lockFilePath(programPath));
    // Only a lock whose owner no longer runs is stale; a live owner's lock never ages out.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        otherRunning = true;
        return true;
    }
    const QString path = socketPath(programPath);
    // A socket file left by a killed owner is ours to replace: we hold the lock now.
    QLocalServer::removeServer(path);
    server = new QLocalServer(this);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    connect(server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    server->listen(path);
    return false;
}

void SingleInstance::acceptConnection()
{
    // One newConnection signal may stand for several waiting clients, so the queue is emptied.
    while (QLocalSocket *socket = server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket]() {
            QDataStream in(socket);
            // A frame may arrive in pieces. When it is incomplete, the commit fails and puts the
            // read position back, so the next readyRead starts again at the size.
            in.startTransaction();
            QByteArray bytes;
            quint32 size = 0;
            in >> size;
            // With fewer than four bytes present size is 0, which passes here and fails at the
            // commit.
            if (size > kMaxMessageBytes) {
                socket->abort();
                return;
            }
            in >> bytes;
            if (!in.commitTransaction())
                return;
            // The acknowledgement goes out before the signal, so the sender does not wait for the
            // message to be handled.
            socket->write(&kAck, 1);
            socket->flush();
            emit messageReceived(QString::fromUtf8(bytes));
        });
    }
}

bool SingleInstance::sendMessage(const QString &message, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QLocalSocket socket;
    // The running instance may still be starting its listener: try again until the time is up.
    for (;;) {
        socket.connectToServer(socketPath(programPath));
        // The floor of 1 ms keeps out negative values, which Qt's wait functions take as no time
        // limit.
        if (socket.waitForConnected(int(qMax<qint64>(1, deadline.remainingTime()))))
            break;
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
    const QByteArray bytes = message.toUtf8();
    QByteArray frame;
    QDataStream out(&frame, QIODevice::WriteOnly);
    // The length goes out twice, here and in the byte array's own encoding: "abc" makes 4 + 4 + 3
    // = 11 bytes. acceptConnection must read in the same order.
    out << quint32(bytes.size()) << bytes;
    socket.write(frame);
    if (!socket.waitForBytesWritten(int(qMax<qint64>(1, deadline.remainingTime()))))
        return false;
    while (socket.bytesAvailable() < 1) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
    }
    char ack = 0;
    socket.read(&ack, 1);
    socket.disconnectFromServer();
    return ack == kAck;
}
