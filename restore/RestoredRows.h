// RestoredRows: finds the row of a restored file among the rows of the folder shown in the
// contents list, by its name, through an index built once per shown folder. GUI thread.
#pragma once

#include <QHash>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QString>

class QStandardItem;
class QStandardItemModel;

class RestoredRows
{
public:
    RestoredRows() = default;
    RestoredRows(const RestoredRows &) = delete;
    RestoredRows &operator=(const RestoredRows &) = delete;
    ~RestoredRows();

    // The first row under root (its first cell), in row order, whose text is name; null when
    // there is none.
    QStandardItem *find(QStandardItem *root, const QString &name);

private:
    void build(QStandardItem *root);
    void forget();

    QStandardItem *indexed = nullptr;
    QPointer<QStandardItemModel> model;
    QHash<QString, QStandardItem *> rows;
    QList<QMetaObject::Connection> watching;
};
