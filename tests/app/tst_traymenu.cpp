// The tray menu of each look and the rules of its changing texts, as pure functions.
#include "TrayMenu.h"

#include <QtTest>

namespace {

// Fills a MenuFacts value, passes it to the functions that make the tray menu and its single
// texts, and compares the results with tables of expected strings. Each test starts from
// baseFacts() and changes the fields its rows are about. Whole menus are flattened by describe()
// into one line per entry, while tool tips are found by toolTipOf() through the visible text of an
// entry. The clock is this fixed kNow, handed in as one of the facts, so that texts such as "3
// hours ago" do not depend on the day of the run.
const QDateTime kNow(QDate(2026, 3, 10), QTime(12, 0, 0));

// Facts of an account with a good last backup. Fields not set here, such as storageAvailable,
// foundSize and the two window flags, keep the defaults of MenuFacts. The numbers are tied to the
// expected strings: -3 * 3600 seconds becomes "3 hours ago" and 5 * 3600 becomes "in 5 hours".
// Changing one of them means changing the constants and rows that spell out its text.
MenuFacts baseFacts()
{
    MenuFacts facts;
    facts.folderCount = 2;
    facts.hasSession = true;
    facts.lastBackupStatus = LAST_BACKUP_OK;
    // 86400 seconds are 24 hours, which modeEntryText() shows as limited mode; kMode relies on it.
    facts.backupDelta = 86400;
    facts.now = kNow;
    facts.lastBackupTime = kNow.addSecs(-3 * 3600);
    facts.nextBackupTime = kNow.addSecs(5 * 3600);
    // Kilobytes, unlike foundSize and uploadedSize, which are in bytes: 3355443 / 1048576 = 3.2.
    facts.usedSpace = 3355443; // 3.2 GB
    facts.totalSpace = 10485760;
    return facts;
}

// Gives each action a word, so that a failed comparison is readable. There is no default case,
// which lets a compiler that checks enum switches point out a slot added without a name. The
// return after the switch serves values outside the enum.
QString slotName(MenuSlot slot)
{
    switch (slot) {
    case MenuSlot::None: return QString();
    case MenuSlot::LogIn: return "logIn";
    case MenuSlot::ForceBackup: return "forceBackup";
    case MenuSlot::SkipNextBackup: return "skipNextBackup";
    case MenuSlot::StopBackup: return "stopBackup";
    case MenuSlot::ChooseFolders: return "chooseFolders";
    case MenuSlot::ChangeOptions: return "changeOptions";
    case MenuSlot::BuyMoreSpace: return "buyMoreSpace";
    case MenuSlot::Restore: return "restore";
    case MenuSlot::Feedback: return "feedback";
    case MenuSlot::Exit: return "exit";
    }
    return QString();
}

// Same scheme for the handle. The login, Restore, Help and Exit entries have none, so their lines
// end with a bare "|".
QString handleName(MenuHandle handle)
{
    switch (handle) {
    case MenuHandle::None: return QString();
    case MenuHandle::Primary: return "primary";
    case MenuHandle::Secondary: return "secondary";
    case MenuHandle::Mode: return "mode";
    case MenuHandle::Folders: return "folders";
    case MenuHandle::Space: return "space";
    }
    return QString();
}

// "text|on|slot|handle" per entry, "-" for a separator.
QStringList describe(const QList<MenuEntry> &menu)
{
    QStringList out;
    for (const MenuEntry &e : menu) {
        if (e.separator) {
            out << "-";
            continue;
        }
        // All four parts are joined even when one is empty, which keeps the columns in place: a
        // disabled entry without an action reads "Please wait|off||secondary". The tool tip is
        // left out here, so a change to it shows up only in the tests that check tips.
        out << QStringList{e.text, e.enabled ? "on" : "off", slotName(e.slot), handleName(e.handle)}.join('|');
    }
    return out;
}

// Returns the tip of the first entry whose text matches exactly, skipping separators. The entry
// text therefore has to be the one that the facts of the row produce.
QString toolTipOf(const QList<MenuEntry> &menu, const QString &text)
{
    for (const MenuEntry &e : menu)
        if (!e.separator && e.text == text)
            return e.toolTip;
    // A marker instead of an empty string, so that a mistyped or missing entry cannot pass for an
    // entry that has no tool tip.
    return "<no entry>";
}

// These lines hold for the values of baseFacts(). A row that changes the folder count, the space
// or the enabled state of such an entry spells out its own line.
const QString kMode = "Limited mode - switch|on|changeOptions|mode";
const QString kFolders2 = "2 folders backed up - set...|on|chooseFolders|folders";
const QString kSpace = "3.2GB used from 10GB (32%)|on|buyMoreSpace|space";
const QString kRestore = "Restore...|on|restore|";
// A doubled ampersand is how Qt menus show a single one; one alone would mark a shortcut letter.
// Tool tips need no doubling, as in "Add & remove folders to back up".
const QString kHelp = "Help && Feedback...|on|feedback|";
const QString kExit = "Exit|on|exit|";

} // namespace

