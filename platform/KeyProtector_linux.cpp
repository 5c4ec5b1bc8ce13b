// Linux key protector: AES-256-GCM under a wrapping key from the Secret Service keyring, or a
// 0600 file when no keyring answers. Callable from any thread; keyring jobs run on their own.

#include "KeyProtector_linux.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QObject>
#include <QSemaphore>
#include <QSharedPointer>
#include <QStandardPaths>
#include <QThread>

#include <qt6keychain/keychain.h>

#include <botan/aead.h>
#include <botan/system_rng.h>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Seals and opens secrets with a 32-byte wrapping key that is loaded at first use and then cached
// in the object. protect and unprotect both start with loadWrappingKey, which tries the keyring
// and then the key file, and records the source in m_form. Keyring jobs cross to the thread of
// KeyringClient while the caller blocks on a semaphore until the answer or a timeout. m_mutex is
// held during loading, so concurrent first callers wait for one shared result.
const char kKeyringService[] = "Torvaline";
const char kKeyringEntry[] = "data-key-wrapping-key";
const char kFallbackLog[] = "No desktop keyring in use; the data key is wrapped under the key file in";
const char kKeyFileName[] = "wrapping-key";
const char kKeyringSwitch[] = "TORVALINE_KEYRING";
const char kCipher[] = "AES-256/GCM";
// Binds the wrapped form to its purpose.
const char kAssociatedData[] = "Torvaline data key";

// The wrapped form is nonce, ciphertext and tag in one array: a 32-byte secret becomes 12 + 32 +
// 16 = 60 bytes. Changing a size makes data wrapped earlier unreadable.
const int kKeySize = 32;
const int kNonceSize = 12;
const int kTagSize = 16;

// Botan reports failure by throwing; here that becomes false with an empty array, so a half-filled
// one is never used as a key or nonce.
bool randomBytes(QByteArray *out, int size)
{
    try {
        out->resize(size);
        Botan::system_rng().randomize(reinterpret_cast<uint8_t *>(out->data()), size_t(size));
        return true;
    } catch (...) {
        out->clear();
        return false;
    }
}

// Each call draws a new nonce, because GCM loses its protection when a nonce repeats under the
// same key. Sealing the same secret twice therefore gives different bytes.
bool seal(const QByteArray &key, const QByteArray &plain, QByteArray *wrapped)
{
    QByteArray nonce;
    if (key.size() != kKeySize || !randomBytes(&nonce, kNonceSize))
        return false;
    try {
        std::unique_ptr<Botan::AEAD_Mode> mode =
            Botan::AEAD_Mode::create(kCipher, Botan::ENCRYPTION);
        if (!mode)
            return false;
        mode->set_key(reinterpret_cast<const uint8_t *>(key.constData()), size_t(key.size()));
        // The length leaves out the terminating zero. unseal must pass exactly the same bytes, or
        // the tag check fails.
        mode->set_associated_data(reinterpret_cast<const uint8_t *>(kAssociatedData),
                                  sizeof(kAssociatedData) - 1);
        mode->start(reinterpret_cast<const uint8_t *>(nonce.constData()), size_t(nonce.size()));
        Botan::secure_vector<uint8_t> buffer(plain.begin(), plain.end());
        // finish encrypts in place and appends the tag, so the buffer grows by 16 bytes.
        mode->finish(buffer);
        *wrapped = nonce + QByteArray(reinterpret_cast<const char *>(buffer.data()),
                                      qsizetype(buffer.size()));
        return true;
    } catch (...) {
        return false;
    }
}

bool unseal(const QByteArray &key, const QByteArray &wrapped, QByteArray *plain)
{
    // The shortest valid form is 12 + 16 = 28 bytes, an empty secret; this check also keeps the
    // nonce and iterator arithmetic below within the array.
    if (key.size() != kKeySize || wrapped.size() < kNonceSize + kTagSize)
        return false;
    try {
        std::unique_ptr<Botan::AEAD_Mode> mode =
            Botan::AEAD_Mode::create(kCipher, Botan::DECRYPTION);
        if (!mode)
            return false;
        mode->set_key(reinterpret_cast<const uint8_t *>(key.constData()), size_t(key.size()));
        mode->set_associated_data(reinterpret_cast<const uint8_t *>(kAssociatedData),
                                  sizeof(kAssociatedData) - 1);
        mode->start(reinterpret_cast<const uint8_t *>(wrapped.constData()), kNonceSize);
        Botan::secure_vector<uint8_t> buffer(wrapped.begin() + kNonceSize, wrapped.end());
        // finish throws on a bad tag before *plain is assigned, so a failed attempt leaves the
        // output alone and unprotect can try a second key.
        mode->finish(buffer);
        *plain = QByteArray(reinterpret_cast<const char *>(buffer.data()),
                            qsizetype(buffer.size()));
        return true;
    } catch (...) {
        // A wrong key or altered bytes fail the tag check.
        return false;
    }
}

