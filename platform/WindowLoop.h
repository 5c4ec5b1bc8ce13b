// How the programs' windows run their own event loops, and when a window may open. GUI thread
// only.
//
// A server request of the GUI thread waits for its reply in a local event loop that goes on
// delivering timers, queued calls and replies. A window whose loop began from one of those
// would run inside the wait, and the wait could then end only once that window had closed,
// whatever closed the window the request belongs to. So a window that a queued call, a reply
// or a timer opens goes through openWhenNoWaitRuns: it opens at once while no request waits,
// and otherwise once the waits are over.
#pragma once

#include <functional>

class QDialog;
class QObject;

// Runs the dialog in its own event loop until it is answered, modal to its parent window alone
// (to no window when it has no parent): the tray icon, its menu and the other windows keep
// answering meanwhile. Returns what QDialog::exec() returns.
int execBesideOtherWindows(QDialog &dialog);

// Whether a window may open now: no request of the GUI thread waits, and the innermost window
// loop of execBesideOtherWindows, if any, belongs to a window still shown (a closed window's
// loop is about to return; one opened now would hold it).
bool mayOpenWindow();

// Runs open now when a window may open; otherwise keeps it and runs it later from the event
// loop, once a window may open, in the order asked, unless context is gone by then. A kept
// opening runs at most once; it is for open itself to ask again whether its window is still
// wanted. Nothing runs once endWindowOpenings() was called.
void openWhenNoWaitRuns(QObject *context, std::function<void()> open);

// The program is ending: the kept openings are dropped and none runs from now on.
void endWindowOpenings();

// A request of the GUI thread waits for its reply while one lives; only ever a local object
// of the wait. No window opens meanwhile; the openings kept run once the last one has ended.
class GuiRequestWait
{
public:
    GuiRequestWait();
    ~GuiRequestWait();

    GuiRequestWait(const GuiRequestWait &) = delete;
    GuiRequestWait &operator=(const GuiRequestWait &) = delete;
};
