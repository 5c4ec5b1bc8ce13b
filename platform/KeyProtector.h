// Protection of secrets at rest for the current user (the stand-in for the system's
// per-user data protection). Implementations are thread-safe.
#pragma once

#include <QByteArray>
#include <QSharedPointer>

class KeyProtector
{
public:
    virtual ~KeyProtector();

    // Wraps the secret so that only the current user can recover it.
    virtual bool protect(const QByteArray &plain, QByteArray *wrapped) = 0;
    // Recovers a secret wrapped by protect(); false when it cannot be unwrapped.
    virtual bool unprotect(const QByteArray &wrapped, QByteArray *plain) = 0;

    // The process's protector: the platform's own unless a test replaced it.
    static QSharedPointer<KeyProtector> instance();
    static void setInstance(const QSharedPointer<KeyProtector> &protector);

private:
    // Defined by the platform's implementation file.
    static QSharedPointer<KeyProtector> createPlatformProtector();
};
