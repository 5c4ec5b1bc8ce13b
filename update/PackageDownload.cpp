// The package download: the body written to the package file and hashed as it arrives, within
// its size and time limits, then checked and unpacked. On the downloader's thread, which waits
// in a local event loop.

#include "DownloadApplication.h"
#include "DownloadApplication_p.h"

#include "StreamLog.h"
#include "TransferWatch.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>

using UpdateFiles::extract;
using UpdateFiles::pathTaken;
using UpdateFiles::StagingFolder;

namespace {

const char kPackageTooLarge[] = "Package larger than the limit, download stopped; limit in bytes:";
const char kPackageStalled[] = "Package download stalled, nothing received in seconds:";
const char kPackageTooSlow[] = "Package download too slow or too long, stopped after seconds:";
const char kRedirectWithoutLocation[] = "Redirect without a location";
const char kPackageHashMismatch[] = "Package SHA-1 differs from the announced one; announced, received:";
// At most this much of a package waits in the network layer; the sink reads it in pieces of
// the second size.
constexpr qint64 kReplyBufferBytes = 1024 * 1024;
constexpr int kSinkChunkBytes = 256 * 1024;

// The announced hash as a log item: only a SHA-1's 40 hexadecimal digits are shown as they came.
QString shownHash(const QByteArray &hash)
{
    static const QRegularExpression sha1(QStringLiteral("^[0-9A-Fa-f]{40}$"));
    const QString text = QString::fromLatin1(hash);
    return sha1.match(text).hasMatch() ? text : QStringLiteral("(not a SHA-1)");
}

// The overall limit alone, for a second watch once the body's length is known.
TransferWatch::Limits overallOnly(TransferWatch::Limits limits)
{
    limits.minBytesPerSecond = 0;
    return limits;
}

// Whether the reply's current answer is a successful one (2xx): the package itself, not a
// redirect or an error page.
bool isSuccessAnswer(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 200 && status < 300;
}

// Whether the reply's current answer is a redirect (3xx), which must name where to go.
bool isRedirectAnswer(const QNetworkReply *reply)
{
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    return status >= 300 && status < 400;
}

// Where a package body goes as it arrives: the package file, opened at the first bytes of a
// successful answer, and the SHA-1 over the same bytes. The body of any other answer is read
// and dropped, and counts toward no limit. Past the size limit, or when the file fails, the
// sink takes nothing more.
class PackageSink
{
public:
    enum Fault { None, TooLarge, FileFailed };

    PackageSink(QFile *file, qint64 maxBytes) : file(file), maxBytes(maxBytes) {}

    // Whether the announced length of the package's body is within the limit (none announced: yes).
    bool acceptsLength(const QVariant &length)
    {
        bool known = false;
        const qint64 bytes = length.toLongLong(&known);
        if (known && bytes > maxBytes)
            failure = TooLarge;
        return failure == None;
    }
    // Takes what the reply holds; false once the sink has failed.
    bool take(QNetworkReply *reply)
    {
        const bool kept = isSuccessAnswer(reply);
        if (kept && failure == None && !open())
            return false;
        while (failure == None && reply->bytesAvailable() > 0) {
            const qint64 n = reply->read(buffer.data(), buffer.size());
            if (n <= 0)
                break;
            if (!kept)
                continue;
            received += n;
            if (received > maxBytes) {
                failure = TooLarge;
            } else {
                hash.addData(QByteArrayView(buffer.constData(), n));
                if (file->write(buffer.constData(), n) != n)
                    failure = FileFailed;
            }
        }
        return failure == None;
    }
    // Closes the file (made empty when no bytes came); false when it could not be written.
    bool finish()
    {
        if (!open())
            return false;
        const bool flushed = file->flush();
        file->close();
        return flushed;
    }
    Fault fault() const { return failure; }
    QByteArray digest() const { return hash.result(); }

private:
    bool open()
    {
        if (!file->isOpen() && !file->open(QIODevice::WriteOnly))
            failure = FileFailed;
        return failure == None;
    }

    QFile *file;
    qint64 maxBytes;
    qint64 received = 0;
    Fault failure = None;
    QCryptographicHash hash{QCryptographicHash::Sha1};
    QByteArray buffer = QByteArray(kSinkChunkBytes, Qt::Uninitialized);
};

} // namespace

