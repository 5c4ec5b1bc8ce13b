// Pointer motion and clicks made by the X server's XTest extension, loaded at run time, so they
// reach the program as a user's clicks do.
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
        motion = reinterpret_cast<FakeMotion>(dlsym(xtst, "XTestFakeMotionEvent"));
        button = reinterpret_cast<FakeButton>(dlsym(xtst, "XTestFakeButtonEvent"));
        if (!openDisplay || !closeDisplay || !flush || !motion || !button)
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

    // A left click at a point of the screen: the pointer moves there, the release follows 60 ms
    // after the press.
    void click(const QPoint &at)
    {
        motion(display, -1, at.x(), at.y(), 0);
        button(display, 1, 1, 30);
        button(display, 1, 0, 60);
        flush(display);
    }

private:
    using OpenDisplay = void *(*)(const char *);
    using CloseDisplay = int (*)(void *);
    using Flush = int (*)(void *);
    using FakeMotion = int (*)(void *, int, int, int, unsigned long);
    using FakeButton = int (*)(void *, unsigned int, int, unsigned long);

    void *display = nullptr;
    OpenDisplay openDisplay = nullptr;
    CloseDisplay closeDisplay = nullptr;
    Flush flush = nullptr;
    FakeMotion motion = nullptr;
    FakeButton button = nullptr;
};
