// RestoreFiles: one restore's run: its start, the entries taken in turn, an entry given up,
// stopping and the end, with the tree's marks of what was restored. GUI thread.

#include "RestoreFiles.h"
#include "RestoreFiles_p.h"

#include "ContentItem.h"
#include "DirectoryItem.h"
#include "FileCipher.h"
#include "LocalPathMapper.h"
#include "LocalStorage.h"
#include "RestoreEntryModel.h"
#include "RestoredRows.h"
#include "StorageResults.h"

#include <QDebug>
#include <QDir>
#include <QLabel>
#include <QNetworkReply>
#include <QProgressBar>
#include <QTimer>

#include <botan/hash.h>

#include <exception>
#include <limits>

namespace {

// Drives one restore from an ordered list keyed by target path. start() queues
// startNextDownload(), which works through folders and refused entries in one loop and leaves it
// at the first file, handing that to prepareDownload(). The entry in hand is a copy in current,
// while stopped asks for an end and finished records that it has happened. Every end goes through
// finish(), which completes the failure lists, updates the tree's marking and emits
// restoreCompleted() once.
constexpr int kRetryLimit = 3;
constexpr int kErrorLimit = 10;

const char kCanceled[] = "Canceled by user";
const char kNotTried[] = "Not restored: the restore ended early: ";
const char kSomeFailed[] = "Failed to restore some files";

} // namespace

namespace RestoreFilesHelpers {

// The progress bar's value range is an int: large restores count in coarser units.
int progressUnits(qint64 bytes, int shift)
{
    // The clamp keeps a byte count above the announced maximum within int. A value and its maximum
    // must use the same shift to be comparable.
    return int(qMin<qint64>(bytes >> shift, std::numeric_limits<int>::max()));
}

int unitShift(qint64 maximum)
{
    int shift = 0;
    // For 5368709120 bytes, a shift of 1 gives 2684354560, still above 2147483647; a shift of 2
    // gives 1342177280, so the bar counts in units of four bytes.
    while ((maximum >> shift) > std::numeric_limits<int>::max())
        ++shift;
    return shift;
}

} // namespace RestoreFilesHelpers

using namespace RestoreFilesHelpers;

RestoreFiles::RestoreFiles(const RestoreList &items, QObject *parent, QProgressBar *progressBar,
                           QLabel *fileLabel, const QString &computerName,
                           const QString &platform)
    : QObject(parent)
    , items(items)
    , progressBar(progressBar)
    , fileLabel(fileLabel)
    , monitor(new DownloadStateMonitor(kRetryLimit, kErrorLimit, this))
    , giveUpTimer(new QTimer(this))
    , computerName(computerName)
    , platform(platform)
    , restoredRows(new RestoredRows)
{
    try {
        // create() returns null for an algorithm the library lacks and can also throw; either way
        // blockHasher ends up null and the constructor goes on.
        blockHasher = Botan::HashFunction::create("SHA-1");
    } catch (const std::exception &) {
        blockHasher.reset();
    }
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        sessionId = storage->getSessionId();
    // Direct, so stopped is already set when the monitor's emitting call returns.
    connect(monitor, &DownloadStateMonitor::errorLimitReached, this, &RestoreFiles::stopRestore,
            Qt::DirectConnection);
    giveUpTimer->setSingleShot(true);
    giveUpTimer->setInterval(GiveUpDelayMs);
    connect(giveUpTimer, &QTimer::timeout, this, &RestoreFiles::startNextDownload);
    for (const RestoreFileRecord &record : items) {
        // Only files carry bytes to download; folders never count towards the maximum, which is
        // why giveUp() subtracts for files alone.
        if (record.type == 1)
            progressMaximum += record.size;
    }
    if (progressBar)
        progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
}

RestoreFiles::~RestoreFiles()
{
    if (reply) {
        // Disconnected first, because abort() emits finished() at once and would call back into an
        // object being destroyed.
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
    }
    dropTempFile();
    delete cipher;
    qDeleteAll(skipped);
}

void RestoreFiles::setTargetFolder(const QString &folder)
{
    targetFolder = folder.isEmpty() ? QString() : QDir::cleanPath(folder);
}

