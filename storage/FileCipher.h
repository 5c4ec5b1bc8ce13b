// FileCipher: AES-256/CFB (128-bit feedback) stream over the blocks of one file, keyed with the
// user's data key and started from the path IV. Used by one thread at a time.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

namespace Botan {
class BlockCipher;
class Cipher_Mode;
}

class FileCipher
{
public:
    // cpuMode 1 gives up the processor after every 16 bytes; any other value runs without pause.
    FileCipher(const QByteArray &key, int cpuMode);
    ~FileCipher();

    FileCipher(const FileCipher &) = delete;
    FileCipher &operator=(const FileCipher &) = delete;

    // Starts a new stream from the first 16 bytes of iv; direction 1 encrypts, anything else decrypts.
    void init(const QByteArray &iv, int direction);

    // Pads data with zero bytes to a multiple of 16 and replaces it by its ciphertext, continuing
    // the stream. False (data untouched) when the key is not 32 bytes long.
    bool encrypt(QByteArray &data);
    // Replaces data (a multiple of 16 bytes) by its plain text, continuing the stream, and cuts it
    // to size bytes.
    bool decrypt(QByteArray &data, int size);

    // The IV of a file: the last 16 characters of the lower-case hex MD5 of its server path (UTF-8),
    // as 16 ASCII bytes.
    static QByteArray pathIv(const QString &serverPath);

private:
    bool run(QByteArray &data, bool decrypting);
    // Decrypts length bytes (a multiple of 16) in place, continuing the stream.
    void decryptPieces(uint8_t *bytes, size_t length);

    QByteArray key;
    int cpuMode;
    // Encryption runs through the library's mode; it is serial by nature.
    std::unique_ptr<Botan::Cipher_Mode> mode;
    // Decryption takes the key stream of many segments in one call of the block cipher, since
    // each one depends only on the ciphertext before it.
    std::unique_ptr<Botan::BlockCipher> decryptor;
    // The last ciphertext piece, from which the next piece's key stream is made.
    uint8_t feedback[16] = {};
    std::vector<uint8_t> keyStream;
};
