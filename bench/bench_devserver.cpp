// bench_devserver: the development server under stored data, run by hand. Starts the server as
// its own process with a fresh state folder, times "config/write" on the empty server, uploads
// a file of the stored size, times "config/write" again, uploads a file of the read size, reads
// it back through "read/file" and prints the time, the rate and the server's peak memory during
// the read; optionally then stores many small files and compares the first and last rates.
// Main thread only; the HTTPS client is blocking.

#include "BenchSupport.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <algorithm>
#include <cstring>

namespace {

// Plain bytes in a full block; upload derives the block count and the length of the last block
// from it.
constexpr qint64 BlockSize = 65536;
// A full request carries 64 * 65536 bytes, 4 MiB of block data, and upload builds it in memory
// before sending.
constexpr int BlocksPerRequest = 64;

// Buffered, so main flushes it before the long steps; otherwise finished results would stay unseen
// until later.
QTextStream out(stdout);

// One keep-alive HTTPS connection to the server, answering one request at a time.
class Client
{
public:
    // Takes "host:port" apart and waits up to 30 seconds for the TLS handshake. It must succeed
    // before the first post, because the requests reuse this one connection.
    bool connect(const QString &address, const QString &caFile)
    {
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        // Replaces the default certificate authorities, so the server's certificate is checked
        // against those in this file alone. It has to be set before connecting, as the handshake
        // uses it.
        config.setCaCertificates(QSslCertificate::fromPath(caFile));
        m_socket.setSslConfiguration(config);
        m_host = address.section(QLatin1Char(':'), 0, 0);
        m_port = quint16(address.section(QLatin1Char(':'), 1).toUInt());
        m_socket.connectToHostEncrypted(m_host, m_port);
        return m_socket.waitForEncrypted(30000);
    }

    // Sends one POST; returns the status, the body in `body` unless `sink` counts it instead.
    int post(const QByteArray &path, const QByteArray &contentType, const QByteArray &payload,
             QByteArray *body, qint64 *sinkBytes = nullptr)
    {
        QByteArray head = "POST /" + path + " HTTP/1.1\r\nHost: " + m_host.toLatin1() + "\r\nContent-Type: "
                          + contentType + "\r\nContent-Length: " + QByteArray::number(payload.size())
                          + "\r\nUser-Agent: TorvalineClient/1.0.0/linux/1.2\r\n\r\n";
        m_socket.write(head);
        m_socket.write(payload);
        // No event loop runs here, so the blocking wait is what moves the queued bytes to the
        // network. A wait of ten minutes without progress, or a lost connection, gives -1.
        while (m_socket.bytesToWrite() > 0) {
            if (!m_socket.waitForBytesWritten(600000))
                return -1;
        }
        return readAnswer(body, sinkBytes);
    }

    // Returns the status, or -1 when no complete answer came. A body that is not a JSON object
    // leaves an empty object in `reply`, so callers find missing values rather than a parse error.
    int postJson(const QByteArray &path, const QJsonObject &object, QJsonObject *reply = nullptr)
    {
        QByteArray body;
        const int status = post(path, "application/json", QJsonDocument(object).toJson(QJsonDocument::Compact), &body);
        if (reply)
            *reply = QJsonDocument::fromJson(body).object();
        return status;
    }

private:
    // Appends up to 1 MiB to m_buffer. Bytes the socket already holds are looked for first,
    // because waitForReadyRead waits for new data and could block although there is something to
    // read.
    bool fill()
    {
        if (m_socket.bytesAvailable() == 0 && !m_socket.waitForReadyRead(600000))
            return false;
        m_buffer += m_socket.read(1 << 20);
        return true;
    }

