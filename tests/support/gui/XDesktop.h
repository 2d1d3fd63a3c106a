#pragma once

#include <QPoint>
#include <QRect>
#include <QProcess>
#include <QString>

namespace kv::test {

// The top-level window of another process on the display whose title is `title`, and where
// its frame (the window manager's decoration included) lies on the screen; an empty rectangle
// when there is none.
QRect frameOfWindowTitled(const QString &title);
// Asks the window titled `title` to close, as a window manager's close button does; answers
// whether such a window was found.
bool closeWindowTitled(const QString &title);
// Whether a window titled `title` is mapped (shown) on the display.
bool windowTitledIsShown(const QString &title);
// The title of the window a click at `point` reaches (the deepest window there).
QString titleOfWindowAt(QPoint point);
// Every window titled `title` on the display, one per line with its place, size and whether
// it is shown, and the window under `point`: what a failed wait for a window says it saw.
QString windowsTitled(const QString &title, QPoint point);
// Asks the X window `window` itself to close, as a window manager's close button asks the
// window the user sees; false when no such window exists any more (a close nobody gets).
bool closeWindow(unsigned long window);
// Whether the X window `window` exists and is mapped (shown).
bool windowIsShown(unsigned long window);
// Sets the window state the X window `window` is in as a window manager reports it (its
// _NET_WM_STATE), maximised, full screen, both or neither; false when no such window exists.
bool reportWindowState(unsigned long window, bool maximised, bool fullScreen);
// Gives the keyboard to the window titled `title` (the X input focus, as a click on it does)
// and types Ctrl and the letter `letter` there through the X server itself (XTest), as a
// user's hands do; false when no such window is shown.
bool typeControlLetterInWindowTitled(const QString &title, char letter);
// Where a popup (a menu: a shown window the window manager does not frame) lies on the
// screen; an empty rectangle when none is shown.
QRect shownPopup();
// Types one key, named as X names it ("Up", "Return"), through the X server itself (XTest), to
// whichever window has the keyboard (an open menu holds it); false without a display or key.
bool typeKey(const char *name);

// What a user does on the X display the tests run on, through the X server itself (XTest):
// the pointer moved and a button pressed and released where a user clicks. Nothing here goes
// through Qt, so a window that covers the target gets the click, as it would for a user.
class XPointer
{
public:
    XPointer();
    ~XPointer();
    XPointer(const XPointer &) = delete;
    XPointer &operator=(const XPointer &) = delete;

    bool isOpen() const { return m_display != nullptr; }
    void moveTo(QPoint global);
    void press(int button = 1);
    void release(int button = 1);
    void click(QPoint global, int button = 1);
    // Two presses and releases where the pointer is, sent to the X server in one go: the server
    // stamps the four events within a moment of one another, so they make a double click
    // however late this process runs between them.
    void doubleClick(int button = 1);

private:
    void *m_display = nullptr;
};

// A window manager (openbox) on the test's display for as long as it lives, so windows get
// frames, a title bar and a window manager's moves. isRunning() says whether one started (and
// reported itself as the display's window manager).
class StandInWindowManager
{
public:
    StandInWindowManager();
    ~StandInWindowManager();
    StandInWindowManager(const StandInWindowManager &) = delete;
    StandInWindowManager &operator=(const StandInWindowManager &) = delete;

    bool isRunning() const;
    QString error() const { return m_error; }

private:
    QProcess m_process;
    QString m_error;
};

// A stand-in system tray: owns the display's tray selection, so applications see a tray, for
// as long as it lives. An icon that asks to be docked is shown where the test says (put on the
// screen at that place rather than embedded), so a test can click it as a user would.
class StandInSystemTray
{
public:
    StandInSystemTray();
    ~StandInSystemTray();
    StandInSystemTray(const StandInSystemTray &) = delete;
    StandInSystemTray &operator=(const StandInSystemTray &) = delete;

    bool isOwned() const { return m_owned; }
    // Waits for the next icon that asks to be docked and shows it at `at`, 22 points square;
    // answers whether one asked in time.
    bool showNextIcon(QPoint at, int timeoutMs = 10000);

private:
    void *m_display = nullptr;
    unsigned long m_window = 0;
    bool m_owned = false;
};

} // namespace kv::test
