// SelectionModeInterface: what differs between restoring to the original place (mode 0) and
// into a chosen folder (mode 1): selection root, marking and the restore list. GUI thread.
#pragma once

#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QSet>
#include <QPair>
#include <QString>

class ContentModel;
class DirectoryItem;

enum SelectionModeId { SelectionModeOriginalPathId = 0, SelectionModeCustomPathId = 1 };

// One directory or file version to restore.
struct RestoreFileRecord
{
    QString targetPath; // where it lands; the record's key in the restore list
    QString serverPath; // "/"-separated; may begin with one "/"
    int type = 0;       // 0 directory, 1 file
    int version = 0;    // 0 the current version
    qint64 size = 0;    // bytes; 0 for a directory
    QString date;       // as listed ("hh:mm:ss dd.MM.yyyy"); empty for a directory
    DirectoryItem *item = nullptr; // not owned: the item whose selection holds the entry
};

// Keyed by target path, ascending, so a directory comes before what lies in it. A key is put
// once within one directory; lists of subdirectories are merged keeping every record.
using RestoreList = QMultiMap<QString, RestoreFileRecord>;

class SelectionModeInterface
{
public:
    virtual ~SelectionModeInterface();

    // The topmost item at or below item that branches or has entries of its own selected.
    virtual DirectoryItem *findSelectionRoot(DirectoryItem *item);
    // The restore list of item and everything selected below it; serverPath and targetPath are
    // those of item's parent directory.
    virtual RestoreList collectRestoreItems(DirectoryItem *item, QString serverPath,
                                            QString targetPath, ContentModel *scratch,
                                            bool originalPath);
    // Re-marks the tree that holds item after a selection change.
    virtual void initSelection(DirectoryItem *item) = 0;
    virtual void markItems(DirectoryItem *item, bool selected) = 0;
    virtual void reset();
    // What the last collection could not put into its list, by server path as its records
    // would have held it, with the reason: a directory checked as a whole whose files could not
    // be fetched, a selected file its listing no longer holds. Emptied by reset.
    QMap<QString, QString> notCollected() const { return missing; }
    // Folders of the last collection checked as a whole, not known empty before, whose fetched
    // listing held no file, with their server paths as their records hold them: an empty folder
    // and one the server no longer has both list so. Emptied by reset.
    QList<QPair<DirectoryItem *, QString>> listedEmpty() const { return emptyWhole; }
    // Names the folder of that server path as no longer on the server, or, not known, as not
    // found because the folder list could not be fetched.
    void noteNoLongerListed(const QString &serverPath, bool known);

protected:
    // Extends the parent's paths by item and puts item's own records (itself and its selected
    // files and versions, but those named in unlisted) into list.
    void ownRecords(DirectoryItem *item, QString &serverPath, QString &targetPath,
                    bool originalPath, RestoreList &list, const QSet<QString> &unlisted);

    QString firstItemText;
    int firstItemDirCount = 0;
    QMap<QString, QString> missing;
    QList<QPair<DirectoryItem *, QString>> emptyWhole;
};

// The key of an older version: "name(dd-MM-yyyy hh.mm.ss).suffix" beside the file.
QString datedVersionPath(const QString &path, const QString &date);
