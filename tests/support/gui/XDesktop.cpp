/*
 * Watches and drives windows from outside the application, as a separate X client would. Functions
 * that take a title open a display connection, search the window tree and close the connection
 * again; those that take a window ID go through withoutWindowErrors, so a window that has gone
 * yields false rather than ending the process. Keys and pointer events are injected with XTest and
 * go wherever the focus or pointer is. The window manager runs as a child process, while the
 * system tray is played here by owning its selection. A waitUntil whose condition is never true
 * serves as a plain pause.
 */
#include "tests/support/gui/XDesktop.h"

#include "tests/support/Wait.h"
#include "tests/support/gui/ChildProcess.h"

#include <QStandardPaths>
#include <QTemporaryDir>

#include <vector>

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

namespace kv::test {

namespace {

// Null passes through unchanged, which callers rely on to detect a missing display.
Display *displayOf(void *display)
{
    return static_cast<Display *>(display);
}

// Whether a window manager announced itself on the display's first screen.
bool windowManagerPresent()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // True asks for the atom only if it exists. If it does not, no client has used the name yet,
    // so no window manager can have announced itself.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", True);
    bool present = false;
    if (check != 0) {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char *data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &after, &data) == Success) {
            // The property must hold a window; with another type the server returns no items and
            // count stays 0.
            present = count == 1;
            // Xlib may allocate data even when there are no items.
            if (data)
                XFree(data);
        }
    }
    XCloseDisplay(display);
    return present;
}

// Reads only the UTF-8 title, so a window with just the older WM_NAME counts as untitled. The
// limit of 1024 is in units of 4 bytes: a title is cut after 4096 bytes.
QString titleOf(Display *display, Window window)
{
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    const Atom netName = XInternAtom(display, "_NET_WM_NAME", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString title;
    if (XGetWindowProperty(display, window, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success
        && data && count > 0)
        title = QString::fromUtf8(reinterpret_cast<const char *>(data), int(count));
    if (data)
        XFree(data);
    return title;
}

// Every window in the tree under `under` titled `title` (under a window manager the client
// window lies inside the manager's frame window).
void collectTitled(Display *display, Window under, const QString &title, std::vector<Window> &found, int depth = 0)
{
    // Looks at five levels of windows, depth 0 to 4, which bounds the number of questions put to
    // the server.
    if (depth > 4)
        return;
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, under, &root, &parent, &children, &count))
        return;
    for (unsigned i = 0; i < count; ++i) {
        // The search stops at a match, so windows inside one already found are not listed.
        if (titleOf(display, children[i]) == title)
            found.push_back(children[i]);
        else
            collectTitled(display, children[i], title, found, depth + 1);
    }
    if (children)
        XFree(children);
}

// The application's window titled `title`: of those so titled, the largest that is more than
// an icon. Qt also titles its hidden 1 x 1 leader window so, and the icon it docks in a system
// tray, which stays on screen when the window it stands for is closed.
Window findTitled(Display *display, Window under, const QString &title)
{
    constexpr int kLargestIcon = 64;
    std::vector<Window> found;
    collectTitled(display, under, title, found);
    Window best = 0;
    long bestArea = -1;
    for (Window window : found) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes))
            continue;
        // Both sides must be small for a window to be skipped: 22 x 22 is taken for an icon, 300 x
        // 40 is not.
        if (attributes.width <= kLargestIcon && attributes.height <= kLargestIcon)
            continue;
        const long area = long(attributes.width) * attributes.height;
        // On equal areas the window found first is kept. If none qualifies the result stays 0.
        if (area > bestArea) {
            best = window;
            bestArea = area;
        }
    }
    return best;
}

// The outermost ancestor below the root: the frame under a window manager, else the window.
Window topOf(Display *display, Window window)
{
    Window current = window;
    for (;;) {
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, current, &root, &parent, &children, &count))
            return current;
        if (children)
            XFree(children);
        // The parent is 0 only when the window asked about is the root itself.
        if (parent == root || parent == 0)
            return current;
        current = parent;
    }
}

} // namespace

// Empty when there is no display or no such window.
QRect frameOfWindowTitled(const QString &title)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    QRect frame;
    if (const Window window = findTitled(display, DefaultRootWindow(display), title)) {
        const Window top = topOf(display, window);
        XWindowAttributes attributes{};
        // The position is relative to the parent, which is the root for the outermost window, so
        // it is a screen position. The width leaves the border out: 400 with a border of 1 gives
        // 402.
        if (XGetWindowAttributes(display, top, &attributes))
            frame = QRect(attributes.x, attributes.y, attributes.width + 2 * attributes.border_width,
                          attributes.height + 2 * attributes.border_width);
    }
    XCloseDisplay(display);
    return frame;
}

