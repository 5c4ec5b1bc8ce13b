// The development server for the benchmarks that talk to it through the client's storage layer;
// main thread.
#pragma once

#include "BenchSupport.h"
#include "ServiceConfig.h"

#include <QProcess>
#include <QTextStream>

// Starts the development server program and points the client's requests and trusted
// certificates at it; an empty address, after saying so on out, when it did not start.
inline DevServerAddress startTrustedDevServer(QProcess *server, const QString &program, QTextStream &out)
{
    const DevServerAddress where = startDevServer(server, program, {});
    if (where.address.isEmpty()) {
        out << "The development server did not start.\n";
        return where;
    }
    ServiceConfig::setOverride(where.address, where.domain, where.caFile);
    ServiceConfig::installSslConfiguration();
    return where;
}
