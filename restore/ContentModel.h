// ContentModel: the content list of one directory (subdirectories, files, older versions),
// its file list fetched from the server the first time. GUI thread; long fills let the event
// loop run.
#pragma once

#include "RestoreEntryModel.h"

#include <vector>

class DirectoryItem;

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
    // Forgets the shown directory without touching it (its item is about to be deleted).
    void forgetDirectory() { directoryItem = nullptr; }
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

    DirectoryItem *directoryItem = nullptr; // not owned
    QString directoryPath;
    QString computerName;
    QString platform;
    bool running = true;
};
