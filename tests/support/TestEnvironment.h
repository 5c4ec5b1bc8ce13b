// Test fixture for the process environment: private HOME and XDG folders, a fixed time
// zone and C locale, and a captured message log. Usable from any thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtGlobal>

struct LoggedMessage
{
    QtMsgType type;
    QString text;
};

class TestEnvironment
{
public:
    // Points HOME, XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR into a
    // fresh temporary folder and starts capturing messages.
    TestEnvironment();
    ~TestEnvironment();

    TestEnvironment(const TestEnvironment &) = delete;
    TestEnvironment &operator=(const TestEnvironment &) = delete;

    QString root() const;
    QString home() const;
    QString configHome() const;
    // The client's data location under the private XDG data folder.
    QString dataDirectory() const;
    // A new empty folder below the root.
    QString makeDir(const QString &relative) const;

    QList<LoggedMessage> messages() const;
    QStringList messageTexts() const;
    // Whether some captured message of at least the given type contains the fragment.
    bool logged(const QString &fragment, QtMsgType atLeast = QtDebugMsg) const;
    int countLogged(const QString &fragment) const;
    void clearMessages();

    // Sets TZ, LC_ALL and the offscreen platform; call before the application object exists.
    static void prepareProcess();

private:
    QTemporaryDir m_dir;
    QByteArray m_oldHome;
};

// main() for a QtTest case that needs the prepared process environment.
#define TORVALINE_TEST_MAIN(TestObject)                                                            \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TestEnvironment::prepareProcess();                                                         \
        QApplication app(argc, argv);                                                              \
        app.setApplicationName(QStringLiteral("Torvaline"));                                       \
        TestObject tc;                                                                             \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#define TORVALINE_TEST_GUILESS_MAIN(TestObject)                                                    \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        TestEnvironment::prepareProcess();                                                         \
        QCoreApplication app(argc, argv);                                                          \
        app.setApplicationName(QStringLiteral("Torvaline"));                                       \
        TestObject tc;                                                                             \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