bool windowTitledIsShown(const QString &title)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    bool shown = false;
    if (const Window window = findTitled(display, DefaultRootWindow(display), title)) {
        XWindowAttributes attributes{};
        // IsViewable needs the window and its ancestors to be mapped, so one inside a hidden frame
        // is not shown. A window covered by others still counts.
        shown = XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    }
    XCloseDisplay(display);
    return shown;
}

// Text for a failing test's message: one line for each window so titled, icons and hidden ones
// included, such as "0x1a00003 800x600 at 10,20 shown", and then the title found under the point.
QString windowsTitled(const QString &title, QPoint point)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return QStringLiteral("no X display");
    const Window root = DefaultRootWindow(display);
    std::vector<Window> found;
    collectTitled(display, root, title, found);
    QString lines;
    for (Window window : found) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes))
            continue;
        int x = 0;
        int y = 0;
        Window child = 0;
        // Under a window manager attributes.x and y are relative to the frame, so the window's
        // corner is translated to the root.
        XTranslateCoordinates(display, window, root, 0, 0, &x, &y, &child);
        lines += QStringLiteral("0x%1 %2x%3 at %4,%5 %6\n")
                     .arg(window, 0, 16)
                     .arg(attributes.width)
                     .arg(attributes.height)
                     .arg(x)
                     .arg(y)
                     .arg(attributes.map_state == IsViewable ? QStringLiteral("shown") : QStringLiteral("not shown"));
    }
    XCloseDisplay(display);
    return lines + QStringLiteral("under %1,%2: \"%3\"").arg(point.x()).arg(point.y()).arg(titleOfWindowAt(point));
}

QString titleOfWindowAt(QPoint point)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    const Window root = DefaultRootWindow(display);
    Window under = root;
    // Goes down one child at a time to the deepest window containing the point. The point is given
    // in root coordinates on each pass, so nothing accumulates.
    for (;;) {
        int x = 0;
        int y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(display, root, under, point.x(), point.y(), &x, &y, &child) || child == 0)
            break;
        under = child;
    }
    // The title of that deepest window only: an untitled child gives an empty string even when its
    // parent has a title.
    const QString title = titleOf(display, under);
    XCloseDisplay(display);
    return title;
}

namespace {

// Asks the window to close the way a window manager's close button does. The application decides
// what to do, so it may stay open.
void sendDeleteWindow(Display *display, Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    // Pushes the event out and brings back any error before the caller goes on.
    XSync(display, False);
}

// Xlib's default answer to an error (a window that is gone) ends the process; while a call
// about one given window runs, an error is counted instead.
int g_windowErrors = 0;
int countWindowError(Display *, XErrorEvent *)
{
    ++g_windowErrors;
    return 0;
}

// Runs `call` on a display of its own; false when the X server answered it with an error.
template <typename Call>
bool withoutWindowErrors(Call call)
{
    // Its own connection, so the final sync waits for just the requests made by this call.
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    g_windowErrors = 0;
    // The handler applies to the whole process, not to one display, so it is put back as soon as
    // the call is over.
    const auto before = XSetErrorHandler(countWindowError);
    const bool answered = call(display);
    // Errors arrive later than the requests that cause them. Without this sync one could reach the
    // restored handler, or not be counted.
    XSync(display, False);
    XSetErrorHandler(before);
    XCloseDisplay(display);
    return answered && g_windowErrors == 0;
}

} // namespace

bool closeWindowTitled(const QString &title)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window window = findTitled(display, DefaultRootWindow(display), title);
    if (window)
        sendDeleteWindow(display, window);
    XCloseDisplay(display);
    // Tells that a window was found and asked, not that it has closed.
    return window != 0;
}

bool closeWindow(unsigned long window)
{
    return window != 0 && withoutWindowErrors([window](Display *display) {
        XWindowAttributes attributes{};
        // This call waits for the server's answer, so a window already gone is noticed before
        // anything is sent to it.
        if (!XGetWindowAttributes(display, window, &attributes))
            return false;
        sendDeleteWindow(display, window);
        return true;
    });
}

bool windowIsShown(unsigned long window)
{
    return window != 0 && withoutWindowErrors([window](Display *display) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    });
}

