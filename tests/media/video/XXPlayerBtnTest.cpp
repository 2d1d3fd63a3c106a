// The player buttons: kind and pictures from the identifier, the four picture slots, the
// disabled look, the play/pause sets and the progress cell's geometry.

#include "FakeShell.h"
#include "media/video/XXPlayProgressCell.h"
#include "media/video/XXPlayerBtn.h"
#include "platform/core/NotificationCenter.h"
#include "tests/support/Wait.h"

#include <QApplication>
#include <QEnterEvent>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

namespace kv::media {
namespace {

// Checks the player's buttons and the cell that draws the progress slider. The naming shell lets a
// test ask an image for its name, so a button's four picture slots are compared as four strings. A
// table covers what an identifier selects at construction; the tests after it drive live buttons
// through hover, disabling, the MediaPlayerBegin notification and the calls that swap picture
// sets. The fixtures hold the shell as a member, so it is in place before a test body makes a
// button. The cell is tested without it, first by geometry and then by painted colours.
QStringList names(const QList<QImage> &images)
{
    QStringList out;
    for (const QImage &image : images)
        out << test::nameOf(image);
    return out;
}

// One row of the identifier table. The images are listed in slot order, and the first is the one a
// new button must show.
struct KindCase
{
    const char *identifier;
    qint64 type;
    QStringList images;
};

class XXPlayerBtnKinds : public ::testing::TestWithParam<KindCase>
{
protected:
    test::NamingShellInstalled shell;
};

TEST_P(XXPlayerBtnKinds, TheIdentifierGivesKindAndPictures)
{
    XXPlayerBtn button(QString::fromLatin1(GetParam().identifier));
    EXPECT_EQ(button.mbType(), GetParam().type);
    EXPECT_EQ(names(button.mouseImages()), GetParam().images);
    EXPECT_EQ(button.mStat(), 0);
    EXPECT_EQ(test::nameOf(button.currentImage()), GetParam().images.first());
    // Only type 0 carries state images, which includes buttons whose identifier is unknown.
    EXPECT_EQ(button.stateImages().isEmpty(), GetParam().type != 0);
}

// Slot 0 is the picture at rest and slot 1 the one under the mouse; here the last two slots repeat
// the hover picture. The names must match what the button loads letter for letter, odd spellings
// included.
const QStringList kPlaySet{QStringLiteral("playDefault"), QStringLiteral("playHover"), QStringLiteral("playHover"),
                           QStringLiteral("playHover")};
const QStringList kPauseSet{QStringLiteral("pauseDetault"), QStringLiteral("pauseHover"), QStringLiteral("pauseHover"),
                            QStringLiteral("pauseHover")};

// The window buttons have a picture of their own in the last slot: btn_stop gives btn_stop_normal,
// btn_stop_hover twice and btn_stop_pressed.
QStringList windowSet(const char *stem)
{
    const QString s = QString::fromLatin1(stem);
    return {s + QStringLiteral("_normal"), s + QStringLiteral("_hover"), s + QStringLiteral("_hover"),
            s + QStringLiteral("_pressed")};
}

// One picture at rest and a single hover picture for the other three slots.
QStringList hoverSet(const char *normal, const char *hover)
{
    const QString h = QString::fromLatin1(hover);
    return {QString::fromLatin1(normal), h, h, h};
}

// An unknown or empty identifier falls back to type 0 with the play set. GoogleTest does not
// accept an empty test name, so the name function puts "empty" in its place.
INSTANTIATE_TEST_SUITE_P(
    Table, XXPlayerBtnKinds,
    ::testing::Values(KindCase{"PlayOrPauseBytton", 0, kPlaySet},
                      KindCase{"previousMovie", 1, hoverSet("playBackDefault", "playBackHover")},
                      KindCase{"nextMovie", 2, hoverSet("playForwordDefault", "playForwordHover")},
                      KindCase{"subTitleOrPlayType", 3, hoverSet("zmDefault", "zmHover")},
                      KindCase{"StopButton", 4, windowSet("btn_stop")},
                      KindCase{"CloseButton", 5, windowSet("btn_close")},
                      KindCase{"MiniButton", 6, windowSet("btn_min")},
                      KindCase{"ZoomButton", 7, windowSet("btn_zoom")},
                      KindCase{"SomethingElse", 0, kPlaySet}, KindCase{"", 0, kPlaySet}),
    [](const auto &info) { return std::string(*info.param.identifier ? info.param.identifier : "empty"); });

// Buttons made in a test body are children of the window but live on the stack. They are destroyed
// before the window and leave its child list then, so nothing is deleted twice.
class XXPlayerBtnTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.resize(200, 100);
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Delivers the event directly and synchronously, so the result does not depend on where the
    // real pointer is.
    void enter(XXPlayerBtn &button)
    {
        QEnterEvent event(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
        QApplication::sendEvent(&button, &event);
    }
    void leave(XXPlayerBtn &button)
    {
        QEvent event(QEvent::Leave);
        QApplication::sendEvent(&button, &event);
    }

    test::NamingShellInstalled shell;
    QWidget window;
};

TEST_F(XXPlayerBtnTest, HoverShowsSlotOneAndADisabledButtonKeepsItOutside)
{
    XXPlayerBtn button(QStringLiteral("nextMovie"), &window);
    button.show();
    enter(button);
    EXPECT_EQ(button.mStat(), 1);
    EXPECT_EQ(test::nameOf(button.currentImage()), QStringLiteral("playForwordHover"));
    leave(button);
    EXPECT_EQ(test::nameOf(button.currentImage()), QStringLiteral("playForwordDefault"));
    button.setDisable(true);
    EXPECT_EQ(test::nameOf(button.currentImage()), QStringLiteral("playForwordHover"));
    // On an enabled button the leave would bring slot 0 back; here the hover picture must survive
    // the whole pass of the mouse.
    enter(button);
    leave(button);
    EXPECT_EQ(test::nameOf(button.currentImage()), QStringLiteral("playForwordHover"));
    // Enabling restores slot 0 at once, with no further mouse event.
    button.setDisable(false);
    EXPECT_EQ(test::nameOf(button.currentImage()), QStringLiteral("playForwordDefault"));
    // A disabled button still reports its clicks; its owner decides.
    int clicks = 0;
    QObject::connect(&button, &QAbstractButton::clicked, &button, [&] { ++clicks; });
    button.setDisable(true);
    // QAbstractButton::click does nothing on a widget disabled through setEnabled, so a count of 1
    // shows that setDisable is a separate state.
    button.click();
    EXPECT_EQ(clicks, 1);
}

TEST_F(XXPlayerBtnTest, ThePlayPauseButtonTurnsToPauseWhenAMediumBegins)
{
    // The unknown identifier yields a type 0 button, which must follow the notification; the
    // button beside it has another type and must not.
    XXPlayerBtn unknown(QStringLiteral("noSuchButton"), &window);
    XXPlayerBtn next(QStringLiteral("nextMovie"), &window);
    EXPECT_EQ(names(unknown.mouseImages()), kPlaySet);
    // Posted from the main thread, the change is already in place when post returns, so no wait
    // follows.
    NotificationCenter::defaultCenter().post(QStringLiteral("MediaPlayerBegin"), {},
                                             {{QStringLiteral("MediaPlayerFilenameKey"), QStringLiteral("a.mkv")}});
    EXPECT_EQ(names(unknown.mouseImages()), kPauseSet);
    EXPECT_EQ(test::nameOf(unknown.currentImage()), QStringLiteral("pauseDetault"));
    EXPECT_EQ(names(next.mouseImages()), hoverSet("playForwordDefault", "playForwordHover"));

    unknown.changePlayOrPauseImage(false);
    EXPECT_EQ(names(unknown.mouseImages()), kPlaySet);
    // On a button that is not of type 0 this call must change nothing.
    next.changePlayOrPauseImage(true);
    EXPECT_EQ(names(next.mouseImages()), hoverSet("playForwordDefault", "playForwordHover"));

    // Posted from another thread, the change happens on the main thread.
    std::unique_ptr<QThread> poster(QThread::create(
        [] { NotificationCenter::defaultCenter().post(QStringLiteral("MediaPlayerBegin")); }));
    poster->start();
    // This ends when the post has been made, not when the button has changed. The change still
    // needs the main thread's event loop, which the wait below runs.
    poster->wait();
    EXPECT_TRUE(kv::test::waitUntil([&] { return names(unknown.mouseImages()) == kPauseSet; }));
}

TEST_F(XXPlayerBtnTest, ButtonsGoneBeforeAMediumBeginsAreNotCalled)
{
    XXPlayerBtn survivor(QStringLiteral("PlayOrPauseBytton"), &window);
    // Without a parent the pointer is the sole owner, so the test decides when the button goes.
    auto gone = std::make_unique<XXPlayerBtn>(QStringLiteral("PlayOrPauseBytton"));
    ASSERT_EQ(names(survivor.mouseImages()), kPlaySet);
    // Posted on another thread, the change of both buttons is on its way to the main thread
    // when one of them goes: that one is left alone (the sanitizer builds catch a touch of
    // freed memory), the other changes.
    std::unique_ptr<QThread> poster(QThread::create(
        [] { NotificationCenter::defaultCenter().post(QStringLiteral("MediaPlayerBegin")); }));
    poster->start();
    poster->wait();
    // Waiting for the thread ran no events here, so the change is still pending when the button is
    // destroyed.
    gone.reset();
    EXPECT_TRUE(kv::test::waitUntil([&] { return names(survivor.mouseImages()) == kPauseSet; }));
    // A button gone before a medium begins is no longer observing.
    survivor.changePlayOrPauseImage(false);
    auto goneToo = std::make_unique<XXPlayerBtn>(QStringLiteral("PlayOrPauseBytton"));
    goneToo.reset();
    NotificationCenter::defaultCenter().post(QStringLiteral("MediaPlayerBegin"));
    EXPECT_EQ(names(survivor.mouseImages()), kPauseSet);
}

TEST_F(XXPlayerBtnTest, PlayTypeAndMusicSets)
{
    XXPlayerBtn subtitle(QStringLiteral("subTitleOrPlayType"), &window);
    // Types 0 and 1 have sets of their own; the other values tried, -1 among them, share the sj
    // set.
    const struct { qint64 type; QStringList set; } types[] = {
        {0, hoverSet("xh-w", "xh")}, {1, hoverSet("dq-w", "dq")}, {2, hoverSet("sj-w", "sj")}, {3, hoverSet("sj-w", "sj")},
        {-1, hoverSet("sj-w", "sj")}};
    for (const auto &t : types) {
        subtitle.choisePlayTypeWithModel(t.type);
        EXPECT_EQ(names(subtitle.mouseImages()), t.set) << t.type;
    }
    XXPlayerBtn play(QStringLiteral("PlayOrPauseBytton"), &window);
    // The play type concerns the subTitleOrPlayType button; a play button keeps its pictures.
    play.choisePlayTypeWithModel(1);
    EXPECT_EQ(names(play.mouseImages()), kPlaySet);

    XXPlayerBtn back(QStringLiteral("previousMovie"), &window);
    XXPlayerBtn forward(QStringLiteral("nextMovie"), &window);
    // The same call picks a different set for each button according to its type.
    back.choiseToPlayMusicBtn();
    forward.choiseToPlayMusicBtn();
    subtitle.choiseToPlayMusicBtn();
    EXPECT_EQ(names(back.mouseImages()), hoverSet("pre-w", "pre"));
    EXPECT_EQ(names(forward.mouseImages()), hoverSet("next-w", "next"));
    EXPECT_EQ(names(subtitle.mouseImages()), hoverSet("sj-w", "sj"));
}

TEST(XXPlayProgressCell, ThePlayedPartIsMeasuredOnTheControlWidth)
{
    QSlider slider(Qt::Horizontal);
    slider.setRange(0, 1000);
    slider.resize(300, 20);
    XXPlayProgressCell cell(&slider);
    const QRectF bar(10, 0, 200, 20); // narrower than the control on purpose
    // The track is inset by 3 at each end and 3 high around the middle: 10 + 3 = 13, 200 - 6 = 194
    // and (20 - 3) / 2 = 8.5.
    EXPECT_EQ(cell.trackRect(bar), QRectF(13, 8.5, 194, 3));
    slider.setValue(0);
    EXPECT_EQ(cell.playedRect(bar).width(), 0.0);
    slider.setValue(1000);
    // The full length comes from the control's width of 300 less 14, not from the 200 of the
    // rectangle passed in. Half the range therefore gives 143.
    EXPECT_EQ(cell.playedRect(bar).width(), 300.0 - 14);
    slider.setValue(500);
    EXPECT_EQ(cell.playedRect(bar), QRectF(13, 8.5, (300.0 - 14) / 2, 3));

    // It paints the slider: grey track, blue played part, white knob.
    slider.resize(200, 20);
    // At a width of 200 the played part runs from 3 to 3 + 93 = 96, so x 20 is blue, x 180 is
    // still grey and x 100 lies on the knob.
    slider.setValue(500);
    const QImage image = slider.grab().toImage();
    const qreal ratio = image.devicePixelRatio();
    auto at = [&](double x, double y) { return image.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(20, 10), QColor(113, 190, 225));
    EXPECT_EQ(at(180, 10), QColor(204, 204, 204));
    EXPECT_EQ(at(100, 10), QColor(Qt::white)) << "the knob sits in the middle at half the range";
}

} // namespace
} // namespace kv::media
