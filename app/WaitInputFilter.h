// WaitInputFilter: while a server request of the GUI thread waits, the user still reaches the
// tray icon and its menu; the other input that the wait itself would deliver is dropped, and
// the menu greys the entries that open a window. GUI thread.
#pragma once

#include "StorageCommunication.h"

#include <QList>
#include <QObject>
#include <QPointer>

class MainWindow;

class WaitInputFilter : public QObject, public GuiWaitWatcher
{
public:
    explicit WaitInputFilter(MainWindow *window);
    ~WaitInputFilter() override;

    void waitBegins() override;
    void waitEnds() override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    bool reachesTray(QObject *target) const;

    QPointer<MainWindow> window;
    // The event loop level of each wait in progress, the innermost last. A window's own loop
    // begun inside a wait (a message box, the tray menu) takes its input as usual.
    QList<int> waitLevels;
};
