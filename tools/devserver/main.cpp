// torvaline-devserver: the development backup server as a program, for local runs of the
// client. Everything runs on the main thread.

#include "DevServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

// Turns the command line into a running DevServer. The options are parsed and checked, the state,
// log and fault script are built and handed to the server by pointer, the TLS files are loaded,
// and only then does it listen. A bad port or state folder ends the program with exit code 2, a
// TLS or listening failure with 1, each after a line on stderr. On success stdout gets the
// connection details, one key and value a line, and the event loop takes over.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("torvaline-devserver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Local development backup server (HTTPS on 127.0.0.1)."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port to listen on; 0 = any free port."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption stateOption(QStringLiteral("state-dir"),
                                         QStringLiteral("Folder that keeps the server's state between runs."),
                                         QStringLiteral("DIR"));
    const QCommandLineOption certOption(QStringLiteral("cert"), QStringLiteral("Server certificate (PEM)."),
                                        QStringLiteral("FILE"), QStringLiteral(TORVALINE_DEVSERVER_CERT_FILE));
    const QCommandLineOption keyOption(QStringLiteral("key"), QStringLiteral("Server private key (PEM)."),
                                       QStringLiteral("FILE"), QStringLiteral(TORVALINE_DEVSERVER_KEY_FILE));
    parser.addOptions({portOption, stateOption, certOption, keyOption});
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    bool portOk = false;
    const uint port = parser.value(portOption).toUInt(&portOk);
    // 70000 parses as a uint, so the range needs its own test: the quint16 cast below would turn
    // it into 4464.
    if (!portOk || port > 65535) {
        err << "torvaline-devserver: --port takes a number from 0 to 65535\n";
        return 2;
    }
    const QString stateDir = parser.value(stateOption);
    if (!stateDir.isEmpty() && !QDir().mkpath(stateDir)) {
        err << "torvaline-devserver: cannot create " << stateDir << "\n";
        return 2;
    }

    // These objects are declared before the server so that they are destroyed after it, as it is
    // given their addresses.
    DevServerState state(stateDir);
    RequestLog log;
    log.setCapacity(100);
    log.setBodyLimit(4096);
    FaultScript faults;
    DevServer server(&state, &log, &faults);
    QString error;
    if (!server.setTlsFiles(parser.value(certOption), parser.value(keyOption), QString(), QString(), &error)) {
        err << "torvaline-devserver: " << error << "\n";
        return 1;
    }
    if (!server.listen(quint16(port))) {
        err << "torvaline-devserver: cannot listen on 127.0.0.1:" << port << "\n";
        return 1;
    }
    // With --port 0 the system picks the port, so the server's own value is printed, not the
    // option's.
    out << "address 127.0.0.1:" << server.port() << "\n"
        << "port " << server.port() << "\n"
        << "service_domain " << TORVALINE_DEVSERVER_DOMAIN << "\n"
        << "ca_file " << TORVALINE_DEVSERVER_CA_FILE << "\n";
    // exec() blocks, and a piped stdout is buffered: without the flush a waiting reader would not
    // see the port.
    out.flush();
    return app.exec();
}
