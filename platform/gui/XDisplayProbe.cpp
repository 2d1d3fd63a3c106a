/*
 * Answers two questions about an X display over a short-lived connection of its own: whether it
 * can be opened, and whether a window manager is present. Each opened display goes to
 * XDisplayLoss::adopt before any further use and ends in XDisplayLoss::close. The window manager
 * test reads one property twice, on the root window and then on the window it names.
 */
#include "platform/gui/XDisplayProbe.h"

#include "platform/gui/XDisplayLoss.h"

#include <QtGlobal>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kv {

bool xDisplayReachable(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    Display *display = XOpenDisplay(name.constData());
    if (!display)
        return false;
    XDisplayLoss::adopt(display);
    XDisplayLoss::close(display);
    return true;
}

namespace {

// The window a window's _NET_SUPPORTING_WM_CHECK names; 0 when it names none.
Window checkWindowOf(Display *display, Window window, Atom check)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    Window named = 0;
    // A missing property also returns Success, with no type and a count of 0, hence the checks on
    // what came back. Xlib delivers format 32 items as longs, 8 bytes each on 64-bit Linux, so the
    // value is read as one.
    if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data)
            == Success
        && data && type == XA_WINDOW && format == 32 && count == 1)
        named = Window(*reinterpret_cast<unsigned long *>(data));
    if (data)
        XFree(data);
    return named;
}

int ignoreErrors(Display *, XErrorEvent *)
{
    return 0;
}

} // namespace

bool xWindowManagerRuns(const QByteArray &name)
{
    const QByteArray displayName = name.isEmpty() ? qgetenv("DISPLAY") : name;
    if (displayName.isEmpty())
        return false;
    Display *display = XOpenDisplay(displayName.constData());
    if (!display)
        return false;
    XDisplayLoss::adopt(display);
    // A check window that is gone (its manager died) answers BadWindow: no manager.
    XErrorHandler previous = XSetErrorHandler(ignoreErrors);
    // True looks the atom up without creating it; 0 means nobody on this server has ever used the
    // name, so no manager has announced itself.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool runs = false;
    if (check != 0) {
        const Window named = checkWindowOf(display, DefaultRootWindow(display), check);
        // The named window must name itself: if root says 0x400001, window 0x400001 must say
        // 0x400001 too. This rules out a property left on the root by a manager that has gone.
        runs = named != 0 && checkWindowOf(display, named, check) == named;
    }
    // Errors arrive asynchronously, so the round trip brings in outstanding ones while
    // ignoreErrors is still installed; Xlib's default handler would end the process.
    XSync(display, False);
    XSetErrorHandler(previous);
    XDisplayLoss::close(display);
    return runs;
}

} // namespace kv
