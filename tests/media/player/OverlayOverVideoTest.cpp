// What lies over a playing video (X11): the picture is painted by a widget, so the input
// overlay laid on top of it stays see-through and gets the pointer, and a text label that is an
// ordinary child of the video view shows its own pixels over the picture.

#include "media/video/XXListenMouseView.h"
#include "platform/media/MediaPlayer.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/ScreenShots.h"

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kv {
namespace {

TEST(OverlayOverVideo, PointerAndClicksOverThePictureReachTheOverlay)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb"));
    QCursor::setPos(1, 1);
    QWidget window;
    window.setGeometry(100, 100, 480, 360);
    // As the video window lays them out: the picture inside a holder, the overlay beside it.
    auto *holder = new QWidget(&window);
    holder->setGeometry(0, 0, 480, 360);
    auto *video = new QWidget(holder);
    video->setGeometry(0, 0, 480, 360);
    auto *overlay = new media::XXListenMouseView(&window);
    overlay->setGeometry(0, 0, 480, 360);
    overlay->raise();
    int clicks = 0;
    int doubles = 0;
    overlay->setOneClicked([&](QMouseEvent *) { ++clicks; });
    overlay->setDoubleClicked([&] { ++doubles; });
    std::unique_ptr<MediaPlayer> player = MediaPlayer::create(video);
    // A label over the picture, an ordinary child of the video view, as a subtitle cue is.
    auto *label = new QLabel(video);
    label->setGeometry(140, 300, 200, 40);
    label->setAutoFillBackground(true);
    label->setStyleSheet(QStringLiteral("QLabel { background: rgb(250, 220, 0); }"));
    label->show();
    label->raise();
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    player->setMedia(QUrl::fromLocalFile(test::TestMedia::shared().clip()), {QStringLiteral(":file-caching=50")});
    player->play();
    ASSERT_TRUE(test::waitUntil([&] { return player->hasVideoOut(); }, 5000));
    // The overlay draws nothing over the picture: the clip, scaled to the window, shows through.
    auto pixel = [&](QPoint at) {
        const QPoint g = window.mapToGlobal(at);
        return QGuiApplication::primaryScreen()->grabWindow(0, g.x(), g.y(), 1, 1).toImage().pixelColor(0, 0);
    };
    EXPECT_TRUE(test::waitUntil([&] {
        const QColor red = pixel({60, 45});
        const QColor blue = pixel({360, 270});
        return red.red() > 180 && red.green() < 80 && blue.blue() > 180 && blue.red() < 80;
    }, 3000));
    // The label's own colour, not the picture's, over the picture.
    const QColor underLabel = pixel({240, 320});
    EXPECT_GT(underLabel.red(), 200) << underLabel.name().toStdString();
    EXPECT_GT(underLabel.green(), 180);
    EXPECT_LT(underLabel.blue(), 60);
    kv::test::saveShot(
        QGuiApplication::primaryScreen()->grabWindow(0, window.x(), window.y(), window.width(), window.height()).toImage(),
        QStringLiteral("overlay-over-video"));
    EXPECT_EQ(overlay->internalWinId(), 0u) << "the overlay stays a drawing of the window, not a window of its own";
    EXPECT_EQ(video->internalWinId(), 0u) << "so does the picture";
    QCursor::setPos(window.mapToGlobal(QPoint(240, 180)));
    EXPECT_TRUE(test::waitUntil([&] { return overlay->isCursorIn(); }, 3000)) << "entering over the picture";
    Display *display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XFlush(display);
    EXPECT_TRUE(test::waitUntil([&] { return clicks == 1; }, 3000)) << "a click on the picture";
    test::waitUntil([] { return false; }, QApplication::doubleClickInterval() + 50);
    for (int i = 0; i < 2; ++i) {
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
    }
    XFlush(display);
    EXPECT_TRUE(test::waitUntil([&] { return doubles == 1; }, 3000)) << "a double click on the picture";
    EXPECT_EQ(clicks, 2) << "the second press of the double click is no single click";
    // Leaving the window leaves the overlay.
    QCursor::setPos(1, 1);
    EXPECT_TRUE(test::waitUntil([&] { return !overlay->isCursorIn(); }, 3000));
    XCloseDisplay(display);
    player->stop();
}

} // namespace
} // namespace kv
