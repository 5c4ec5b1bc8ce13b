// RunCounters: what one backup run has counted, cleared together when a run ends or stops. The
// folder scanner's thread adds to the two found counters and the found paths; the GUI thread adds
// uploaded bytes; everything else is used on the engine's worker thread.
#pragma once

#include "RunPaths.h"

#include <QMutex>
#include <QMutexLocker>
#include <QtGlobal>

#include <atomic>

struct RunCounters
{
    // New or changed files the folder scans of the run found, and their total size in bytes.
    std::atomic<quint64> filesFoundCount{0};
    std::atomic<quint64> filesFoundSize{0};
    // Upload results: UPLOAD_OK, UPLOAD_ALREADY_STORED ("files excluded" in the log), finished
    // without success, UPLOAD_NO_SPACE, UPLOAD_CONNECTION_ERROR.
    quint64 filesUploadedCount = 0;
    quint64 filesExcludedCount = 0;
    quint64 filesFailedCount = 0;
    quint64 noSpaceErrors = 0;
    quint64 connectionErrors = 0;
    // Files in a row that failed or were still changing.
    quint32 consecutiveErrors = 0;
    // The upload-size balloon of the run was shown.
    bool uploadSizeWarningShown = false;
    // The paths counted as found and as uploaded in this run, each once.
    RunPaths foundPaths;
    RunPaths uploadedPaths;

    void addUploadedData(quint64 bytes)
    {
        QMutexLocker lock(&uploadedDataMutex);
        uploadedDataSize += bytes;
    }

    quint64 uploadedData() const
    {
        QMutexLocker lock(&uploadedDataMutex);
        return uploadedDataSize;
    }

    void reset()
    {
        consecutiveErrors = 0;
        filesFoundCount = 0;
        filesFoundSize = 0;
        filesUploadedCount = 0;
        {
            QMutexLocker lock(&uploadedDataMutex);
            uploadedDataSize = 0;
        }
        filesFailedCount = 0;
        filesExcludedCount = 0;
        noSpaceErrors = 0;
        connectionErrors = 0;
        uploadSizeWarningShown = false;
        foundPaths.clear();
        uploadedPaths.clear();
    }

private:
    // Bytes uploaded in the run, guarded by uploadedDataMutex.
    quint64 uploadedDataSize = 0;
    mutable QMutex uploadedDataMutex;
};