// Writes the state property on the window itself, as a window manager does to report a state. The
// window's size and position are left alone.
bool reportWindowState(unsigned long window, bool maximised, bool fullScreen)
{
    return window != 0 && withoutWindowErrors([=](Display *display) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(display, window, &attributes))
            return false;
        std::vector<Atom> states;
        if (maximised) {
            states.push_back(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_HORZ", False));
            states.push_back(XInternAtom(display, "_NET_WM_STATE_MAXIMIZED_VERT", False));
        }
        if (fullScreen)
            states.push_back(XInternAtom(display, "_NET_WM_STATE_FULLSCREEN", False));
        // Replaces the whole list, so both flags false write an empty one and clear any state.
        // Xlib expects 32-bit items as an array of long, which matches the width of Atom.
        XChangeProperty(display, window, XInternAtom(display, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(states.data()), int(states.size()));
        XSync(display, False);
        return true;
    });
}

bool typeControlLetterInWindowTitled(const QString &title, char letter)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const Window window = findTitled(display, DefaultRootWindow(display), title);
    XWindowAttributes attributes{};
    // Focusing a window that is not viewable is an X error, so nothing is sent unless it is shown.
    const bool shown = window && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
    if (shown) {
        // Raises the frame, since raising the client window would only reorder it inside its
        // frame.
        XRaiseWindow(display, topOf(display, window));
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        // The window hears that it has the keyboard before the first key comes.
        waitUntil([] { return false; }, 300);
        const char name[2] = {letter, '\0'};
        const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
        // The keysym name of a Latin letter is the letter itself. Shift is not pressed, so 'Q' and
        // 'q' type the same key.
        const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(name));
        // XTest keys go to the focused window, hence the focus above. Control is held around the
        // letter and released last, so it is not left down.
        XTestFakeKeyEvent(display, control, True, CurrentTime);
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        XTestFakeKeyEvent(display, control, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return shown;
}

QRect shownPopup()
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return {};
    QRect popup;
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        // The children come in stacking order from the bottom up, so the last match, the topmost
        // popup, is kept. Only direct children of the root are looked at: popups bypass the window
        // manager and get no frame.
        for (unsigned int i = 0; i < count; ++i) {
            XWindowAttributes attributes{};
            // Tool tips and the like are small; a menu holds entries.
            if (XGetWindowAttributes(display, children[i], &attributes) && attributes.override_redirect
                && attributes.map_state == IsViewable && attributes.width > 40 && attributes.height > 40)
                popup = QRect(attributes.x, attributes.y, attributes.width, attributes.height);
        }
        if (children)
            XFree(children);
    }
    XCloseDisplay(display);
    return popup;
}

// Takes an X keysym name such as "Escape" and types it into whatever window has the focus. An
// unknown name, or a key the keyboard lacks, gives keycode 0 and false.
bool typeKey(const char *name)
{
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    const KeyCode key = XKeysymToKeycode(display, XStringToKeysym(name));
    if (key != 0) {
        XTestFakeKeyEvent(display, key, True, CurrentTime);
        XTestFakeKeyEvent(display, key, False, CurrentTime);
        XSync(display, False);
    }
    XCloseDisplay(display);
    return key != 0;
}

// One connection is kept for the object's life. If it cannot be opened the methods do nothing.
XPointer::XPointer() : m_display(XOpenDisplay(nullptr)) {}

XPointer::~XPointer()
{
    if (m_display)
        XCloseDisplay(displayOf(m_display));
}

void XPointer::moveTo(QPoint global)
{
    if (!m_display)
        return;
    // Screen -1 means the one the pointer is on.
    XTestFakeMotionEvent(displayOf(m_display), -1, global.x(), global.y(), CurrentTime);
    XSync(displayOf(m_display), False);
}

// The button stays down until release(), so a drag is press(), moveTo() and release().
void XPointer::press(int button)
{
    if (!m_display)
        return;
    XTestFakeButtonEvent(displayOf(m_display), unsigned(button), True, CurrentTime);
    XSync(displayOf(m_display), False);
}

void XPointer::release(int button)
{
    if (!m_display)
        return;
    XTestFakeButtonEvent(displayOf(m_display), unsigned(button), False, CurrentTime);
    XSync(displayOf(m_display), False);
}

// Clicks where the pointer already is. Both clicks go out without a pause, to fall within the
// double-click interval.
void XPointer::doubleClick(int button)
{
    if (!m_display)
        return;
    Display *display = displayOf(m_display);
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(display, unsigned(button), True, CurrentTime);
        XTestFakeButtonEvent(display, unsigned(button), False, CurrentTime);
    }
    XSync(display, False);
}

// Takes about 300 ms in all: 200 after the move, 50 while pressed and 50 after the release.
void XPointer::click(QPoint global, int button)
{
    moveTo(global);
    // The application sees the pointer arrive before the press, as with a hand on the mouse.
    waitUntil([] { return false; }, 200);
    press(button);
    waitUntil([] { return false; }, 50);
    release(button);
    waitUntil([] { return false; }, 50);
}

