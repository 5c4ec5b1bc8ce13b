// DownloadApplication: the downloader's life and progress display, the package's hash check,
// and the checks of an announced version and package. On the caller's thread.

#include "DownloadApplication.h"

#include "ServiceConfig.h"

#include <QCryptographicHash>
#include <QFile>
#include <QProgressBar>
#include <QRegularExpression>

DownloadApplication::DownloadApplication(const QString &targetDir, const QUrl &url,
                                         const QByteArray &expectedHash, QProgressBar *progressBar)
    : targetDir(targetDir), url(url), expectedHash(expectedHash), progressBar(progressBar)
{
}

DownloadApplication::~DownloadApplication()
{
    delete packageFile;
}

QString DownloadApplication::programFolderName(const QString &version)
{
    return QStringLiteral("Torvaline-%1-%2").arg(version, ServiceConfig::platformName());
}

bool DownloadApplication::isAcceptablePackage(const QString &version, const QUrl &location)
{
    static const QRegularExpression versionForm(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    const QString expectedFile = programFolderName(version) + QStringLiteral(".zip");
    return versionForm.match(version).hasMatch() && location.isValid()
           && location.scheme() == QLatin1String("https") && !location.host().isEmpty()
           && location.path().endsWith(QLatin1Char('/') + expectedFile);
}

bool DownloadApplication::isNewerVersion(const QString &version, const QString &than)
{
    static const QRegularExpression versionForm(QStringLiteral("^[0-9]+(\\.[0-9]+)*$"));
    if (!versionForm.match(version).hasMatch() || !versionForm.match(than).hasMatch())
        return false;
    const QStringList a = version.split(QLatin1Char('.'));
    const QStringList b = than.split(QLatin1Char('.'));
    for (int i = 0; i < qMax(a.size(), b.size()); ++i) {
        // Leading zeros carry no value; a part too long for a number still compares by length.
        QString x = i < a.size() ? a.at(i) : QStringLiteral("0");
        QString y = i < b.size() ? b.at(i) : QStringLiteral("0");
        while (x.size() > 1 && x.startsWith(QLatin1Char('0')))
            x.remove(0, 1);
        while (y.size() > 1 && y.startsWith(QLatin1Char('0')))
            y.remove(0, 1);
        if (x.size() != y.size())
            return x.size() > y.size();
        if (x != y)
            return x > y;
    }
    return false;
}

bool DownloadApplication::verifyHash(const QByteArray &data) const
{
    return hashMatches(QCryptographicHash::hash(data, QCryptographicHash::Sha1));
}

bool DownloadApplication::hashMatches(const QByteArray &digest) const
{
    return digest.toHex() == expectedHash;
}

void DownloadApplication::updateDownloadProgress(qint64 received, qint64 total)
{
    bytesReceived = received;
    bytesTotal = total;
    if (progressBar)
        refreshProgress();
}

void DownloadApplication::refreshProgress()
{
    progressBar->setMaximum(int(bytesTotal));
    progressBar->setValue(int(bytesReceived));
}
