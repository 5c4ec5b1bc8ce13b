// RestoredRows: the name index of the shown folder's rows, dropped whenever the rows change.

#include "RestoredRows.h"

#include <QStandardItem>
#include <QStandardItemModel>

RestoredRows::~RestoredRows()
{
    forget();
}

QStandardItem *RestoredRows::find(QStandardItem *root, const QString &name)
{
    if (!root)
        return nullptr;
    if (root != indexed || !model)
        build(root);
    QStandardItem *cell = rows.value(name, nullptr);
    // A name changed in place moves no row: look again from scratch.
    if (cell && cell->text() != name) {
        build(root);
        cell = rows.value(name, nullptr);
    }
    return cell;
}

void RestoredRows::build(QStandardItem *root)
{
    forget();
    indexed = root;
    model = root->model();
    if (!model)
        return;
    rows.reserve(root->rowCount());
    for (int row = 0; row < root->rowCount(); ++row) {
        QStandardItem *cell = root->child(row, 0);
        if (cell && !rows.contains(cell->text()))
            rows.insert(cell->text(), cell);
    }
    // Rows added, taken away, moved or sorted make the index wrong: it is built again when
    // next asked.
    const auto drop = [this] { forget(); };
    watching << QObject::connect(model, &QAbstractItemModel::rowsInserted, model, drop)
             << QObject::connect(model, &QAbstractItemModel::rowsRemoved, model, drop)
             << QObject::connect(model, &QAbstractItemModel::rowsMoved, model, drop)
             << QObject::connect(model, &QAbstractItemModel::layoutChanged, model, drop)
             << QObject::connect(model, &QAbstractItemModel::modelReset, model, drop)
             << QObject::connect(model, &QObject::destroyed, model, drop);
}

void RestoredRows::forget()
{
    for (const QMetaObject::Connection &connection : std::as_const(watching))
        QObject::disconnect(connection);
    watching.clear();
    rows.clear();
    indexed = nullptr;
    model = nullptr;
}
