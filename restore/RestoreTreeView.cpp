// RestoreTreeView: keeps the horizontal scroll position when moving to an index.

#include "RestoreTreeView.h"

#include <QScrollBar>

RestoreTreeView::RestoreTreeView(QWidget *parent)
    : QTreeView(parent)
{
}

void RestoreTreeView::scrollTo(const QModelIndex &index, ScrollHint hint)
{
    const int horizontal = horizontalScrollBar()->value();
    QTreeView::scrollTo(index, hint);
    horizontalScrollBar()->setValue(horizontal);
}
