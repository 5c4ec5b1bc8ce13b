// Tests of FileCipher: published CFB128 vectors, lengths, stream continuity, key checks, path IV.
// Runs on the test's main thread.

#include "FileCipher.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QtTest>

#include <botan/cipher_mode.h>

#include <memory>

namespace {

// NIST SP 800-38A, F.3.13 (CFB128-AES256.Encrypt) and F.3.14 (Decrypt).
const QByteArray kNistKey =
    QByteArray::fromHex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
const QByteArray kNistIv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
// The data is four segments of 16 bytes. The piece sizes 16, 32 and 64 used below all divide it
// evenly, so no call needs padding.
const QByteArray kNistPlain = QByteArray::fromHex(
    "6bc1bee22e409f96e93d7e117393172a"
    "ae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52ef"
    "f69f2445df4f9b17ad2b417be66c3710");
const QByteArray kNistCipher = QByteArray::fromHex(
    "dc7e84bfda79164b7ecd8486985d3860"
    "39ffed143b28b1c832113c6331e5407b"
    "df10132415e54b92a13ed0a8267ae2f9"
    "75a385741ab9cef82031623d55b1e471");

// CFB128 of data (zero-padded) in one call of the library, as an independent reference.
QByteArray referenceEncrypt(const QByteArray &key, const QByteArray &iv, QByteArray data)
{
    // Pads to the next multiple of 16: 17 bytes gain 15 zeros and become 32, while 32 bytes stay
    // as they are. An empty input stays empty.
    if (data.size() % 16)
        data.append(16 - data.size() % 16, '\0');
    std::unique_ptr<Botan::Cipher_Mode> mode =
        Botan::Cipher_Mode::create("AES-256/CFB", Botan::ENCRYPTION);
    // Botan needs the key before start() sets the IV. The lengths are fixed here, so callers must
    // pass at least 32 key bytes and 16 IV bytes; shorter arrays would be read past their end.
    mode->set_key(reinterpret_cast<const uint8_t *>(key.constData()), 32);
    mode->start(reinterpret_cast<const uint8_t *>(iv.constData()), 16);
    // process() overwrites the buffer in place. The array was passed by value and data() detaches
    // it, so the caller's copy is untouched.
    if (!data.isEmpty())
        mode->process(reinterpret_cast<uint8_t *>(data.data()), size_t(data.size()));
    return data;
}

} // namespace

// Most tests check FileCipher against the published vectors, the library reference above or a
// second FileCipher with the same key and IV. Input comes from pattern(), where the second
// argument varies from use to use so that keys, IVs and contents differ.
class TestFileCipher : public QObject
{
    Q_OBJECT

private slots:
    void init() { env.reset(new TestEnvironment); }
    void cleanup() { env.reset(); }

    void nistVectors_data();
    void nistVectors();
    void lengths_data();
    void lengths();
    void oneCallEqualsTwoCalls();
    void streamCarriesAcrossBlocks();
    void decryptionInAnyPieces_data();
    void decryptionInAnyPieces();
    void secondInitRestartsStream();
    void wrongKeyLength_data();
    void wrongKeyLength();
    void decryptRefusesPartialBlock();
    void pathIv();

private:
    std::unique_ptr<TestEnvironment> env;
};

void TestFileCipher::nistVectors_data()
{
    QTest::addColumn<int>("cpuMode");
    QTest::addColumn<int>("piece");
    // cpuMode and piece size may change how the work is done, but never the bytes, so every row
    // expects the same result.
    QTest::newRow("whole, no pause") << 0 << 64;
    QTest::newRow("whole, pause") << 1 << 64;
    QTest::newRow("per segment") << 0 << 16;
    QTest::newRow("two segments") << 0 << 32;
}

