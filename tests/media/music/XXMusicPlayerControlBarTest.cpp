// The music window's control bar and its volume pop-up: the time text, the position and
// volume reports, what the owner's calls show, the deferred enabling, the fades, and how
// both look.

#include "media/music/KVMusicViewTools.h"
#include "media/music/KVMusicVolumeBar.h"
#include "media/music/XXMusicPlayerControlBar.h"
#include "tests/media/music/MusicViewTestTools.h"
#include "tests/support/FakeClock.h"
#include "tests/support/gui/FakeMediaPlayer.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/media/FakeMediaServices.h"
#include "ui/resources/UIResourceBundle.h"
#include "ui/widgets/KVHorverTitleAndImgBtn.h"
#include "ui/widgets/KVHoverImgBtn.h"
#include "ui/widgets/KVHoverTitleBtn.h"
#include "ui/widgets/KVSlider.h"

#include <QLabel>

#include <gtest/gtest.h>

#include <cmath>

using namespace std::chrono_literals;
using kv::media::KVMusicVolumeBar;
using kv::media::XXMusicPlayerControlBar;
using kv::test::music::click;
using kv::test::music::grabbed;
using kv::test::music::near;
using kv::test::music::picture;
using kv::test::music::sendMouse;

namespace {

// Expected texts are fetched by key from the English strings instead of being copied into the
// tests, so a reworded string does not fail them. The comparisons hold only while the widgets
// themselves come up in English.
QString english(const QString &key)
{
    return kv::UIResourceBundle().localizedString(key, {QStringLiteral("en")});
}

// ---- time text ----------------------------------------------------------------------------

struct TimeCase
{
    // A double, not an integer, so that the table can also hold NaN and infinity.
    double ms;
    const char *text;
};

// Carries no state; it only ties TimeCase to the parameterised test below.
class MusicTimeText : public ::testing::TestWithParam<TimeCase>
{
};

// The time is rounded to whole seconds first and split afterwards, so a round-up carries into the
// minutes and hours: 59'499 ms is 59 s, while 59'500 ms is 60 s and reads 00:01:00.
TEST_P(MusicTimeText, RoundsToTheSecondWithUnlimitedHours)
{
    EXPECT_EQ(XXMusicPlayerControlBar::timeStr(GetParam().ms), QString::fromLatin1(GetParam().text));
}

// Hours are padded to two digits but neither wrapped nor cut: 360'000'000 ms is 360'000 s, which
// is 100:00:00. For a mixed value, 3'723'000 ms is 3'723 s, one hour with 123 s left over, hence
// 01:02:03. A negative time is not split at all, so -3'600'000 ms puts the whole -3600 into the
// seconds place.
INSTANTIATE_TEST_SUITE_P(
    Table, MusicTimeText,
    ::testing::Values(TimeCase{0, "00:00:00"}, TimeCase{59'499, "00:00:59"}, TimeCase{59'500, "00:01:00"},
                      TimeCase{3'599'499, "00:59:59"}, TimeCase{3'599'500, "01:00:00"},
                      TimeCase{3'600'000, "01:00:00"}, TimeCase{360'000'000, "100:00:00"},
                      TimeCase{3'723'000, "01:02:03"},
                      // Negative times fall in the first row; -0.4 s rounds to 0.
                      TimeCase{-400, "00:00:00"}, TimeCase{-1'000, "00:00:-1"}, TimeCase{-3'600'000, "00:00:-3600"},
                      // No number reads as nothing.
                      TimeCase{std::nan(""), "00:00:00"}, TimeCase{INFINITY, "00:00:00"}));

// ---- the control bar ----------------------------------------------------------------------

class MusicControlBarTest : public ::testing::Test
{
protected:
    // Gives each test a fresh bar of known width, because the tests turn x positions into slider
    // values, and installs a recorder for the position reports.
    void SetUp() override
    {
        bar = std::make_unique<XXMusicPlayerControlBar>();
        bar->resize(800, XXMusicPlayerControlBar::kHeight);
        // Shown away from the pointer, so it lays out at its size and gets no enter event.
        bar->move(300, 300);
        bar->show();
        // The block captures the fixture and checks that the bar passes itself as the sender. A
        // test that wants only its own reports clears the list first.
        bar->setPlayProgressChangedBlock([this](XXMusicPlayerControlBar *from, double fraction) {
            EXPECT_EQ(from, bar.get());
            fractions.append(fraction);
        });
    }

    KVSlider *slider() const { return bar->playerProgressView(); }

    // A press and release on the slider's track band at x.
    void clickSliderAt(double x) { click(slider(), QPointF(x, XXMusicPlayerControlBar::kSliderPadding + 3)); }

    // Declared ahead of the bar so that the fake services outlive it: members are destroyed in
    // reverse order.
    kv::test::FakeMediaServicesScope services;
    std::unique_ptr<XXMusicPlayerControlBar> bar;
    QList<double> fractions;
};

// A click is reported as value / 100, with the top end replaced by 0.999: x = 784 is value 98 and
// gives 0.98, but x = 792 is value 99 and already gives 0.999, as does the far end at 800. A seek
// from the slider therefore stays short of the very end of the track.
TEST_F(MusicControlBarTest, SliderReportsAFractionCappedBelowTheEnd)
{
    // The slider is 800 wide: x / 8 is its value.
    const struct
    {
        double x;
        double fraction;
    } cases[] = {{400, 0.5}, {8, 0.01}, {784, 0.98}, {792, 0.999}, {800, 0.999}};
    for (const auto &c : cases) {
        // Cleared per row, so the size check below proves exactly one report for a press and
        // release together.
        fractions.clear();
        clickSliderAt(c.x);
        ASSERT_EQ(fractions.size(), 1) << c.x;
        EXPECT_DOUBLE_EQ(fractions[0], c.fraction) << c.x;
    }
    // A value below zero (a slider whose range starts lower) reports 0.
    slider()->setMinValue(-10);
    fractions.clear();
    clickSliderAt(-8);
    ASSERT_EQ(fractions.size(), 1);
    // Proves that the slider really went negative, so the 0 reported comes from the bar's own
    // lower limit and not from the slider stopping at zero.
    EXPECT_LT(slider()->value(), 0);
    EXPECT_EQ(fractions[0], 0.0);
    // Without a block nothing is called and nothing breaks.
    bar->setPlayProgressChangedBlock({});
    clickSliderAt(400);
}

// Labels and slider round differently. At 9'999 of 10'000 ms the label rounds up to 00:00:10,
// while the percent is cut down to 99, so the slider reaches 100 only when the time equals the
// length. A length of 0 must give 0 and not divide by zero.
TEST_F(MusicControlBarTest, ProgressRefreshReadsThePlayer)
{
    kv::test::FakeMediaPlayer player;
    kv::MediaPlayer *current = nullptr;
    int reads = 0;
    // Player and counter are captured by reference, so a row can swap the player without
    // installing a new block.
    bar->setReadMediaInfoBlock([&] {
        ++reads;
        return current;
    });
    const struct
    {
        qint64 time;
        qint64 length;
        const char *current;
        const char *total;
        // Whole percents are exact in a float, so they can be compared with plain equality. In the
        // last row the percent is about 99.9999999994, which a float would round to 100; it has to
        // be cut to 99 before it is narrowed.
        float value;
    } cases[] = {
        {1'234, 10'000, "00:00:01", "00:00:10", 12},
        {10'000, 10'000, "00:00:10", "00:00:10", 100},
        {9'999, 10'000, "00:00:10", "00:00:10", 99},
        {5'000, 0, "00:00:05", "00:00:00", 0},
        // A medium of a hundred thousand hours: the percent does not overflow.
        {359'999'999'998'000, 360'000'000'000'000, "99999999:59:58", "100000000:00:00", 99},
    };
    for (const auto &c : cases) {
        current = &player;
        player.timeMs = c.time;
        player.lengthMs = c.length;
        bar->updateMediaProgress();
        EXPECT_EQ(bar->currentTimeLab()->text(), QString::fromLatin1(c.current)) << c.time;
        EXPECT_EQ(bar->totalTimeLab()->text(), QString::fromLatin1(c.total)) << c.time;
        EXPECT_EQ(slider()->value(), c.value) << c.time;
        EXPECT_EQ(slider()->value(), std::floor(slider()->value()));
    }
    // No player: zero everywhere.
    current = nullptr;
    // The last row left large times and a slider at 99, so these zeros show an actual reset and
    // not leftovers.
    bar->updateMediaProgress();
    EXPECT_EQ(bar->currentTimeLab()->text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(bar->totalTimeLab()->text(), QStringLiteral("00:00:00"));
    EXPECT_EQ(slider()->value(), 0);
    // No block: the same.
    bar->setReadMediaInfoBlock({});
    // The player is put back on purpose: if the removed block were still used, the total would
    // show the long medium again instead of zero.
    current = &player;
    bar->updateMediaProgress();
    EXPECT_EQ(bar->totalTimeLab()->text(), QStringLiteral("00:00:00"));
    // Five rows plus the refresh without a player make six, so each refresh asks the block once,
    // and the one after the block was removed does not ask.
    EXPECT_EQ(reads, 6);
}

// During a drag the slider belongs to the user. A refresh still writes both labels, but it must
// leave the value alone or the knob would jump from under the pointer.
TEST_F(MusicControlBarTest, WhileDraggedTheLabelsMoveButNotTheSlider)
{
    kv::test::FakeMediaPlayer player;
    player.timeMs = 2'000;
    player.lengthMs = 10'000;
    bar->setReadMediaInfoBlock([&]() -> kv::MediaPlayer * { return &player; });
    bar->updateMediaProgress();
    ASSERT_EQ(slider()->value(), 20);
    // Press on the knob (at 20% of 800) and hold.
    sendMouse(slider(), QEvent::MouseButtonPress, QPointF(160, XXMusicPlayerControlBar::kHeight / 2.0 - 20));
    // The first press uses a computed point. If that misses the knob, press again at the centre of
    // the knob's real frame, so the test does not depend on its exact height.
    if (!bar->isDragProgress())
        sendMouse(slider(), QEvent::MouseButtonPress, slider()->valueView().frame.center());
    ASSERT_TRUE(bar->isDragProgress());
    // 7'000 of 20'000 ms is 35%, different from the 20% on show, so both the frozen value during
    // the drag and the catching up after it can be seen.
    player.timeMs = 7'000;
    player.lengthMs = 20'000;
    bar->updateMediaProgress();
    EXPECT_EQ(bar->currentTimeLab()->text(), QStringLiteral("00:00:07"));
    EXPECT_EQ(bar->totalTimeLab()->text(), QStringLiteral("00:00:20"));
    EXPECT_EQ(slider()->value(), 20);
    sendMouse(slider(), QEvent::MouseButtonRelease, slider()->valueView().frame.center());
    EXPECT_FALSE(bar->isDragProgress());
    // Letting go is followed by an ordinary refresh, which is what brings the slider to the
    // player's position.
    bar->updateMediaProgress();
    EXPECT_EQ(slider()->value(), 35);
}

struct ModeCase
{
    qint64 mode;
    // Common start of the picture names; the test appends _disable, _normal and _horver, spelled
    // as the resources are.
    const char *stem;
    const char *tip;
};

// Each mode sets three pictures and a tooltip together. A mode outside 0 to 2 is not rejected but
// gets the random look.
TEST_F(MusicControlBarTest, PlayModesPicturesAndTooltips)
{
    const ModeCase cases[] = {{0, "music_list_mode", "DL_Loop_Play_Mode"},
                              {1, "music_single_mode", "DL_Single_Play_Mode"},
                              {2, "music_random_mode", "DL_Random_Play_Mode"}};
    KVHoverImgBtn *button = bar->playModeBtn();
    EXPECT_TRUE(button->normalImage().isNull()); // nothing before the owner's first call
    for (const ModeCase &c : cases) {
        bar->updatePlayModel(c.mode);
        const QString stem = QString::fromLatin1(c.stem);
        EXPECT_EQ(button->disableImage(), picture(stem + QStringLiteral("_disable"))) << c.mode;
        EXPECT_EQ(button->normalImage(), picture(stem + QStringLiteral("_normal"))) << c.mode;
        EXPECT_EQ(button->hoverImage(), picture(stem + QStringLiteral("_horver"))) << c.mode;
        EXPECT_EQ(button->toolTip(), english(QString::fromLatin1(c.tip))) << c.mode;
        // Without this, the comparisons above could pass on two empty pictures when a resource
        // name is wrong.
        EXPECT_FALSE(button->normalImage().isNull());
    }
    // The low 32 bits of 1 << 40 are all zero, so a mode narrowed to a 32-bit integer would turn
    // into 0 and wrongly show the list look.
    for (const qint64 other : {qint64(3), qint64(-1), qint64(1) << 40}) {
        bar->updatePlayModel(other);
        EXPECT_EQ(button->normalImage(), picture(QStringLiteral("music_random_mode_normal")));
        EXPECT_EQ(button->toolTip(), english(QStringLiteral("DL_Random_Play_Mode")));
    }
}

// The play button shows what a click will do, not what is going on: state true gives the
// music_stop pictures and the pause tooltip, state false the music_start pictures and the play
// tooltip.
TEST_F(MusicControlBarTest, PlayStateVolumeAndStartingLook)
{
    KVHoverImgBtn *play = bar->controlBtn();
    // The pause look, with no tooltip, until the owner says otherwise.
    EXPECT_EQ(play->normalImage(), picture(QStringLiteral("music_stop_normal")));
    EXPECT_TRUE(play->toolTip().isEmpty());
    bar->updatePlayerState(false);
    EXPECT_EQ(play->normalImage(), picture(QStringLiteral("music_start_normal")));
    EXPECT_EQ(play->hoverImage(), picture(QStringLiteral("music_start_horver")));
    EXPECT_EQ(play->disableImage(), picture(QStringLiteral("music_start_disable")));
    EXPECT_EQ(play->toolTip(), english(QStringLiteral("DL_Play")));
    bar->updatePlayerState(true);
    EXPECT_EQ(play->normalImage(), picture(QStringLiteral("music_stop_normal")));
    EXPECT_EQ(play->toolTip(), english(QStringLiteral("DL_Pause")));

    KVHoverImgBtn *volume = bar->volumeBtn();
    EXPECT_EQ(volume->toolTip(), english(QStringLiteral("DL_Volume_Control")));
    // The flag says whether there is any volume. Only the pictures follow it; the tooltip stays
    // the same.
    bar->updateVolumeState(false);
    EXPECT_EQ(volume->normalImage(), picture(QStringLiteral("music_zero_volume_normal")));
    EXPECT_EQ(volume->hoverImage(), picture(QStringLiteral("music_zero_volume_horver")));
    EXPECT_EQ(volume->disableImage(), picture(QStringLiteral("music_zero_volume_disable")));
    EXPECT_EQ(volume->toolTip(), english(QStringLiteral("DL_Volume_Control")));
    bar->updateVolumeState(true);
    EXPECT_EQ(volume->normalImage(), picture(QStringLiteral("music_volume_normal")));

    EXPECT_EQ(bar->previousBtn()->normalImage(), picture(QStringLiteral("music_previous_normal")));
    EXPECT_EQ(bar->previousBtn()->toolTip(), english(QStringLiteral("DL_Previous_Track")));
    EXPECT_EQ(bar->nextBtn()->hoverImage(), picture(QStringLiteral("music_next_horver")));
    EXPECT_EQ(bar->nextBtn()->toolTip(), english(QStringLiteral("DL_Next_Track")));
    EXPECT_EQ(bar->downloadBtn()->title(), english(QStringLiteral("DL_Download")));
    EXPECT_EQ(bar->shareBtn()->title(), english(QStringLiteral("DL_Share")));
    EXPECT_EQ(bar->playListBtn()->toolTip(), english(QStringLiteral("DL_Play_List")));
}

// The button is sized to its title, which starts as the three-digit placeholder 000, so a new
// count has to update the title and the width together.
TEST_F(MusicControlBarTest, PlayListButtonShowsTheCountAtItsWidth)
{
    KVHorverTitleAndImgBtn *list = bar->playListBtn();
    EXPECT_EQ(list->title, QStringLiteral("000"));
    const double threeDigits = list->effectiveWidth();
    EXPECT_GT(threeDigits, 0);
    EXPECT_EQ(bar->playListBtnWidthConstraint(), threeDigits);
    // The constraint keeps the fractional width, while a widget has whole pixels. Rounding up
    // keeps the last digit from being cut off.
    EXPECT_EQ(list->width(), int(std::ceil(threeDigits)));

    bar->updatePlayListCount(12);
    EXPECT_EQ(list->title, QStringLiteral("12"));
    EXPECT_EQ(bar->playListBtnWidthConstraint(), list->effectiveWidth());
    EXPECT_LT(bar->playListBtnWidthConstraint(), threeDigits);
    EXPECT_EQ(list->width(), int(std::ceil(list->effectiveWidth())));

    // A count that makes no sense is shown as given; the button keeps a width.
    bar->updatePlayListCount(-3);
    EXPECT_EQ(list->title, QStringLiteral("-3"));
    EXPECT_GT(bar->playListBtnWidthConstraint(), 0);
}

TEST_F(MusicControlBarTest, EveryButtonCallsItsBlock)
{
    // Has to exist before the first click, since the buttons send their click through a delay that
    // this clock drives.
    kv::test::FakeClock clock;
    QStringList calls;
    bar->setPlayOrPauseBlock([&] { calls << QStringLiteral("play"); });
    bar->setProviousMusicBlock([&] { calls << QStringLiteral("previous"); });
    bar->setNextMusicBlock([&] { calls << QStringLiteral("next"); });
    bar->setPlayModelChangeBlock([&](XXMusicPlayerControlBar *from) {
        EXPECT_EQ(from, bar.get());
        calls << QStringLiteral("mode");
    });
    bar->setClickVolumeBlock([&] { calls << QStringLiteral("volume"); });
    bar->setShowMusicListBlock([&] { calls << QStringLiteral("list"); });
    bar->setDownloadMusicBlock([&] { calls << QStringLiteral("download"); });
    bar->setShareMusicBlock([&] { calls << QStringLiteral("share"); });
    bool volumeReported = false;
    bar->setVolumeProgressChangedBlock([&](double) { volumeReported = true; });
    // Pairs each button with the one name its block records, so a block wired to the wrong button
    // shows up as the wrong name and a double call as a list of two.
    const QList<QPair<QWidget *, QString>> buttons = {
        {bar->controlBtn(), QStringLiteral("play")},     {bar->previousBtn(), QStringLiteral("previous")},
        {bar->nextBtn(), QStringLiteral("next")},        {bar->playModeBtn(), QStringLiteral("mode")},
        {bar->volumeBtn(), QStringLiteral("volume")},    {bar->playListBtn(), QStringLiteral("list")},
        {bar->downloadBtn(), QStringLiteral("download")}, {bar->shareBtn(), QStringLiteral("share")},
    };
    for (const auto &[button, name] : buttons) {
        calls.clear();
        click(button, QPointF(button->width() / 2.0, button->height() / 2.0));
        EXPECT_TRUE(calls.isEmpty()) << name.toStdString(); // sent 0.1 s after the click
        clock.advance(100ms);
        EXPECT_EQ(calls, QStringList{name});
    }
    // Pressing the volume button only calls its click block; it must not be taken for a change of
    // volume.
    EXPECT_FALSE(volumeReported);

    // Blocks not set are skipped.
    XXMusicPlayerControlBar bare;
    // The casts give the braced list a single element type, QWidget *.
    for (QWidget *button : {static_cast<QWidget *>(bare.controlBtn()), static_cast<QWidget *>(bare.shareBtn())})
        click(button, QPointF(button->width() / 2.0, button->height() / 2.0));
    // The delayed clicks fall due here, while the bare bar still exists, so the empty blocks are
    // really reached.
    clock.advance(100ms);
}

// Each call replaces the one still waiting and takes effect 0.5 s after it was made. A quick off
// and on, as around a track change, therefore causes no flicker.
TEST_F(MusicControlBarTest, DeferredEnablingTakesOnlyTheLastCall)
{
    kv::test::FakeClock clock;
    // Snapshot of the four controls that the call governs, in the order play, next, previous,
    // slider, so one comparison covers them all.
    const auto playbackEnabled = [this] {
        return QList<bool>{bar->controlBtn()->isEnable(), bar->nextBtn()->isEnable(),
                           bar->previousBtn()->isEnable(), slider()->enable()};
    };
    const QList<bool> allOn{true, true, true, true};
    const QList<bool> allOff{false, false, false, false};

    // NO then YES within 0.5 s: nothing is ever disabled.
    bar->enableOperate(false);
    // 40 steps of 10 ms make 400 ms, which leaves the first call still waiting when the second one
    // replaces it.
    for (int i = 0; i < 40; ++i) {
        clock.advance(10ms);
        ASSERT_EQ(playbackEnabled(), allOn) << i;
    }
    bar->enableOperate(true);
    // Covers a full second, past both due times: the dropped call would have fired 100 ms into
    // this loop. Checking after each 10 ms step catches even a short disabling that a check at the
    // end would miss.
    for (int i = 0; i < 100; ++i) {
        clock.advance(10ms);
        ASSERT_EQ(playbackEnabled(), allOn) << i;
    }

    // A lone NO takes effect 0.5 s after the call, on the playback controls only.
    bar->enableOperate(false);
    // 490 ms and then 10 ms more pin the delay from both sides.
    clock.advance(490ms);
    EXPECT_EQ(playbackEnabled(), allOn);
    clock.advance(10ms);
    EXPECT_EQ(playbackEnabled(), allOff);
    EXPECT_TRUE(bar->playModeBtn()->isEnable());
    EXPECT_TRUE(bar->volumeBtn()->isEnable());
    EXPECT_TRUE(bar->playListBtn()->isEnable);
    EXPECT_TRUE(bar->downloadBtn()->isEnable());
    EXPECT_TRUE(bar->shareBtn()->isEnable());
    bar->enableOperate(true);
    clock.advance(500ms);
    EXPECT_EQ(playbackEnabled(), allOn);

    // A bar released with a call still waiting is not called back.
    bar->enableOperate(false);
    bar.reset();
    // Runs well past the 0.5 s due time, so a call that was still queued would now reach a
    // destroyed bar.
    clock.advance(1s);
}

TEST_F(MusicControlBarTest, ShowAndHideFlipOnlyOnAChange)
{
    ASSERT_FALSE(bar->isHidden());
    bar->showControlBar();
    EXPECT_FALSE(bar->isHidden());
    // The play button drops its hover look on every flip.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    // The bar sits away from the pointer, so the enter event is sent by hand. The check after it
    // makes sure there is a hover look to lose before the bar is hidden.
    QApplication::sendEvent(bar->controlBtn(), &enter);
    ASSERT_TRUE(bar->controlBtn()->mouseEnter());
    bar->hiddenControlBar();
    EXPECT_TRUE(bar->isHidden());
    EXPECT_FALSE(bar->controlBtn()->mouseEnter());
    bar->hiddenControlBar();
    EXPECT_TRUE(bar->isHidden());
    bar->showControlBar();
    EXPECT_FALSE(bar->isHidden());
}

TEST_F(MusicControlBarTest, LooksAsAUserSeesIt)
{
    QWidget window;
    window.resize(800, XXMusicPlayerControlBar::kHeight);
    kv::media::musicview::fillWith(&window, QColor(200, 200, 200));
    // The window becomes the bar's QObject parent and would delete it on destruction, while the
    // fixture's unique_ptr holds it too. That is why the parent has to be taken away again before
    // the window goes out of scope.
    bar->setParent(&window);
    bar->move(0, 0);
    bar->updatePlayerState(false);
    bar->updatePlayModel(0);
    bar->updatePlayListCount(12);
    kv::test::FakeMediaPlayer player;
    // 30'000 of 120'000 ms is 25%, so the played part covers x = 0 to 200 of 800. The samples at x
    // = 100 and x = 600 lie well inside either part.
    player.timeMs = 30'000;
    player.lengthMs = 120'000;
    bar->setReadMediaInfoBlock([&]() -> kv::MediaPlayer * { return &player; });
    bar->updateMediaProgress();
    window.show();
    const QImage image = grabbed(&window, QStringLiteral("control_bar"));
    const double dpr = image.devicePixelRatio();
    // Takes logical coordinates and scales them to the image's own pixels, so the same sample
    // points work on a high-density screen.
    const auto at = [&](double x, double y) { return QColor(image.pixel(int(x * dpr), int(y * dpr))); };
    const double trackY = XXMusicPlayerControlBar::kSliderPadding + 2;
    // The played quarter of the track is red, the rest grey; above the backdrop the window
    // shows through, below it the backdrop darkens it.
    EXPECT_TRUE(near(at(100, trackY), QColor(234, 102, 93), 20)) << at(100, trackY).name().toStdString();
    EXPECT_TRUE(near(at(600, trackY), QColor(67, 67, 67), 20)) << at(600, trackY).name().toStdString();
    EXPECT_TRUE(near(at(400, 10), QColor(200, 200, 200), 2));
    // The backdrop leaves 60% of the window's grey: 200 × 0.6 = 120.
    EXPECT_TRUE(near(at(400, 70), QColor(120, 120, 120), 6)) << at(400, 70).name().toStdString();
    // The play button's picture and the time texts are drawn.
    const QRect play = bar->controlBtn()->geometry();
    // The backdrop around the button is near 120, so a lightness above 170 can only come from the
    // picture. The count is kept low because its exact shape does not matter here.
    int lit = 0;
    for (int y = play.top(); y <= play.bottom(); ++y)
        for (int x = play.left(); x <= play.right(); ++x)
            lit += QColor(at(x, y)).lightness() > 170 ? 1 : 0;
    EXPECT_GT(lit, 20);
    EXPECT_EQ(bar->currentTimeLab()->text(), QStringLiteral("00:00:30"));
    EXPECT_EQ(bar->totalTimeLab()->text(), QStringLiteral("00:02:00"));
    bar->setParent(nullptr); // the fixture owns it
}

// ---- the volume bar -----------------------------------------------------------------------

class MusicVolumeBarTest : public ::testing::Test
{
protected:
    // The bar is neither shown nor resized here; a test that needs geometry or visibility sets it
    // up itself.
    void SetUp() override { bar = std::make_unique<KVMusicVolumeBar>(); }

    KVSlider *slider() const { return bar->volumeProgressView(); }

    kv::test::FakeMediaServicesScope services;
    std::unique_ptr<KVMusicVolumeBar> bar;
};

// The slider keeps the fraction of a percent, while the label cuts it off: 0.505 gives 50.5 and
// "50%". For 0.29 the product in double is just under 29, so the label reads "28%" although the
// slider, as a float, holds 29.
TEST_F(MusicVolumeBarTest, ShowsTheVolumeInWholePercent)
{
    EXPECT_TRUE(bar->isHidden());
    EXPECT_FALSE(bar->inAnimation());
    EXPECT_FALSE(bar->isVisible());
    EXPECT_TRUE(slider()->isVertical());
    EXPECT_EQ(slider()->padding(), KVMusicVolumeBar::kSliderPadding);
    const struct
    {
        double volume;
        float value;
        const char *text;
    } cases[] = {{0.505, 50.5f, "50%"}, {1.0, 100, "100%"}, {0.0, 0, "0%"}, {0.999, 99.9f, "99%"}, {0.29, 29, "28%"}};
    for (const auto &c : cases) {
        bar->updateVolumeProgress(c.volume);
        EXPECT_FLOAT_EQ(slider()->value(), c.value) << c.volume;
        EXPECT_EQ(bar->volumeValueLab()->text(), QString::fromLatin1(c.text)) << c.volume;
    }
    // No number: the label reads 0% and the slider keeps its value.
    bar->updateVolumeProgress(std::nan(""));
    EXPECT_EQ(bar->volumeValueLab()->text(), QStringLiteral("0%"));
}

// The two directions use different scales: the owner sets the volume as 0 to 1, while the bar
// reports it as 0 to 100.
TEST_F(MusicVolumeBarTest, NothingChangesWhileDraggedAndReleasesReport)
{
    QList<double> reported;
    bar->setVolumeProgressChangedBlock([&](double value) { reported.append(value); });
    // Without a proper size, the knob's frame and the release point below would mean nothing.
    bar->resize(KVMusicVolumeBar::kWidth, KVMusicVolumeBar::kHeight);
    bar->updateVolumeProgress(0.5);
    sendMouse(slider(), QEvent::MouseButtonPress, slider()->valueView().frame.center());
    ASSERT_TRUE(slider()->isDragged());
    // While the knob is held, the owner's value is dropped for both the slider and the label, so
    // the two keep agreeing.
    bar->updateVolumeProgress(0.9);
    EXPECT_FLOAT_EQ(slider()->value(), 50);
    EXPECT_EQ(bar->volumeValueLab()->text(), QStringLiteral("50%"));
    // Released at a quarter of the height from the bottom: 25 is reported.
    const double h = slider()->height();
    // y counts from the top and the slider fills from the bottom, so three quarters of the way
    // down is 25%.
    sendMouse(slider(), QEvent::MouseButtonRelease, QPointF(KVMusicVolumeBar::kSliderPadding + 1, h * 0.75));
    // One report for the whole gesture, so the press on the knob sent none.
    ASSERT_EQ(reported.size(), 1);
    EXPECT_NEAR(reported[0], 25, 0.01);
    bar->updateVolumeProgress(0.9);
    EXPECT_EQ(bar->volumeValueLab()->text(), QStringLiteral("90%"));
}

// The bar's own isHidden() is the state asked for and changes as soon as a call is accepted;
// QWidget::isHidden() is what is on screen and changes to hidden only when the fade-out ends. Keep
// the two apart when changing this code. The fade-in is done within 300 ms and the fade-out within
// 200 ms.
TEST_F(MusicVolumeBarTest, FadesFollowTheirIgnoreRules)
{
    // Steps the animations by hand, so the test can stop in the middle of a fade without real
    // waiting.
    kv::test::ManualAnimationDriver driver;
    // A hide during the fade-in is ignored: the bar ends fully shown.
    bar->showVolumeBar();
    EXPECT_FALSE(bar->isHidden());
    EXPECT_TRUE(bar->inAnimation());
    EXPECT_TRUE(bar->isVisible() || !bar->isHidden());
    EXPECT_EQ(bar->alphaValue(), 0);
    driver.advance(100ms);
    EXPECT_GT(bar->alphaValue(), 0);
    EXPECT_LT(bar->alphaValue(), 1);
    // Ignored as a whole: the call does not even change the state asked for, as the next check
    // shows.
    bar->hiddenVolumeBar();
    EXPECT_FALSE(bar->isHidden());
    driver.advance(200ms);
    EXPECT_FALSE(bar->inAnimation());
    EXPECT_FALSE(bar->isHidden());
    EXPECT_DOUBLE_EQ(bar->alphaValue(), 1.0);
    EXPECT_FALSE(bar->QWidget::isHidden());

    // A fade-out ends hidden at alpha 0.2.
    bar->hiddenVolumeBar();
    EXPECT_TRUE(bar->isHidden());
    EXPECT_TRUE(bar->inAnimation());
    driver.advance(100ms);
    // Halfway through the fade-out the widget has to stay on screen, or there would be nothing
    // left to see fading.
    EXPECT_FALSE(bar->QWidget::isHidden());
    driver.advance(100ms);
    EXPECT_FALSE(bar->inAnimation());
    EXPECT_TRUE(bar->QWidget::isHidden());
    EXPECT_NEAR(bar->alphaValue(), KVMusicVolumeBar::kFadedOutAlpha, 1e-9);

    // A show during a fade-out says "shown" but starts nothing: the view ends hidden, and the
    // next show shows it again.
    bar->showVolumeBar();
    driver.advance(300ms);
    bar->hiddenVolumeBar();
    driver.advance(50ms);
    // 50 ms into the fade-out, this changes only the state asked for; the running fade goes on and
    // hides the widget when it ends.
    bar->showVolumeBar();
    EXPECT_FALSE(bar->isHidden());
    driver.advance(200ms);
    EXPECT_TRUE(bar->QWidget::isHidden());
    EXPECT_FALSE(bar->isHidden());
    // The state already says shown while the widget is hidden. A show that returned early on that
    // state alone would leave the bar out of sight for good.
    bar->showVolumeBar();
    driver.advance(300ms);
    EXPECT_FALSE(bar->QWidget::isHidden());
    EXPECT_DOUBLE_EQ(bar->alphaValue(), 1.0);
}

TEST_F(MusicVolumeBarTest, LooksAsAUserSeesIt)
{
    kv::test::ManualAnimationDriver driver;
    QWidget window;
    window.resize(100, 160);
    // Over plain white the expected box colour can be worked out: 255 × 0.15 is about 38.
    kv::media::musicview::fillWith(&window, QColor(255, 255, 255));
    bar->setParent(&window);
    bar->move(30, 20);
    window.show();
    bar->updateVolumeProgress(0.5);
    bar->showVolumeBar();
    // Runs the fade-in to its end; a bar still partly transparent would give lighter pixels than
    // expected.
    driver.advance(300ms);
    const QImage image = grabbed(&window, QStringLiteral("volume_bar"));
    const double dpr = image.devicePixelRatio();
    const auto at = [&](double x, double y) { return QColor(image.pixel(int(x * dpr), int(y * dpr))); };
    // The box is black at 0.85 over white; its corner is rounded; the slider's lower half
    // is red and its upper half grey.
    EXPECT_TRUE(near(at(30 + 5, 20 + 60), QColor(38, 38, 38), 6)) << at(35, 80).name().toStdString();
    EXPECT_TRUE(near(at(30, 20), QColor(255, 255, 255), 40));
    // The track's frame is in slider coordinates, so it is moved by the slider's place in the bar
    // and then by the bar's place in the window, (30, 20).
    const QRectF track = slider()->unSelectView().frame.translated(slider()->pos() + QPointF(30, 20));
    const QPointF lower(track.center().x(), track.bottom() - track.height() / 4);
    // At 50% the knob sits in the middle. One eighth from the top and one quarter from the bottom
    // keep both samples away from it.
    const QPointF upper(track.center().x(), track.top() + track.height() / 8);
    EXPECT_GT(at(lower.x(), lower.y()).red(), 120) << at(lower.x(), lower.y()).name().toStdString();
    EXPECT_LT(at(upper.x(), upper.y()).red(), 110) << at(upper.x(), upper.y()).name().toStdString();
    EXPECT_EQ(bar->volumeValueLab()->text(), QStringLiteral("50%"));
    int lit = 0;
    const QRect label = bar->volumeValueLab()->geometry().translated(30, 20);
    // The box behind the label is near 38, so pixels lighter than 150 belong to the text.
    for (int y = label.top(); y <= label.bottom(); ++y)
        for (int x = label.left(); x <= label.right(); ++x)
            lit += at(x, y).lightness() > 150 ? 1 : 0;
    EXPECT_GT(lit, 8);
    bar->setParent(nullptr); // the fixture owns it
}

} // namespace