class TrayMenuTest : public QObject
{
    Q_OBJECT

private slots:
    void menuOfLook_data();
    void menuOfLook();
    void toolTips_data();
    void toolTips();
    void foldersText_data();
    void foldersText();
    void spaceText_data();
    void spaceText();
    void lastAndNextBackup_data();
    void lastAndNextBackup();
    void progressText_data();
    void progressText();
    void modeText_data();
    void modeText();
    void loginToolTipAfterThirtyDays_data();
    void loginToolTipAfterThirtyDays();
};

void TrayMenuTest::menuOfLook_data()
{
    // The look is a plain int here, so that the last row can pass 9, a value outside the range of
    // looks.
    QTest::addColumn<int>("look");
    QTest::addColumn<MenuFacts>("facts");
    QTest::addColumn<QStringList>("menu");

    const MenuFacts facts = baseFacts();
    // Logged off and offline share a shortened menu: no space entry, no Restore, and a folders
    // entry that is disabled and has lost its action.
    QTest::newRow("logged off") << int(VISUAL_LOGGED_OFF) << facts
                                << QStringList{"Log in or create account...|on|logIn|", "-", kMode,
                                               "2 folders backed up - set...|off||folders", "-", kHelp, kExit};
    QTest::newRow("ok") << int(VISUAL_OK) << facts
                        << QStringList{"Last backup 3 hours ago - backup now|on|forceBackup|primary",
                                       "Next backup in 5 hours - skip|on|skipNextBackup|secondary", "-", kMode,
                                       kFolders2, kSpace, "-", kRestore, kHelp, kExit};
    MenuFacts interrupted = facts;
    interrupted.lastBackupStatus = LAST_BACKUP_INTERRUPTED;
    interrupted.folderCount = 0;
    // The interrupted status comes before the empty folder list: with folderCount 0 the first
    // entry still offers a retry, and only the folders entry says that nothing is set.
    QTest::newRow("problem, interrupted, no folders")
        << int(VISUAL_PROBLEM) << interrupted
        << QStringList{"Last backup interrupted - retry|on|forceBackup|primary",
                       "Backup has been stopped successfully|off||secondary", "-", kMode,
                       "No folders backed up - set|on|chooseFolders|folders", kSpace, "-", kRestore, kHelp, kExit};
    MenuFacts incomplete = facts;
    incomplete.lastBackupStatus = LAST_BACKUP_INCOMPLETE;
    QTest::newRow("problem, folders")
        << int(VISUAL_PROBLEM) << incomplete
        << QStringList{"Last backup failed - retry|on|forceBackup|primary",
                       "Not all files has been backed up.|off||secondary", "-", kMode, kFolders2, kSpace, "-",
                       kRestore, kHelp, kExit};
    MenuFacts noFolders = incomplete;
    noFolders.folderCount = 0;
    noFolders.hasSession = false;
    // With the incomplete status the order is reversed: folderCount 0 replaces the failure texts
    // of the first two entries with the request to choose folders. Without a session the folders
    // entry asks for a login but stays enabled.
    QTest::newRow("problem, no folders")
        << int(VISUAL_PROBLEM) << noFolders
        << QStringList{"No folders backed up - set|on|chooseFolders|primary",
                       "Select which folders to back up.|off||secondary", "-", kMode,
                       "No folders backed up - log in to set|on|chooseFolders|folders", kSpace, "-", kRestore, kHelp,
                       kExit};
    MenuFacts noStorage = incomplete;
    noStorage.storageAvailable = false;
    // Missing storage counts as having no folders in the first two entries, although folderCount
    // is still 2 here.
    QTest::newRow("problem, no storage")
        << int(VISUAL_PROBLEM) << noStorage
        << QStringList{"No folders backed up - set|on|chooseFolders|primary",
                       "Select which folders to back up.|off||secondary", "-", kMode, "|on|chooseFolders|folders",
                       kSpace, "-", kRestore, kHelp, kExit};
    QTest::newRow("offline") << int(VISUAL_OFFLINE) << facts
                             << QStringList{"Connection error|off||primary", "Check your Internet connection|off||secondary",
                                            "-", kMode, "2 folders backed up - set...|off||folders", "-", kHelp, kExit};
    MenuFacts calculating = facts;
    QTest::newRow("backing up, calculating")
        << int(VISUAL_BACKING_UP) << calculating
        << QStringList{"Backup in progress - stop|on|stopBackup|primary", "Calculating...|off||secondary", "-", kMode,
                       kFolders2, kSpace, "-", kRestore, kHelp, kExit};
    MenuFacts uploading = facts;
    uploading.foundSize = 1572864ull * 1024;
    uploading.uploadedSize = 120ull * 1024 * 1024;
    // Both sizes are in bytes: 120 * 1024 * 1024 = 125829120 of 1610612736 is 7.8 percent, cut to
    // 7. The row before leaves foundSize at its default and so gets "Calculating...".
    QTest::newRow("backing up, uploading")
        << int(VISUAL_BACKING_UP) << uploading
        << QStringList{"Backup in progress - stop|on|stopBackup|primary", "120MB of 1.5GB done (7%)|off||secondary",
                       "-", kMode, kFolders2, kSpace, "-", kRestore, kHelp, kExit};
    // While stopping, the mode and folders entries are both disabled, but the mode entry keeps its
    // changeOptions action and the folders entry loses its own. Space and Restore stay usable.
    QTest::newRow("stopping") << int(VISUAL_STOPPING) << facts
                              << QStringList{"Stopping backup...|off||primary", "Please wait|off||secondary", "-",
                                             "Limited mode - switch|off|changeOptions|mode",
                                             "2 folders backed up - set...|off||folders", kSpace, "-", kRestore, kHelp,
                                             kExit};
    MenuFacts unknownSpace = facts;
    unknownSpace.totalSpace = 0;
    unknownSpace.restoreWindowOpen = true;
    // Two rules in one row. A total of 0 switches the space entry to the "get more" text, and the
    // open restore window does not disable the folders entry in this look, unlike in the ok look
    // of the next row.
    QTest::newRow("no space, restore window open")
        << int(VISUAL_NO_SPACE) << unknownSpace
        << QStringList{"Last backup has failed - retry|on|forceBackup|primary",
                       "Not enough space on your account|off||secondary", "-", kMode, kFolders2,
                       "Not enough space - get more...|on|buyMoreSpace|space", "-", kRestore, kHelp, kExit};
    MenuFacts restoreOpen = facts;
    restoreOpen.restoreWindowOpen = true;
    // The folder page and the restore window exclude each other. An open restore window disables
    // the folders entry here, and in the next row a visible window disables Restore; in both cases
    // the action is removed as well.
    QTest::newRow("ok, restore window open")
        << int(VISUAL_OK) << restoreOpen
        << QStringList{"Last backup 3 hours ago - backup now|on|forceBackup|primary",
                       "Next backup in 5 hours - skip|on|skipNextBackup|secondary", "-", kMode,
                       "2 folders backed up - set...|off||folders", kSpace, "-", kRestore, kHelp, kExit};
    MenuFacts pageOpen = facts;
    pageOpen.windowVisible = true;
    QTest::newRow("ok, folder page open")
        << int(VISUAL_OK) << pageOpen
        << QStringList{"Last backup 3 hours ago - backup now|on|forceBackup|primary",
                       "Next backup in 5 hours - skip|on|skipNextBackup|secondary", "-", kMode, kFolders2, kSpace,
                       "-", "Restore...|off||", kHelp, kExit};
    // An unknown look still yields a usable menu: the two status entries are missing, so the list
    // begins with a separator, and the common entries follow.
    QTest::newRow("look outside the range") << 9 << facts
                                            << QStringList{"-", kMode, kFolders2, kSpace, "-", kRestore, kHelp, kExit};
}