void TestFileCipher::nistVectors()
{
    QFETCH(int, cpuMode);
    QFETCH(int, piece);

    FileCipher encryptor(kNistKey, cpuMode);
    // The second argument of init() sets the direction: in these tests it is 1 before encrypt()
    // and 0 before decrypt().
    encryptor.init(kNistIv, 1);
    QByteArray cipherText;
    for (int offset = 0; offset < kNistPlain.size(); offset += piece) {
        QByteArray part = kNistPlain.mid(offset, piece);
        // encrypt() replaces the contents of its argument, so each piece is a copy and is
        // collected afterwards.
        QVERIFY(encryptor.encrypt(part));
        cipherText += part;
    }
    QCOMPARE(cipherText.toHex(), kNistCipher.toHex());

    FileCipher decryptor(kNistKey, cpuMode);
    decryptor.init(kNistIv, 0);
    QByteArray plain;
    for (int offset = 0; offset < kNistCipher.size(); offset += piece) {
        QByteArray part = kNistCipher.mid(offset, piece);
        QVERIFY(decryptor.decrypt(part, part.size()));
        plain += part;
    }
    QCOMPARE(plain.toHex(), kNistPlain.toHex());
}

void TestFileCipher::lengths_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<int>("cipherLength");
    QTest::newRow("0") << 0 << 0;
    QTest::newRow("1") << 1 << 16;
    QTest::newRow("17") << 17 << 32;
    QTest::newRow("65536") << 65536 << 65536;
    // 65537 bytes are 4096 full segments and one byte more. That byte is padded to a whole
    // segment, giving 4097 * 16 = 65552. Full lengths and 0 get no extra segment.
    QTest::newRow("65537") << 65537 << 65552;
}

void TestFileCipher::lengths()
{
    QFETCH(int, length);
    QFETCH(int, cipherLength);
    const QByteArray key = pattern(32, 1);
    // pathIv() returns 16 characters, which are used directly as the 16 IV bytes.
    const QByteArray iv = FileCipher::pathIv(QStringLiteral("home/ann/a.bin"));
    const QByteArray plain = pattern(length, 2);

    FileCipher cipher(key, 0);
    cipher.init(iv, 1);
    QByteArray data = plain;
    QVERIFY(cipher.encrypt(data));
    QCOMPARE(data.size(), cipherLength);
    QCOMPARE(data.toHex(), referenceEncrypt(key, iv, plain).toHex());

    // An empty call leaves the stream where it was: the next block encrypts as the first would.
    if (length == 0) {
        // For length 0 the comparison above only sees empty arrays. This probe shows that the
        // empty call did not use up the IV or any of the stream.
        const QByteArray probePlain = pattern(16, 3);
        QByteArray probe = probePlain;
        QVERIFY(cipher.encrypt(probe));
        QCOMPARE(probe.toHex(), referenceEncrypt(key, iv, probePlain).toHex());
    }

    FileCipher decryptor(key, 0);
    decryptor.init(iv, 0);
    // The ciphertext doesn't record the real length, so the caller must pass it. For length 17 the
    // 32 decrypted bytes are cut back to 17, which removes the zero padding.
    QVERIFY(decryptor.decrypt(data, length));
    QCOMPARE(data.size(), length);
    QVERIFY(data == plain);
}

void TestFileCipher::oneCallEqualsTwoCalls()
{
    const QByteArray key = pattern(32, 4);
    const QByteArray iv = pattern(16, 5);
    const QByteArray plain = pattern(32, 6);

    FileCipher one(key, 0);
    one.init(iv, 1);
    QByteArray whole = plain;
    QVERIFY(one.encrypt(whole));

    // This cipher also runs with cpuMode 1, so the comparison covers the mode as well as the
    // split.
    FileCipher two(key, 1);
    two.init(iv, 1);
    QByteArray first = plain.left(16);
    QByteArray second = plain.mid(16);
    QVERIFY(two.encrypt(first));
    QVERIFY(two.encrypt(second));
    QCOMPARE((first + second).toHex(), whole.toHex());
}