void RestoreFiles::noteNotRestored(const QString &serverPath, const QString &reason)
{
    // The map owns its records and insert() only overwrites the pointer, so an older record for
    // the same path is freed here. The latest reason wins.
    delete skipped.value(serverPath, nullptr);
    skipped.insert(serverPath, new DownloadErrorRecord {serverPath, reason, 0});
}

QString RestoreFiles::errorReason() const
{
    return errorText;
}

QMap<QString, DownloadErrorRecord *> RestoreFiles::failedFiles() const
{
    QMap<QString, DownloadErrorRecord *> all = skipped;
    // For a path in both maps the monitor's record replaces the skipped one. The result only
    // borrows the pointers: the skipped records die with this object.
    all.insert(monitor->errors());
    return all;
}

QString RestoreFiles::localOf(const RestoreFileRecord &record) const
{
    return LocalPathMapper::localPath(record.targetPath);
}

void RestoreFiles::start()
{
    if (items.isEmpty()) {
        qDebug() << "Nothing to restore";
        // Here restoreCompleted() is emitted before start() returns, so receivers must be
        // connected beforehand. A list with entries starts from the event loop instead.
        finish();
        return;
    }
    QByteArray key;
    if (const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance())
        key = storage->getDataKey();
    if (!cipher)
        cipher = new FileCipher(key, 0);
    readBackedUpFolders();
    QTimer::singleShot(0, this, &RestoreFiles::startNextDownload);
}

void RestoreFiles::cancelRestore()
{
    // Set before stopping, so that finish() sees a cancel however it is reached and does not list
    // the remaining files as failures.
    errorText = QString::fromLatin1(kCanceled);
    stopRestore();
}

void RestoreFiles::stopRestore()
{
    stopped = true;
    // This does not finish the run itself: startNextDownload() and selectEntry() act on the flag.
    // Once an error is recorded, a running reply is not aborted here.
    if (reply && monitor->errors().isEmpty())
        abortReply();
}

bool RestoreFiles::giveUp(const QString &reason, bool lowerMaximum)
{
    qCritical() << reason;
    if (lowerMaximum && current.type == 1 && progressBar) {
        progressMaximum -= current.size;
        progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
    }
    // True means the limit is reached. finish() has then run, so a caller that gets false must
    // return without taking another entry.
    if (monitor->registerGivenUp(new DownloadErrorRecord {current.serverPath, reason, 0})) {
        errorText = QString::fromLatin1(kLimit);
        qCritical() << "Download error: " << errorText;
        finish();
        return false;
    }
    return true;
}

void RestoreFiles::startNextDownload()
{
    qDebug() << "startNextDownload";
    // A queued start or the give-up timer can still fire after the end.
    if (finished)
        return;
    if (items.isEmpty() || stopped) {
        finish();
        return;
    }
    // The smallest key comes first, so a folder "a" is handled before "a/b" inside it.
    current = items.first();
    qWarning() << "New download start";
    // False means that the run was stopped or that skipping emptied the list; both end it.
    if (!selectEntry()) {
        finish();
        return;
    }
    for (;;) {
        const QString local = localOf(current);
        // The place the entry goes to, not its name on the server.
        if (fileLabel)
            fileLabel->setText(local);
        const QString refused = refusal(local);
        if (!refused.isEmpty()) {
            items.remove(current.targetPath);
            if (!giveUp(refused, true))
                return;
        } else if (current.type == 1) {
            setUpCipher();
            prepareDownload();
            return;
        } else {
            // A folder that fails is listed; the files below it fail on their own walks.
            placeDirectory(local);
            // placeDirectory() can end the whole restore through the error limit; the list must
            // not be worked on after that.
            if (finished)
                return;
            items.remove(current.targetPath);
        }
        if (items.isEmpty()) {
            finish();
            return;
        }
        current = items.first();
        if (!selectEntry()) {
            finish();
            return;
        }
    }
}

