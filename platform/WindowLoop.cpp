// Window-modal event loops and the openings kept while a request of the GUI thread waits.
// GUI thread.
#include "WindowLoop.h"

#include <QCoreApplication>
#include <QDialog>
#include <QList>
#include <QPointer>
#include <QScopeGuard>

namespace {

struct KeptOpening
{
    QPointer<QObject> context;
    std::function<void()> open;
};

int g_waits = 0;
// The dialogs whose loops execBesideOtherWindows runs, the innermost last.
QList<QPointer<QDialog>> g_loops;
QList<KeptOpening> g_kept;
bool g_drainPosted = false;
bool g_ended = false;

void drainKept();

void postDrain()
{
    QCoreApplication *application = QCoreApplication::instance();
    if (g_drainPosted || g_kept.isEmpty() || !application)
        return;
    g_drainPosted = true;
    QMetaObject::invokeMethod(application, drainKept, Qt::QueuedConnection);
}

// One kept opening per call, so that the next one runs from the loop again: inside the window
// this one opens, as it would have without the wait.
void drainKept()
{
    g_drainPosted = false;
    if (g_ended) {
        g_kept.clear();
        return;
    }
    while (!g_kept.isEmpty() && mayOpenWindow()) {
        const KeptOpening next = g_kept.takeFirst();
        if (!next.context)
            continue;
        postDrain();
        next.open();
        return;
    }
}

} // namespace

int execBesideOtherWindows(QDialog &dialog)
{
    // exec() makes a window that is not modal application-modal, which blocks the tray icon.
    dialog.setWindowModality(Qt::WindowModal);
    const qsizetype depth = g_loops.size();
    g_loops.append(&dialog);
    // Loops end innermost first, so the ones begun inside this one are gone already.
    const auto ended = qScopeGuard([depth] {
        g_loops.resize(depth);
        postDrain();
    });
    return dialog.exec();
}

bool mayOpenWindow()
{
    if (g_ended || g_waits > 0)
        return false;
    return g_loops.isEmpty() || (g_loops.last() && g_loops.last()->isVisible());
}

void openWhenNoWaitRuns(QObject *context, std::function<void()> open)
{
    if (g_ended)
        return;
    // Those kept earlier go first.
    if (g_kept.isEmpty() && mayOpenWindow()) {
        open();
        return;
    }
    g_kept.append({context, std::move(open)});
    if (mayOpenWindow())
        postDrain();
}

void endWindowOpenings()
{
    g_ended = true;
    g_kept.clear();
}

GuiRequestWait::GuiRequestWait()
{
    ++g_waits;
}

GuiRequestWait::~GuiRequestWait()
{
    if (--g_waits == 0)
        postDrain();
}
