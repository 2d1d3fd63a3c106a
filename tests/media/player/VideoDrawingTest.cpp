// The player shows a clip in a widget of a real window (X11): the picture on the screen over
// the widget, and the widget's own drawing, show the clip's four coloured quadrants.

#include "platform/media/LibVlc.h"
#include "platform/media/MediaPlayer.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/ScreenShots.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <memory>

namespace kv {
namespace {

// A real video output; no sound device on a test machine.
const bool kArguments = (LibVlc::setSharedArguments({QStringLiteral("--aout=dummy")}), true);

// How near a pixel is to a colour, channel by channel.
bool near(QColor pixel, QColor expected)
{
    return std::abs(pixel.red() - expected.red()) < 60 && std::abs(pixel.green() - expected.green()) < 60
        && std::abs(pixel.blue() - expected.blue()) < 60;
}

TEST(VideoDrawing, TheClipIsDrawnIntoTheWidget)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
    const QString clip = test::TestMedia::shared().clip();
    ASSERT_FALSE(clip.isEmpty());

    QWidget window;
    window.setStyleSheet(QStringLiteral("background: black"));
    window.setGeometry(50, 50, 320, 240);
    auto *view = new QWidget(&window);
    view->setGeometry(0, 0, 320, 240);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));

    std::unique_ptr<MediaPlayer> player = MediaPlayer::create(view);
    ASSERT_EQ(player->drawable(), view);
    // Shared with the observer: reports raised before the player goes (the stop's) still
    // arrive after this test has returned.
    auto playingSeen = std::make_shared<bool>(false);
    player->reports().addStateObserver([playingSeen](const MediaPlayerStateReport &report) {
        *playingSeen = *playingSeen || report.state == MediaPlayerState::Playing;
    });
    const bool &playing = *playingSeen;
    player->setMedia(QUrl::fromLocalFile(clip), {QStringLiteral(":file-caching=50")});
    player->play();
    ASSERT_TRUE(test::waitUntil([&] { return playing && player->hasVideoOut(); }, 5000));

    // What the screen shows over the widget.
    const QRect area(view->mapToGlobal(QPoint(0, 0)), view->size());
    QImage shot;
    const struct { QPoint at; QColor colour; } quadrants[] = {
        {{80, 60}, Qt::red}, {{240, 60}, Qt::green}, {{240, 180}, Qt::blue}, {{80, 180}, Qt::white}};
    const bool drawn = test::waitUntil([&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
        for (const auto &q : quadrants)
            if (!near(shot.pixelColor(q.at), q.colour))
                return false;
        return true;
    }, 2500);
    kv::test::saveShot(shot, QStringLiteral("video-drawing"));
    EXPECT_TRUE(drawn) << "top left " << shot.pixelColor(80, 60).name().toStdString() << ", top right "
                       << shot.pixelColor(240, 60).name().toStdString();
    // The widget draws the picture itself: its own grab shows it as the screen does.
    const QImage own = view->grab().toImage();
    for (const auto &q : quadrants)
        EXPECT_TRUE(near(own.pixelColor(q.at), q.colour)) << own.pixelColor(q.at).name().toStdString();
    EXPECT_EQ(view->internalWinId(), 0u) << "no native window of the engine's own";
    player->stop();
}

} // namespace
} // namespace kv
