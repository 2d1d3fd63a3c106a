/*
 * Plays remote mouse, wheel and key events into an X display through the XTest extension, and
 * reads back key state, output geometry and the cursor picture. All of it goes over one connection
 * opened in the constructor, and the event and query methods hold m_mutex while they use it. A key
 * travels from virtual code to X symbol through a table and from there to the server's keycode,
 * with the modifiers brought in line first. Without a display the calls do nothing or return empty
 * results; without XTest only the injecting ones are lost.
 */
#include "platform/gui/X11InputInjector.h"

#include "platform/core/InstalledInstance.h"
#include "platform/core/SystemLog.h"
#include "platform/gui/XDisplayLoss.h"

#include <QImage>
#include <QMutexLocker>

#include <array>
#include <cmath>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/dpms.h>
#include <X11/keysym.h>
#include <X11/XF86keysym.h>

namespace kv {

namespace {

// Several codes may share a symbol: 52 and 76 both give the keypad Enter.
struct KeyEntry
{
    int virtualKey;
    KeySym symbol;
};

// The remote keyboard's virtual key codes (the ANSI layout's positions) and their X symbols.
constexpr KeyEntry kKeys[] = {
    {0, XK_a}, {1, XK_s}, {2, XK_d}, {3, XK_f}, {4, XK_h}, {5, XK_g}, {6, XK_z}, {7, XK_x}, {8, XK_c},
    {9, XK_v}, {10, XK_section}, {11, XK_b}, {12, XK_q}, {13, XK_w}, {14, XK_e}, {15, XK_r}, {16, XK_y},
    {17, XK_t}, {18, XK_1}, {19, XK_2}, {20, XK_3}, {21, XK_4}, {22, XK_6}, {23, XK_5}, {24, XK_equal},
    {25, XK_9}, {26, XK_7}, {27, XK_minus}, {28, XK_8}, {29, XK_0}, {30, XK_bracketright}, {31, XK_o},
    {32, XK_u}, {33, XK_bracketleft}, {34, XK_i}, {35, XK_p}, {36, XK_Return}, {37, XK_l}, {38, XK_j},
    {39, XK_apostrophe}, {40, XK_k}, {41, XK_semicolon}, {42, XK_backslash}, {43, XK_comma},
    {44, XK_slash}, {45, XK_n}, {46, XK_m}, {47, XK_period}, {48, XK_Tab}, {49, XK_space}, {50, XK_grave},
    {51, XK_BackSpace}, {52, XK_KP_Enter}, {53, XK_Escape}, {54, XK_Super_R}, {55, XK_Super_L},
    {56, XK_Shift_L}, {57, XK_Caps_Lock}, {58, XK_Alt_L}, {59, XK_Control_L}, {60, XK_Shift_R},
    {61, XK_Alt_R}, {62, XK_Control_R}, {64, XK_F17}, {65, XK_KP_Decimal}, {67, XK_KP_Multiply},
    {69, XK_KP_Add}, {71, XK_Num_Lock}, {72, XF86XK_AudioRaiseVolume}, {73, XF86XK_AudioLowerVolume},
    {74, XF86XK_AudioMute}, {75, XK_KP_Divide}, {76, XK_KP_Enter}, {78, XK_KP_Subtract}, {79, XK_F18},
    {80, XK_F19}, {81, XK_KP_Equal}, {82, XK_KP_0}, {83, XK_KP_1}, {84, XK_KP_2}, {85, XK_KP_3},
    {86, XK_KP_4}, {87, XK_KP_5}, {88, XK_KP_6}, {89, XK_KP_7}, {90, XK_F20}, {91, XK_KP_8},
    {92, XK_KP_9}, {96, XK_F5}, {97, XK_F6}, {98, XK_F7}, {99, XK_F3}, {100, XK_F8}, {101, XK_F9},
    {103, XK_F11}, {105, XK_F13}, {106, XK_F16}, {107, XK_F14}, {109, XK_F10}, {111, XK_F12},
    {113, XK_F15}, {114, XK_Insert}, {115, XK_Home}, {116, XK_Page_Up}, {117, XK_Delete}, {118, XK_F4},
    {119, XK_End}, {120, XK_F2}, {121, XK_Page_Down}, {122, XK_F1}, {123, XK_Left}, {124, XK_Right},
    {125, XK_Down}, {126, XK_Up},
};

// The modifier masks X has keys for, the key pressed to add each, and both keys that hold it.
struct ModifierKeys
{
    quint64 mask;
    KeySym press;
    KeySym other;
};

// Each mask is a single bit, so they combine: flags of 0x120000 ask for Shift and Super together.
constexpr ModifierKeys kModifiers[] = {
    {0x20000, XK_Shift_L, XK_Shift_R},
    {0x40000, XK_Control_L, XK_Control_R},
    {0x80000, XK_Alt_L, XK_Alt_R},
    {0x100000, XK_Super_L, XK_Super_R},
};

// The range also takes in Caps Lock (57) and 63, which has no entry in kKeys.
bool isModifierKey(int virtualKey)
{
    return virtualKey >= 54 && virtualKey <= 63;
}

// The keymap holds one bit for each of 256 keycodes: code 50 is bit 2 of byte 6. Code 0 is what
// Xlib returns for a symbol that no key carries, so it counts as not down.
bool keycodeDown(const std::array<char, 32> &keymap, KeyCode code)
{
    return code != 0 && (keymap[code / 8] & (1 << (code % 8))) != 0;
}

} // namespace

X11InputInjector::X11InputInjector(const QByteArray &displayName)
{
    // For a null name Xlib takes the display from the DISPLAY environment variable.
    m_display = XOpenDisplay(displayName.isEmpty() ? nullptr : displayName.constData());
    if (!m_display) {
        SystemLog::write(QStringLiteral("remote input: no X display, input is not injected"));
        return;
    }
    XDisplayLoss::adopt(m_display);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    m_hasXTest = XTestQueryExtension(m_display, &eventBase, &errorBase, &major, &minor);
    if (!m_hasXTest)
        SystemLog::write(QStringLiteral("remote input: the X display has no XTest, input is not injected"));
}

X11InputInjector::~X11InputInjector()
{
    XDisplayLoss::close(m_display);
}

// Returns 0 for a code outside the table. The code 0 itself is a real key (a), so callers must
// test the symbol and not the code.
unsigned long X11InputInjector::keySymbol(int virtualKey)
{
    for (const KeyEntry &entry : kKeys) {
        if (entry.virtualKey == virtualKey)
            return entry.symbol;
    }
    return 0;
}

// Takes no lock; the methods here call it with m_mutex already held.
bool X11InputInjector::ready()
{
    return m_display && m_hasXTest;
}

// Each call ends with a round trip to the server, so that whatever reads the pointer or the
// keys next, on any connection, sees the event done.
void X11InputInjector::postMouseEvent(int type, int button, QPointF at, int)
{
    QMutexLocker locker(&m_mutex);
    if (!ready())
        return;
    // The pointer moves first so that a press or release lands at the given point. The -1 keeps
    // the pointer's current screen, and halves round away from zero: 10.5 becomes 11.
    XTestFakeMotionEvent(m_display, -1, int(std::lround(at.x())), int(std::lround(at.y())), CurrentTime);
    // X numbers the buttons 1 left, 2 middle, 3 right; a double click is two clicks in time.
    const unsigned int xButton = button == 1 ? 3 : button == 2 ? 2 : 1;
    // The type decides only between press and release; the button number alone picks the button.
    // Other types end as a plain move.
    switch (type) {
    case LeftMouseDown: case RightMouseDown: case OtherMouseDown:
        XTestFakeButtonEvent(m_display, xButton, True, CurrentTime);
        break;
    case LeftMouseUp: case RightMouseUp: case OtherMouseUp:
        XTestFakeButtonEvent(m_display, xButton, False, CurrentTime);
        break;
    default:
        break;
    }
    XSync(m_display, False);
}

void X11InputInjector::postScrollEvent(int pixels)
{
    QMutexLocker locker(&m_mutex);
    if (!ready() || pixels == 0)
        return;
    // X has no wheel event in the core protocol: a step up is a click of button 4, a step down one
    // of button 5.
    const unsigned int button = pixels > 0 ? 4 : 5;
    // One click for each full 120 pixels, but at least one so that small scrolls are not lost: 300
    // gives 2, 50 gives 1, and -240 gives 2 clicks down.
    const int clicks = std::max(1, std::abs(pixels) / 120);
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(m_display, button, True, CurrentTime);
        XTestFakeButtonEvent(m_display, button, False, CurrentTime);
    }
    XSync(m_display, False);
}

