// Pointer motion and clicks made by the X server's XTest extension, loaded at run time, so they
// reach the program as a user's clicks do; and a window's close as a window manager asks it.
#pragma once

#include <QPoint>

#include <dlfcn.h>

class XPointer
{
public:
    ~XPointer()
    {
        if (display)
            closeDisplay(display);
    }

    bool open()
    {
        void *x11 = dlopen("libX11.so.6", RTLD_NOW);
        void *xtst = dlopen("libXtst.so.6", RTLD_NOW);
        if (!x11 || !xtst)
            return false;
        openDisplay = reinterpret_cast<OpenDisplay>(dlsym(x11, "XOpenDisplay"));
        closeDisplay = reinterpret_cast<CloseDisplay>(dlsym(x11, "XCloseDisplay"));
        flush = reinterpret_cast<Flush>(dlsym(x11, "XFlush"));
        internAtom = reinterpret_cast<InternAtom>(dlsym(x11, "XInternAtom"));
        sendEvent = reinterpret_cast<SendEvent>(dlsym(x11, "XSendEvent"));
        motion = reinterpret_cast<FakeMotion>(dlsym(xtst, "XTestFakeMotionEvent"));
        button = reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent"));
        if (!openDisplay || !closeDisplay || !flush || !internAtom || !sendEvent || !motion || !button)
            return false;
        display = openDisplay(nullptr);
        return display != nullptr;
    }

    // The pointer moves to a point of the screen and rests there.
    void moveTo(const QPoint &at)
    {
        motion(display, -1, at.x(), at.y(), 0);
        flush(display);
    }

    // A click at a point of the screen, left unless another button is named (3: the right one):
    // the pointer moves there, the release follows 60 ms after the press.
    void click(const QPoint &at, unsigned int which = 1)
    {
        motion(display, -1, at.x(), at.y(), 0);
        button(display, which, 1, 30);
        button(display, which, 0, 60);
        flush(display);
    }

    // What a window manager sends when the user clicks a window's close button: the
    // WM_DELETE_WINDOW message of the WM_PROTOCOLS the window takes part in.
    void askToClose(unsigned long window)
    {
        XEventBytes event = {};
        event.message.type = kClientMessage;
        event.message.window = window;
        event.message.messageType = internAtom(display, "WM_PROTOCOLS", 0);
        event.message.format = 32;
        event.message.data[0] = long(internAtom(display, "WM_DELETE_WINDOW", 0));
        sendEvent(display, window, 0, 0, &event);
        flush(display);
    }

private:
    // Xlib's XClientMessageEvent inside its XEvent union.
    static constexpr int kClientMessage = 33;
    struct ClientMessage
    {
        int type;
        unsigned long serial;
        int sendEvent;
        void *display;
        unsigned long window;
        unsigned long messageType;
        int format;
        long data[5];
    };
    union XEventBytes {
        ClientMessage message;
        long pad[24];
    };

    using OpenDisplay = void *(*)(const char *);
    using CloseDisplay = int (*)(void *);
    using Flush = int (*)(void *);
    using InternAtom = unsigned long (*)(void *, const char *, int);
    using SendEvent = int (*)(void *, unsigned long, int, long, XEventBytes *);
    using FakeMotion = int (*)(void *, int, int, int, unsigned long);
    using FakeButton = int (*)(void *, unsigned int, int, unsigned long);

    void *display = nullptr;
    OpenDisplay openDisplay = nullptr;
    CloseDisplay closeDisplay = nullptr;
    Flush flush = nullptr;
    InternAtom internAtom = nullptr;
    SendEvent sendEvent = nullptr;
    FakeMotion motion = nullptr;
    FakeButton button = nullptr;
};
