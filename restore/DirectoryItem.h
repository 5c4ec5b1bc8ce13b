// DirectoryItem: a directory row of the directory tree with its three-state check bookkeeping
// and its own selection of files and older versions. GUI thread.
#pragma once

#include "RestoreItem.h"

#include <QHash>
#include <QPair>
#include <QSet>
#include <QString>

class Directory;

class DirectoryItem : public RestoreItem
{
public:
    // (file name, version; 0 = the file itself) -> (date text, size in bytes). Keeps the
    // number of files selected as themselves (version 0) up to date with every change, so that
    // a check state is worked out without going through the directory's files.
    class Selection : public QHash<QPair<QString, int>, QPair<QString, qint64>>
    {
        using Base = QHash<QPair<QString, int>, QPair<QString, qint64>>;

    public:
        Base::iterator insert(const QPair<QString, int> &key, const QPair<QString, qint64> &value)
        {
            if (key.second == 0 && !Base::contains(key))
                ++files;
            return Base::insert(key, value);
        }
        bool remove(const QPair<QString, int> &key)
        {
            const bool removed = Base::remove(key);
            if (removed && key.second == 0)
                --files;
            return removed;
        }
        void clear()
        {
            Base::clear();
            files = 0;
        }
        // Keys of version 0.
        int fileCount() const { return files; }
        // Drops every key of version 0.
        void removeFiles()
        {
            for (auto it = Base::begin(); it != Base::end();) {
                if (it.key().second == 0)
                    it = Base::erase(it);
                else
                    ++it;
            }
            files = 0;
        }

    private:
        int files = 0;
    };

    DirectoryItem(const QString &name, Entry *entry);

    void setState(ItemState state) override;

    Directory *directory() const;
    DirectoryItem *parentDirectoryItem() const;

    // The check state (0, 1, 2) the bookkeeping calls for; may set selectAllPending.
    int computeCheckState();
    // Stores the computed state when it differs; true when it changed.
    bool updateCheckState();
    // Carries the stored state into the parent's sets, down into the subtree and the shown
    // content (down) and up through the ancestors as far as they change (up).
    void propagateCheckState(bool down, bool up);
    void addSelection(const QString &name, int version, qint64 size, const QString &date);
    void removeContent(Entry *entry);
    // Frees the loaded files of a directory no content list shows, keeping its selection and
    // how many files it has; the next showing fetches them again.
    void releaseFiles();
    // The directory's files, counted as listed while they are released.
    int fileCount() const;
    // Released with every own file selected: selected as a whole instead, so that fetched
    // again it has every file its listing then holds selected, and none that left it.
    void selectWholeIfAllSelected();

    Selection selectedContent;
    QSet<DirectoryItem *> checkedChildren;
    QSet<DirectoryItem *> partialChildren;
    bool userChecked = false;
    QStandardItem *contentRoot = nullptr; // while shown in a content model: its invisible root
    bool selectAllPending = false;
    bool filesLoaded = false;
    bool filesReleased = false; // loaded once, freed since: fetched again when shown

private:
    // Carries the stored state into the parent's sets and, with down, to the whole subtree and
    // the shown content, without recursion. The stored state, 0 when it is not a number.
    void applyCheckState(bool down);
    // The parent's sets for the state; false for a state that does nothing.
    bool enterParentSets(int state);
    // The item's own files or shown rows for the state carried down.
    void applyToOwnContent(int state);

    int releasedFileCount = 0;
};
