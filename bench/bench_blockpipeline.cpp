// Block pipeline benchmark: generated data through the upload worker's read-hash-encrypt step
// (BlockReader over a real file) and through the raw SHA-1 and AES-256/CFB primitives on the same
// buffers, on one thread. Prints both throughputs and their ratio.

#include "FileCipher.h"
#include "FileScannerThread.h"

#include <QByteArray>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <botan/cipher_mode.h>
#include <botan/hash.h>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

// Taken from the reader, so the raw loop hashes and encrypts in the same unit as the pipeline and
// the two rates stay comparable.
constexpr int kBlock = BlockReader::BlockSize;
constexpr qint64 kMiB = 1024 * 1024;
constexpr qint64 kChunk = 64 * kMiB; // generated once, written (and hashed) repeatedly

// Fills the chunk with a xorshift sequence from a fixed seed, so each run works on the same bytes.
// The seed must not be zero: xorshift maps zero to zero, and the whole chunk would then be zeros.
QByteArray generatedChunk()
{
    QByteArray data(int(kChunk), Qt::Uninitialized);
    quint64 x = 0x9e3779b97f4a7c15ull;
    quint64 *words = reinterpret_cast<quint64 *>(data.data());
    for (qint64 i = 0; i < kChunk / 8; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        words[i] = x;
    }
    return data;
}

// Gives 0.0 for a zero or negative time instead of dividing by it. Example: 1024 MiB in
// 2,000,000,000 ns is 1024 / 2.0 = 512 MiB/s.
double mibPerSecond(qint64 bytes, qint64 nanoseconds)
{
    return nanoseconds > 0 ? (double(bytes) / kMiB) / (double(nanoseconds) / 1e9) : 0.0;
}

// The worker's path: read each block of the file, hash it, encrypt it in place.
qint64 runPipeline(const QString &path, const QByteArray &key, int cpuMode, qint64 limit)
{
    QFile file(path);
    // Unbuffered keeps QFile's own buffer out of the path, so no extra copy through it is timed.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return -1;
    FileCipher cipher(key, cpuMode);
    // The same path string and key are used in runRaw, so both measurements start from the same
    // IV.
    cipher.init(FileCipher::pathIv(QStringLiteral("bench/data.bin")), 1);
    BlockReader reader(cipher);
    qint64 done = 0;
    QElapsedTimer timer;
    // Started after the file is open and the cipher is set up, so only the block loop is timed.
    timer.start();
    // The limit is tested between blocks, so it is met exactly only when it is a multiple of the
    // block size; main passes whole MiB. A file shorter than the limit would end the loop early,
    // and the caller's rate would then count bytes that were not read.
    while (!file.atEnd() && done < limit) {
        // Any result but Read ends the run with -1, which main can tell from a time because
        // elapsed times are not negative.
        if (reader.next(file) != BlockReader::Read)
            return -1;
        done += reader.plainSize();
    }
    return timer.nsecsElapsed();
}

