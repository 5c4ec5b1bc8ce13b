// Helpers of the login tests: the client's storage in the test's data folder with the
// development server, test web addresses, the modal window driven from inside its loop, and
// the pages handed to the desktop's browser. GUI thread.
#pragma once

#include "DevServerFixture.h"
#include "KeyProtector.h"
#include "LocalStorage.h"
#include "LoginDialog.h"
#include "PlainKeyProtector.h"
#include "ServiceConfig.h"
#include "TestEnvironment.h"

#include <QDesktopServices>
#include <QDir>
#include <QList>
#include <QObject>
#include <QSharedPointer>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

namespace LoginTest {

inline const QString kHome = QStringLiteral("https://www.torvaline.test/");
// Stands in for the build's secret in tests.
inline const QString kDummySalt = QStringLiteral("DummySaltDummySaltDummySaltDummySaltDummySaltDummySalt012345");

// Environment, server and storage of one test function.
struct Client
{
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    QSharedPointer<LocalStorage> storage;

    bool start(const QString &home = kHome, const QString &facebookWeb = QStringLiteral("https://www.facebook.test"),
               const QString &graph = QStringLiteral("https://graph.facebook.test/"))
    {
        env = std::make_unique<TestEnvironment>();
        server = std::make_unique<DevServerFixture>();
        if (!server->isRunning())
            return false;
        ServiceConfig::setWebAddresses(home, facebookWeb, graph, QStringLiteral("123456789012345"));
        ServiceConfig::setFacebookPasswordSalt(kDummySalt);
        KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
        storage = LocalStorage::getInstance();
        QDir().mkpath(env->dataDirectory());
        return storage->init(env->dataDirectory());
    }

    void stop()
    {
        storage.reset();
        server.reset();
        env.reset();
    }
};

// Opens the window as the engine does and runs steps inside its modal loop; a window still
// open afterwards is closed, so the call always returns.
template<typename Steps>
void whileOpen(LoginDialog &dialog, LoginDialogShowReason reason, Steps steps)
{
    QTimer::singleShot(0, &dialog, [&dialog, steps] {
        steps();
        if (dialog.isVisible())
            dialog.close();
    });
    dialog.startLogIn(reason);
}

// Catches the pages that would open in the desktop's browser.
class BrowserCatcher : public QObject
{
    Q_OBJECT

public:
    BrowserCatcher()
    {
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open");
    }
    ~BrowserCatcher() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    }

    QList<QUrl> opened;

public slots:
    void open(const QUrl &url) { opened.append(url); }
};

} // namespace LoginTest
