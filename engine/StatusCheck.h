// StatusCheck: the rules of the account status check, the logout and the upload-size check, as
// pure functions of what the engine knows; MainThread applies them. No state; any thread.
#pragma once

#include "StorageResults.h"

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// Whether the cycle makes a status request unasked: the last one is more than recheckSeconds
// old, or it failed with a status that is repeated at every cycle (200, 404, 503).
bool statusCheckDue(const StatusResult &last, const QDateTime &lastCheck, const QDateTime &now,
                    int recheckSeconds);

// Whether a run about to start must check the status first (the last check is too old).
bool statusStale(const QDateTime &lastCheck, const QDateTime &now, int freshSeconds);

// The status kept after a reply: a failed one changes only the success flag and the status, so
// the space figures, the update flag and the advert id of the last good reply stay.
StatusResult keptStatus(const StatusResult &kept, const StatusResult &reply);

// Full: the space used plus one block upload request (blocksPerRequest blocks of 64 KiB) reaches
// the total. A total of 0 or less is never full.
bool accountFull(const StatusResult &status, int blocksPerRequest);

// Whether a failed reply refused the account (a 4xx answer) rather than leaving it unanswered
// (no answer, 503, a reply that could not be read, no check made yet).
bool statusRefused(int status);

// What a failed reply leads to, besides the longer pause.
enum class StatusFailureAction { None, LogOut, CheckAgain };
StatusFailureAction statusFailureAction(int status);

// Whether the full-account balloon may be shown again at checkTime (at most once per 300 s).
bool noSpaceBalloonDue(const QDateTime &lastShown, const QDateTime &checkTime);

// The balloon of a logout: empty without a valid last backup time.
QString logoutBalloonText(const QDateTime &lastBackupTime, const QDateTime &now);

// The upload-size check of a running backup.
struct UploadSizeVerdict
{
    bool exceeded = false;
    quint64 foundKiB = 0;
    QString balloon;
};
UploadSizeVerdict uploadSizeVerdict(const StatusResult &status, bool warningShown,
                                    quint64 foundBytes, quint64 uploadedBytes);