void RestoreFiles::markRestored()
{
    DirectoryItem *item = current.item;
    if (!item)
        return;
    // For "/home/u/a.txt" the last slash is at 7 and the name is "a.txt"; a target without a slash
    // gives an empty name.
    const int slash = int(current.targetPath.lastIndexOf(QLatin1Char('/')));
    const QString name = slash >= 0 ? current.targetPath.mid(slash + 1) : QString();
    const QPair<QString, qint64> value(current.date, current.size);
    QPair<QString, int> valueKey;
    bool haveValueKey = false;
    if (current.version != 0) {
        // An older version is found by its own key (its file's name, its number), and by its
        // value only when that key holds another one.
        const QPair<QString, int> own(nameOf(current.serverPath), current.version);
        const auto held = item->selectedContent.constFind(own);
        if (held != item->selectedContent.cend() && held.value() == value) {
            valueKey = own;
            haveValueKey = true;
        }
        // The fallback takes the first selected entry with the same date and size, whatever its
        // name or version.
        for (auto it = item->selectedContent.cbegin(); !haveValueKey && it != item->selectedContent.cend(); ++it) {
            if (it.value() == value) {
                valueKey = it.key();
                haveValueKey = true;
            }
        }
    }
    // Without a content root there are no rows to uncheck, so only the folder's selection record
    // changes. An older version that matched no key removes nothing.
    if (!item->contentRoot) {
        if (current.version == 0)
            item->selectedContent.remove(qMakePair(name, 0));
        else if (haveValueKey)
            item->selectedContent.remove(valueKey);
        item->updateCheckState();
        item->propagateCheckState(false, true);
    } else {
        if (current.version != 0 && haveValueKey) {
            item->selectedContent.remove(valueKey);
        } else if (QStandardItem *cell = restoredRows->find(item->contentRoot, name)) {
            // Checked child rows are cleared along with their file. The states are set on the
            // items, not through the model's setData(), so no selection walk starts for each row.
            for (int sub = 0; sub < cell->rowCount(); ++sub) {
                QStandardItem *child = cell->child(sub, 0);
                if (child && storedCheckState(child) == Qt::Checked)
                    child->setData(Qt::Unchecked, Qt::CheckStateRole);
            }
            cell->setData(Qt::Unchecked, Qt::CheckStateRole);
            item->selectedContent.remove(qMakePair(name, current.version));
        }
        // A folder still checked after the change has everything below it checked already:
        // walking down again would only select every shown row once more.
        const bool changed = item->updateCheckState();
        item->propagateCheckState(changed || storedCheckState(item) != Qt::Checked, true);
    }
    // The tree's marking follows the selection once, when the restore ends: it walks every
    // folder of the tree.
    markingPending = item;
}

void RestoreFiles::updateMarking()
{
    DirectoryItem *item = markingPending;
    // Cleared first, so a second call without a newly restored file does nothing.
    markingPending = nullptr;
    if (!item)
        return;
    if (auto *model = dynamic_cast<RestoreEntryModel *>(item->model())) {
        if (model->selectionMode())
            model->selectionMode()->initSelection(item);
    }
}

void RestoreFiles::finish()
{
    if (finished)
        return;
    finished = true;
    // A cancel is the user's choice and lists nothing more. A run that reached its end has no
    // error text yet and skips this too.
    if (!errorText.isEmpty() && errorText != QLatin1String(kCanceled)) {
        // Ended early: every file it did not reach is listed as not restored.
        const QString reason = QString::fromLatin1(kNotTried) + errorText;
        for (auto it = items.cbegin(); it != items.cend(); ++it) {
            // A file that already failed keeps its own reason.
            if (it.value().type == 1 && !monitor->errors().contains(it.value().serverPath))
                monitor->registerNotTried(new DownloadErrorRecord {it.value().serverPath, reason, 0});
        }
        // When the rest of the list holds no file, the entry in hand is recorded, so an early end
        // never leaves the monitor's list empty.
        if (monitor->errors().isEmpty())
            monitor->registerNotTried(new DownloadErrorRecord {current.serverPath, reason, 0});
    }
    // Set only after the block above, which would otherwise take ordinary failures for an early
    // end.
    if (errorText.isEmpty() && (!monitor->errors().isEmpty() || !skipped.isEmpty()))
        errorText = QString::fromLatin1(kSomeFailed);
    updateMarking();
    // Last, so receivers find the final error text, failure lists and marking.
    emit restoreCompleted();
}