    // Reads one answer: first the head up to the blank line, then as many body bytes as
    // Content-Length says. Bytes beyond that stay in m_buffer and begin the next answer. Without
    // `sinkBytes`, `body` must not be null if the answer has a body.
    int readAnswer(QByteArray *body, qint64 *sinkBytes)
    {
        int headEnd;
        while ((headEnd = m_buffer.indexOf("\r\n\r\n")) < 0) {
            if (!fill())
                return -1;
        }
        const QByteArray head = m_buffer.left(headEnd);
        // The 4 is the blank line's "\r\n\r\n", so the buffer now starts with the body.
        m_buffer.remove(0, headEnd + 4);
        // In "HTTP/1.1 200 OK" the status begins at offset 9, after "HTTP/1.1 ", and is three
        // digits long.
        const int status = head.mid(9, 3).toInt();
        // Stays 0 when the answer has no Content-Length, which then counts as an empty body.
        qint64 length = 0;
        // Splitting at '\n' leaves a '\r' on the lines, which trimmed() removes from the number.
        // "content-length:" is 15 characters, hence the offset below.
        for (const QByteArray &line : head.split('\n')) {
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        qint64 left = length;
        while (left > 0) {
            if (m_buffer.isEmpty() && !fill())
                return -1;
            // Never takes more than this answer's remainder. The buffer is emptied before the next
            // fill, so a large body that is only counted does not pile up in memory.
            const qint64 take = qMin<qint64>(left, m_buffer.size());
            if (sinkBytes)
                *sinkBytes += take;
            else
                body->append(m_buffer.constData(), take);
            m_buffer.remove(0, take);
            left -= take;
        }
        return status;
    }

    QSslSocket m_socket;
    QString m_host;
    quint16 m_port = 0;
    // Bytes received but not yet used; kept between requests because one read may go past the end
    // of an answer.
    QByteArray m_buffer;
};

// Ciphertext-sized stand-in for block `number` of file `seed`: distinct per block.
QByteArray blockBytes(quint32 seed, quint32 number, qint64 length)
{
    // `length` must be at least 8, the size of the tag copied over the start. Callers pass 16 or
    // more.
    QByteArray bytes(int(length), char(0x5a));
    // The seed fills the upper 32 bits and the block number the lower ones: seed 1, block 2 gives
    // 0x0000000100000002. Different seeds therefore keep blocks of different files apart.
    const quint64 tag = (quint64(seed) << 32) | number;
    std::memcpy(bytes.data(), &tag, sizeof tag);
    return bytes;
}

// The ids are inserted without JSON escaping, so they must not contain quotes or backslashes.
QByteArray sessionPart(const QString &sessionId, const QString &writeSessionId)
{
    return "{\"session_id\": \"" + sessionId.toLatin1() + "\", \"write_session_id\": \"" + writeSessionId.toLatin1()
           + "\"}";
}

// Uploads a file of `size` plain bytes through write/open, write/block and write/close.
bool upload(Client &client, const QString &sessionId, const QString &path, qint64 size, quint32 seed)
{
    QJsonObject opened;
    if (client.postJson("write/open", {{"session_id", sessionId}, {"path", path}, {"size", size}, {"version", 0}},
                        &opened)
        != 200)
        return false;
    // Ties the block requests and the final close to this open.
    const QString writeSessionId = opened.value(QStringLiteral("write_session_id")).toString();
    // Rounds up: 65536 bytes make one block, 65537 make two, and a size of 0 makes none, so the
    // loop below is skipped and the file is opened and closed without data.
    const qint64 blocks = (size + BlockSize - 1) / BlockSize;
    const QByteArray boundary = "benchboundary0123456789";
    // Block numbers start at 1. With 100 blocks the first request carries 1 to 64 and the second
    // 65 to 100.
    for (qint64 first = 1; first <= blocks; first += BlocksPerRequest) {
        // The session part comes first and ends without a line break; each following delimiter
        // brings its own leading "\r\n".
        QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"session\"\r\n"
                          "Content-Type: plain/text\r\n\r\n" + sessionPart(sessionId, writeSessionId);
        for (qint64 n = first; n < first + BlocksPerRequest && n <= blocks; ++n) {
            // The last block gets what remains: 65537 bytes leave 65537 - 65536 = 1. For an exact
            // multiple the formula gives a full block, not zero.
            const qint64 plain = n < blocks ? BlockSize : size - BlockSize * (blocks - 1);
            // The name is the block number and a SHA-1 of that number's digits, not of the block's
            // contents, so hashing the data adds nothing to the client's time.
            const QByteArray name = QByteArray::number(n) + '/'
                                    + QCryptographicHash::hash(QByteArray::number(n), QCryptographicHash::Sha1).toHex();
            // The length is rounded up to a multiple of 16, so a last block of 1 plain byte is
            // sent as (1 + 15) / 16 * 16 = 16 bytes.
            body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"; filename=\""
                    + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                    + blockBytes(seed, quint32(n), (plain + 15) / 16 * 16);
        }
        body += "\r\n--" + boundary + "--\r\n";
        QByteArray answer;
        // The first refused request ends the upload, and write/close is then not sent.
        if (client.post("write/block", "multipart/form-data; boundary=" + boundary, body, &answer) != 200) {
            out << "write/block failed: " << answer << "\n";
            return false;
        }
    }
    return client.postJson("write/close", {{"session_id", sessionId}, {"write_session_id", writeSessionId}}) == 200;
}

// Stores `count` small files through "write/quick" and gives the files per second of the first
// and of the last tenth.
QString quickWrites(Client &client, const QString &sessionId, int count)
{
    const QByteArray boundary = "benchquick0123456789";
    // At least one file, so counts below 10 still have something to time. Below 2 files the first
    // and last parts are the same file.
    const int tenth = qMax(1, count / 10);
    QElapsedTimer timer;
    timer.start();
    qint64 firstNs = 0;
    qint64 lastStartNs = 0;
    for (int i = 0; i < count; ++i) {
        // Taken before the first file of the last tenth is sent: with 1000 files, tenth is 100 and
        // this happens at i = 900.
        if (i == count - tenth)
            lastStartNs = timer.nsecsElapsed();
        // A new folder starts every 1000 files: file 2500 goes to d2/f2500.
        const QByteArray path = "bench/quick/d" + QByteArray::number(i / 1000) + "/f" + QByteArray::number(i);
        const QByteArray name = "100/0/" + QCryptographicHash::hash(path, QCryptographicHash::Sha1).toHex() + '/'
                                + path.toBase64();
        // One request carries one file, so the rate counts whole round trips.
        const QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"session\"\r\n"
                                "Content-Type: plain/text\r\n\r\n{\"session_id\": \"" + sessionId.toLatin1()
                                + "\"}\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name
                                + "\"; filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
                                + blockBytes(3, quint32(i), 112) + "\r\n--" + boundary + "--\r\n";
        QByteArray answer;
        if (client.post("write/quick", "multipart/form-data; boundary=" + boundary, body, &answer) != 200)
            return QStringLiteral("failed at file %1: %2").arg(i).arg(QString::fromUtf8(answer));
        // Taken after the answer to the last file of the first tenth, so firstNs covers exactly
        // `tenth` files.
        if (i == tenth - 1)
            firstNs = timer.nsecsElapsed();
    }
    const double lastSeconds = (timer.nsecsElapsed() - lastStartNs) / 1e9;
    // Example: a tenth of 100 files done in 0.5 s is printed as 200 files/s.
    return QStringLiteral("%1 files, %2 files/s in the first tenth, %3 files/s in the last")
        .arg(count)
        .arg(tenth / (firstNs / 1e9), 0, 'f', 0)
        .arg(tenth / lastSeconds, 0, 'f', 0);
}

// Median and maximum milliseconds of `samples` "config/write" requests.
QString timeConfigWrites(Client &client, const QString &sessionId, int samples)
{
    QList<double> ms;
    for (int i = 0; i < samples; ++i) {
        // A new timer for each request; the time covers building the JSON, sending it and reading
        // the whole answer.
        QElapsedTimer timer;
        timer.start();
        // The run number makes each configuration differ from the one before within a timing.
        const int status = client.postJson("config/write", {{"session_id", sessionId},
                                                            {"config", QJsonObject {{"run", i}}}});
        ms.append(double(timer.nsecsElapsed()) / 1e6);
        if (status != 200)
            return QStringLiteral("failed (status %1)").arg(status);
    }
    std::sort(ms.begin(), ms.end());
    // The middle entry after sorting: of 20 samples, index 10, the upper of the two middle ones.
    // There must be at least one sample, which main sees to with qMax.
    return QStringLiteral("median %1 ms, max %2 ms (%3 requests)")
        .arg(ms.at(ms.size() / 2), 0, 'f', 2)
        .arg(ms.last(), 0, 'f', 2)
        .arg(samples);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Development server benchmark: writes with data stored, "
                                                    "and a large file read back."));
    parser.addHelpOption();
    const QCommandLineOption storedOption(QStringLiteral("stored-mb"), QStringLiteral("Data stored before the "
                                          "second timing, in MB (default 1024)."), QStringLiteral("N"),
                                          QStringLiteral("1024"));
    const QCommandLineOption readOption(QStringLiteral("read-mb"), QStringLiteral("Size of the file read back, "
                                        "in MB (default 2048; 0 = no read)."), QStringLiteral("N"),
                                        QStringLiteral("2048"));
    const QCommandLineOption samplesOption(QStringLiteral("samples"), QStringLiteral("config/write requests "
                                           "per timing (default 20)."), QStringLiteral("N"), QStringLiteral("20"));
    const QCommandLineOption serverOption(QStringLiteral("server"), QStringLiteral("The torvaline-devserver program."),
                                          QStringLiteral("FILE"), QStringLiteral(TORVALINE_DEVSERVER_PROGRAM));
    const QCommandLineOption quickOption(QStringLiteral("quick-files"), QStringLiteral("Small files stored through "
                                         "write/quick after the reads (default 0)."), QStringLiteral("N"),
                                         QStringLiteral("0"));
    parser.addOptions({storedOption, readOption, samplesOption, quickOption, serverOption});
    parser.process(app);
    // A megabyte is 1024 * 1024 bytes here. Text that is not a number becomes 0, which stores an
    // empty file.
    const qint64 storedBytes = parser.value(storedOption).toLongLong() * 1024 * 1024;
    const qint64 readBytes = parser.value(readOption).toLongLong() * 1024 * 1024;
    const int samples = qMax(1, parser.value(samplesOption).toInt());

