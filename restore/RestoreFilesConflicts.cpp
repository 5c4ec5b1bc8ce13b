// RestoreFiles: what stands in an entry's way: the question to the user, the standing answers
// and the entries skipped by them. GUI thread.

#include "RestoreFiles.h"
#include "RestoreFiles_p.h"

#include "Prompter.h"

#include <QFileInfo>
#include <QProgressBar>
#include <QWidget>

namespace {

// Decides for each entry whether it may take its place on disk. selectEntry() loops over the list:
// resolveConflict() looks at the place and, if a file meets a directory, asks the user and stores
// the answer in conflictPolicy, which the loop then applies. Skipped entries leave the list with a
// record in skipped, and the next one becomes current. Answers for one entry fall back to Ask once
// used, while the "all" answers last for the rest of the run.
const char kSkipped[] = "Skipped: ";
const char kSkippedDirectory[] = " already exists and is a directory";
const char kSkippedFile[] = " already exists and is a file";
const char kConflictDirectory[] =
    "\nalready exists and is a directory. Do you want to replace it by a file from recover?";
const char kConflictFile[] =
    "\nalready exists and is a file. Do you want to replace it by a directory from recover?";

} // namespace

using namespace RestoreFilesHelpers;

bool RestoreFiles::selectEntry()
{
    for (;;) {
        replaceApproved = false;
        if (stopped)
            return false;
        // True only when the same kind already stands there under Ask. False covers a free place,
        // a standing answer and a question just answered, which the switch tells apart.
        if (resolveConflict())
            return true;
        bool skip = false;
        switch (conflictPolicy) {
        case ReplaceOnce:
            conflictPolicy = Ask;
            replaceApproved = true;
            return true;
        case SkipOnce:
            conflictPolicy = Ask;
            skip = true;
            break;
        case SkipAll:
            // A standing answer is for what collides; everything else is restored.
            skip = collides(collision(localOf(current)));
            break;
        default:
            // Ask arrives here when the place is free, and goes on without approval. ReplaceAll
            // approves each entry, colliding or not.
            replaceApproved = conflictPolicy == ReplaceAll;
            return true;
        }
        if (!skip)
            return true;
        skipCurrent();
        if (items.isEmpty())
            return false;
        current = items.first();
    }
}

void RestoreFiles::skipCurrent()
{
    const QString local = localOf(current);
    QString why = QString::fromLatin1(kSkipped) + local;
    switch (collision(local)) {
    case DirectoryInTheWay: why += QString::fromLatin1(kSkippedDirectory); break;
    case FileInTheWay: why += QString::fromLatin1(kSkippedFile); break;
    default: break;
    }
    // Never written, so listed with the files that failed.
    const auto note = [this, &why](const RestoreFileRecord &record) {
        // Frees an earlier record for the same path before its pointer is overwritten.
        delete skipped.value(record.serverPath, nullptr);
        skipped.insert(record.serverPath, new DownloadErrorRecord {record.serverPath, why, 0});
    };
    note(current);
    if (current.type == 1) {
        if (progressBar) {
            progressMaximum -= current.size;
            progressBar->setMaximum(progressUnits(progressMaximum, unitShift(progressMaximum)));
        }
        items.remove(current.targetPath);
        return;
    }
    // File names are case-sensitive here: "photos" and "PHOTOS" are two folders. What lies
    // inside follows in one run of the ordered list.
    items.remove(current.targetPath);
    const QString prefix = current.targetPath + QLatin1Char('/');
    // The slash in the prefix matters: "photos-old" sorts between "photos" and "photos/a", and
    // lowerBound("photos/") starts past it. "photos2" sorts after the run and ends it. Each record
    // is noted before erase() invalidates its iterator.
    for (auto it = items.lowerBound(prefix); it != items.end() && it.key().startsWith(prefix);) {
        note(it.value());
        it = items.erase(it);
    }
}

RestoreFiles::Collision RestoreFiles::collision(const QString &local) const
{
    const QFileInfo info(local);
    // QFileInfo follows links: a link to a directory counts as a directory, and a dangling link as
    // nothing there.
    if (!info.exists())
        return NothingThere;
    if (info.isDir() && current.type == 1)
        return DirectoryInTheWay;
    if (!info.isDir() && current.type == 0)
        return FileInTheWay;
    return SameKind;
}

bool RestoreFiles::resolveConflict()
{
    if (conflictPolicy != Ask)
        return false;
    const QString local = localOf(current);
    QString text;
    switch (collision(local)) {
    case NothingThere:
        return false;
    case SameKind:
        // A file over a file, or a folder over a folder, raises no question.
        return true;
    case DirectoryInTheWay:
        text = QStringLiteral("Path: \n") + local + QString::fromLatin1(kConflictDirectory);
        break;
    case FileInTheWay:
        text = QStringLiteral("Path: \n") + local + QString::fromLatin1(kConflictFile);
        break;
    }

    PromptRequest request;
    request.icon = QMessageBox::Question;
    request.text = text;
    request.customButtons = {QStringLiteral("Replace"), QStringLiteral("Replace all"), tr("Skip"),
                             tr("Skip all")};
    // Escape counts as "Skip all", the answer that replaces nothing; the default branch below
    // treats an unexpected index the same way.
    request.escapeCustomButton = 3;
    const PromptAnswer answer = Prompter::instance()->ask(qobject_cast<QWidget *>(parent()), request);
    switch (answer.customIndex) {
    case 0: conflictPolicy = ReplaceOnce; break;
    case 1: conflictPolicy = ReplaceAll; break;
    case 2: conflictPolicy = SkipOnce; break;
    default: conflictPolicy = SkipAll; break;
    }
    // The answer is only stored here; selectEntry() carries it out in the same pass.
    return false;
}
