// The login provider base: the account fields of an attempt, the local storage and a server
// client of its own. GUI thread only.

#include "Supplier.h"

#include "LocalStorage.h"
#include "RequestScope.h"
#include "StorageCommunication.h"

#include <QCoreApplication>
#include <QDebug>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>

namespace {
// Holds what the login providers share: the account fields, the storage, a server client and the
// login call with its retries. SuppliersManager writes the fields before it calls tryRegister or
// tryLogin, and logInToServer sends them and keeps the session on success. The virtual methods
// other than logIn have empty or refusing defaults, so a provider overrides those it uses.
const char kNoStorage[] = "Supplier: Local Storage or Storage Communication is empty";
const int kLoginAttempts = 3;
const int kRetryPauseMs = 500;
// Status that logInToServer starts from and the one value that leads to another attempt.
const int kNoAnswer = 499;

// The computer name the server knows this computer by: the host name.
QString hostComputerName()
{
    return QSysInfo::machineHostName();
}
} // namespace

Supplier::Supplier()
    : QObject(nullptr)
{
    storageCommunication = QSharedPointer<StorageCommunication>(new StorageCommunication);
    localStorage = LocalStorage::getInstance();
    if (!localStorage || !storageCommunication)
        qCritical() << kNoStorage;
    // The stored name goes first; the host name is used when there is no storage or the stored
    // name is empty.
    if (localStorage)
        computerName = localStorage->getComputerName();
    if (computerName.isEmpty())
        computerName = hostComputerName();
}

Supplier::~Supplier()
{
    storageCommunication.reset();
    localStorage.reset();
}

bool Supplier::logInToServer(const QString &accountType, int *status)
{
    *status = kNoAnswer;
    for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
        const LoginResult result = storageCommunication->login(email, password, computerName, accountType);
        if (result.success) {
            localStorage->storeSessionId(result.sessionId);
            localStorage->storeDataKey(result.key);
            *status = 200;
            return true;
        }
        *status = result.httpStatus;
        qWarning() << "LoginDialog tryLogin error: " << *status;
        const RequestScope *scope = RequestScope::current();
        // Another status is an answer that repeating would not change, so the loop stops. It also
        // stops when the scope has ended, as after closing the window, which would otherwise keep
        // sending attempts.
        if (*status != kNoAnswer || (scope && scope->isEnded()))
            break;
        QThread::msleep(kRetryPauseMs);
    }
    return false;
}

// Defaults for providers without these steps; false makes the window treat the attempt as failed.
bool Supplier::tryRegister() { return false; }
bool Supplier::tryLogin() { return false; }
void Supplier::onLoadFinished(bool) {}
void Supplier::onLoadStarted() {}
void Supplier::replyFinished(const WebReply &) {}
void Supplier::tryAgain() {}
void Supplier::loginDialogClosed() {}

QString registerFirstBalloonText(const char *context)
{
    return QCoreApplication::translate(
        context,
        "To use Torvaline you must register first.\nYou can register from the application's menu.");
}

QString loggableUrl(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

QString loggableText(const QString &text)
{
    // An address ends at white space, a quote or an angle bracket, so quotes around it stay in the
    // text.
    static const QRegularExpression address(QStringLiteral("[A-Za-z][A-Za-z0-9+.-]*://[^\\s\"'<>]*"));
    QString result;
    qsizetype last = 0;
    auto it = address.globalMatch(text);
    // Copies the text between matches unchanged and shortens the matches. For a match from 5 up to
    // 20, characters 0 to 4 are copied, the cut address follows, and last becomes 20, where the
    // next piece starts.
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        result += text.mid(last, m.capturedStart() - last);
        result += loggableUrl(QUrl(m.captured()));
        last = m.capturedEnd();
    }
    // Adds the rest after the last match, or the whole text when there was none.
    result += text.mid(last);
    return result;
}