// Makes the server's modifier keys match the flags by pressing what is missing and releasing what
// is extra. The caller must hold m_mutex and have checked ready().
void X11InputInjector::syncModifiers(quint64 flags)
{
    std::array<char, 32> keymap{};
    XQueryKeymap(m_display, keymap.data());
    for (const ModifierKeys &m : kModifiers) {
        const KeyCode press = XKeysymToKeycode(m_display, m.press);
        const KeyCode other = XKeysymToKeycode(m_display, m.other);
        // Either side satisfies the flag, so a held right Shift does not get the left one pressed
        // as well.
        const bool held = keycodeDown(keymap, press) || keycodeDown(keymap, other);
        if ((flags & m.mask) && !held && press) {
            XTestFakeKeyEvent(m_display, press, True, CurrentTime);
        } else if (!(flags & m.mask) && held) {
            // Only the sides that are down are released, be it one or both.
            for (const KeyCode code : {press, other}) {
                if (keycodeDown(keymap, code))
                    XTestFakeKeyEvent(m_display, code, False, CurrentTime);
            }
        }
    }
}

void X11InputInjector::postKeyEvent(int virtualKey, bool down, quint64 flags)
{
    QMutexLocker locker(&m_mutex);
    if (!ready())
        return;
    const KeySym symbol = keySymbol(virtualKey);
    const KeyCode code = symbol ? XKeysymToKeycode(m_display, symbol) : 0;
    // The modifiers must be right before the key arrives, or it would be read with the wrong ones.
    // A modifier's own event skips this: for right Shift (60) going down with the Shift flag set,
    // the sync would press left Shift too.
    if (!isModifierKey(virtualKey))
        syncModifiers(flags);
    if (code)
        XTestFakeKeyEvent(m_display, code, down ? True : False, CurrentTime);
    XSync(m_display, False);
}

