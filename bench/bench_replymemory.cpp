// bench_replymemory: how far one JSON reply raises the client's peak memory, run by hand. This
// program serves each reply from the development server in process and reads it in a fresh
// child run of itself (so that only the client's side counts, and no earlier reply's freed
// memory hides a later one's): the 60 MiB lists of `0,` and of `{}`, a listing of 300,000 real
// files read into the restore's entry tree, and replies of the most values the client takes.
// Main thread.

#include "BenchSupport.h"
#include "DevServerFixture.h"
#include "Directory.h"
#include "EntryParser.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"
#include "TestData.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// The most values the client takes in one reply: a 64 MiB listing of 128-byte entries, six each.
constexpr qsizetype kMostValues = 64 * 1024 * 1024 / 128 * 6;
constexpr qsizetype kSixtyMiB = 60 * 1024 * 1024;

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg)
        fprintf(stderr, "%s\n", qPrintable(text));
}

// One object of distinct members, `members` values and the object's own.
QByteArray wideObject(qsizetype members)
{
    QByteArray object;
    object.reserve(members * 13 + 1);
    object += '{';
    for (qsizetype i = 0; i < members; ++i) {
        object += "\"" + QByteArray::number(i, 36).rightJustified(5, '0') + "\":0,";
    }
    object.back() = '}';
    return object;
}

struct Case
{
    const char *name;
    std::function<QByteArray()> body;
    bool intoTree; // read by the restore into its entry tree, as a folder's listing is
};

QList<Case> cases()
{
    return {
        {"60 MiB of 0,", [] { return repeatedList("0", kSixtyMiB / 2); }, false},
        {"60 MiB of {}", [] { return repeatedList("{}", kSixtyMiB / 3); }, false},
        {"300,000 files, into the tree", [] { return filesListing(300000); }, true},
        {"one-letter files at the most values, into the tree",
         [] { return repeatedList("{\"name\":\"a\"}", kMostValues / 2 - 1); }, true},
        {"objects of one member at the most values",
         [] { return repeatedList("{\"a\":0}", kMostValues / 2 - 1); }, false},
        {"one object of members at the most values", [] { return wideObject(kMostValues - 1); },
         false},
        {"one string of 60 MiB",
         [] { return "[\"" + QByteArray(kSixtyMiB, 'x') + "\"]"; }, false},
    };
}

// The child: one "files" request of /home/ann, alone or into an entry tree; prints the peak rise.
int measure(const QString &address, const QString &domain, const QString &caFile, bool intoTree)
{
    ServiceConfig::setOverride(address, domain, caFile);
    ServiceConfig::installSslConfiguration();
    auto *root = new Directory(QString());
    root->setRoot(root);
    Directory *folder = EntryParser().createPath(QStringLiteral("home/ann"), root, false);

    resetPeakResidentMemory();
    const double before = processMemoryMb("VmHWM:");
    QElapsedTimer wall;
    wall.start();
    bool accepted = false;
    qsizetype entries = 0;
    if (intoTree) {
        accepted = folder->loadFiles(QString(), QString(), false);
        entries = folder->files.size();
    } else {
        StorageCommunication communication;
        const std::unique_ptr<ServerReply> reply(communication.getFiles(
            QStringLiteral("bench"), QStringLiteral("/home/ann"), QString(), QString(), false));
        accepted = reply->success;
        entries = reply->data.toList().size();
    }
    const qint64 ms = wall.elapsed();
    printf("result %s %lld %lld %.1f\n", accepted ? "accepted" : "refused", qlonglong(entries),
           qlonglong(ms), processMemoryMb("VmHWM:") - before);
    fflush(stdout);
    delete root;
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    useBenchHome(home.path());

    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    qInstallMessageHandler(quietHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Peak memory of large JSON replies."));
    parser.addHelpOption();
    // Internal: the measuring child, given address, service domain and CA file.
    const QCommandLineOption measureOption(QStringLiteral("measure"), QString(),
                                           QStringLiteral("ADDRESS,DOMAIN,CA,TREE"));
    parser.addOption(measureOption);
    parser.process(app);
    if (parser.isSet(measureOption)) {
        const QStringList where = parser.value(measureOption).split(QLatin1Char(','));
        if (where.size() != 4)
            return 1;
        return measure(where[0], where[1], where[2], where[3] == QLatin1String("1"));
    }

    QTextStream out(stdout);
    DevServerFixture server;
    if (!server.isRunning()) {
        out << "The development server did not start.\n";
        return 1;
    }
    out << QStringLiteral("%1  %2  %3  %4  %5\n")
               .arg(QStringLiteral("reply"), -52)
               .arg(QStringLiteral("MiB"), 5)
               .arg(QStringLiteral("result"), 8)
               .arg(QStringLiteral("entries"), 9)
               .arg(QStringLiteral("ms  peak rise MB"), 16);
    for (const Case &c : cases()) {
        const QByteArray body = c.body();
        server.setFault(QStringLiteral("files"), Fault::answer(200, body));
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--measure"),
                     QStringList{server.address(), DevServerFixture::serviceDomain(),
                                 DevServerFixture::caFile(), c.intoTree ? "1" : "0"}
                         .join(QLatin1Char(','))});
        child.waitForFinished(600000);
        QString line;
        for (const QByteArray &l : child.readAllStandardOutput().split('\n')) {
            if (l.startsWith("result "))
                line = QString::fromLatin1(l.mid(7));
        }
        const QStringList f = line.split(QLatin1Char(' '));
        out << QStringLiteral("%1  %2  %3  %4  %5  %6\n")
                   .arg(QLatin1String(c.name), -52)
                   .arg(double(body.size()) / (1 << 20), 5, 'f', 1)
                   .arg(f.value(0, QStringLiteral("FAILED")), 8)
                   .arg(f.value(1), 9)
                   .arg(f.value(2), 6)
                   .arg(f.value(3), 9);
        out.flush();
    }
    return 0;
}