void TrayMenuTest::menuOfLook()
{
    QFETCH(int, look);
    QFETCH(MenuFacts, facts);
    QFETCH(QStringList, menu);
    // Comparing the whole list also checks the order of the entries and the places of the
    // separators. For lists, QCOMPARE names the first index that differs.
    QCOMPARE(describe(trayMenuEntries(look, facts)), menu);
}

void TrayMenuTest::toolTips_data()
{
    QTest::addColumn<int>("look");
    QTest::addColumn<MenuFacts>("facts");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("toolTip");

    const MenuFacts facts = baseFacts();
    const QString noSpace = "There is not enough space on your account. Each month you will get another 1GB for free. "
                            "Wait or remove one of your folders from backup.";
    QTest::newRow("ok last") << int(VISUAL_OK) << facts << "Last backup 3 hours ago - backup now"
                             << "Last backup 3 hours ago - Click to backup now";
    QTest::newRow("ok next") << int(VISUAL_OK) << facts << "Next backup in 5 hours - skip"
                             << "Click to skip the next backup (scheduled in 5 hours).";
    QTest::newRow("ok folders") << int(VISUAL_OK) << facts << "2 folders backed up - set..."
                                << "Add & remove folders to back up";
    QTest::newRow("ok space: none at rebuild") << int(VISUAL_OK) << facts << "3.2GB used from 10GB (32%)" << "";
    QTest::newRow("ok restore") << int(VISUAL_OK) << facts << "Restore..." << "Need to restore your files? Click here.";
    MenuFacts pageOpen = facts;
    pageOpen.windowVisible = true;
    QTest::newRow("restore while page open") << int(VISUAL_OK) << pageOpen << "Restore..."
                                             << "Close \"Define folders to backup\" window first.";
    MenuFacts restoreOpen = facts;
    restoreOpen.restoreWindowOpen = true;
    // In the ok look an open restore window changes the tip of the folders entry to the reason why
    // it is disabled. The stopping row below uses the same facts and keeps the usual tip, because
    // there the window is not what blocks the entry.
    QTest::newRow("folders while restore open") << int(VISUAL_OK) << restoreOpen << "2 folders backed up - set..."
                                                << "Close \"Restore\" window first.";
    QTest::newRow("stopping folders") << int(VISUAL_STOPPING) << restoreOpen << "2 folders backed up - set..."
                                      << "Add & remove folders to back up";
    QTest::newRow("help") << int(VISUAL_OK) << facts << "Help && Feedback..."
                          << "Need help or want to give us feedback? Click here.";
    QTest::newRow("exit") << int(VISUAL_OFFLINE) << facts << "Exit"
                          << "Click to exit Torvaline. You could start it again at any time directly from your Start menu";
    QTest::newRow("offline 1") << int(VISUAL_OFFLINE) << facts << "Connection error"
                               << "Connection error. See description below. Click to retry now.";
    QTest::newRow("offline 2") << int(VISUAL_OFFLINE) << facts << "Check your Internet connection"
                               << "Our Datacenter is unreacheable. Check your Internet connection.";
    // The tip describes the current mode first and then what a click would switch to, so the
    // limited mode mentions both 24 and 4 hours.
    QTest::newRow("mode limited") << int(VISUAL_OFFLINE) << facts << "Limited mode - switch"
                                  << "Backups every 24 hours, CPU and transfer limited. Click to go back to normal "
                                     "mode and back up every 4 hours without limitations.";
    QTest::newRow("stop") << int(VISUAL_BACKING_UP) << facts << "Backup in progress - stop"
                          << "Backup in progress. Click to stop it now.";
    QTest::newRow("calculating") << int(VISUAL_BACKING_UP) << facts << "Calculating..."
                                 << "Calculating size of your files to back up...";
    QTest::newRow("stopping 1") << int(VISUAL_STOPPING) << facts << "Stopping backup..."
                                << "Stopping backup. This may take a while.";
    QTest::newRow("stopping 2") << int(VISUAL_STOPPING) << facts << "Please wait" << "";
    QTest::newRow("no space 1") << int(VISUAL_NO_SPACE) << facts << "Last backup has failed - retry" << noSpace;
    QTest::newRow("no space 2") << int(VISUAL_NO_SPACE) << facts << "Not enough space on your account" << noSpace;
    // The total is known here, so the entry shows the amounts and has to be looked up by them. Its
    // tip is the same as that of the first two entries.
    QTest::newRow("no space space") << int(VISUAL_NO_SPACE) << facts << "3.2GB used from 10GB (32%)" << noSpace;
    MenuFacts interrupted = facts;
    interrupted.lastBackupStatus = LAST_BACKUP_INTERRUPTED;
    QTest::newRow("interrupted") << int(VISUAL_PROBLEM) << interrupted << "Last backup interrupted - retry"
                                 << "Last backup has been interrupted by you. See description below. Click to retry now.";
    MenuFacts failed = facts;
    failed.lastBackupStatus = LAST_BACKUP_INCOMPLETE;
    QTest::newRow("failed") << int(VISUAL_PROBLEM) << failed << "Last backup failed - retry"
                            << "Last backup has failed. See description below. Click to retry now.";
    // The row above already holds its own copy of the facts, so the variable can be changed for
    // the next one. The status stays incomplete, which lets the empty folder list win.
    failed.folderCount = 0;
    QTest::newRow("no folders") << int(VISUAL_PROBLEM) << failed << "No folders backed up - set"
                                << "No folders backed up. Click here to add folders now.";
}