    // Declared before the process, so on an early return the QProcess destructor ends the server
    // before its state folder is removed.
    QTemporaryDir stateDir;
    QProcess server;
    const DevServerAddress where = startDevServer(&server, parser.value(serverOption),
                                                  {QStringLiteral("--state-dir"), stateDir.path()});
    if (where.address.isEmpty()) {
        out << "The development server did not start.\n";
        return 1;
    }
    // The memory figures below are read for this process id, not for the benchmark itself.
    const qint64 pid = server.processId();
    Client client;
    if (!client.connect(where.address, where.caFile)) {
        out << "No TLS connection to " << where.address << "\n";
        return 1;
    }
    const QString email = QStringLiteral("bench@example.com");
    // The result is not looked at: if the account could not be made, the login brings no session
    // id and the check below stops the run.
    client.postJson("user/register", {{"account_type", "ST"}, {"email", email}, {"password", "secret"},
                                      {"username", "bench"}});
    QJsonObject login;
    client.postJson("login", {{"account_type", "ST"}, {"computer", "bench-pc"}, {"password", "secret"},
                              {"user", email}},
                    &login);
    const QString sessionId = login.value(QStringLiteral("session_id")).toString();
    if (sessionId.isEmpty()) {
        out << "Could not log in.\n";
        return 1;
    }

