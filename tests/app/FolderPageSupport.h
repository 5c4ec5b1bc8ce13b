// Helpers of the folder choice page tests: the page's rows and the selection of one, as a user
// sees and makes them. Test thread.
#pragma once

#include "MainWindow.h"
#include "ui_MainWindow.h"

#include <QListView>
#include <QStandardItemModel>
#include <QStringList>

// The paths the page lists, top to bottom.
inline QStringList folderRows(MainWindow &window)
{
    QStringList rows;
    QStandardItemModel *model = window.folderModel();
    for (int row = 0; row < model->rowCount(); ++row)
        rows << model->index(row, 0).data().toString();
    return rows;
}

// Selects the row that shows the path; false when none does.
inline bool selectFolderRow(MainWindow &window, const QString &path)
{
    const int row = int(folderRows(window).indexOf(path));
    if (row < 0)
        return false;
    window.form()->directoriesList->setCurrentIndex(window.folderModel()->index(row, 0));
    return true;
}