// Creates the folder 0700, or tightens an existing one that this user owns.
bool preparePrivateFolder(const QString &folder)
{
    const QFileInfo info(folder);
    // Only the parents are made here, with ordinary permissions; the folder itself is left to
    // mkdir, which gives it 0700 from the start.
    QDir().mkpath(info.absolutePath());
    const QByteArray name = QFile::encodeName(folder);
    if (::mkdir(name.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st;
    // lstat does not follow links, so a symbolic link in the folder's place is refused, as is a
    // folder owned by another user.
    if (::lstat(name.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    if ((st.st_mode & 0777) != 0700 && ::chmod(name.constData(), 0700) != 0)
        return false;
    return true;
}

// readFileKey treats the two failures differently: Missing leads to link(), which yields to
// another program's file, while Unusable leads to rename(), which replaces what is there.
enum class FileRead { Key, Missing, Unusable };

FileRead readKeyFile(const QByteArray &name, QByteArray *key)
{
    // With O_NOFOLLOW a symbolic link fails to open and counts as Unusable, not Missing. The
    // checks below use the open descriptor, so they describe the same file that is read.
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? FileRead::Missing : FileRead::Unusable;
    struct stat st;
    FileRead result = FileRead::Unusable;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
        if ((st.st_mode & 0777) != 0600)
            ::fchmod(fd, 0600);
        // The spare byte exposes files that are too long: a 40-byte file stops at got = 33 and a
        // short one below 32, so only exactly 32 bytes pass as a key.
        QByteArray bytes(kKeySize + 1, '\0');
        qsizetype got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, size_t(bytes.size() - got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += n;
        }
        if (got == kKeySize) {
            *key = bytes.left(kKeySize);
            result = FileRead::Key;
        }
    }
    ::close(fd);
    return result;
}

// Only an existing session bus is asked: libsecret would otherwise start one of its own
// through X11 autolaunch, which leaves a bus and a prompting keyring behind.
bool sessionBusExists()
{
    // Without the variable, the bus socket in the runtime folder is taken as the sign of a session
    // bus.
    if (!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        return true;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    return !runtime.isEmpty() && QFileInfo::exists(runtime + QStringLiteral("/bus"));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    // The bytes must reach the disk before readFileKey gives the file its final name; otherwise a
    // crash could leave that name on an incomplete key.
    return ::fsync(fd) == 0;
}

} // namespace

// Runs every QtKeychain job of the process on one thread that lives until exit: QtKeychain's job
// queue belongs to the thread that first used it, and libsecret answers on the main context of
// the thread that started the job. Callers on any thread (some of which end) hand their job
// over and wait with a timeout.
class KeyringClient
{
public:
    static KeyringClient &shared()
    {
        static KeyringClient client;
        return client;
    }

    // answered stays false on a timeout, which sets it apart from a job that finished with an
    // error; check it before error.
    struct Outcome
    {
        bool answered = false;
        QKeychain::Error error = QKeychain::OtherError;
        QString errorString;
        QByteArray data;
    };

    ~KeyringClient()
    {
        // A thread stuck in a job that never answers is left behind rather than destroyed
        // while it runs.
        m_thread->quit();
        if (m_thread->wait(2000)) {
            // Deleting the context from this thread is allowed only because its own thread has
            // ended by now.
            delete m_context;
            delete m_thread;
        }
    }

    KeyringClient(const KeyringClient &) = delete;
    KeyringClient &operator=(const KeyringClient &) = delete;

    Outcome read(int timeoutMs)
    {
        return run(
            [] {
                auto *job = new QKeychain::ReadPasswordJob(QString::fromLatin1(kKeyringService));
                job->setKey(QString::fromLatin1(kKeyringEntry));
                return static_cast<QKeychain::Job *>(job);
            },
            timeoutMs);
    }

    Outcome write(const QByteArray &data, int timeoutMs)
    {
        return run(
            [data] {
                auto *job = new QKeychain::WritePasswordJob(QString::fromLatin1(kKeyringService));
                job->setKey(QString::fromLatin1(kKeyringEntry));
                job->setBinaryData(data);
                return static_cast<QKeychain::Job *>(job);
            },
            timeoutMs);
    }

private:
    KeyringClient() : m_thread(new QThread), m_context(new QObject)
    {
        m_thread->setObjectName(QStringLiteral("keyring"));
        // The context object decides where queued calls run: once moved, every lambda that run()
        // posts to it executes on the keyring thread.
        m_context->moveToThread(m_thread);
        m_thread->start();
    }

    struct Pending
    {
        QSemaphore done;
        Outcome outcome;
    };

    Outcome run(const std::function<QKeychain::Job *()> &makeJob, int timeoutMs)
    {
        // The caller and the job's callbacks share ownership, so an answer that arrives after the
        // caller gave up still writes into live memory.
        auto pending = QSharedPointer<Pending>::create();
        QMetaObject::invokeMethod(
            m_context,
            [pending, makeJob] {
                QKeychain::Job *job = makeJob();
                job->setAutoDelete(true);
                // QtKeychain must not fall back to plain-text storage of its own; without a
                // keyring the job fails and the key file takes over.
                job->setInsecureFallback(false);
                QObject::connect(job, &QKeychain::Job::finished, job,
                                 [pending](QKeychain::Job *finished) {
                                     pending->outcome.answered = true;
                                     pending->outcome.error = finished->error();
                                     pending->outcome.errorString = finished->errorString();
                                     if (auto *read =
                                             qobject_cast<QKeychain::ReadPasswordJob *>(finished))
                                         pending->outcome.data = read->binaryData();
                                     // Released only after the outcome is filled in, so the
                                     // waiting caller sees complete results.
                                     pending->done.release();
                                 });
                job->start();
            },
            Qt::QueuedConnection);
        // On a timeout the job may still finish later; it then writes into its own Pending.
        if (!pending->done.tryAcquire(1, timeoutMs)) {
            Outcome timedOut;
            timedOut.errorString = QStringLiteral("no answer within %1 ms").arg(timeoutMs);
            return timedOut;
        }
        return pending->outcome;
    }

    QThread *m_thread;
    QObject *m_context;
};

QSharedPointer<KeyProtector> KeyProtector::createPlatformProtector()
{
    return QSharedPointer<KeyProtector>(new LinuxKeyProtector(LinuxKeyProtector::defaultOptions()));
}

LinuxKeyProtector::Options LinuxKeyProtector::defaultOptions()
{
    Options options;
    // An unset variable gives an empty string, which matches none of the words below and leaves
    // the keyring on. Case and surrounding blanks do not matter.
    const QString keyring = qEnvironmentVariable(kKeyringSwitch).trimmed().toLower();
    options.useKeyring = !(keyring == QLatin1String("off") || keyring == QLatin1String("0")
                           || keyring == QLatin1String("no") || keyring == QLatin1String("false"));
    options.fallbackFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
        + QStringLiteral("/Torvaline/keys");
    return options;
}

LinuxKeyProtector::LinuxKeyProtector(const Options &options) : m_options(options) {}

LinuxKeyProtector::~LinuxKeyProtector() = default;

LinuxKeyProtector::Form LinuxKeyProtector::form() const
{
    QMutexLocker lock(&m_mutex);
    return m_form;
}

QString LinuxKeyProtector::fallbackKeyPath() const
{
    return m_options.fallbackFolder + QLatin1Char('/') + QLatin1String(kKeyFileName);
}

bool LinuxKeyProtector::protect(const QByteArray &plain, QByteArray *wrapped)
{
    QByteArray key;
    if (!wrapped || !loadWrappingKey(&key))
        return false;
    return seal(key, plain, wrapped);
}

bool LinuxKeyProtector::unprotect(const QByteArray &wrapped, QByteArray *plain)
{
    QByteArray key;
    if (!plain || !loadWrappingKey(&key))
        return false;
    if (unseal(key, wrapped, plain))
        return true;

    // Data wrapped while no keyring answered stays readable once the keyring is back.
    QByteArray secondary;
    {
        QMutexLocker lock(&m_mutex);
        // In the file form m_key already is the file's key, so there is no second key to try.
        if (m_form != Form::Keyring)
            return false;
        if (!m_secondaryLoaded) {
            // Set before the read, so the file is looked up once per object whatever the result; a
            // key file that appears later is not noticed.
            m_secondaryLoaded = true;
            QByteArray fileKey;
            if (readFileKey(&fileKey, false) && fileKey != m_key)
                m_secondaryKey = fileKey;
        }
        // Copied under the lock so that decryption can run without it.
        secondary = m_secondaryKey;
    }
    return !secondary.isEmpty() && unseal(secondary, wrapped, plain);
}

bool LinuxKeyProtector::loadWrappingKey(QByteArray *key)
{
    // Held through the keyring jobs. A first call may need a read, a write and a second read, so
    // with the default 20000 ms each it can block other callers, form() included, for up to about
    // 60 seconds.
    QMutexLocker lock(&m_mutex);
    if (m_loaded) {
        *key = m_key;
        return true;
    }

    // This text survives only when useKeyring is false; otherwise loadFromKeyring replaces it
    // whenever it fails.
    QString reason = QStringLiteral("keyring switched off");
    if (m_options.useKeyring && loadFromKeyring(key, &reason)) {
        m_form = Form::Keyring;
    } else {
        // A key file made in an earlier session without keyring is used as it is.
        logFallback(reason);
        // A failure leaves m_loaded false, so the next call tries the keyring and the file again.
        // Only a success is cached.
        if (!readFileKey(key, true))
            return false;
        m_form = Form::File;
    }
    m_key = *key;
    m_loaded = true;
    return true;
}

bool LinuxKeyProtector::loadFromKeyring(QByteArray *key, QString *reason)
{
    if (!sessionBusExists()) {
        *reason = QStringLiteral("no D-Bus session bus");
        return false;
    }
    KeyringClient &keyring = KeyringClient::shared();
    KeyringClient::Outcome found = keyring.read(m_options.keyringTimeoutMs);
    if (found.answered && found.error == QKeychain::NoError) {
        // An entry of the wrong size is left in place, not overwritten, and the file form is used.
        if (found.data.size() == kKeySize) {
            *key = found.data;
            return true;
        }
        *reason = QStringLiteral("the keyring entry is not a key");
        return false;
    }
    // Only a definite "not found" allows a new key to be made. After a timeout or another error an
    // entry may still exist, and storing a fresh key could replace the one that older data needs.
    if (!found.answered || found.error != QKeychain::EntryNotFound) {
        *reason = found.errorString;
        return false;
    }

    // The keyring answers but holds no key: keep using a file key from a session without
    // keyring, otherwise make the key and store it there.
    if (QFile::exists(fallbackKeyPath())) {
        *reason = QStringLiteral("a key file from a session without keyring exists");
        return false;
    }
    QByteArray fresh;
    if (!randomBytes(&fresh, kKeySize)) {
        *reason = QStringLiteral("no random bytes");
        return false;
    }
    const KeyringClient::Outcome stored = keyring.write(fresh, m_options.keyringTimeoutMs);
    if (!stored.answered || stored.error != QKeychain::NoError) {
        *reason = stored.errorString;
        return false;
    }
    // Read back, so that two programs storing at once both end with the entry that stayed.
    found = keyring.read(m_options.keyringTimeoutMs);
    if (!found.answered || found.error != QKeychain::NoError || found.data.size() != kKeySize) {
        *reason = found.errorString;
        return false;
    }
    *key = found.data;
    return true;
}

// Without create this only looks: it makes no folder and no key. With create it returns the
// existing key or puts a new one in place.
bool LinuxKeyProtector::readFileKey(QByteArray *key, bool create)
{
    const QByteArray name = QFile::encodeName(fallbackKeyPath());
    if (!create)
        return readKeyFile(name, key) == FileRead::Key;
    if (!preparePrivateFolder(m_options.fallbackFolder))
        return false;
    const FileRead existing = readKeyFile(name, key);
    if (existing == FileRead::Key)
        return true;

    QByteArray fresh;
    if (!randomBytes(&fresh, kKeySize))
        return false;
    // The temporary file sits in the same folder because link() and rename() work only within one
    // file system. mkostemp fills in the X characters in this very array, which the later calls
    // rely on.
    QByteArray temp = QFile::encodeName(m_options.fallbackFolder) + "/.wrapping-key.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The key is complete and synced under the temporary name first, so other programs never find
    // a partly written key under the final one.
    const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, fresh);
    ::close(fd);
    if (!written) {
        ::unlink(temp.constData());
        return false;
    }
    if (existing == FileRead::Missing) {
        // link() never replaces: when another program made the file first, its key wins.
        const bool linked = ::link(temp.constData(), name.constData()) == 0;
        // Saved at once, because unlink() may overwrite errno.
        const int linkError = errno;
        ::unlink(temp.constData());
        // On EEXIST the fresh key is dropped and the other program's key is read, so both wrap
        // under the same one.
        if (!linked)
            return linkError == EEXIST && readKeyFile(name, key) == FileRead::Key;
    } else if (::rename(temp.constData(), name.constData()) != 0) {
        // A damaged key file wraps nothing that could be read; it is replaced.
        ::unlink(temp.constData());
        return false;
    }
    *key = fresh;
    return true;
}

void LinuxKeyProtector::logFallback(const QString &reason)
{
    // Failed loads are repeated on later calls, so this flag limits the warning to one per object.
    // The caller holds m_mutex, which guards it.
    if (m_fallbackLogged)
        return;
    m_fallbackLogged = true;
    qWarning() << kFallbackLog << m_options.fallbackFolder << reason;
}