// Asks the server instead of remembering sent events, so keys pressed on a local keyboard show up
// too. Codes without a symbol read as up.
bool X11InputInjector::keyState(int virtualKey)
{
    QMutexLocker locker(&m_mutex);
    if (!m_display)
        return false;
    const KeySym symbol = keySymbol(virtualKey);
    if (!symbol)
        return false;
    std::array<char, 32> keymap{};
    XQueryKeymap(m_display, keymap.data());
    return keycodeDown(keymap, XKeysymToKeycode(m_display, symbol));
}

// With an id, gives that output's rectangle, or an empty one if it is not listed or shows nothing.
// Without an id, gives the primary output and falls back to the whole screen.
QRect X11InputInjector::displayFrame(std::optional<quint64> displayId)
{
    QMutexLocker locker(&m_mutex);
    if (!m_display)
        return {};
    const Window root = DefaultRootWindow(m_display);
    const QRect wholeScreen(0, 0, DisplayWidth(m_display, DefaultScreen(m_display)),
                            DisplayHeight(m_display, DefaultScreen(m_display)));
    int eventBase = 0, errorBase = 0;
    if (!XRRQueryExtension(m_display, &eventBase, &errorBase))
        return displayId ? QRect() : wholeScreen;
    // The "Current" call returns what the server already knows and does not probe the hardware
    // again, which can be slow.
    XRRScreenResources *resources = XRRGetScreenResourcesCurrent(m_display, root);
    if (!resources)
        return displayId ? QRect() : wholeScreen;
    // Can be 0 when no primary output is set; the loop then takes the first output that has a
    // CRTC.
    RROutput wanted = displayId ? RROutput(*displayId) : XRRGetOutputPrimary(m_display, root);
    QRect frame;
    bool found = false;
    // Only outputs the server lists are asked about, so a stale id raises no X error.
    for (int i = 0; i < resources->noutput && !found; ++i) {
        const RROutput output = resources->outputs[i];
        if (wanted != 0 && output != wanted)
            continue;
        XRROutputInfo *info = XRRGetOutputInfo(m_display, resources, output);
        // An output without a CRTC, such as an unplugged connector, shows no picture and has no
        // rectangle.
        if (info && info->crtc) {
            if (XRRCrtcInfo *crtc = XRRGetCrtcInfo(m_display, resources, info->crtc)) {
                frame = QRect(crtc->x, crtc->y, int(crtc->width), int(crtc->height));
                found = true;
                XRRFreeCrtcInfo(crtc);
            }
        }
        if (info)
            XRRFreeOutputInfo(info);
    }
    XRRFreeScreenResources(resources);
    if (!found && !displayId)
        return wholeScreen; // no primary output with a mode: the screen is the display
    return frame;
}

