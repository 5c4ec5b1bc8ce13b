// The settings upload to the server (DownloadApplication::saveConfigurationToServer) against the
// development server, with the real local storage. Runs on the test's thread.

#include "DownloadApplication.h"
#include "EngineTestSupport.h"

#include <QtTest>

using namespace EngineTest;

// Each case signs a client in against the development server, puts the settings into its local
// storage and calls the static upload directly, with no engine running. The result is then judged
// from both ends: the return value and the log on the client, the recorded request and the stored
// configuration on the server.
class ConfigUploadTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void sendsTheSixSettings();
    void emptyListsAreEmptyTexts();
    void refusedUploadFails_data();
    void refusedUploadFails();
};

void ConfigUploadTest::sendsTheSixSettings()
{
    const QString a = env->makeDir(QStringLiteral("a"));
    const QString b = env->makeDir(QStringLiteral("b"));
    client = signIn(*env, *server, {a, b}, 86);
    QVERIFY(client.account.ok);
    client.storage->storeRestoreDestinationFolder(QStringLiteral("/restore/old"));
    // The folder stored last must come out first: the upload is expected to begin with
    // "/restore/new,", and the comma shows that the older folder still follows it.
    client.storage->storeRestoreDestinationFolder(QStringLiteral("/restore/new"));
    client.storage->storeExcludedExtenstions({QStringLiteral("tmp"), QStringLiteral("bak")});
    client.storage->storeCpuUsage(1);
    client.storage->storeBackupDelta(14400);

    QVERIFY(DownloadApplication::saveConfigurationToServer());

    const RecordedRequest request = server->lastRequest(QStringLiteral("config/write"));
    QCOMPARE(request.json().value(QStringLiteral("session_id")).toString(), client.account.sessionId);
    const QJsonObject config = request.json().value(QStringLiteral("config")).toObject();
    // QJsonObject returns its keys sorted, so the expected names stand in alphabetical order.
    // Comparing the whole list also catches a setting that is added or dropped.
    QCOMPARE(config.keys(), (QStringList{QStringLiteral("backup_delta"), QStringLiteral("cpu_usage"),
                                         QStringLiteral("directories"), QStringLiteral("exclusions"),
                                         QStringLiteral("restore_paths"),
                                         QStringLiteral("throughput_value")}));
    QCOMPARE(config.value(QStringLiteral("directories")).toString(), a + QLatin1Char(',') + b);
    QCOMPARE(config.value(QStringLiteral("restore_paths")).toString(),
             client.storage->getRestoreDestinationFolders().join(QLatin1Char(',')));
    QVERIFY(config.value(QStringLiteral("restore_paths"))
                .toString()
                .startsWith(QStringLiteral("/restore/new,")));
    QCOMPARE(config.value(QStringLiteral("exclusions")).toString(), QStringLiteral("tmp|bak"));
    // JSON has one number type, which Qt reports as double. A value sent as the text "1" would
    // fail here.
    QVERIFY(config.value(QStringLiteral("cpu_usage")).isDouble());
    QCOMPARE(config.value(QStringLiteral("cpu_usage")).toInt(), 1);
    QCOMPARE(config.value(QStringLiteral("throughput_value")).toInt(), 86);
    QCOMPARE(config.value(QStringLiteral("backup_delta")).toInt(), 14400);
    // The recorded request shows what was sent; this shows that the server filed it under the
    // account's email and computer.
    QCOMPARE(server->config(client.account.email, client.account.computer)
                 .value(QStringLiteral("backup_delta"))
                 .toInt(),
             14400);
}

void ConfigUploadTest::emptyListsAreEmptyTexts()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    QVERIFY(DownloadApplication::saveConfigurationToServer());
    const QJsonObject config = server->lastRequest(QStringLiteral("config/write"))
                                   .json()
                                   .value(QStringLiteral("config"))
                                   .toObject();
    // toString() gives an empty string for a missing key too, so isString() is what tells an empty
    // text from an absent setting.
    QVERIFY(config.value(QStringLiteral("directories")).isString());
    QCOMPARE(config.value(QStringLiteral("directories")).toString(), QString());
    QCOMPARE(config.value(QStringLiteral("restore_paths")).toString(), QString());
}

void ConfigUploadTest::refusedUploadFails_data()
{
    QTest::addColumn<bool>("emptySession");
    QTest::addColumn<int>("status");
    QTest::newRow("server error") << false << 500;
    QTest::newRow("forbidden") << false << 403;
    // Status 0 installs no fault. The request still goes out, and its empty session alone has to
    // make it fail.
    QTest::newRow("no session") << true << 0;
}

void ConfigUploadTest::refusedUploadFails()
{
    QFETCH(bool, emptySession);
    QFETCH(int, status);

    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    if (emptySession)
        client.storage->storeSessionId(QString());
    if (status != 0)
        server->setFault(QStringLiteral("config/write"), Fault::answer(status));

    QVERIFY(!DownloadApplication::saveConfigurationToServer());
    // The call itself makes one attempt and reports the failure; trying again is left to the
    // caller.
    QCOMPARE(server->requestCount(QStringLiteral("config/write")), 1);
    QCOMPARE(env->countLogged(QStringLiteral("Error while saving configuration")), 1);
    QVERIFY(env->logged(QStringLiteral("Error while saving configuration"), QtCriticalMsg));
}

// The .moc include that follows is needed because the Q_OBJECT class is declared in this source
// file, not in a header.
TORVALINE_TEST_GUILESS_MAIN(ConfigUploadTest)
#include "tst_configupload.moc"