void TrayMenuTest::toolTips()
{
    QFETCH(int, look);
    QFETCH(MenuFacts, facts);
    QFETCH(QString, entry);
    QFETCH(QString, toolTip);
    QCOMPARE(toolTipOf(trayMenuEntries(look, facts), entry), toolTip);
}

// The refresh column tells the update of an existing entry from a rebuild of the menu. It matters
// in two cases: without folders and session a refresh ends the text with a full stop, and with the
// restore window open only a refresh gives the "Close" tip.
void TrayMenuTest::foldersText_data()
{
    QTest::addColumn<bool>("storage");
    QTest::addColumn<int>("folders");
    QTest::addColumn<bool>("session");
    QTest::addColumn<bool>("restoreOpen");
    QTest::addColumn<bool>("refresh");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");

    QTest::newRow("none, logged off") << true << 0 << false << false << false << "No folders backed up - log in to set"
                                      << "Log in to Facebook then set folders to backup";
    QTest::newRow("none, logged off, refresh") << true << 0 << false << false << true
                                               << "No folders backed up - log in to set."
                                               << "Log in to Facebook then set folders to backup";
    QTest::newRow("none") << true << 0 << true << false << true << "No folders backed up - set"
                          << "Select which folders to back up.";
    // One folder takes the singular, and the count is written as a number. Once there are folders,
    // the text ends with "set..." and not with "set".
    QTest::newRow("one") << true << 1 << true << false << false << "1 folder backed up - set..."
                         << "Add & remove folders to back up";
    QTest::newRow("twelve") << true << 12 << true << false << true << "12 folders backed up - set..."
                            << "Add & remove folders to back up";
    QTest::newRow("refresh, restore open") << true << 3 << true << true << true << "3 folders backed up - set..."
                                           << "Close \"Restore\" window first.";
    // On a rebuild the function ignores the open restore window. The complete menu of the ok look
    // still shows the "Close" tip, as the row "folders while restore open" in toolTips_data()
    // expects.
    QTest::newRow("rebuild, restore open") << true << 3 << true << true << false << "3 folders backed up - set..."
                                           << "Add & remove folders to back up";
    QTest::newRow("no storage") << false << 3 << true << false << false << "" << "";
}

