// CommonEmailSuplier: the e-mail login provider (account type "ST"). GUI thread only.
#pragma once

#include "Supplier.h"

class CommonEmailSuplier : public Supplier
{
    Q_OBJECT

public:
    CommonEmailSuplier();

    void logIn() override;
    bool tryRegister() override;
    bool tryLogin() override;
    void loginDialogClosed() override;

    // The "Unknown error" text with the web site's home address.
    static QString generalErrorText();

private:
    bool loggedIn = false;
};
