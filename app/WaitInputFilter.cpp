// WaitInputFilter: the input let through while a GUI-thread request waits.
#include "WaitInputFilter.h"

#include "MainWindow.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMenu>
#include <QThread>
#include <QWidget>

namespace {

bool isUserInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletMove:
    case QEvent::TabletRelease:
    case QEvent::NativeGesture:
    case QEvent::Gesture:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

int currentLoopLevel()
{
    return QThread::currentThread()->loopLevel();
}

} // namespace

WaitInputFilter::WaitInputFilter(MainWindow *window) : window(window) {}

WaitInputFilter::~WaitInputFilter()
{
    if (!waitLevels.isEmpty())
        QCoreApplication::instance()->removeEventFilter(this);
}

void WaitInputFilter::waitBegins()
{
    // The wait's own loop runs one level above the caller's.
    waitLevels.append(currentLoopLevel() + 1);
    if (waitLevels.size() > 1)
        return;
    QCoreApplication::instance()->installEventFilter(this);
    if (window)
        window->setRequestWaiting(true);
}

void WaitInputFilter::waitEnds()
{
    if (waitLevels.isEmpty())
        return;
    waitLevels.removeLast();
    if (!waitLevels.isEmpty())
        return;
    QCoreApplication::instance()->removeEventFilter(this);
    if (window)
        window->setRequestWaiting(false);
}

bool WaitInputFilter::eventFilter(QObject *watched, QEvent *event)
{
    if (waitLevels.isEmpty() || !isUserInput(event->type()) || currentLoopLevel() != waitLevels.last())
        return false;
    return !reachesTray(watched);
}

bool WaitInputFilter::reachesTray(QObject *target) const
{
    QObject *object = target;
    while (object && !object->isWidgetType() && !object->isWindowType())
        object = object->parent();
    // A native window passes its input on to its widgets, which are sorted out here in turn.
    if (!object || object->isWindowType())
        return object != nullptr;
    const QWidget *top = static_cast<QWidget *>(object)->window();
    // The icon docked in the tray is a widget of Qt's own on X11.
    return (window && top == window->menu()) || top->inherits("QSystemTrayIconSys");
}
