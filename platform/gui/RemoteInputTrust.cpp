/*
 * Opens a short-lived connection to the X server that DISPLAY names and asks it for XTest, closing
 * it before returning the answer.
 */
#include "platform/gui/RemoteInputTrust.h"

#include "platform/gui/XDisplayLoss.h"

#include <QByteArray>
#include <QtGlobal>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kv {

bool remoteInputTrusted()
{
    const QByteArray name = qgetenv("DISPLAY");
    if (name.isEmpty())
        return false;
    Display *display = XOpenDisplay(name.constData());
    if (!display)
        return false;
    XDisplayLoss::adopt(display);
    int eventBase = 0;
    int errorBase = 0;
    int major = 0;
    int minor = 0;
    // The call fills all four numbers, but only its result counts here.
    const bool offered = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
    XDisplayLoss::close(display);
    return offered;
}

} // namespace kv
