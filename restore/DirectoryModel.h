// DirectoryModel: the directory tree of one computer's backup, built from the entry tree, with
// one top item for the computer. GUI thread; the fill lets the event loop run per directory and
// walks the tree with a stack of its own, however deep it is.
#pragma once

#include "RestoreEntryModel.h"

class Directory;
class DirectoryItem;

class DirectoryModel : public RestoreEntryModel
{
    Q_OBJECT

public:
    DirectoryModel();
    ~DirectoryModel() override;

    void setRootEntry(Directory *root);
    void clear();
    void fill() override;
    void setSelectionMode(int id) override;
    int modelType() const override { return DirectoryModelType; }

    DirectoryItem *root() const { return rootItem; }
    // The items of the first column whose text is text, depth first in row order (as a
    // recursive exact search of the model finds them).
    QList<QStandardItem *> findDirectoryItems(const QString &text) const;
    Directory *rootDirectory() const { return rootEntry; }

private:
    void appendDirectoryItems(DirectoryItem *parentItem);
    // Takes a top-level row, or every row, out and deletes it.
    void deleteTopRow(int row);
    void removeTree();

    Directory *rootEntry = nullptr;   // not owned
    DirectoryItem *rootItem = nullptr;
    QString currentPath;
};
