// StatusCheck: rules of the status check, the logout and the upload-size check; pure functions.

#include "StatusCheck.h"

#include "EngineText.h"

namespace {

constexpr qint64 kLogoutBalloonDays = 30;
constexpr qint64 kNoSpaceBalloonSeconds = 300;
constexpr quint64 kBlockKiB = 64;

} // namespace

bool statusCheckDue(const StatusResult &last, const QDateTime &lastCheck, const QDateTime &now,
                    int recheckSeconds)
{
    if (lastCheck.addSecs(recheckSeconds) < now)
        return true;
    // Other failures, such as 401, wait out the interval just as a success does.
    return !last.success && (last.status == 200 || last.status == 404 || last.status == 503);
}

bool statusStale(const QDateTime &lastCheck, const QDateTime &now, int freshSeconds)
{
    return lastCheck.addSecs(freshSeconds) < now;
}

StatusResult keptStatus(const StatusResult &kept, const StatusResult &reply)
{
    if (reply.success)
        return reply;
    // The kept space figures still serve accountFull, which ignores the success flag;
    // uploadSizeVerdict tests the flag and gives no verdict on them.
    StatusResult status = kept;
    status.success = false;
    status.status = reply.status;
    return status;
}

bool accountFull(const StatusResult &status, int blocksPerRequest)
{
    // The signed cast turns a total with its top bit set into a negative one, so it counts as no
    // usable total instead of a huge one.
    if (qint64(status.totalSpace) <= 0)
        return false;
    // In KiB: with 16 blocks per request the margin is 1024, so a total of 10240 is full from 9216
    // used. Adding to the used side avoids an unsigned wrap when the total is smaller than one
    // request.
    return status.usedSpace + quint64(blocksPerRequest) * kBlockKiB >= status.totalSpace;
}

bool statusRefused(int status)
{
    // 499 is left out on purpose of the range: statusFailureAction answers it with another check,
    // as it does 503.
    return status >= 400 && status < 499;
}

StatusFailureAction statusFailureAction(int status)
{
    if (status == 401)
        return StatusFailureAction::LogOut;
    if (status == 499 || status == 503)
        return StatusFailureAction::CheckAgain;
    return StatusFailureAction::None;
}

bool noSpaceBalloonDue(const QDateTime &lastShown, const QDateTime &checkTime)
{
    // An invalid time means never shown; exactly 300 seconds after the last balloon the next one
    // is due.
    return !lastShown.isValid() || lastShown.addSecs(kNoSpaceBalloonSeconds) <= checkTime;
}

QString logoutBalloonText(const QDateTime &lastBackupTime, const QDateTime &now)
{
    if (!lastBackupTime.isValid())
        return QString();
    // A backup less than 30 days old rules out long absence, so the text points to a version
    // mismatch; from exactly 30 days on the other text applies.
    if (now < lastBackupTime.addDays(kLogoutBalloonDays)) {
        return engineTr("There is some mismatch between the server and the application, please be "
                        "sure you are using the latest version of the application");
    }
    return engineTr("You haven't been using Torvaline for a while, log in again.");
}

UploadSizeVerdict uploadSizeVerdict(const StatusResult &status, bool warningShown,
                                    quint64 foundBytes, quint64 uploadedBytes)
{
    UploadSizeVerdict verdict;
    // Used space above the total must leave here, or the unsigned subtraction below would wrap to
    // a huge free figure.
    if (!status.success || qint64(status.totalSpace) <= 0 || warningShown
        || status.usedSpace > status.totalSpace)
        return verdict;

    const quint64 freeKiB = status.totalSpace - status.usedSpace;
    const quint64 foundKiB = foundBytes / 1024;
    const quint64 uploadedKiB = uploadedBytes / 1024;
    // What is still to upload must at least fill the free space. With 1000 KiB free and 1500
    // found, 500 uploaded leaves 1000 and warns; 600 uploaded leaves 900 and does not. The signed
    // casts keep the difference right when more was uploaded than found.
    if (!(freeKiB < foundKiB && qint64(freeKiB) <= qint64(foundKiB) - qint64(uploadedKiB)))
        return verdict;

    verdict.exceeded = true;
    verdict.foundKiB = foundKiB;
    // The two figures start from different units: bytes are divided by 2^30, KiB by 2^20, so
    // 1572864 KiB free reads 1.50.
    const QString foundGb = QString::number(double(foundBytes) / double(1ULL << 30), 'f', 2);
    const QString freeGb = QString::number(double(freeKiB) / double(1ULL << 20), 'f', 2);
    // Not translated.
    verdict.balloon = QStringLiteral("Backup diskspace limit may be exceeded!\nTorvaline found ")
                      + foundGb
                      + QStringLiteral(" GB of data to check (and upload if not on server)."
                                       "\nYou have ")
                      + freeGb + QStringLiteral("GB space left on your account.");
    return verdict;
}
