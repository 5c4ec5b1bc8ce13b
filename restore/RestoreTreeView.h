// RestoreTreeView: the directory tree view; moving to an index scrolls vertically only.
// GUI thread.
#pragma once

#include <QTreeView>

class RestoreTreeView : public QTreeView
{
    Q_OBJECT

public:
    explicit RestoreTreeView(QWidget *parent = nullptr);

    void scrollTo(const QModelIndex &index, ScrollHint hint = EnsureVisible) override;
};
