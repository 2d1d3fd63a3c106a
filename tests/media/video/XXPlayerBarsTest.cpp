// The video window's control and title bars: time texts, progress in whole percent, the
// slider fractions, end mode, the disabled buttons and what the bars look like.

#include "FakeShell.h"
#include "media/video/XXPlayerBtn.h"
#include "media/video/XXPlayerControlBar.h"
#include "media/video/XXPlayerTitleBar.h"
#include "tests/support/gui/FakeMediaPlayer.h"
#include "ui/widgets/KVSlider.h"
#include "tests/support/gui/ScreenShots.h"

#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>

namespace kv::media {
namespace {

// Checks the player's control bar and title bar as widgets, with a fake player in place of real
// media. The fixture gives the control bar callbacks that record into its own members; a test sets
// the fake's length and time, calls or clicks the bar, then reads back labels, slider values and
// the recorded calls. The bar fetches the player through its callback, so tests fill in the fake
// first and refresh with setMediaProgressIsEnd afterwards. Pictures are compared by name through
// the installed shell, and the last test looks at rendered pixels.
TEST(XXPlayerControlBarTimeStr, RoundsToWholeSecondsAndSplitsHours)
{
    // The pairs sit on either side of a half second: 499 ms stays at 0 s and 500 ms becomes 1 s,
    // while 59'500 ms carries into the minute. Hours neither wrap at a day nor stop at two digits,
    // so 360'000'000 ms reads as 100 hours.
    const struct { double ms; const char *text; } cases[] = {
        {0, "00:00:00"},          {499, "00:00:00"},          {500, "00:00:01"},       {59'499, "00:00:59"},
        {59'500, "00:01:00"},     {61'000, "00:01:01"},       {3'599'499, "00:59:59"}, {3'599'500, "01:00:00"},
        {3'600'000, "01:00:00"},  {36'000'000, "10:00:00"},   {360'000'000, "100:00:00"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(XXPlayerControlBar::timeStr(c.ms).toStdString(), c.text) << c.ms;
}

// Members are built in declaration order, so the shell is in place before the bar makes its
// buttons and outlives them. The callbacks capture the fixture and may only run while it exists.
class ControlBarTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        bar.setPlayOrPauseBlock([this] { calls << QStringLiteral("playOrPause"); });
        bar.setProviousMovieBlock([this] { calls << QStringLiteral("back"); });
        bar.setNextMovieBlock([this] { calls << QStringLiteral("forward"); });
        bar.setSubTitleOrPlayTypeBlock([this] { calls << QStringLiteral("subtitle"); });
        bar.setProgressChangedBlock([this](double f) { fraction = f; });
        bar.setVolumeProgressChangedBlock([this](double v) { volume = v; });
        // Looks at hasPlayer on each call, so a test can take the player away midway without
        // installing another block.
        bar.setReadMediaInfoBlock([this]() -> kv::MediaPlayer * { return hasPlayer ? &player : nullptr; });
    }
    // Sends real mouse clicks in a fixed order, so the recorded calls can be compared as one list.
    void clickAll()
    {
        for (XXPlayerBtn *button : {bar.playOrPauseBtn(), bar.backBtn(), bar.forwordBtn(), bar.subTitleOrPlayTypeBtn()})
            QTest::mouseClick(button, Qt::LeftButton);
    }

    test::NamingShellInstalled shell;
    XXPlayerControlBar bar;
    kv::test::FakeMediaPlayer player;
    bool hasPlayer = true;
    QStringList calls;
    // Optional, so that a callback that never ran differs from one that reported 0.
    std::optional<double> fraction;
    std::optional<double> volume;
};

TEST_F(ControlBarTest, ProgressFollowsThePlayerInWholePercent)
{
    // The percentage is cut, not rounded: 2899 of 2900 ms is 99.97 % and shows as 99, although
    // both texts already round to 3 s. At the end the left text takes the length and the slider
    // goes to 100. A length of 0 must give 0 in both modes instead of a division by zero.
    const struct { qint64 length; qint64 time; bool end; float slider; const char *left; const char *right; } cases[] = {
        {2900, 1450, false, 50, "00:00:01", "00:00:03"},
        {2900, 2899, false, 99, "00:00:03", "00:00:03"},
        {2900, 1450, true, 100, "00:00:03", "00:00:03"},
        {0, 1234, false, 0, "00:00:01", "00:00:00"}, // a stream without a length
        {0, 1234, true, 0, "00:00:00", "00:00:00"},
        // Ten hours: the product of the time and 100 needs more than 32 bits.
        {36'000'000, 35'999'999, false, 99, "10:00:00", "10:00:00"},
        {36'000'000, 18'000'000, false, 50, "05:00:00", "10:00:00"},
    };
    for (const auto &c : cases) {
        player.lengthMs = c.length;
        player.timeMs = c.time;
        bar.setMediaProgressIsEnd(c.end);
        EXPECT_EQ(bar.playerProgressView()->value(), c.slider) << c.length << " " << c.time;
        EXPECT_EQ(bar.leftTimeLab()->text().toStdString(), c.left);
        EXPECT_EQ(bar.rightTimeLab()->text().toStdString(), c.right);
    }
    // From here the block returns null, and the bar must fall back to zeros rather than keep the
    // last case's ten hours.
    hasPlayer = false;
    bar.setMediaProgressIsEnd(false);
    EXPECT_EQ(bar.playerProgressView()->value(), 0.0f);
    EXPECT_EQ(bar.leftTimeLab()->text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(bar.rightTimeLab()->text(), QStringLiteral("00:00:00"));
    // With no block installed at all the bar must still refresh, even with the end flag set.
    bar.setReadMediaInfoBlock({});
    bar.setMediaProgressIsEnd(true);
    EXPECT_EQ(bar.rightTimeLab()->text(), QStringLiteral("00:00:00"));
}

TEST_F(ControlBarTest, SlidersReportTheirFractions)
{
    KVSlider *progress = bar.playerProgressView();
    // A minimum below zero lets the slider hold -5, so the lower limit of the reported fraction is
    // tested apart from the slider's own range.
    progress->setMinValue(-10);
    // The value is divided by 100 up to just below the end: 98.5 gives 0.985, but 99 and 100 both
    // give 0.999, so the slider does not ask for the very end of the clip.
    const struct { float value; double fraction; } progressCases[] = {
        {50, 0.5}, {98.5f, 0.985}, {99, 0.999}, {100, 0.999}, {0, 0}, {-5, 0}};
    for (const auto &c : progressCases) {
        progress->setValue(c.value);
        bar.playProgressChanged();
        ASSERT_TRUE(fraction.has_value());
        EXPECT_NEAR(*fraction, c.fraction, 1e-6) << c.value;
    }
    // The volume has a floor where the progress has a ceiling: 0 and 1 both report 0.001, 1.5
    // reports 0.015 and 100 reaches the full 1.0.
    const struct { float value; double volume; } volumeCases[] = {{50, 0.5}, {1, 0.001}, {0, 0.001}, {1.5f, 0.015}, {100, 1.0}};
    for (const auto &c : volumeCases) {
        bar.volumeProgressView()->setValue(c.value);
        bar.volumeProgressChanged();
        ASSERT_TRUE(volume.has_value());
        EXPECT_NEAR(*volume, c.volume, 1e-6) << c.value;
    }
    bar.setVolumeProgress(0.37);
    EXPECT_NEAR(bar.volumeProgressView()->value(), 37.0, 1e-4);

    // The sliders themselves call in when the user moves them.
    fraction.reset();
    bar.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&bar));
    progress->setMinValue(0);
    const QRect r = progress->rect();
    // One pixel in from the right edge falls in the capped range, so the cap can be compared
    // exactly. The reset above makes sure the value comes from this click.
    QTest::mouseClick(progress, Qt::LeftButton, {}, QPoint(r.right() - 1, r.center().y()));
    ASSERT_TRUE(fraction.has_value());
    EXPECT_EQ(*fraction, 0.999);
}

TEST_F(ControlBarTest, EndModeLeavesOnlyPlayPause)
{
    clickAll();
    EXPECT_EQ(calls, (QStringList{QStringLiteral("playOrPause"), QStringLiteral("back"), QStringLiteral("forward"),
                                  QStringLiteral("subtitle")}));
    // Shows the pause picture first, so that playDefault below proves playEnd changed it back.
    bar.changePlayOrPauseImage(true);
    hasPlayer = false; // the window has released its player when it ends
    bar.playEnd(true);
    EXPECT_TRUE(bar.backBtn()->disable());
    EXPECT_TRUE(bar.forwordBtn()->disable());
    EXPECT_TRUE(bar.subTitleOrPlayTypeBtn()->disable());
    EXPECT_FALSE(bar.playOrPauseBtn()->disable());
    EXPECT_FALSE(bar.playerProgressView()->enable());
    EXPECT_EQ(test::nameOf(bar.playOrPauseBtn()->currentImage()), QStringLiteral("playDefault"));
    EXPECT_EQ(bar.leftTimeLab()->text(), QStringLiteral("00:00:00"));
    calls.clear();
    // The clicks still reach all four buttons; it is the bar that must drop those of the disabled
    // ones.
    clickAll();
    EXPECT_EQ(calls, QStringList{QStringLiteral("playOrPause")});

    bar.playEnd(false);
    EXPECT_TRUE(bar.playerProgressView()->enable());
    calls.clear();
    clickAll();
    EXPECT_EQ(calls.size(), 4);
}

// Nothing waits after the animated calls, so the state has to be right as soon as each returns,
// and a repeated call must leave it alone.
TEST_F(ControlBarTest, ShowAndHideActOnlyOnAChange)
{
    bar.show();
    bar.showWithAnimation();
    EXPECT_FALSE(bar.isHidden());
    EXPECT_TRUE(bar.isVisible());
    bar.hiddenWithAnimation();
    EXPECT_TRUE(bar.isHidden());
    EXPECT_FALSE(bar.isVisible());
    bar.hiddenWithAnimation();
    EXPECT_TRUE(bar.isHidden());
    bar.showWithAnimation();
    EXPECT_TRUE(bar.isVisible());
    bar.hideSubTitleBtn();
    EXPECT_FALSE(bar.subTitleOrPlayTypeBtn()->isVisible());

    XXPlayerTitleBar title;
    title.show();
    title.setTitleStr(QStringLiteral("<b>clip</b>.mp4"));
    EXPECT_EQ(title.titleLab()->text(), QStringLiteral("<b>clip</b>.mp4"));
    // setTitleStr fills the label and leaves titleStr null, so the shown text has to be read from
    // titleLab.
    EXPECT_TRUE(title.titleStr().isNull());
    title.showWithAnimation();
    EXPECT_FALSE(title.isHidden());
    title.hiddenWithAnimation();
    title.hiddenWithAnimation();
    EXPECT_TRUE(title.isHidden());
    EXPECT_FALSE(title.isVisible());
}

TEST_F(ControlBarTest, TheBarsAsTheyAreShown)
{
    QWidget window;
    window.resize(640, 360);
    window.setAutoFillBackground(true);
    QPalette black = window.palette();
    black.setColor(QPalette::Window, Qt::black);
    window.setPalette(black);
    auto *title = new XXPlayerTitleBar(&window);
    title->setGeometry(0, 0, 640, XXPlayerTitleBar::kHeight);
    title->setTitleStr(QStringLiteral("holiday 2024.mp4"));
    auto *controls = new XXPlayerControlBar(&window);
    controls->setReadMediaInfoBlock([this]() -> kv::MediaPlayer * { return &player; });
    // Placed as the video window places it: centred, 45 points above the bottom.
    controls->setGeometry((640 - 452) / 2, 360 - 45 - 63, 452, 63);
    controls->hideSubTitleBtn();
    // 50 of 125 seconds is the 40 % that the search for blue below relies on.
    player.lengthMs = 125'000;
    player.timeMs = 50'000;
    controls->setMediaProgressIsEnd(false);
    controls->setVolumeProgress(0.6);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage shot = window.grab().toImage();
    kv::test::saveShot(shot, QStringLiteral("video-bars"));
    const qreal ratio = shot.devicePixelRatio();
    // The grabbed image is measured in device pixels; scaling here lets the checks use the
    // layout's own coordinates at any screen ratio.
    auto at = [&](int x, int y) { return shot.pixelColor(int(x * ratio), int(y * ratio)); };
    EXPECT_EQ(at(5, 5), QColor(73, 73, 73));
    // The control bar begins at 360 - 45 - 63 = 252, so this point lies two above it and must
    // still show the window.
    EXPECT_EQ(at(100, 250), QColor(Qt::black));
    EXPECT_EQ(at(95 + 2, 360 - 45 - 2), QColor(139, 139, 139)) << "the control bar's own grey";
    // 40 % of the progress track is in the progress blue.
    const QRect track = controls->playerProgressView()->geometry().translated(controls->pos());
    bool blue = false;
    // Searches only the left third of the track, which lies inside the played 40 %; a single exact
    // match is enough.
    for (int x = track.left(); x < track.left() + track.width() / 3; ++x)
        blue = blue || at(x, track.center().y()) == QColor(113, 190, 225);
    EXPECT_TRUE(blue);
    // The title text is drawn: some light pixels in the middle of the title strip.
    int light = 0;
    for (int x = 200; x < 440; ++x)
        for (int y = 8; y < 28; ++y)
            light += at(x, y).lightness() > 160;
    // A low threshold, because the number of light pixels depends on the font in use.
    EXPECT_GT(light, 20);
}

} // namespace
} // namespace kv::media