std::optional<CursorImage> X11InputInjector::currentCursor()
{
    QMutexLocker locker(&m_mutex);
    if (!m_display)
        return std::nullopt;
    int eventBase = 0, errorBase = 0;
    if (!XFixesQueryExtension(m_display, &eventBase, &errorBase))
        return std::nullopt;
    XFixesCursorImage *cursor = XFixesGetCursorImage(m_display);
    if (!cursor)
        return std::nullopt;
    CursorImage out;
    // The serial stands for this cursor picture, so callers can notice a change without comparing
    // pixels.
    out.id = cursor->cursor_serial;
    out.hotX = cursor->xhot;
    out.hotY = cursor->yhot;
    // XFixes hands one premultiplied ARGB pixel in each unsigned long.
    QImage image(cursor->width, cursor->height, QImage::Format_ARGB32_Premultiplied);
    if (!image.isNull()) {
        // An unsigned long is 8 bytes on 64-bit Linux while a QImage pixel takes 4, so the rows
        // are narrowed pixel by pixel and cannot be copied as a block.
        for (int y = 0; y < int(cursor->height); ++y) {
            auto *row = reinterpret_cast<quint32 *>(image.scanLine(y));
            for (int x = 0; x < int(cursor->width); ++x)
                row[x] = quint32(cursor->pixels[y * cursor->width + x]);
        }
    }
    out.image = image;
    // The pixels lie in the same allocation as the struct, so this must come after the copy.
    XFree(cursor);
    return out;
}

// Needs the display but not XTest. Resetting the screen saver and switching the monitor on are
// separate steps, as DPMS may be absent.
void X11InputInjector::wakeDisplay()
{
    QMutexLocker locker(&m_mutex);
    if (!m_display)
        return;
    XResetScreenSaver(m_display);
    int eventBase = 0, errorBase = 0;
    if (DPMSQueryExtension(m_display, &eventBase, &errorBase) && DPMSCapable(m_display))
        DPMSForceLevel(m_display, DPMSModeOn);
    XSync(m_display, False);
}

// Restarts the screen saver's idle timer and, unlike wakeDisplay, leaves the monitor's power level
// alone.
void X11InputInjector::resetIdleTime()
{
    QMutexLocker locker(&m_mutex);
    if (!m_display)
        return;
    XResetScreenSaver(m_display);
    XSync(m_display, False);
}

// This is where the X11 class is chosen as the implementation to make behind the InputInjector
// interface.
std::shared_ptr<InputInjector> InputInjector::shared()
{
    return InstalledInstance<InputInjector>::getOrMake([] { return std::make_shared<X11InputInjector>(); });
}

void InputInjector::install(std::shared_ptr<InputInjector> injector)
{
    InstalledInstance<InputInjector>::install(std::move(injector));
}

} // namespace kv
