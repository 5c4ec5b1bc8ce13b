// RestoreEntryModel: base of the restore window's two item models: check clicks into the items'
// bookkeeping, the active selection mode, prepared cells and the local place check. GUI thread.
#pragma once

#include <QMap>
#include <QStandardItemModel>

class RestoreItem;
class SelectionModeInterface;

class RestoreEntryModel : public QStandardItemModel
{
    Q_OBJECT

public:
    enum ModelType { DirectoryModelType = 0, ContentModelType = 1 };

    RestoreEntryModel();

    void setSelectionModes(QMap<int, SelectionModeInterface *> *modes);
    virtual void setSelectionMode(int id);
    int selectionModeId() const { return modeId; }
    SelectionModeInterface *selectionMode() const { return mode; }

    bool setData(const QModelIndex &index, const QVariant &value, int role = Qt::EditRole) override;

    void prepareItem(QStandardItem *item) const;
    void prepareCheckableItem(QStandardItem *item) const;
    // True when the place exists here; otherwise marks the item missing.
    bool checkLocalPath(const QString &path, RestoreItem *item) const;
    // What checkLocalPath gives for a place below one that is missing, without the disk: the
    // item marked missing, false.
    static bool markMissing(RestoreItem *item);

    virtual void fill() = 0;
    virtual int modelType() const = 0;

signals:
    void selectionChanged();

protected:
    int modeId = 0;
    SelectionModeInterface *mode = nullptr;           // not owned
    QMap<int, SelectionModeInterface *> *modes = nullptr; // not owned
    Qt::ItemFlags itemFlags = Qt::ItemIsEnabled;
};
