// Meta-type registration of the engine's shared types; called on the GUI thread before the
// first queued connection that carries them.

#include "EngineTypes.h"

#include "StorageResults.h"

#include <QSystemTrayIcon>

void registerEngineMetaTypes()
{
    qRegisterMetaType<LoginDialogShowReason>("LoginDialogShowReason");
    qRegisterMetaType<ServerReplyError>("ServerReplyError");
    qRegisterMetaType<StatusResult>("StatusResult");
    qRegisterMetaType<QSystemTrayIcon::MessageIcon>("QSystemTrayIcon::MessageIcon");
    qRegisterMetaType<TrayMessageAction>("TrayMessageAction");
    qRegisterMetaType<BackupStopReason>("BackupStopReason");
}
