// The engine's user texts outside MainThread's own members go through its translation context.
// Any thread.
#pragma once

#include <QCoreApplication>
#include <QString>

inline QString engineTr(const char *text)
{
    return QCoreApplication::translate("MainThread", text);
}
