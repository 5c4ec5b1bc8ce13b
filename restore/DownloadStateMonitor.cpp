// DownloadStateMonitor: retry and error limits of one restore.

#include "DownloadStateMonitor.h"

#include <QDebug>

// Keeps one record per failed path and decides from two limits how the restore goes on. Retries
// are counted per path, whereas the error limit is compared with the number of paths held,
// including those given up. The monitor owns the records passed in, so a pointer obtained through
// errors() is valid until its path is registered again or removed.
DownloadStateMonitor::DownloadStateMonitor(int retryLimit, int errorLimit, QObject *parent)
    : QObject(parent)
    , retryLimit(retryLimit)
    , errorLimit(errorLimit)
{
}

DownloadStateMonitor::~DownloadStateMonitor()
{
    qDeleteAll(failed);
}

DownloadErrorAction DownloadStateMonitor::registerError(DownloadErrorRecord *record)
{
    qDebug() << "[DownloadStateMonitor] adding error : " << record->path;
    const auto held = failed.find(record->path);
    if (held != failed.end()) {
        qDebug() << "[DownloadStateMonitor] already existed";
        // The new record replaces the held one but continues its count, so attempts at the same
        // path add up.
        record->retryCount = held.value()->retryCount;
        delete held.value();
        held.value() = record;
    } else {
        qDebug() << "[DownloadStateMonitor] new error";
    }
    ++record->retryCount;
    qDebug() << "[DownloadStateMonitor] retry count: " << record->retryCount;
    // With a retry limit of 3, the first two failures can answer Retry and the third answers
    // NextFile. This return comes before the error limit is looked at.
    if (record->retryCount >= retryLimit) {
        qDebug() << "[DownloadStateMonitor] download next";
        failed.insert(record->path, record);
        return NextFile;
    }
    failed.insert(record->path, record);
    qDebug() << "[DownloadStateMonitor] inserted new path: " << record->path;
    if (failed.size() >= errorLimit) {
        qDebug() << "[DownloadStateMonitor] error limit reached";
        emit errorLimitReached();
        return LimitReached;
    }
    qDebug() << "[DownloadStateMonitor] retry" << "error count: " << failed.size();
    return Retry;
}

bool DownloadStateMonitor::registerGivenUp(DownloadErrorRecord *record)
{
    // Stores the record with its retry count already at the limit.
    registerNotTried(record);
    if (failed.size() < errorLimit)
        return false;
    qDebug() << "[DownloadStateMonitor] error limit reached";
    emit errorLimitReached();
    return true;
}

void DownloadStateMonitor::registerNotTried(DownloadErrorRecord *record)
{
    delete failed.value(record->path, nullptr);
    record->retryCount = retryLimit;
    failed.insert(record->path, record);
}

void DownloadStateMonitor::removePath(const QString &path)
{
    // take() gives null for an unknown path, and deleting null does nothing. Removing a path also
    // lowers the count held against the error limit.
    delete failed.take(path);
}
