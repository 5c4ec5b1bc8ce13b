// LinuxKeyProtector: wraps secrets with AES-256-GCM under a per-user wrapping key kept in the
// desktop keyring (Secret Service through QtKeychain) or, without one, in a private file.
// Usable from any thread; keyring jobs run on a thread of their own.
#pragma once

#include "KeyProtector.h"

#include <QByteArray>
#include <QMutex>
#include <QString>

class LinuxKeyProtector : public KeyProtector
{
public:
    enum class Form { Unknown, Keyring, File };

    struct Options
    {
        // False: skip the keyring and use the file form at once.
        bool useKeyring = true;
        // Folder of the wrapping key file in the file form.
        QString fallbackFolder;
        // How long one keyring job may take before the file form is used.
        int keyringTimeoutMs = 20000;
    };

    // Options from the environment: TORVALINE_KEYRING=off selects the file form, the folder
    // is $XDG_CONFIG_HOME/Torvaline/keys.
    static Options defaultOptions();

    explicit LinuxKeyProtector(const Options &options);
    ~LinuxKeyProtector() override;

    LinuxKeyProtector(const LinuxKeyProtector &) = delete;
    LinuxKeyProtector &operator=(const LinuxKeyProtector &) = delete;

    bool protect(const QByteArray &plain, QByteArray *wrapped) override;
    bool unprotect(const QByteArray &wrapped, QByteArray *plain) override;

    // Where the wrapping key came from; Unknown until the first protect or unprotect.
    Form form() const;
    QString fallbackKeyPath() const;

private:
    bool loadWrappingKey(QByteArray *key);
    bool loadFromKeyring(QByteArray *key, QString *reason);
    bool readFileKey(QByteArray *key, bool create);
    void logFallback(const QString &reason);

    const Options m_options;
    mutable QMutex m_mutex;
    bool m_loaded = false;
    bool m_fallbackLogged = false;
    Form m_form = Form::Unknown;
    QByteArray m_key;
    // The file key, when one exists beside a keyring key; tried when the keyring key fails.
    bool m_secondaryLoaded = false;
    QByteArray m_secondaryKey;
};
