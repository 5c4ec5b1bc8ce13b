// Tray look and menu text rules. The roundings use integers so exact halves fall as the tables say.
#include "TrayLook.h"

namespace {

// value / divisor with one decimal, halves to the even digit: 256 / 1024 gives "0.2".
QString oneDecimal(quint64 value, quint64 divisor)
{
    const quint64 scaled = value * 10;
    quint64 tenths = scaled / divisor;
    const quint64 rest = scaled % divisor;
    // Comparing twice the rest with the divisor avoids fractions. 768 / 1024 gives 7 tenths and a
    // rest of 512, an exact half; 7 is odd, so it becomes "0.8".
    if (rest * 2 > divisor || (rest * 2 == divisor && (tenths % 2) == 1))
        ++tenths;
    // A carry reaches the whole part: 1023 / 1024 rounds to 10 tenths and gives "1.0".
    return QString::number(tenths / 10) + QLatin1Char('.') + QString::number(tenths % 10);
}

// n units, plus one when the rest is at least half a unit.
int roundedUnits(int seconds, int unit)
{
    // 90 seconds in minutes give 1 and a rest of 30, hence 2.
    return seconds / unit + ((seconds % unit) >= unit / 2 ? 1 : 0);
}

} // namespace

bool visualStateFor(int backupState, const LookInputs &inputs, VisualState *look)
{
    switch (backupState) {
    case STATE_CHECK_LOGIN:
        *look = VISUAL_LOGGED_OFF;
        return true;
    case STATE_STARTING:
    case STATE_RUNNING:
        *look = VISUAL_BACKING_UP;
        return true;
    case STATE_STOPPING:
        *look = VISUAL_STOPPING;
        return true;
    case STATE_OFFLINE:
        *look = VISUAL_OFFLINE;
        return true;
    case STATE_NO_SPACE:
        *look = VISUAL_NO_SPACE;
        return true;
    // These two states say nothing about the result, so the look is worked out below from the last
    // backup.
    case STATE_IDLE:
    case STATE_REPORTING:
        break;
    default:
        return false;
    }
    // Storage comes first, as the status means nothing without it. A good last backup still counts
    // as a problem when no folder is chosen. The range test relies on the numeric order of the
    // status constants, so a new one placed between the two ends becomes a problem too.
    if (!inputs.storageAvailable)
        *look = VISUAL_PROBLEM;
    else if (inputs.lastBackupStatus == LAST_BACKUP_OK)
        *look = inputs.hasFolders ? VISUAL_OK : VISUAL_PROBLEM;
    else if (inputs.lastBackupStatus >= LAST_BACKUP_INCOMPLETE && inputs.lastBackupStatus <= LAST_BACKUP_INTERRUPTED)
        *look = VISUAL_PROBLEM;
    else
        *look = inputs.lastStatusSucceeded ? VISUAL_PROBLEM : VISUAL_OFFLINE;
    return true;
}

QString trayIconFor(VisualState look)
{
    switch (look) {
    case VISUAL_LOGGED_OFF:
        return QStringLiteral(":/tray-loggedoff");
    case VISUAL_OK:
        return QStringLiteral(":/tray-ok");
    case VISUAL_PROBLEM:
    case VISUAL_NO_SPACE:
        return QStringLiteral(":/tray-problem");
    case VISUAL_OFFLINE:
        return QStringLiteral(":/tray-offline");
    case VISUAL_BACKING_UP:
    case VISUAL_STOPPING:
        break;
    }
    return QString();
}

QString formatSize(quint64 k, const QString &unitMB, const QString &unitGB)
{
    if (k < 10240)
        return oneDecimal(k, 1024) + unitMB;
    // The limit is 999.5 MB, so rounding never reaches "1000MB": 1023487 gives 999.
    if (k < 1023488)
        return QString::number((k + 512) >> 10) + unitMB;
    if (k < 1024000)
        return QStringLiteral("1.0GB");
    // 1572864 becomes 1624064, about 15.49 tenths, and shows as "1.5GB".
    if (k < 10382132)
        return oneDecimal(k + 51200, 1048576) + unitGB;
    // Begins where the branch above would reach "10.0": 10382131 is still just under 99.5 tenths
    // there and gives "9.9GB".
    if (k < 10485760)
        return QStringLiteral("10GB");
    // The next whole number starts 51200 early: 11483136 already gives 11.
    return QString::number((k + 51200) >> 20) + unitGB;
}

QString formatTimeSpan(int s)
{
    // Covers negative spans too; the menu texts take the empty result as a sign to leave the time
    // out.
    if (s < 1)
        return QString();
    if (s < 60)
        return QStringLiteral("less than minute");
    if (s < 3600) {
        // From 60 to 89 seconds this is 1, the only singular case; 3570 seconds and more give "60
        // minutes".
        const int n = roundedUnits(s, 60);
        return QString::number(n) + (n == 1 ? QStringLiteral(" minute") : QStringLiteral(" minutes"));
    }
    if (s < 7200)
        return QStringLiteral("more than hour");
    if (s < 86400)
        return QString::number(roundedUnits(s, 3600)) + QStringLiteral(" hours");
    if (s < 172800)
        return QStringLiteral("one day");
    return QString::number(roundedUnits(s, 86400)) + QStringLiteral(" days");
}

int usedSpacePercent(qint64 used, qint64 total)
{
    const qint64 percent = (used * 100 + 51200) / total;
    // Use above the total is possible: 1200000 of 1048576 comes to 114 and is shown as 100.
    return int(qMin<qint64>(percent, 100));
}

quint32 progressPercent(quint64 uploaded, quint64 found)
{
    // Multiplying first keeps the share in integers: 1 of 3 gives 33, where dividing first would
    // give 0.
    return quint32((uploaded * 100) / found);
}
