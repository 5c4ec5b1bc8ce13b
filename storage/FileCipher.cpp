// FileCipher: AES-256/CFB stream encryption of file blocks; runs on the caller's thread.

#include "FileCipher.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QThread>

#include <botan/block_cipher.h>
#include <botan/cipher_mode.h>
#include <botan/mem_ops.h>

#include <algorithm>
#include <exception>

namespace {

// Encrypts or decrypts a file's blocks in place as one continuous stream. init() readies a cipher
// for a single direction, and encrypt() or decrypt() then returns false if the other direction was
// chosen. Both check their input and pass it to run(), which moves the chaining state on, so
// blocks must arrive in file order and a new file needs a new init().
const char *const kAlgorithm = "AES-256/CFB";
const char *const kBlockAlgorithm = "AES-256";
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

// Defined here because the header only forward-declares the Botan classes, and unique_ptr needs
// them complete to delete them.
FileCipher::~FileCipher() = default;

void FileCipher::init(const QByteArray &iv, int direction)
{
    mode.reset();
    decryptor.reset();
    if (key.size() < kKeyLength)
        return; // encrypt() and decrypt() refuse such a key before they need the cipher
    const auto *keyBytes = reinterpret_cast<const uint8_t *>(key.constData());
    uint8_t nonce[kIvLength] = {};
    // An IV shorter than 16 bytes keeps zeros in its remaining places; a longer one is cut.
    std::copy_n(iv.constData(), std::min<int>(iv.size(), kIvLength), nonce);
    try {
        if (direction == 1) {
            std::unique_ptr<Botan::Cipher_Mode> next =
                Botan::Cipher_Mode::create(kAlgorithm, Botan::ENCRYPTION);
            if (!next)
                return;
            next->set_key(keyBytes, kKeyLength);
            next->start(nonce, kIvLength);
            // Stored only once key and IV are set, so a failed start leaves no half-ready cipher.
            mode = std::move(next);
        } else {
            std::unique_ptr<Botan::BlockCipher> next = Botan::BlockCipher::create(kBlockAlgorithm);
            if (!next)
                return;
            next->set_key(keyBytes, kKeyLength);
            std::copy_n(nonce, kIvLength, feedback);
            decryptor = std::move(next);
        }
    } catch (const std::exception &) {
        mode.reset();
        decryptor.reset();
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
    // 20 bytes give rest 4 and gain 12 zeros, making 32. The original length is not recorded, so
    // the caller must keep it for decrypt().
    if (rest != 0)
        data.append(kPiece - rest, '\0');
    return run(data, false);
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
    if (!decryptor)
        return false;
    if (!run(data, true))
        return false;
    // Cut only after whole pieces are decrypted, so the stream has advanced over the padding too.
    // A negative size keeps everything.
    if (size >= 0 && size < data.size())
        data.truncate(size);
    return true;
}

bool FileCipher::run(QByteArray &data, bool decrypting)
{
    // decryptPieces() relies on this: with no bytes, its copy of the last piece would start before
    // the buffer.
    if (data.isEmpty())
        return true;
    uint8_t *bytes = reinterpret_cast<uint8_t *>(data.data());
    const size_t length = static_cast<size_t>(data.size());
    try {
        if (cpuMode == 1) {
            // Low processor load: yield after every 16-byte piece.
            for (size_t offset = 0; offset < length; offset += kPiece) {
                if (decrypting)
                    decryptPieces(bytes + offset, kPiece);
                else
                    mode->process(bytes + offset, kPiece);
                QThread::yieldCurrentThread();
            }
        } else if (decrypting) {
            decryptPieces(bytes, length);
        } else {
            mode->process(bytes, length);
        }
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void FileCipher::decryptPieces(uint8_t *bytes, size_t length)
{
    // Piece i is XORed with the encryption of piece i - 1 (of the feedback for the first).
    const size_t pieces = length / kPiece;
    keyStream.resize(length);
    decryptor->encrypt(feedback, keyStream.data());
    // For 48 bytes, pieces 0 and 1 are encrypted into key stream places 1 and 2.
    if (pieces > 1)
        decryptor->encrypt_n(bytes, keyStream.data() + kPiece, pieces - 1);
    // Must precede the XOR, which overwrites the ciphertext that the next call chains from.
    std::copy_n(bytes + length - kPiece, kPiece, feedback);
    Botan::xor_buf(bytes, keyStream.data(), length);
}

QByteArray FileCipher::pathIv(const QString &serverPath)
{
    const QByteArray hex =
        QCryptographicHash::hash(serverPath.toUtf8(), QCryptographicHash::Md5).toHex();
    // The hex has 32 characters, so these 16 spell the digest's last 8 bytes.
    return hex.right(kIvLength);
}
