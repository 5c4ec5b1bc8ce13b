// FileCipher: AES-256/CFB stream encryption of file blocks; runs on the caller's thread.

#include "FileCipher.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QThread>

#include <botan/cipher_mode.h>

#include <algorithm>
#include <exception>

namespace {

const char *const kAlgorithm = "AES-256/CFB";
const char *const kKeyBadLength = "crypto key bad length";
const char *const kNotBlockMultiple = "Buffer is not multiply by block size";
constexpr int kKeyLength = 32;
constexpr int kIvLength = 16;
constexpr int kPiece = 16;

// Written as a debug stream writes a text: followed by one blank.
void logCritical(const char *text)
{
    qCritical().nospace() << text << ' ';
}

} // namespace

FileCipher::FileCipher(const QByteArray &key, int cpuMode)
    : key(key)
    , cpuMode(cpuMode)
{
}

FileCipher::~FileCipher() = default;

void FileCipher::init(const QByteArray &iv, int direction)
{
    mode.reset();
    try {
        std::unique_ptr<Botan::Cipher_Mode> next = Botan::Cipher_Mode::create(
            kAlgorithm, direction == 1 ? Botan::ENCRYPTION : Botan::DECRYPTION);
        if (!next || key.size() < kKeyLength)
            return; // encrypt() and decrypt() refuse such a key before they need the mode
        next->set_key(reinterpret_cast<const uint8_t *>(key.constData()), kKeyLength);
        uint8_t nonce[kIvLength] = {};
        std::copy_n(iv.constData(), std::min<int>(iv.size(), kIvLength), nonce);
        next->start(nonce, kIvLength);
        mode = std::move(next);
    } catch (const std::exception &) {
        mode.reset();
    }
}

bool FileCipher::encrypt(QByteArray &data)
{
    if (key.size() != kKeyLength) {
        logCritical(kKeyBadLength);
        return false;
    }
    if (!mode)
        return false;
    const int rest = data.size() % kPiece;
    if (rest != 0)
        data.append(kPiece - rest, '\0');
    return run(data);
}

bool FileCipher::decrypt(QByteArray &data, int size)
{
    if (key.size() != kKeyLength) {
        logCritical(kKeyBadLength);
        return false;
    }
    if (data.size() % kPiece != 0) {
        logCritical(kNotBlockMultiple);
        return false;
    }
    if (!mode)
        return false;
    if (!run(data))
        return false;
    if (size >= 0 && size < data.size())
        data.truncate(size);
    return true;
}

bool FileCipher::run(QByteArray &data)
{
    if (data.isEmpty())
        return true;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(data.data());
    const size_t length = static_cast<size_t>(data.size());
    try {
        if (cpuMode == 1) {
            // Low processor load: yield after every 16-byte piece.
            for (size_t offset = 0; offset < length; offset += kPiece) {
                mode->process(bytes + offset, kPiece);
                QThread::yieldCurrentThread();
            }
        } else {
            mode->process(bytes, length);
        }
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

QByteArray FileCipher::pathIv(const QString &serverPath)
{
    const QByteArray hex =
        QCryptographicHash::hash(serverPath.toUtf8(), QCryptographicHash::Md5).toHex();
    return hex.right(kIvLength);
}