StandInWindowManager::StandInWindowManager()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openbox"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("openbox is not installed");
        return;
    }
    // Its own configuration folders, so nothing of the machine's user reaches the tests.
    static QTemporaryDir home;
    // Starts from the current environment, so DISPLAY still reaches the child; only the two
    // folders are replaced.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home.path() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home.path() + QStringLiteral("/cache"));
    m_process.setProcessEnvironment(environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Keeps openbox from registering with a session manager, which would otherwise count it among
    // its clients.
    m_process.start(program, {QStringLiteral("--sm-disable")});
    if (!m_process.waitForStarted(5000)) {
        m_error = QStringLiteral("openbox did not start: ") + m_process.errorString();
        return;
    }
    if (!waitUntil([] { return windowManagerPresent(); }, 10000))
        m_error = QStringLiteral("openbox did not take the display");
    // It announces itself before it has finished taking over the windows already there; a
    // window mapped in between can be left unmanaged, so its start-up is given time to end.
    waitUntil([] { return false; }, 1000);
}

StandInWindowManager::~StandInWindowManager()
{
    endChildProcess(m_process);
    // Waits for the announcement to go, so that a manager started next does not take the old one
    // for its own.
    waitUntil([] { return !windowManagerPresent(); }, 3000);
}

bool StandInWindowManager::isRunning() const
{
    // A process that runs but never took the display has left an error, and so counts as not
    // running.
    return m_error.isEmpty() && m_process.state() == QProcess::Running;
}

StandInSystemTray::StandInSystemTray() : m_display(XOpenDisplay(nullptr))
{
    Display *display = displayOf(m_display);
    if (!display)
        return;
    const Window root = DefaultRootWindow(display);
    // A tiny window, never mapped and placed off the screen: it only owns the selection and
    // receives the docking requests.
    m_window = XCreateSimpleWindow(display, root, -10, -10, 1, 1, 0, 0, 0);
    // The selection is named for the screen: _NET_SYSTEM_TRAY_S0 for screen 0.
    const QByteArray name = "_NET_SYSTEM_TRAY_S" + QByteArray::number(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.constData(), False);
    XSetSelectionOwner(display, selection, m_window, CurrentTime);
    // The owner is read back, as the server may refuse the claim; showNextIcon() then gives up at
    // once.
    m_owned = XGetSelectionOwner(display, selection) == m_window;
    // Tell clients already running that a tray arrived, as a tray does.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = root;
    event.xclient.message_type = XInternAtom(display, "MANAGER", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = CurrentTime;
    event.xclient.data.l[1] = long(selection);
    event.xclient.data.l[2] = long(m_window);
    // Sent to the root under StructureNotifyMask, so clients that watch the root for it receive
    // it. The data carries the time, the selection and its owner.
    XSendEvent(display, root, False, StructureNotifyMask, &event);
    XSync(display, False);
}

// Waits up to timeoutMs for a client to dock an icon and puts that icon on the screen at the given
// point. False means no tray or no request in time.
bool StandInSystemTray::showNextIcon(QPoint at, int timeoutMs)
{
    Display *display = displayOf(m_display);
    if (!display || !m_owned)
        return false;
    const Atom opcode = XInternAtom(display, "_NET_SYSTEM_TRAY_OPCODE", False);
    Window icon = 0;
    waitUntil([&] {
        // XNextEvent blocks on an empty queue, so it is called only while events are pending. If
        // several requests are waiting, the last one wins.
        while (XPending(display) > 0) {
            XEvent event{};
            XNextEvent(display, &event);
            // SYSTEM_TRAY_REQUEST_DOCK (0) names the icon's window.
            if (event.type == ClientMessage && event.xclient.message_type == opcode && event.xclient.data.l[1] == 0)
                icon = Window(event.xclient.data.l[2]);
        }
        return icon != 0;
    }, timeoutMs);
    if (!icon)
        return false;
    // The icon goes straight onto the root, not into the tray's hidden window, where it could not
    // be seen. It is placed and sized before mapping, so it appears in its final spot.
    XReparentWindow(display, icon, DefaultRootWindow(display), at.x(), at.y());
    // At 22 x 22 it stays under the limit in findTitled, which therefore does not take it for the
    // application's window.
    XMoveResizeWindow(display, icon, at.x(), at.y(), 22, 22);
    XMapRaised(display, icon);
    XSync(display, False);
    return true;
}

StandInSystemTray::~StandInSystemTray()
{
    if (!m_display)
        return;
    // Destroying the owner gives up the tray selection. A docked icon is a child of the root, so
    // it is not destroyed along with this window.
    if (m_window)
        XDestroyWindow(displayOf(m_display), Window(m_window));
    XCloseDisplay(displayOf(m_display));
}

} // namespace kv::test