void TrayMenuTest::foldersText()
{
    QFETCH(bool, storage);
    QFETCH(int, folders);
    QFETCH(bool, session);
    QFETCH(bool, restoreOpen);
    QFETCH(bool, refresh);
    MenuFacts facts = baseFacts();
    facts.storageAvailable = storage;
    facts.folderCount = folders;
    facts.hasSession = session;
    facts.restoreWindowOpen = restoreOpen;
    const EntryText text = foldersEntryText(facts, refresh);
    // QTEST fetches the expected value from the named column itself, so text and toolTip need no
    // QFETCH. It leaves the slot at the first mismatch, and the tip is then not compared.
    QTEST(text.text, "text");
    QTEST(text.toolTip, "toolTip");
}

void TrayMenuTest::spaceText_data()
{
    QTest::addColumn<qint64>("used");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("text");

    // A total of 0 means that the space is not known. The used amount is then not shown, and there
    // is no percentage to work out from a zero total.
    QTest::newRow("unknown") << qint64(500) << qint64(0) << "Not enough space - get more...";
    QTest::newRow("3.2 of 10") << qint64(3355443) << qint64(10485760) << "3.2GB used from 10GB (32%)";
    QTest::newRow("nothing of 10") << qint64(0) << qint64(10485760) << "0.0MB used from 10GB (0%)";
    // Each amount picks its own unit: 524288 KB is 512MB, while the total of 1048576 KB is 1.0GB.
    QTest::newRow("half") << qint64(524288) << qint64(1048576) << "512MB used from 1.0GB (50%)";
    QTest::newRow("nothing of 1000 KB") << qint64(0) << qint64(1000) << "0.0MB used from 1.0MB (51%)";
    // Only the percentage is capped. The text still gives the real 2.0GB next to 1.0GB, although
    // the ratio is 200 percent.
    QTest::newRow("over the total") << qint64(2097152) << qint64(1048576) << "2.0GB used from 1.0GB (100%)";
    QTest::newRow("256 KB") << qint64(256) << qint64(10485760) << "0.2MB used from 10GB (0%)";
}

