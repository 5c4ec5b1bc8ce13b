// A key protector for tests and benchmarks that wraps secrets with a fixed XOR, so no desktop
// keyring is needed. Any thread.
#pragma once

#include "KeyProtector.h"

#include <QByteArray>

class PlainKeyProtector : public KeyProtector
{
public:
    bool protect(const QByteArray &plain, QByteArray *wrapped) override
    {
        *wrapped = flip(plain);
        return true;
    }
    bool unprotect(const QByteArray &wrapped, QByteArray *plain) override
    {
        *plain = flip(wrapped);
        return true;
    }

private:
    static QByteArray flip(QByteArray data)
    {
        for (char &c : data)
            c = char(c ^ 0x5a);
        return data;
    }
};
