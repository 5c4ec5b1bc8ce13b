// The login window's switchboard to its providers. GUI thread only.

#include "SuppliersManager.h"

#include "CommonEmailSuplier.h"
#include "FacebookSuplier.h"
#include "LocalStorage.h"

#include <QDebug>

namespace {

// Owns the two providers and passes the window's calls to the current one. setCurrentSupplier
// picks it by type and moves the connections listed in kWires from the old provider to the new
// one, so signals of a provider no longer current do not reach the window. Calls made before a
// provider is chosen are logged and dropped. currentType is the kind to be stored after a login,
// while current is the object that gets the calls; loading the stored kind changes just the first.
struct Wire
{
    // Strings made by the SIGNAL and SLOT macros. Connecting by text works with a plain QObject as
    // window and reaches its private slots; a signature that does not match fails at run time.
    const char *signal;
    // A slot of the window, or one of its signals when the provider's signal is simply passed on.
    const char *member;
    Qt::ConnectionType type;
};

// Provider signal to window member, in the order they are made. The success and the return to
// the choose page are queued, so the window reacts after the provider's handling has returned.
const Wire kWires[] = {
    {SIGNAL(loadPage(QUrl)), SLOT(loadPage(QUrl)), Qt::AutoConnection},
    {SIGNAL(sendRequest(QNetworkRequest)), SLOT(sendRequest(QNetworkRequest)), Qt::AutoConnection},
    {SIGNAL(setHtml(QString)), SLOT(setHtml(QString)), Qt::AutoConnection},
    {SIGNAL(showInfoBox(QString,QString,bool)), SLOT(showInfoBox(QString,QString,bool)), Qt::AutoConnection},
    {SIGNAL(closeLoginDialog()), SLOT(closeLoginDialog()), Qt::AutoConnection},
    {SIGNAL(logInSucceed(bool)), SIGNAL(logInSucceed(bool)), Qt::QueuedConnection},
    {SIGNAL(logInSucceed(bool)), SLOT(loginSuccessAction(bool)), Qt::QueuedConnection},
    {SIGNAL(showSystrayMessage(QString,QSystemTrayIcon::MessageIcon,TrayMessageAction)),
     SIGNAL(showSystrayMessage(QString,QSystemTrayIcon::MessageIcon,TrayMessageAction)), Qt::AutoConnection},
    {SIGNAL(goToChooseTab()), SLOT(goToChooseTab()), Qt::QueuedConnection},
    {SIGNAL(showChooseTabErrorLabel(QString)), SLOT(showChooseTabError(QString)), Qt::AutoConnection},
    {SIGNAL(showRegisterTabErrorLabel(QString)), SLOT(showRegisterTabError(QString)), Qt::AutoConnection},
};

const char kNoCurrent[] = "current supplier is empty";

} // namespace

SuppliersManager::SuppliersManager()
    : QObject(nullptr)
{
    localStorage = LocalStorage::getInstance();
    if (!localStorage)
        qCritical() << "SupplierManager: Local Storage is empty";
    createSuppliers();
    // Just the kind is known now. A provider becomes current with the first setCurrentSupplier,
    // which also needs the window.
    if (localStorage)
        currentType = localStorage->getSupplierType();
}

SuppliersManager::~SuppliersManager()
{
    qDeleteAll(suppliers);
    suppliers.clear();
    localStorage.reset();
}

void SuppliersManager::createSuppliers()
{
    registerEngineMetaTypes();
    // Registered by name so that Qt can find the type when a connection has to queue it.
    qRegisterMetaType<WebReply>("WebReply");
    suppliers.append(new CommonEmailSuplier);
    suppliers.append(new FacebookSuplier);
}

int SuppliersManager::loadSupplierType()
{
    // Reads the setting again at each opening; without a storage the result is SUPPLIER_NONE,
    // which the window treats as e-mail.
    currentType = localStorage ? localStorage->getSupplierType() : int(SUPPLIER_NONE);
    return currentType;
}

void SuppliersManager::storeSupplierType()
{
    if (!localStorage) {
        qWarning() << "local storage is empty";
        return;
    }
    localStorage->storeSupplierType(currentType);
}

Supplier *SuppliersManager::supplier(int type) const
{
    for (Supplier *s : suppliers) {
        if (s->supplierType() == type)
            return s;
    }
    // Callers must expect null for a type that no provider has.
    return nullptr;
}

void SuppliersManager::setCurrentSupplier(int type, QObject *window)
{
    // Changes even if no provider matches; current and its connections then stay as they were.
    currentType = type;
    Supplier *matched = supplier(currentType);
    if (!matched)
        return;
    // Done even when the same provider is chosen again, as on each click of the login button.
    // Otherwise the connections would add up, and one signal would run its slot twice.
    if (current)
        disconnectSupplier(current, connectedWindow);
    current = matched;
    connectSupplier(current, window);
}

void SuppliersManager::connectSupplier(Supplier *supplier, QObject *window)
{
    // With no window the provider can still be called, but its signals go nowhere.
    if (!supplier || !window) {
        qWarning() << "supplier or object to connect is NULL";
        return;
    }
    for (const Wire &w : kWires)
        QObject::connect(supplier, w.signal, window, w.member, w.type);
    connectedWindow = window;
}

void SuppliersManager::disconnectSupplier(Supplier *supplier, QObject *window)
{
    if (!supplier || !window)
        return;
    // Goes through the same table as connecting, so a new entry in kWires is removed again without
    // further code.
    for (const Wire &w : kWires)
        QObject::disconnect(supplier, w.signal, window, w.member);
    connectedWindow = nullptr;
}

bool SuppliersManager::hasCurrent() const
{
    if (current)
        return true;
    qWarning() << kNoCurrent;
    return false;
}

void SuppliersManager::logIn()
{
    if (hasCurrent())
        current->logIn();
}

bool SuppliersManager::tryRegister(const QString &userName, const QString &email,
                                   const QString &password)
{
    if (!hasCurrent())
        return false;
    // The provider takes no arguments and reads these fields, so they must be set before the call.
    // They keep their values afterwards.
    current->userName = userName;
    current->password = password;
    current->email = email;
    return current->tryRegister();
}

bool SuppliersManager::tryLogin(const QString &email, const QString &password)
{
    if (!hasCurrent())
        return false;
    // userName is left as an earlier registration set it.
    current->password = password;
    current->email = email;
    return current->tryLogin();
}

bool SuppliersManager::loginDialogClosed()
{
    // False tells the window that no provider heard of the closing; the window then shows its own
    // balloon.
    if (!hasCurrent())
        return false;
    current->loginDialogClosed();
    return true;
}

void SuppliersManager::tryAgain()
{
    if (hasCurrent())
        current->tryAgain();
}

void SuppliersManager::replyFinished(const WebReply &reply)
{
    // Goes to the provider current at this moment, which need not be the one that sent the request
    // if the user has switched in between.
    if (hasCurrent())
        current->replyFinished(reply);
}

void SuppliersManager::loadStarted()
{
    if (hasCurrent())
        current->onLoadStarted();
}

void SuppliersManager::loadFinished(bool ok)
{
    if (hasCurrent())
        current->onLoadFinished(ok);
}
