// Shared value types of the backup engine and of the windows that talk to it.
// Plain enums; the ones that cross threads in queued signals are registered meta types.
#pragma once

#include <QMetaType>

// Why a backup stops.
enum BackupStopReason {
    STOP_USER = 1,
    STOP_RESTART = 2,
    STOP_UPDATE = 3,
    STOP_NO_RESTART = 4,
    STOP_SUSPEND = 5,
    STOP_NONE = 6
};

// The engine's state, as stored in last_backup_state.
enum BackupState {
    STATE_CHECK_LOGIN = 1,
    STATE_IDLE = 2,
    STATE_STARTING = 3,
    STATE_RUNNING = 4,
    STATE_STOPPING = 5,
    STATE_FINISHED = 6,
    STATE_REPORTING = 7,
    STATE_OFFLINE = 8,
    STATE_NO_SPACE = 9
};

// Outcome of the last run, as stored in last_backup_status.
enum LastBackupStatus {
    LAST_BACKUP_NONE = 0,
    LAST_BACKUP_OK = 1,
    LAST_BACKUP_INCOMPLETE = 2,
    LAST_BACKUP_UNKNOWN = 3,
    LAST_BACKUP_INTERRUPTED = 4
};

// What a click on a tray balloon does.
enum TrayMessageAction {
    ACTION_NONE = 1,
    ACTION_LOGIN = 2,
    ACTION_CHOOSE_FOLDERS = 3,
    ACTION_BUY_SPACE = 4
};

// Life cycle of a server advertisement; 1 to 3 are also the message dialog's answers.
enum AdvertState {
    ADVERT_SEEN = 1,
    ADVERT_CLOSED = 2,
    ADVERT_UNSEEN = 3,
    ADVERT_NONE = 4,
    ADVERT_AVAILABLE = 5,
    ADVERT_SHOWN = 6
};

// Why the login window opens.
enum LoginDialogShowReason {
    LOGIN_REASON_NO_SESSION = 1,
    LOGIN_REASON_USER = 2
};

// A server reply code handed to the message dialog (any status value).
enum ServerReplyError : int {};

// The updater's result, kept in app_update_status.
enum AppUpdateStatus {
    APP_UPDATE_FAILED = 0,
    APP_UPDATE_SUCCEEDED = 1,
    APP_UPDATE_NONE = 2
};

Q_DECLARE_METATYPE(BackupStopReason)
Q_DECLARE_METATYPE(BackupState)
Q_DECLARE_METATYPE(TrayMessageAction)
Q_DECLARE_METATYPE(AdvertState)
Q_DECLARE_METATYPE(LoginDialogShowReason)
Q_DECLARE_METATYPE(ServerReplyError)

// Registers, under their own names, the six types that cross threads in queued signals:
// LoginDialogShowReason, ServerReplyError, StatusResult, QSystemTrayIcon::MessageIcon,
// TrayMessageAction and BackupStopReason. Safe to call more than once.
void registerEngineMetaTypes();
