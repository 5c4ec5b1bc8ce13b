// RunOutcome: verdict and result balloon of a backup run; pure functions.

#include "RunOutcome.h"

#include "EngineText.h"

namespace {

QString tr(const char *text)
{
    return engineTr(text);
}

} // namespace

// The order of the tests carries the meaning: the stop reason outranks the counters, and a failed
// status outranks them too, so files counted before such an end cannot turn the verdict into a
// success.
LastBackupStatus runVerdict(const RunFacts &f)
{
    if (f.stopReason == STOP_SUSPEND)
        return LAST_BACKUP_OK;
    if (f.stopReason == STOP_USER)
        return LAST_BACKUP_INTERRUPTED;
    if (f.filesFound == 0 && f.noFolders)
        return LAST_BACKUP_NONE;
    // A failed status never gives OK: with 3 of 3 files uploaded the run is still INCOMPLETE, with
    // none uploaded it is NONE.
    if ((f.statusAnswered && !f.lastStatusSucceeded) || f.statusFailedAtStart)
        return f.filesUploaded != 0 ? LAST_BACKUP_INCOMPLETE : LAST_BACKUP_NONE;
    if (f.filesFound == 0)
        return LAST_BACKUP_OK;
    // While folders remain unscanned, filesFound is only a partial figure: 5 found and 5 uploaded
    // would pass the test below as OK although more files may follow.
    if ((f.previousState == STATE_RUNNING || f.previousState == STATE_STOPPING) && f.scanningLeft)
        return LAST_BACKUP_INCOMPLETE;
    // Files already stored count as done: 10 found, 4 uploaded and 6 excluded gives 10, hence OK.
    const quint64 accounted = f.filesUploaded + f.filesExcluded;
    if (accounted >= f.filesFound && !f.noFolders)
        return LAST_BACKUP_OK;
    if (f.filesUploaded == 0)
        return LAST_BACKUP_NONE;
    if (accounted < f.filesFound)
        return LAST_BACKUP_INCOMPLETE;
    // Left for a run whose files are all accounted for, at least one by upload, but which has no
    // folders.
    return LAST_BACKUP_NONE;
}

ResultBalloon resultBalloon(const RunFacts &f, std::optional<int> stored, const QString &webSiteHost)
{
    ResultBalloon balloon;
    if (!stored || f.stopReason == STOP_SUSPEND)
        return balloon;
    const int storedVerdict = *stored;

    if (f.stopReason == STOP_USER) {
        balloon.text = tr("Backup has been interrupted by you.");
    } else if (f.filesFound == 0 && f.noFolders) {
        if (f.backedUpBefore)
            balloon.text = tr("No folders to backup!\nUse application menu and add some.");
        // Set even when the text stays empty; the last test then keeps the balloon hidden.
        balloon.action = ACTION_CHOOSE_FOLDERS;
    } else {
        if (storedVerdict == LAST_BACKUP_OK) {
            if (f.filesFound == 0)
                return balloon;
            balloon.text = tr("Your files has been backed up.");
            balloon.icon = QSystemTrayIcon::Information;
        } else if (f.noSpaceErrors != 0) {
            balloon.text = tr("You are running out of storage space. You can get more at %1.")
                               .arg(webSiteHost);
            balloon.action = ACTION_BUY_SPACE;
        } else if (f.connectionErrors != 0) {
            balloon.text = tr("Connection error occured. Please retry backup later.");
        } else {
            balloon.text = tr("Not all files has been backed up.");
        }
        // Added to the failure texts as well, so a partly successful run still reports what it
        // uploaded.
        if (f.filesUploaded == 1)
            balloon.text += QStringLiteral("\n") + tr("1 file has been uploaded.");
        else if (f.filesUploaded > 1)
            balloon.text += QStringLiteral("\n") + QString::number(f.filesUploaded)
                            + tr(" files have been uploaded.");
    }

    // An OK run that found 6 files and had all 6 excluded uploaded nothing and stays silent; a
    // failed run with no uploads is still shown.
    balloon.shown = !balloon.text.isEmpty()
                    && !(f.filesUploaded == 0 && storedVerdict == LAST_BACKUP_OK);
    return balloon;
}
