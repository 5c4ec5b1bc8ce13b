// The process-wide LocalStorage instance; the first call may come from any thread.

#include "LocalStorage.h"

#include "SqliteLocalStorage.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex g_instanceMutex;
QSharedPointer<LocalStorage> g_instance;
} // namespace

QSharedPointer<LocalStorage> LocalStorage::getInstance()
{
    QMutexLocker lock(&g_instanceMutex);
    if (!g_instance)
        g_instance = QSharedPointer<LocalStorage>(new SqliteLocalStorage);
    return g_instance;
}