void TestFileCipher::streamCarriesAcrossBlocks()
{
    const QByteArray key = pattern(32, 7);
    const QByteArray iv = FileCipher::pathIv(QStringLiteral("home/ann/b.bin"));
    // Only the last block may have an odd length. The 1000 bytes are padded to 1008; padding in an
    // earlier block would put extra bytes into the middle of the stream.
    QList<QByteArray> plain = {pattern(65536, 8), pattern(65536, 9), pattern(1000, 10)};

    FileCipher encryptor(key, 0);
    encryptor.init(iv, 1);
    QList<QByteArray> encrypted;
    for (const QByteArray &block : plain) {
        QByteArray data = block;
        QVERIFY(encryptor.encrypt(data));
        encrypted.append(data);
    }
    // Block k equals the part of one stream over the whole file.
    QCOMPARE((encrypted[0] + encrypted[1] + encrypted[2]).toHex(),
             referenceEncrypt(key, iv, plain[0] + plain[1] + plain[2]).toHex());

    FileCipher inOrder(key, 0);
    inOrder.init(iv, 0);
    for (int i = 0; i < plain.size(); ++i) {
        QByteArray data = encrypted[i];
        QVERIFY(inOrder.decrypt(data, plain[i].size()));
        QVERIFY(data == plain[i]);
    }

    // Leaving out block 1: only the first 16 bytes of block 2 come out wrong.
    FileCipher skipping(key, 0);
    skipping.init(iv, 0);
    QByteArray first = encrypted[0];
    QVERIFY(skipping.decrypt(first, plain[0].size()));
    QByteArray third = encrypted[2];
    // CFB decrypts a segment with the ciphertext segment before it. The cipher still holds the
    // last segment of block 0 where block 1's is needed, so the first 16 bytes come out wrong.
    // From the second segment on, the previous ciphertext is the right one again.
    QVERIFY(skipping.decrypt(third, plain[2].size()));
    QCOMPARE(third.size(), plain[2].size());
    QVERIFY(third.left(16) != plain[2].left(16));
    QVERIFY(third.mid(16) == plain[2].mid(16));
}

void TestFileCipher::decryptionInAnyPieces_data()
{
    QTest::addColumn<int>("cpuMode");
    QTest::addColumn<QList<int>>("pieces");
    QTest::newRow("one segment at a time") << 0 << QList<int>{16};
    // All sizes are multiples of 16, as decrypt() refuses anything else.
    QTest::newRow("uneven") << 0 << QList<int>{48, 16, 4096, 32, 65536, 80};
    QTest::newRow("whole blocks") << 0 << QList<int>{65536};
    QTest::newRow("uneven, pause") << 1 << QList<int>{48, 16, 4096, 32};
}

// However the ciphertext is cut into calls, the plain text is that of one stream.
void TestFileCipher::decryptionInAnyPieces()
{
    QFETCH(int, cpuMode);
    QFETCH(QList<int>, pieces);
    const QByteArray key = pattern(32, 14);
    const QByteArray iv = FileCipher::pathIv(QStringLiteral("home/ann/c.bin"));
    // Both lengths are multiples of 16 (200608 is 12538 segments), so the ciphertext is exactly as
    // long as the plain text.
    const QByteArray plain = pattern(cpuMode == 1 ? 8192 : 3 * 65536 + 4000, 15);
    const QByteArray encrypted = referenceEncrypt(key, iv, plain);

    FileCipher decryptor(key, cpuMode);
    decryptor.init(iv, 0);
    QByteArray decrypted;
    int offset = 0;
    for (int i = 0; offset < encrypted.size(); ++i) {
        // The sizes are used in turn, over and over, and mid() shortens the last piece to what is
        // left. In the uneven row, two rounds of 69808 bytes and four more pieces leave 56800
        // bytes where 65536 are asked for, still a multiple of 16.
        QByteArray part = encrypted.mid(offset, pieces[i % pieces.size()]);
        offset += part.size();
        // The plain size equals the piece size, so nothing is cut off between calls.
        QVERIFY(decryptor.decrypt(part, part.size()));
        decrypted += part;
    }
    QCOMPARE(decrypted.size(), encrypted.size());
    QVERIFY(decrypted.left(plain.size()) == plain);
    QVERIFY(decrypted.mid(plain.size()).count('\0') == encrypted.size() - plain.size());
}

void TestFileCipher::secondInitRestartsStream()
{
    const QByteArray key = pattern(32, 11);
    const QByteArray iv = pattern(16, 12);
    const QByteArray block = pattern(4096, 13);

    FileCipher cipher(key, 0);
    cipher.init(iv, 1);
    QByteArray a = block;
    QVERIFY(cipher.encrypt(a));
    QByteArray b = block;
    QVERIFY(cipher.encrypt(b));
    // The same block encrypts differently the second time because the stream has moved on by 4096
    // bytes. This also keeps the last comparison meaningful: c equals a only if init() really
    // starts again.
    QVERIFY(a != b);
    cipher.init(iv, 1);
    QByteArray c = block;
    QVERIFY(cipher.encrypt(c));
    QCOMPARE(c.toHex(), a.toHex());
}

