// RunOutcome: the verdict of a finished backup run and the balloon that tells the user, as pure
// functions of what the report step knows. No state; any thread.
#pragma once

#include "EngineTypes.h"

#include <QString>
#include <QSystemTrayIcon>
#include <QtGlobal>

#include <optional>

// What the report step knows of a run, read before it resets the counters.
struct RunFacts
{
    BackupStopReason stopReason = STOP_NONE;
    quint64 filesFound = 0;
    quint64 filesUploaded = 0;
    quint64 filesExcluded = 0;
    quint64 noSpaceErrors = 0;
    quint64 connectionErrors = 0;
    bool lastStatusSucceeded = false;
    // A status check has been answered since start-up; one cut short by a stop or by the loss
    // of the server is no answer, so the status is not counted as failed until one comes.
    bool statusAnswered = true;
    // The run was abandoned before its scan because its status check failed (a later check that
    // succeeded makes it no backup).
    bool statusFailedAtStart = false;
    BackupState previousState = STATE_IDLE;
    // Folders still waiting, or a folder scan that has not finished.
    bool scanningLeft = false;
    bool noFolders = false;
    // A backup was made before (last backup time set).
    bool backedUpBefore = false;
};

struct ResultBalloon
{
    bool shown = false;
    QString text;
    QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Warning;
    TrayMessageAction action = ACTION_NONE;
};

// The value stored as last_backup_status; the first rule that applies wins.
LastBackupStatus runVerdict(const RunFacts &facts);

// The balloon for the stored verdict (as read back); shown false when none is due or the verdict
// could not be stored (no value).
ResultBalloon resultBalloon(const RunFacts &facts, std::optional<int> storedVerdict,
                            const QString &webSiteHost);