// The raw primitives on the same data, block by block, no file and no framing.
qint64 runRaw(QByteArray &chunk, const QByteArray &key, qint64 total)
{
    std::unique_ptr<Botan::HashFunction> sha1 = Botan::HashFunction::create("SHA-1");
    std::unique_ptr<Botan::Cipher_Mode> cfb =
        Botan::Cipher_Mode::create("AES-256/CFB", Botan::ENCRYPTION);
    const QByteArray iv = FileCipher::pathIv(QStringLiteral("bench/data.bin"));
    // The key must hold at least 32 bytes, and the IV below at least 16; only the pointers are
    // passed on, so neither length is checked here.
    cfb->set_key(reinterpret_cast<const uint8_t *>(key.constData()), 32);
    cfb->start(reinterpret_cast<const uint8_t *>(iv.constData()), 16);
    uint8_t digest[20];
    uint8_t *bytes = reinterpret_cast<uint8_t *>(chunk.data());
    QElapsedTimer timer;
    timer.start();
    for (qint64 done = 0; done < total; done += kBlock) {
        // The offset wraps so that a total larger than the chunk reuses it: at done = 64 MiB it is
        // 0 again. The chunk must be a whole number of blocks, or the last block before the wrap
        // would run past its end.
        uint8_t *block = bytes + (done % kChunk);
        sha1->update(block, kBlock);
        // final also resets the hash, so each block gets a digest of its own.
        sha1->final(digest);
        // Encrypts in place, so the chunk holds ciphertext afterwards and later passes work on
        // that. The file must therefore be written from the chunk before the first call.
        cfb->process(block, kBlock);
    }
    const qint64 elapsed = timer.nsecsElapsed();
    // The volatile read uses the digest, so the hashing cannot be dropped as having no effect.
    volatile uint8_t sink = digest[0];
    (void)sink;
    return elapsed;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Block pipeline benchmark"));
    parser.addHelpOption();
    QCommandLineOption sizeOption(QStringLiteral("size"), QStringLiteral("MiB of data (default 1024)"),
                                  QStringLiteral("MiB"), QStringLiteral("1024"));
    QCommandLineOption slowOption(QStringLiteral("cpu1-size"),
                                  QStringLiteral("MiB measured with cpu_usage 1 (default 64)"),
                                  QStringLiteral("MiB"), QStringLiteral("64"));
    QCommandLineOption dirOption(QStringLiteral("dir"),
                                 QStringLiteral("folder for the generated file (default: temp)"),
                                 QStringLiteral("path"));
    QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                    QStringLiteral("rounds of each measurement (default 3)"),
                                    QStringLiteral("n"), QStringLiteral("3"));
    parser.addOptions({sizeOption, slowOption, dirOption, roundsOption});
    parser.process(app);

    // Text that is not a number converts to 0 and is raised to 1 MiB, so the total is never zero.
    const qint64 total = std::max<qint64>(1, parser.value(sizeOption).toLongLong()) * kMiB;
    // Capped at the size of the file, since the slow pass cannot read more than was written.
    const qint64 slowTotal =
        std::min(total, std::max<qint64>(1, parser.value(slowOption).toLongLong()) * kMiB);
    const int rounds = std::max(1, parser.value(roundsOption).toInt());

    QTemporaryDir dir(parser.isSet(dirOption) ? parser.value(dirOption) + QStringLiteral("/bench-XXXXXX")
                                              : QString());
    if (!dir.isValid()) {
        std::fprintf(stderr, "cannot make a temporary folder\n");
        return 1;
    }
    const QString path = dir.filePath(QStringLiteral("data.bin"));
    QByteArray chunk = generatedChunk();
    {
        // The inner scope closes the file, which flushes it, before the first pass opens it for
        // reading.
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        for (qint64 written = 0; written < total; written += kChunk) {
            // The last piece may be shorter: a total of 100 MiB is written as 64 and then 36.
            const qint64 n = std::min(kChunk, total - written);
            if (file.write(chunk.constData(), n) != n) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                return 1;
            }
        }
    }
    const QByteArray key(32, '\x5a');

    std::printf("data: %lld MiB in 65536-byte blocks, file %s (page cache warm)\n",
                total / kMiB, qPrintable(path));
    // Warm-up: one pass of each brings the file into the cache and the code into shape.
    runPipeline(path, key, 0, total);

    // Zero means that nothing has been measured yet; after that the shortest time wins.
    qint64 bestPipeline = 0, bestRaw = 0;
    for (int round = 0; round < rounds; ++round) {
        const qint64 pipeline = runPipeline(path, key, 0, total);
        if (pipeline < 0) {
            std::fprintf(stderr, "read failed\n");
            return 1;
        }
        const qint64 raw = runRaw(chunk, key, total);
        std::printf("round %d: pipeline %.1f MiB/s, raw SHA-1 + AES-256/CFB %.1f MiB/s\n",
                    round + 1, mibPerSecond(total, pipeline), mibPerSecond(total, raw));
        if (bestPipeline == 0 || pipeline < bestPipeline)
            bestPipeline = pipeline;
        if (bestRaw == 0 || raw < bestRaw)
            bestRaw = raw;
    }
    const double pipelineRate = mibPerSecond(total, bestPipeline);
    const double rawRate = mibPerSecond(total, bestRaw);
    // The target is only printed; the exit code does not depend on it. Example: 900 against 1000
    // MiB/s prints a ratio of 90.0%.
    std::printf("best, cpu_usage 0: pipeline %.1f MiB/s, raw %.1f MiB/s, ratio %.1f%% (target >= 85%%)\n",
                pipelineRate, rawRate, 100.0 * pipelineRate / rawRate);

    const qint64 slow = runPipeline(path, key, 1, slowTotal);
    if (slow < 0) {
        std::fprintf(stderr, "read failed\n");
        return 1;
    }
    std::printf("cpu_usage 1 (a yield after every 16 bytes), measured on %lld MiB: %.1f MiB/s\n",
                slowTotal / kMiB, mibPerSecond(slowTotal, slow));
    return 0;
}
