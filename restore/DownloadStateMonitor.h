// DownloadStateMonitor: failed download attempts of one restore, per server path, and whether
// the downloader retries, gives the file up or ends the restore. GUI thread.
#pragma once

#include <QMap>
#include <QObject>
#include <QString>

// One failed download attempt.
struct DownloadErrorRecord
{
    QString path;   // the entry's server path as the restore record holds it
    QString reason; // the failure's text, shown in the result window
    int retryCount = 0;
};

enum DownloadErrorAction { Retry = 0, NextFile = 1, LimitReached = 2 };

class DownloadStateMonitor : public QObject
{
    Q_OBJECT

public:
    DownloadStateMonitor(int retryLimit, int errorLimit, QObject *parent = nullptr);
    ~DownloadStateMonitor() override;

    // Takes the record over and answers what to do next.
    DownloadErrorAction registerError(DownloadErrorRecord *record);
    // Records a file that is given up at once (a refused target, a failed placement); no
    // retry. True, after errorLimitReached(), when the failed paths reach the error limit.
    bool registerGivenUp(DownloadErrorRecord *record);
    // Records a file that was never tried because the restore ended; no limit check.
    void registerNotTried(DownloadErrorRecord *record);
    // A path whose file was placed after all.
    void removePath(const QString &path);
    const QMap<QString, DownloadErrorRecord *> &errors() const { return failed; }

signals:
    void errorLimitReached();

private:
    QMap<QString, DownloadErrorRecord *> failed; // owned records
    int retryLimit;
    int errorLimit;
};