void TrayMenuTest::spaceText()
{
    QFETCH(qint64, used);
    QFETCH(qint64, total);
    MenuFacts facts = baseFacts();
    facts.usedSpace = used;
    facts.totalSpace = total;
    QTEST(spaceEntryText(facts), "text");
}

void TrayMenuTest::lastAndNextBackup_data()
{
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QDateTime>("last");
    QTest::addColumn<QDateTime>("next");
    QTest::addColumn<QStringList>("texts"); // last text, last tooltip, next text, next tooltip

    // The spans are rounded as in formatTimeSpan(): 9000 / 3600 = 2.5 gives 3 hours, 90 / 60 = 1.5
    // gives 2 minutes. The row below has 89 seconds, which is still 1 minute.
    QTest::newRow("hours") << true << kNow.addSecs(-9000) << kNow.addSecs(90)
                           << QStringList{"Last backup 3 hours ago - backup now",
                                          "Last backup 3 hours ago - Click to backup now",
                                          "Next backup in 2 minutes - skip",
                                          "Click to skip the next backup (scheduled in 2 minutes)."};
    QTest::newRow("a minute, a day") << true << kNow.addSecs(-89) << kNow.addSecs(86400)
                                     << QStringList{"Last backup 1 minute ago - backup now",
                                                    "Last backup 1 minute ago - Click to backup now",
                                                    "Next backup in one day - skip",
                                                    "Click to skip the next backup (scheduled in one day)."};
    QTest::newRow("seconds") << true << kNow.addSecs(-1) << kNow.addSecs(1)
                             << QStringList{"Last backup less than minute ago - backup now",
                                            "Last backup less than minute ago - Click to backup now",
                                            "Next backup in less than minute - skip",
                                            "Click to skip the next backup (scheduled in less than minute)."};
    // Texts without a time, used when no positive span can be named. Here the text and the tip of
    // the last backup are the same string, while with a time they differ.
    const QStringList plain{"Last backup OK - backup now", "Last backup OK - backup now", "Skip next backup",
                            "Click to skip the next backup"};
    QTest::newRow("now") << true << kNow << kNow << plain;
    // The signs matter: a last backup 60 seconds ahead or a next one 60 seconds ago is not shown
    // as a span but falls back to the plain texts.
    QTest::newRow("last in the future, next in the past") << true << kNow.addSecs(60) << kNow.addSecs(-60) << plain;
    QTest::newRow("none stored") << true << QDateTime() << QDateTime() << plain;
    // Both times would give a span of 9000 seconds, so this row shows that missing storage wins
    // over valid times.
    QTest::newRow("no storage") << false << kNow.addSecs(-9000) << kNow.addSecs(9000) << plain;
}

