#pragma once

#include "platform/gui/InputInjector.h"

#include <QMutex>

struct _XDisplay;

namespace kv {

// Input injection on the X display named by DISPLAY: XTest for keys, buttons, motion and the
// wheel (buttons 4 and 5), XQueryKeymap for key states, XRandR for displays (a display id is
// an output id, the main display the primary output), XFixes for the cursor, the screen
// saver reset and DPMS for waking. Keys go through a table from the remote side's virtual key
// codes to key symbols; before each key that is no modifier, the X modifier keys are pressed
// or released to match its modifier masks, which is how per-event flags exist on X (the
// function key has no X key: its mask changes nothing). Without a display it does nothing and
// logs that once. All calls take one lock, so any thread may use it.
class X11InputInjector : public InputInjector
{
public:
    // Opens the display named by DISPLAY (or `displayName`).
    explicit X11InputInjector(const QByteArray &displayName = {});
    ~X11InputInjector() override;
    X11InputInjector(const X11InputInjector &) = delete;
    X11InputInjector &operator=(const X11InputInjector &) = delete;

    bool hasDisplay() const { return m_display != nullptr; }

    void postMouseEvent(int type, int button, QPointF at, int clickState = 1) override;
    void postScrollEvent(int pixels) override;
    void postKeyEvent(int virtualKey, bool down, quint64 flags) override;
    bool keyState(int virtualKey) override;
    QRect displayFrame(std::optional<quint64> displayId) override;
    std::optional<CursorImage> currentCursor() override;
    void wakeDisplay() override;
    void resetIdleTime() override;

    // The X key symbol of a virtual key code; 0 for none.
    static unsigned long keySymbol(int virtualKey);

private:
    bool ready();
    void syncModifiers(quint64 flags);

    QMutex m_mutex;
    _XDisplay *m_display = nullptr;
    bool m_hasXTest = false;
};

} // namespace kv