void TestFileCipher::wrongKeyLength_data()
{
    QTest::addColumn<int>("keyLength");
    // A key one byte short is not filled up, and one a byte too long is not cut down; both are
    // refused.
    QTest::newRow("31") << 31;
    QTest::newRow("33") << 33;
    QTest::newRow("empty") << 0;
}

void TestFileCipher::wrongKeyLength()
{
    QFETCH(int, keyLength);
    FileCipher cipher(pattern(keyLength, 14), 0);
    cipher.init(pattern(16, 15), 1);
    // 20 bytes is not a multiple of 16 on purpose: if the data were padded before the key was
    // checked, it would come back as 32 bytes and the comparison would fail.
    const QByteArray original = pattern(20, 16);
    QByteArray data = original;
    QVERIFY(!cipher.encrypt(data));
    QCOMPARE(data, original);
    // Creating the cipher, init() and encrypt() together log the message once.
    QCOMPARE(env->countLogged(QStringLiteral("crypto key bad length")), 1);
    QVERIFY(env->logged(QStringLiteral("crypto key bad length"), QtCriticalMsg));
    // Compares the whole text, including the space at its end, and shows that nothing else was
    // logged.
    QCOMPARE(env->messageTexts(), QStringList({QStringLiteral("crypto key bad length ")}));

    FileCipher decryptor(pattern(keyLength, 14), 0);
    decryptor.init(pattern(16, 15), 0);
    // 32 bytes are two full segments, so only the key can be the reason for the refusal.
    QByteArray cipherText = pattern(32, 17);
    const QByteArray before = cipherText;
    QVERIFY(!decryptor.decrypt(cipherText, 32));
    QCOMPARE(cipherText, before);
    // The environment is shared by both halves of the test, so the second refusal brings the total
    // to 2.
    QCOMPARE(env->countLogged(QStringLiteral("crypto key bad length")), 2);
}

void TestFileCipher::decryptRefusesPartialBlock()
{
    FileCipher cipher(pattern(32, 18), 0);
    cipher.init(pattern(16, 19), 0);
    // One full segment and 4 bytes. The call must refuse the whole buffer and not decrypt the
    // first 16 bytes, or the data and the stream would both have changed.
    QByteArray data = pattern(20, 20);
    const QByteArray before = data;
    QVERIFY(!cipher.decrypt(data, 20));
    QCOMPARE(data, before);
    QVERIFY(env->logged(QStringLiteral("Buffer is not multiply by block size"), QtCriticalMsg));
    QVERIFY(env->messageTexts().contains(QStringLiteral("Buffer is not multiply by block size ")));

    // The stream did not move: a full block still decrypts as the first one.
    const QByteArray plain = pattern(48, 21);
    // Same key and IV as the first cipher, so its output is readable only by a stream still at its
    // start.
    FileCipher encryptor(pattern(32, 18), 0);
    encryptor.init(pattern(16, 19), 1);
    QByteArray cipherText = plain;
    QVERIFY(encryptor.encrypt(cipherText));
    // Decrypts all 48 bytes and then cuts the result to the 40 asked for.
    QVERIFY(cipher.decrypt(cipherText, 40));
    QCOMPARE(cipherText, plain.left(40));
}

void TestFileCipher::pathIv()
{
    // The MD5 of "abc" is 900150983cd24fb0d6963f7d28e17f72 in hex. The IV is the last 16 of these
    // 32 digits, kept as text and not decoded to 8 bytes.
    QCOMPARE(FileCipher::pathIv(QStringLiteral("abc")), QByteArray("d6963f7d28e17f72"));
    // The server path, encoded as UTF-8.
    const QString path = QStringLiteral("home/ann/Übersicht.txt");
    // The umlaut takes two bytes in UTF-8, so hashing the path in another encoding would give a
    // different IV, and the stored file could not be decrypted correctly from its start.
    const QByteArray md5 = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5).toHex();
    QCOMPARE(FileCipher::pathIv(path), md5.right(16));
    QCOMPARE(FileCipher::pathIv(path).size(), 16);
}

TORVALINE_TEST_GUILESS_MAIN(TestFileCipher)
#include "tst_filecipher.moc"