void TrayMenuTest::lastAndNextBackup()
{
    QFETCH(bool, storage);
    QFETCH(QDateTime, last);
    QFETCH(QDateTime, next);
    QFETCH(QStringList, texts);
    MenuFacts facts = baseFacts();
    facts.storageAvailable = storage;
    facts.lastBackupTime = last;
    facts.nextBackupTime = next;
    const EntryText lastText = lastBackupEntryText(facts);
    const EntryText nextText = nextBackupEntryText(facts);
    // The extra parentheses are needed: QCOMPARE is a macro, and the commas inside the braces
    // would otherwise be read as separate macro arguments.
    QCOMPARE((QStringList{lastText.text, lastText.toolTip, nextText.text, nextText.toolTip}), texts);
}

void TrayMenuTest::progressText_data()
{
    QTest::addColumn<quint64>("found");
    QTest::addColumn<quint64>("uploaded");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("toolTip");

    // Nothing found yet means that the size is still being counted, so this text replaces the
    // amounts and no division by zero is needed.
    QTest::newRow("calculating") << quint64(0) << quint64(0) << "Calculating..."
                                 << "Calculating size of your files to back up...";
    QTest::newRow("120 MB of 1.5 GB") << quint64(1572864ull * 1024) << quint64(120ull * 1024 * 1024)
                                      << "120MB of 1.5GB done (7%)" << "Backup in progress...";
    // The percentage comes from the bytes and not from the shown amounts: 999 of 1000 bytes is
    // 99.9, cut to 99, while both sizes are too small to show more than 0.0MB.
    QTest::newRow("truncated") << quint64(1000) << quint64(999) << "0.0MB of 0.0MB done (99%)"
                               << "Backup in progress...";
    QTest::newRow("more than found") << quint64(1048576) << quint64(3145728) << "3.0MB of 1.0MB done (300%)"
                                     << "Backup in progress...";
}

