#include "platform/gui/X11InputInjector.h"

#include <QImage>

#include <gtest/gtest.h>

#include <array>

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>

using kv::X11InputInjector;

namespace {

// The suites that need a real X server run under xvfb-run; a run without a display fails
// under CI instead of skipping unnoticed.
#define REQUIRE_X_DISPLAY()                                                                                 \
    do {                                                                                                    \
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {                                                       \
            if (!qEnvironmentVariableIsEmpty("CI"))                                                         \
                FAIL() << "no X display under CI";                                                          \
            GTEST_SKIP() << "no X display";                                                                 \
        }                                                                                                   \
    } while (false)

// A second connection of the test's own, to read back what the injector did.
class X11Injection : public ::testing::Test
{
protected:
    void SetUp() override
    {
        REQUIRE_X_DISPLAY();
        display = XOpenDisplay(nullptr);
        ASSERT_NE(display, nullptr);
        ASSERT_TRUE(injector.hasDisplay());
    }
    void TearDown() override
    {
        if (display)
            XCloseDisplay(display);
    }
    bool keyDown(KeySym symbol)
    {
        XSync(display, False);
        std::array<char, 32> keymap{};
        XQueryKeymap(display, keymap.data());
        const KeyCode code = XKeysymToKeycode(display, symbol);
        return code && (keymap[code / 8] & (1 << (code % 8)));
    }

    Display *display = nullptr;
    X11InputInjector injector;
};

} // namespace

TEST(X11InputInjectorWithoutDisplay, DoesNothingAndAnswersEmpty)
{
    X11InputInjector injector("127.0.0.1:999");
    EXPECT_FALSE(injector.hasDisplay());
    injector.postMouseEvent(kv::InputInjector::LeftMouseDown, 0, {1, 2});
    injector.postScrollEvent(120);
    injector.postKeyEvent(0, true, 0x100);
    injector.wakeDisplay();
    injector.resetIdleTime();
    EXPECT_FALSE(injector.keyState(0));
    EXPECT_TRUE(injector.displayFrame(std::nullopt).isEmpty());
    EXPECT_FALSE(injector.currentCursor());
    // Keys the remote keyboard has, and the function key that X lacks.
    EXPECT_EQ(X11InputInjector::keySymbol(0), unsigned(XK_a));
    EXPECT_EQ(X11InputInjector::keySymbol(36), unsigned(XK_Return));
    EXPECT_EQ(X11InputInjector::keySymbol(126), unsigned(XK_Up));
    EXPECT_EQ(X11InputInjector::keySymbol(63), 0u);
}

TEST_F(X11Injection, AMoveReadsBackThroughThePointer)
{
    for (const QPointF at : {QPointF(100, 200), QPointF(640.4, 511.6), QPointF(0, 0)}) {
        injector.postMouseEvent(kv::InputInjector::MouseMoved, 0, at);
        XSync(display, False);
        Window root = 0, child = 0;
        int rootX = -1, rootY = -1, winX = 0, winY = 0;
        unsigned int mask = 0;
        ASSERT_TRUE(XQueryPointer(display, DefaultRootWindow(display), &root, &child, &rootX, &rootY, &winX, &winY, &mask));
        EXPECT_EQ(rootX, qRound(at.x()));
        EXPECT_EQ(rootY, qRound(at.y()));
    }
}

TEST_F(X11Injection, HeldKeysReadAsDownAndModifiersFollowTheFlags)
{
    injector.postKeyEvent(0, true, 0x100);
    EXPECT_TRUE(injector.keyState(0));
    EXPECT_TRUE(keyDown(XK_a));
    injector.postKeyEvent(0, false, 0x100);
    EXPECT_FALSE(injector.keyState(0));

    // Shift held by the remote side, then released on the other shift key: the next key goes
    // without Shift on X.
    injector.postKeyEvent(56, true, 0x20100);
    injector.postKeyEvent(0, true, 0x20100);
    EXPECT_TRUE(keyDown(XK_Shift_L));
    injector.postKeyEvent(0, false, 0x20100);
    injector.postKeyEvent(60, false, 0x100);
    injector.postKeyEvent(0, true, 0x100);
    EXPECT_FALSE(keyDown(XK_Shift_L));
    EXPECT_FALSE(keyDown(XK_Shift_R));
    injector.postKeyEvent(0, false, 0x100);

    // Flags alone press the modifier for a key and release it for the next.
    injector.postKeyEvent(9, true, 0x40100);
    EXPECT_TRUE(keyDown(XK_Control_L));
    EXPECT_TRUE(injector.keyState(59));
    injector.postKeyEvent(9, false, 0x40100);
    injector.postKeyEvent(59, false, 0);
    injector.postKeyEvent(1, true, 0x100);
    injector.postKeyEvent(1, false, 0x100);
    EXPECT_FALSE(keyDown(XK_Control_L));
}

TEST_F(X11Injection, TheMainDisplayIsTheWholeScreenOfXvfb)
{
    const QRect main = injector.displayFrame(std::nullopt);
    EXPECT_EQ(main.size(), QSize(1280, 1024));
    EXPECT_DOUBLE_EQ(double(main.width()) / main.height(), 1.25);
    EXPECT_TRUE(injector.displayFrame(0xFFFFFF).isEmpty());
    injector.wakeDisplay();
    injector.resetIdleTime();
}

TEST_F(X11Injection, TheCursorIsTheRootCursorWithItsHotSpot)
{
    // A 16×16 cursor of the test's own on the root window: red on the left half, transparent
    // on the right, its hot spot at (3, 5).
    const Window root = DefaultRootWindow(display);
    std::array<unsigned char, 32> source{}, mask{};
    source.fill(0xFF);
    for (int row = 0; row < 16; ++row)
        mask[row * 2] = 0xFF; // the first 8 columns of each row
    const Pixmap sourcePixmap = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(source.data()), 16, 16);
    const Pixmap maskPixmap = XCreateBitmapFromData(display, root, reinterpret_cast<const char *>(mask.data()), 16, 16);
    XColor red{}, black{};
    red.red = 0xFFFF;
    red.flags = black.flags = DoRed | DoGreen | DoBlue;
    const Cursor cursor = XCreatePixmapCursor(display, sourcePixmap, maskPixmap, &red, &black, 3, 5);
    XDefineCursor(display, root, cursor);
    injector.postMouseEvent(kv::InputInjector::MouseMoved, 0, {300, 300});
    XSync(display, False);

    const auto image = injector.currentCursor();
    ASSERT_TRUE(image);
    EXPECT_NE(image->id, 0u);
    EXPECT_EQ(image->hotX, 3);
    EXPECT_EQ(image->hotY, 5);
    ASSERT_EQ(image->image.size(), QSize(16, 16));
    EXPECT_EQ(image->image.pixel(0, 0), qRgba(255, 0, 0, 255));
    EXPECT_EQ(qAlpha(image->image.pixel(12, 8)), 0);

    XUndefineCursor(display, root);
    XFreeCursor(display, cursor);
    XFreePixmap(display, sourcePixmap);
    XFreePixmap(display, maskPixmap);
    XSync(display, False);
}