bool DownloadApplication::download(const bool *cancelled)
{
    // Nothing is written into an existing folder; the package and its files go into a new one.
    if (pathTaken(targetDir)) {
        StreamLog::critical("Unable to save the file: ", QStringLiteral("folder exists: ") + targetDir);
        return false;
    }
    StagingFolder staging(targetDir);
    const QString fileName = QFileInfo(url.path()).fileName();
    packageFile = new QFile(staging.path() + QLatin1Char('/') + fileName);
    PackageSink sink(packageFile, limits.maxBytes);

    networkManager = new QNetworkAccessManager(this);
    const auto takeOrAbort = [this, &sink] {
        if (!sink.take(reply))
            reply->abort();
    };
    bool lengthWatched = false;
    QElapsedTimer elapsed;
    elapsed.start();
    QEventLoop loop;
    int redirectsLeft = QNetworkRequest().maximumRedirectsAllowed();
    QString refusedRedirect;
    // Redirects are followed here, a reply of its own for each answer: when the network layer
    // follows one itself, it may send the redirected request a second time.
    std::function<void(const QUrl &)> send = [&](const QUrl &location) {
        QNetworkRequest request(location);
        request.setTransferTimeout(limits.stallMs);
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        reply = networkManager->get(request);
        // What the network layer holds for the sink stays small however fast the data comes.
        reply->setReadBufferSize(kReplyBufferBytes);
        connect(reply, &QNetworkReply::downloadProgress, this, &DownloadApplication::updateDownloadProgress);
        // The overall limit counts from the first request.
        TransferWatch::Limits watch = watchLimits(limits.maxBytes);
        watch.overallMs = qMax<qint64>(1, watch.overallMs - elapsed.elapsed());
        TransferWatch::watch(reply, watch);
        connect(reply, &QNetworkReply::metaDataChanged, this, [this, &sink, &lengthWatched] {
            // Only the package's own answer tells its length: not a redirect, not an error page.
            if (!isSuccessAnswer(reply))
                return;
            const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
            if (!sink.acceptsLength(length)) {
                reply->abort();
            } else if (length.isValid() && !lengthWatched) {
                lengthWatched = true;
                TransferWatch::watch(reply, overallOnly(watchLimits(length.toLongLong())));
            }
        });
        connect(reply, &QNetworkReply::readyRead, this, takeOrAbort);
        connect(reply, &QNetworkReply::finished, this, [&] {
            const QVariant target = reply->attribute(QNetworkRequest::RedirectionTargetAttribute);
            if (!(target.isValid() || isRedirectAnswer(reply)) || isCancelled(cancelled)
                || sink.fault() != PackageSink::None || reply->error() != QNetworkReply::NoError) {
                loop.quit();
                return;
            }
            // As the network layer's own rules: a limited number, and never from https to http.
            // A missing or empty location would resolve to this very address: asked once only.
            const QUrl location = target.toUrl();
            const QUrl next = reply->url().resolved(location);
            if (location.isEmpty() || !location.isValid())
                refusedRedirect = QLatin1String(kRedirectWithoutLocation);
            else if (redirectsLeft-- <= 0)
                refusedRedirect = QStringLiteral("Too many redirects");
            else if (next.scheme() != QLatin1String("https")
                     && !(next.scheme() == QLatin1String("http") && reply->url().scheme() == QLatin1String("http")))
                refusedRedirect = QStringLiteral("Insecure redirect");
            if (!refusedRedirect.isEmpty()) {
                loop.quit();
                return;
            }
            disconnect(reply, nullptr, this, nullptr);
            reply->deleteLater();
            send(next);
        });
    };
    send(url);
    if (!reply->isFinished())
        loop.exec();
    if (!isCancelled(cancelled) && sink.fault() == PackageSink::None && reply->error() == QNetworkReply::NoError)
        takeOrAbort();
    // The lambdas hold this frame's sink.
    disconnect(reply, nullptr, this, nullptr);

    if (isCancelled(cancelled)) {
        reply->deleteLater();
        return false;
    }
    switch (sink.fault()) {
    case PackageSink::None:
        break;
    case PackageSink::TooLarge:
        StreamLog::critical(kPackageTooLarge, limits.maxBytes);
        reply->deleteLater();
        return false;
    case PackageSink::FileFailed:
        StreamLog::critical("Unable to save the file: ", packageFile->errorString());
        reply->deleteLater();
        return false;
    }
    if (TransferWatch::expired(reply)) {
        StreamLog::critical(kPackageTooSlow, (elapsed.elapsed() + 500) / 1000);
        reply->deleteLater();
        return false;
    }
    if (reply->error() == QNetworkReply::OperationCanceledError) {
        // Not cancelled and not stopped by the sink or a watch: the request's transfer time-out.
        StreamLog::critical(kPackageStalled, limits.stallMs / 1000);
        reply->deleteLater();
        return false;
    }
    if (reply->error() != QNetworkReply::NoError) {
        StreamLog::critical("Error ", reply->errorString());
        return false;
    }
    if (!refusedRedirect.isEmpty()) {
        StreamLog::critical("Error ", refusedRedirect);
        reply->deleteLater();
        return false;
    }
    reply->deleteLater();
    if (!staging.isValid() || !sink.finish()) {
        StreamLog::critical("Unable to save the file: ",
                            staging.isValid() ? packageFile->errorString() : QStringLiteral("cannot create folder"));
        return false;
    }
    if (isCancelled(cancelled))
        return false;
    if (!hashMatches(sink.digest())) {
        StreamLog::warning(kPackageHashMismatch, shownHash(expectedHash), QString::fromLatin1(sink.digest().toHex()));
        return false;
    }
    if (!extract(packageFile->fileName(), staging.path(), UnpackLimits()) || !staging.moveIntoPlace()) {
        StreamLog::critical("Unpacking failed");
        return false;
    }
    packageFile->setFileName(targetDir + QLatin1Char('/') + fileName);
    return true;
}

TransferWatch::Limits DownloadApplication::watchLimits(qint64 expectedBytes) const
{
    TransferWatch::Limits watch = TransferWatch::slowTransfer();
    const qint64 rate = qMax<qint64>(1, limits.overallBytesPerSecond);
    watch.overallMs = limits.overallBaseMs + qMax<qint64>(0, expectedBytes) / rate * 1000;
    return watch;
}

void DownloadApplication::setLimits(const DownloadLimits &downloadLimits)
{
    limits = downloadLimits;
}

void DownloadApplication::abort()
{
    aborted = true;
    if (reply)
        reply->abort();
}