void TrayMenuTest::progressText()
{
    QFETCH(quint64, found);
    QFETCH(quint64, uploaded);
    MenuFacts facts = baseFacts();
    facts.foundSize = found;
    facts.uploadedSize = uploaded;
    // Text and tip have to be the same for both values of refresh, unlike those of
    // foldersEntryText(). A mismatch with false ends the slot before true is tried.
    for (bool refresh : {false, true}) {
        const EntryText text = progressEntryText(facts, refresh);
        QTEST(text.text, "text");
        QTEST(text.toolTip, "toolTip");
    }
}

void TrayMenuTest::modeText_data()
{
    QTest::addColumn<bool>("storage");
    QTest::addColumn<int>("delta");
    QTest::addColumn<QString>("text");

    QTest::newRow("regular") << true << 14400 << "Regular mode - switch";
    QTest::newRow("limited") << true << 86400 << "Limited mode - switch";
    // Only 14400 seconds, 4 hours, counts as regular. Another interval, even the shorter 3600, is
    // shown as limited.
    QTest::newRow("other value") << true << 3600 << "Limited mode - switch";
    QTest::newRow("no storage") << false << 14400 << "Limited mode - switch";
}

void TrayMenuTest::modeText()
{
    QFETCH(bool, storage);
    QFETCH(int, delta);
    QFETCH(QString, text);
    MenuFacts facts = baseFacts();
    facts.storageAvailable = storage;
    facts.backupDelta = delta;
    const EntryText mode = modeEntryText(facts);
    QCOMPARE(mode.text, text);
    // The expected tip is worked out from the same condition as the text: regular needs a delta of
    // 14400 and available storage. The row with 14400 but no storage therefore expects the limited
    // tip.
    QCOMPARE(mode.toolTip, delta == 14400 && storage
                               ? QString("Backups every 4 hours, no CPU and transfer limit. Click to reduce to back "
                                         "up every 24 hours with limited CPU and transfer usage.")
                               : QString("Backups every 24 hours, CPU and transfer limited. Click to go back to normal "
                                         "mode and back up every 4 hours without limitations."));
}

void TrayMenuTest::loginToolTipAfterThirtyDays_data()
{
    QTest::addColumn<bool>("storage");
    QTest::addColumn<QDateTime>("last");
    QTest::addColumn<QString>("toolTip");

    const QString again = "You haven't been using Torvaline for a while, log in again for safety reasons.";
    const QString first = "To use Torvaline, log in or create account through application";
    // The limit is inclusive: exactly 30 days since the last backup asks for a new login, and one
    // second less, in the next row, does not.
    QTest::newRow("exactly 30 days") << true << kNow.addDays(-30) << again;
    QTest::newRow("30 days less a second") << true << kNow.addDays(-30).addSecs(1) << first;
    QTest::newRow("31 days") << true << kNow.addDays(-31) << again;
    QTest::newRow("yesterday") << true << kNow.addDays(-1) << first;
    // A missing backup time counts as a long absence. The row below has no time either but also no
    // storage, and gets the first-use text, so the storage is what decides first.
    QTest::newRow("never backed up") << true << QDateTime() << again;
    QTest::newRow("no storage") << false << QDateTime() << first;
}

void TrayMenuTest::loginToolTipAfterThirtyDays()
{
    QFETCH(bool, storage);
    QFETCH(QDateTime, last);
    MenuFacts facts = baseFacts();
    facts.storageAvailable = storage;
    facts.lastBackupTime = last;
    QTEST(loginToolTip(facts), "toolTip");
    // The same tip is checked again inside the complete menu, which shows that the logged off look
    // passes it on. The entry can be found by a fixed text, because its label does not depend on
    // the facts changed here.
    QTEST(toolTipOf(trayMenuEntries(VISUAL_LOGGED_OFF, facts), "Log in or create account..."), "toolTip");
}

// Runs without any application object. The functions get the time, the sizes and the window states
// through MenuFacts, so the tests need neither an event loop nor a GUI.
QTEST_APPLESS_MAIN(TrayMenuTest)
#include "tst_traymenu.moc"
