// SuppliersManager: keeps the login providers, makes one current, wires its signals to the
// login window and forwards the window's requests to it. GUI thread only.
#pragma once

#include "Supplier.h"

#include <QList>
#include <QObject>
#include <QSharedPointer>

class LocalStorage;
class QNetworkReply;

class SuppliersManager : public QObject
{
    Q_OBJECT

public:
    SuppliersManager();
    ~SuppliersManager() override;

    int loadSupplierType();
    // window: the login window whose slots and signals the provider reaches.
    void setCurrentSupplier(int type, QObject *window);
    void storeSupplierType();

    void logIn();
    bool tryRegister(const QString &userName, const QString &email, const QString &password);
    bool tryLogin(const QString &email, const QString &password);
    bool loginDialogClosed();
    void tryAgain();
    void replyFinished(const WebReply &reply);
    void loadStarted();
    void loadFinished(bool ok);

    int currentSupplierType() const { return currentType; }
    Supplier *currentSupplier() const { return current; }
    // The provider of a type, null when none has it.
    Supplier *supplier(int type) const;

private:
    void createSuppliers();
    void connectSupplier(Supplier *supplier, QObject *window);
    void disconnectSupplier(Supplier *supplier, QObject *window);
    bool hasCurrent() const;

    QList<Supplier *> suppliers;
    int currentType = SUPPLIER_NONE;
    Supplier *current = nullptr;
    QObject *connectedWindow = nullptr;
    QSharedPointer<LocalStorage> localStorage;
};
