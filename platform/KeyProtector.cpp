// Holder of the process's key protector.

#include "KeyProtector.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
// Creates the platform's protector on the first instance() call unless setInstance supplied one;
// the mutex keeps two threads from creating two, and a null replacement makes the next call create
// again.
QMutex g_mutex;
QSharedPointer<KeyProtector> g_instance;
} // namespace

KeyProtector::~KeyProtector() = default;

QSharedPointer<KeyProtector> KeyProtector::instance()
{
    QMutexLocker lock(&g_mutex);
    if (!g_instance)
        g_instance = createPlatformProtector();
    return g_instance;
}

void KeyProtector::setInstance(const QSharedPointer<KeyProtector> &protector)
{
    QMutexLocker lock(&g_mutex);
    g_instance = protector;
}
