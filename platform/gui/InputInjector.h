#pragma once

#include <QImage>
#include <QPointF>
#include <QRect>
#include <QString>

#include <memory>
#include <optional>

namespace kv {

// A cursor image as the remote side is sent it: an id that changes when the cursor does, the
// hot spot, the size in pixels and the picture (ARGB32, premultiplied as read).
struct CursorImage
{
    quint64 id = 0;
    int hotX = 0;
    int hotY = 0;
    QImage image;
};

// Input injection into the desktop for remote control, in the numbering the remote side
// speaks: mouse event types 1 left down, 2 left up, 3 right down, 4 right up, 5 moved,
// 6 left dragged, 25 other down, 26 other up; buttons 0 left, 1 right, 2 middle; virtual
// key codes of the remote keyboard; modifier masks 0x10000 caps lock, 0x20000 shift,
// 0x40000 control, 0x80000 option (Alt), 0x100000 command (Super), 0x800000 function.
// Positions are in desktop pixels from the top left of the whole desktop. Every call is safe
// from any thread.
class InputInjector
{
public:
    enum MouseEventType : int {
        LeftMouseDown = 1, LeftMouseUp = 2, RightMouseDown = 3, RightMouseUp = 4, MouseMoved = 5,
        LeftMouseDragged = 6, OtherMouseDown = 25, OtherMouseUp = 26,
    };

    virtual ~InputInjector() = default;

    // One mouse event at a point; `clickState` 2 marks the events of a double click.
    virtual void postMouseEvent(int type, int button, QPointF at, int clickState = 1) = 0;
    // A wheel turn in pixels, positive up.
    virtual void postScrollEvent(int pixels) = 0;
    // One key event carrying the modifier masks that are to be down with it.
    virtual void postKeyEvent(int virtualKey, bool down, quint64 flags) = 0;
    // Whether that key is down now.
    virtual bool keyState(int virtualKey) = 0;
    // A display's frame in desktop pixels; no id is the main display. Empty (at 0,0) for a
    // display that does not exist.
    virtual QRect displayFrame(std::optional<quint64> displayId) = 0;
    // The cursor shown now; none where it cannot be read.
    virtual std::optional<CursorImage> currentCursor() = 0;
    // Wakes the display from power saving and the screen saver.
    virtual void wakeDisplay() = 0;
    // Starts the desktop's idle time anew, as input would.
    virtual void resetIdleTime() = 0;

    // The injector of the process: the X11 one unless another was installed.
    static std::shared_ptr<InputInjector> shared();
    static void install(std::shared_ptr<InputInjector> injector);
};

} // namespace kv