    out << "config/write, empty server:     " << timeConfigWrites(client, sessionId, samples) << "\n";
    out.flush();
    QElapsedTimer timer;
    timer.start();
    // Seeds 1 and 2 for the two uploads and 3 for the small files keep their blocks distinct.
    if (!upload(client, sessionId, QStringLiteral("bench/stored.bin"), storedBytes, 1)) {
        out << "Upload of the stored data failed.\n";
        return 1;
    }
    out << "Stored " << storedBytes / (1024 * 1024) << " MB in " << QString::number(timer.elapsed() / 1000.0, 'f', 1)
        << " s\n";
    out << "config/write, " << storedBytes / (1024 * 1024) << " MB stored: " << timeConfigWrites(client, sessionId, samples)
        << "\n";
    out << "Server peak memory so far: " << QString::number(processMemoryMb("VmHWM:", pid), 'f', 1) << " MB\n";
    out.flush();

    if (readBytes > 0) {
        timer.restart();
        if (!upload(client, sessionId, QStringLiteral("bench/read.bin"), readBytes, 2)) {
            out << "Upload of the file to read failed.\n";
            return 1;
        }
        out << "Uploaded " << readBytes / (1024 * 1024) << " MB to read in "
            << QString::number(timer.elapsed() / 1000.0, 'f', 1) << " s\n";
        out.flush();
        // Half a second of idling separates the upload from the read, so that work still finishing
        // on the server falls less into the read's peak.
        QThread::msleep(500);
        // Must come before the read: the peak otherwise keeps the highest value since the server
        // started, uploads included.
        resetPeakResidentMemory(pid);
        const double before = processMemoryMb("VmRSS:", pid);
        timer.restart();
        qint64 received = 0;
        // The body is only counted, so `body` may be null and the client does not hold the file in
        // memory.
        const int status = client.post("read/file", "application/json",
                                       QJsonDocument(QJsonObject {{"session_id", sessionId},
                                                                  {"path", "bench/read.bin"}})
                                           .toJson(QJsonDocument::Compact),
                                       nullptr, &received);
        const double seconds = timer.nsecsElapsed() / 1e9;
        // The rate divides by 1e6, while the sizes in the other lines use 1024 * 1024. The status
        // is printed but does not change the exit code.
        out << "read/file: status " << status << ", " << received << " bytes in " << QString::number(seconds, 'f', 1)
            << " s (" << QString::number(received / 1e6 / seconds, 'f', 1) << " MB/s)\n";
        out << "Server memory: " << QString::number(before, 'f', 1) << " MB before the read, peak during it "
            << QString::number(processMemoryMb("VmHWM:", pid), 'f', 1) << " MB\n";
    }
    if (const int quick = parser.value(quickOption).toInt(); quick > 0) {
        out << "write/quick: " << quickWrites(client, sessionId, quick) << "\n";
        out << "config/write, after the small files: " << timeConfigWrites(client, sessionId, samples) << "\n";
    }
    // The state folder is thrown away, so the server needs no orderly end. Waiting makes sure it
    // is gone before stateDir deletes the folder.
    server.kill();
    server.waitForFinished();
    return 0;
}
