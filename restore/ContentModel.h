// ContentModel: the content list of one directory (subdirectories, files, older versions),
// its file list fetched from the server the first time. GUI thread; long fills let the event
// loop run.
#pragma once

#include "RestoreEntryModel.h"

#include <QList>
#include <QPair>

#include <vector>

class DirectoryItem;
class Entry;

class ContentModel : public RestoreEntryModel
{
    Q_OBJECT

public:
    ContentModel();

    // Shows the directory (the caller clears first); empty name and platform keep the held ones.
    // False when there is no item or its file list cannot be fetched.
    bool setDirectory(DirectoryItem *item, const QString &computerName, const QString &platform,
                      bool showExcluded);
    void clear();
    // Forgets the shown directory and the ones left without touching them (their items are
    // about to be deleted).
    void forgetDirectory();
    // Directories this model stops showing keep their loaded files, the last left first, as
    // long as those and the shown directory's files come to at most heldFiles; the files of the
    // others are freed, so that browsing from folder to folder holds a bounded number of files.
    // A kept directory (one another model shows) is never freed. Without a call nothing is freed.
    void setReleasesLeftFolders(qsizetype heldFiles, DirectoryItem *kept = nullptr);
    // Clears the rows and stops showing the directory, which counts as left.
    void leaveDirectory();
    // The files the window's contents list holds besides the shown directory's, at most.
    static constexpr qsizetype kHeldFiles = 100000;
    void fill() override;
    // Shows the older versions of the file row at index, fetched once. False when the row is no
    // file or the versions cannot be fetched.
    bool appendFileRows(const QModelIndex &index, const QString &computerName,
                        const QString &platform);
    int modelType() const override { return ContentModelType; }
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;

    DirectoryItem *shownDirectory() const { return directoryItem; }
    static QString formatFileSize(qint64 size);

public slots:
    void stop();

private:
    // Appends rows built off the model with one insertion the views see, so that a large
    // folder is laid out once rather than at every turn of the event loop during the fill.
    // The cells of one row (up to three) while a fill builds it.
    struct BuiltRow
    {
        QStandardItem *cells[3];
        int count;
    };
    void appendBuiltRows(const std::vector<BuiltRow> &rows);
    // The entries in the order of their rows once sorted by column 0 and the sort role.
    QList<Entry *> inRowOrder(QList<Entry *> entries) const;

    // Counts the directory as left, then frees the oldest left ones past the bound.
    void leave(DirectoryItem *item);
    void releasePast(qsizetype shownFiles);

    DirectoryItem *directoryItem = nullptr; // not owned
    DirectoryItem *keptDirectory = nullptr; // not owned
    bool releasing = false;
    qsizetype heldBound = 0;
    // Directories left with their files still loaded, the oldest first, and their file counts.
    QList<QPair<DirectoryItem *, qsizetype>> heldLeft;
    qsizetype heldFiles = 0;
    QString directoryPath;
    QString computerName;
    QString platform;
    bool running = true;
};
