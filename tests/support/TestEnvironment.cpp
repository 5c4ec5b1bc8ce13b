// Test fixture for the process environment and the captured message log.

#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>

#include <ctime>
#include <cstdlib>

namespace {

// A process-wide Qt message handler appends to one mutex-guarded list, which every live
// TestEnvironment reads and clears, so overlapping fixtures share a single log. The constructor
// redirects the environment to a temporary tree before it starts capturing; the destructor puts
// HOME back. The first fixture alive installs the handler and the last one to go restores the one
// found before.
QMutex g_mutex;
QList<LoggedMessage> g_messages;
QtMessageHandler g_previous = nullptr;
int g_users = 0;

// Ranks types explicitly because QtMsgType's numeric order is not by severity: QtInfoMsg has the
// highest value, above QtFatalMsg.
int severity(QtMsgType t)
{
    switch (t) {
    case QtDebugMsg: return 0;
    case QtInfoMsg: return 1;
    case QtWarningMsg: return 2;
    case QtCriticalMsg: return 3;
    case QtFatalMsg: return 4;
    }
    return 0;
}

void captureMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QtMessageHandler previous;
    {
        QMutexLocker lock(&g_mutex);
        g_messages.append({type, text});
        // Copied under the lock but called after its release, so a slow handler does not block
        // other threads that log or read messages.
        previous = g_previous;
    }
    if (previous && type != QtDebugMsg)
        previous(type, context, text);
}

void setEnv(const char *name, const QString &value)
{
    qputenv(name, QFile::encodeName(value));
}

} // namespace

void TestEnvironment::prepareProcess()
{
    qputenv("TZ", "UTC");
    qputenv("LC_ALL", "C");
    qputenv("LANG", "C");
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Makes the C library reread TZ, which it may already have cached.
    tzset();
}

TestEnvironment::TestEnvironment()
{
    m_oldHome = qgetenv("HOME");
    QDir root(m_dir.path());
    for (const char *sub : {"home", "home/.local/share", "home/.config", "home/.cache", "runtime"})
        root.mkpath(QString::fromLatin1(sub));
    // Qt warns about a runtime folder that others can access, and that warning would end up in the
    // captured log.
    QFile::setPermissions(root.filePath(QStringLiteral("runtime")),
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    setEnv("HOME", home());
    setEnv("XDG_DATA_HOME", home() + QStringLiteral("/.local/share"));
    setEnv("XDG_CONFIG_HOME", configHome());
    setEnv("XDG_CACHE_HOME", home() + QStringLiteral("/.cache"));
    setEnv("XDG_RUNTIME_DIR", root.filePath(QStringLiteral("runtime")));

    // Held across the installation, so a message from another thread waits in captureMessage until
    // g_previous is set.
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
    if (g_users++ == 0)
        g_previous = qInstallMessageHandler(captureMessage);
}

TestEnvironment::~TestEnvironment()
{
    {
        QMutexLocker lock(&g_mutex);
        if (--g_users == 0) {
            qInstallMessageHandler(g_previous);
            g_previous = nullptr;
        }
    }
    qputenv("HOME", m_oldHome);
}

QString TestEnvironment::root() const { return m_dir.path(); }
QString TestEnvironment::home() const { return m_dir.path() + QStringLiteral("/home"); }
QString TestEnvironment::configHome() const { return home() + QStringLiteral("/.config"); }
QString TestEnvironment::dataDirectory() const
{
    return home() + QStringLiteral("/.local/share/Torvaline");
}

QString TestEnvironment::makeDir(const QString &relative) const
{
    const QString path = m_dir.path() + QLatin1Char('/') + relative;
    QDir().mkpath(path);
    return path;
}

QList<LoggedMessage> TestEnvironment::messages() const
{
    // Returns a copy, so callers iterate without the lock while other threads keep logging.
    QMutexLocker lock(&g_mutex);
    return g_messages;
}

QStringList TestEnvironment::messageTexts() const
{
    QStringList out;
    for (const LoggedMessage &m : messages())
        out << m.text;
    return out;
}

bool TestEnvironment::logged(const QString &fragment, QtMsgType atLeast) const
{
    for (const LoggedMessage &m : messages())
        if (severity(m.type) >= severity(atLeast) && m.text.contains(fragment))
            return true;
    return false;
}

// Counts messages, not occurrences: a text holding the fragment twice adds one.
int TestEnvironment::countLogged(const QString &fragment) const
{
    int n = 0;
    for (const LoggedMessage &m : messages())
        if (m.text.contains(fragment))
            ++n;
    return n;
}

void TestEnvironment::clearMessages()
{
    QMutexLocker lock(&g_mutex);
    g_messages.clear();
}
