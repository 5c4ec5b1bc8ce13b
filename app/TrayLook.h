// The tray's look and the texts of its menu as pure functions of what the window knows. Any thread.
#pragma once

#include "EngineTypes.h"

#include <QString>
#include <QtGlobal>

// The tray looks; each chooses an icon, a menu and the texts refreshed.
enum VisualState {
    VISUAL_LOGGED_OFF = 1,
    VISUAL_OK = 2,
    VISUAL_PROBLEM = 3,
    VISUAL_OFFLINE = 4,
    VISUAL_BACKING_UP = 5,
    VISUAL_STOPPING = 6,
    VISUAL_NO_SPACE = 7
};

// What the look of idle and reporting states depends on.
struct LookInputs
{
    bool storageAvailable = true;
    int lastBackupStatus = LAST_BACKUP_UNKNOWN;
    bool hasFolders = false;
    bool lastStatusSucceeded = false;
};

// The look for a stored engine state; false when the state leaves the look as it is.
bool visualStateFor(int backupState, const LookInputs &inputs, VisualState *look);

// The icon resource of a look; empty for the running and stopping looks (animated or unchanged).
QString trayIconFor(VisualState look);

// Sizes in kilobytes: "0.2MB", "10MB", "1.0GB", "11GB". unitMB and unitGB are the translated units.
QString formatSize(quint64 kilobytes, const QString &unitMB = QStringLiteral("MB"),
                   const QString &unitGB = QStringLiteral("GB"));
// Spans in seconds: "", "less than minute", "2 minutes", "more than hour", "3 hours", "one day", "2 days".
QString formatTimeSpan(int seconds);
// Rounded share of the total, at most 100; the total must not be 0.
int usedSpacePercent(qint64 usedKilobytes, qint64 totalKilobytes);
// Uploaded share of the found bytes, truncated and not capped; found must not be 0.
quint32 progressPercent(quint64 uploadedBytes, quint64 foundBytes);
