// The video window on a real X display with the real player: the clip from this computer and
// from the simulated box over HTTP plays, shows its picture on the screen, ends into the end
// overlay and opens again; bad media fail without harm and a hanging address never holds up
// closing. What a user does is done through the X server (XTest): the red button closes the
// window with and without a window manager, the centre button replays an ended clip with its
// picture, and a chosen subtitle's text shows over the moving picture.

#include "tests/media/video/MoviePlayerTestKit.h"

#include "media/common/XXMoviePlayerDelegate.h"
#include "media/video/XXPlayerBtn.h"
#include "media/video/XXPlayerControlBar.h"
#include "media/video/XXPlayerTitleBar.h"
#include "media/video/XXSubtitleBar.h"
#include "platform/gui/ScreenPicture.h"
#include "platform/media/LibVlc.h"
#include "tests/support/gui/XDesktop.h"
#include "ui/widgets/ZNSwitch.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/ScreenShots.h"
#include "tests/support/BoxStorageFolder.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

namespace kv::media {
namespace {

using test::kEnded;
using test::kError;
using test::record;

// A real video output, no sound device, and short caches so the clip plays to its end.
const bool kArguments = (LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--file-caching=50"),
                                                     QStringLiteral("--network-caching=50")}),
                         true);

bool near(QColor pixel, QColor expected)
{
    return std::abs(pixel.red() - expected.red()) < 60 && std::abs(pixel.green() - expected.green()) < 60
        && std::abs(pixel.blue() - expected.blue()) < 60;
}

class MovieWindowOnScreen : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kArguments); }

    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        clip = kv::test::TestMedia::shared().clip();
        ASSERT_FALSE(clip.isEmpty());
        ASSERT_TRUE(QFile::copy(clip, storage.filePath(QStringLiteral("clip.mp4"))));
        box = std::make_unique<kv::sim::SimBox>(storage.path());
        ASSERT_TRUE(box->start());
    }
    void TearDown() override
    {
        world.reset();
        kv::test::drainEvents();
    }

    QString boxAddress(const QString &boxPath) const
    {
        return QStringLiteral("http://127.0.0.1:") + QString::number(box->http().port())
            + kv::sim::SimBoxMedia::fileUri(boxPath);
    }
    XXMoviePlayerController *open(const XXFileModelPtr &model)
    {
        world->open({model});
        loadingAtOpen = world->controller()->loadingView() != nullptr;
        auto *window = world->window()->window();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window));
        return world->controller();
    }
    // The screen over the controller's view, as the user sees it: the picture, and whatever
    // lies over it, after the X server has put it together.
    QImage grabView(XXMoviePlayerController *c) const
    {
        const QPoint at = c->mapToGlobal(QPoint(0, 0));
        return QGuiApplication::primaryScreen()->grabWindow(0, at.x(), at.y(), c->width(), c->height()).toImage();
    }
    // Where the clip's quadrants lie: the picture fitted into the view, letterboxed.
    static QList<QPair<QPoint, QColor>> quadrants(QSize view)
    {
        const double scale = std::min(view.width() / 160.0, view.height() / 120.0);
        const QSizeF picture(160 * scale, 120 * scale);
        const QPointF origin((view.width() - picture.width()) / 2, (view.height() - picture.height()) / 2);
        auto at = [&](double x, double y) {
            return QPoint(int(origin.x() + x * picture.width()), int(origin.y() + y * picture.height()));
        };
        return {{at(0.15, 0.15), Qt::red}, {at(0.85, 0.15), Qt::green}, {at(0.85, 0.8), Qt::blue}, {at(0.15, 0.8), Qt::white}};
    }

    bool loadingAtOpen = false;
    QString clip;
    kv::test::BoxStorageFolder storage;
    std::unique_ptr<kv::sim::SimBox> box;
    std::unique_ptr<test::MovieWindowWorld> world = std::make_unique<test::MovieWindowWorld>();
};

// The clip is 20 s long and is taken to its last seconds once its picture was read: the 3 s
// clip could end before a test process the machine held up had read its picture, and the end
// overlay then lay over it.
TEST_F(MovieWindowOnScreen, TheClipPlaysFromThisComputerAndFromTheBoxEndsAndOpensAgain)
{
    ASSERT_TRUE(QDir(storage.path()).mkdir(QStringLiteral("long")));
    const QString longClip = storage.filePath(QStringLiteral("long/clip.mp4"));
    ASSERT_TRUE(QFile::copy(kv::test::TestMedia::shared().longClip(), longClip));
    struct Source
    {
        const char *name;
        std::function<QString()> path;
    };
    const Source sources[] = {
        {"local", [&] { return longClip; }},
        {"box", [&] { return boxAddress(QStringLiteral("/long/clip.mp4")); }},
    };
    for (const Source &source : sources) {
        SCOPED_TRACE(source.name);
        world.reset();
        kv::test::drainEvents();
        world = std::make_unique<test::MovieWindowWorld>();
        bool loadingSeen = false;
        // The end overlay comes later than the ended notice (half a second on the window's
        // clock, which the controller's own suite steps); here: not at the notice itself.
        int endedNotices = 0;
        bool overlayAtEndedNotice = true;
        qint64 timeAtEndedNotice = -1;
        auto ended = NotificationCenter::defaultCenter().observe(kEnded, [&](const Notification &) {
            ++endedNotices;
            overlayAtEndedNotice = world->controller()->playOverView() && world->controller()->playOverView()->isVisible();
            if (const kv::MediaPlayer *player = world->controller()->player())
                timeAtEndedNotice = player->time();
        });
        XXMoviePlayerController *c = open(record(source.path(), QStringLiteral("clip.mp4"), 0));
        ASSERT_NE(c, nullptr);
        loadingSeen = loadingAtOpen;
        EXPECT_EQ(world->posted.begun(), QStringList{QStringLiteral("clip.mp4")});
        ASSERT_TRUE(kv::test::waitUntil([&] { return c->fixVideoTimes() >= 2 && c->displayAlpha() == 1.0; }, 8000))
            << "the picture shows after the second nudge";
        EXPECT_TRUE(loadingSeen);
        EXPECT_EQ(c->loadingView(), nullptr);
        EXPECT_EQ(c->playTitleBar()->titleLab()->text(), QStringLiteral("clip.mp4"));
        EXPECT_EQ(world->posted.count(kError), 0);

        // The picture on the screen: the clip's four colours, not black.
        QImage shot;
        const auto where = quadrants(c->size());
        const bool drawn = kv::test::waitUntil([&] {
            shot = grabView(c);
            for (const auto &[at, colour] : where)
                if (!near(shot.pixelColor(at), colour))
                    return false;
            return true;
        }, 5000);
        kv::test::saveShot(shot, QStringLiteral("movie-window-%1").arg(QLatin1String(source.name)));
        EXPECT_TRUE(drawn) << "top left " << shot.pixelColor(where[0].first).name().toStdString() << ", bottom right "
                           << shot.pixelColor(where[2].first).name().toStdString();

        // Taken to its last seconds by steps forward, as the arrow key takes it, each step once
        // the one before has landed, so the test waits for no more of it.
        ASSERT_NE(c->player(), nullptr);
        const qint64 length = c->player()->length();
        ASSERT_GT(length, 10000);
        // Stepping stops well before the end: a step pressed as the clip ends plays it again.
        for (int step = 0; step < 8 && endedNotices == 0 && c->player() && c->player()->time() < length - 8000; ++step) {
            const qint64 before = c->player()->time();
            c->seekForward();
            kv::test::waitUntil([&] { return !c->player() || c->player()->time() > before + 2000; }, 5000);
        }

        // The end: the overlay half a second after the ended notification.
        ASSERT_TRUE(kv::test::waitUntil([&] { return c->playOverView() && c->playOverView()->isVisible(); }, 8000));
        ASSERT_EQ(endedNotices, 1);
        // Where the clip was at the notice: at its end, not where a step had taken it.
        EXPECT_GE(timeAtEndedNotice, length - XXMoviePlayerController::kSeekEndMarginMs) << "length " << length;
        EXPECT_FALSE(overlayAtEndedNotice);
        EXPECT_EQ(world->posted.count(kEnded), 1);
        EXPECT_EQ(world->posted.count(kMediaPlayerEnd), 1);
        EXPECT_EQ(c->player(), nullptr);
        kv::test::saveShot(grabView(c), QStringLiteral("movie-window-%1-end").arg(QLatin1String(source.name)));

        // Play/pause opens it again.
        world->posted.clear();
        // That an open hides the picture until its size is known is the state table's test,
        // with the fake player; here the real one only has to play again and show it.
        c->playControlBar()->playOrPauseAction();
        EXPECT_TRUE(kv::test::waitUntil([&] { return world->posted.count(kMediaPlayerBegin) == 1; }, 8000));
        EXPECT_FALSE(c->playOverView()->isVisible());
        EXPECT_TRUE(kv::test::waitUntil([&] { return c->fixVideoTimes() >= 2 && c->displayAlpha() == 1.0; }, 8000));

        // Another record reuses the window and the controller.
        auto *windowController = world->window();
        world->posted.clear();
        windowController->playMovies({record(source.path(), QStringLiteral("clip.mp4"), 0)}, 0);
        EXPECT_TRUE(kv::test::waitUntil([&] { return world->posted.count(kMediaPlayerBegin) == 1; }, 3000));
        EXPECT_EQ(world->window(), windowController);
        EXPECT_EQ(windowController->playerController(), c);
    }
}

TEST_F(MovieWindowOnScreen, BadMediaFailWithoutHarmAndAHangingAddressDoesNotHoldUpClosing)
{
    const QString garbage = kv::test::TestMedia::shared().garbage();
    struct Case
    {
        const char *name;
        QString path;
        bool endsWithOverlay; // else fails with the error notification
    };
    const Case cases[] = {
        {"missing file", kv::test::TestMedia::shared().missing(), false},
        {"random bytes", garbage, true},
        {"404", boxAddress(QStringLiteral("/nothing.mp4")), false},
    };
    for (const Case &bad : cases) {
        SCOPED_TRACE(bad.name);
        world.reset();
        kv::test::drainEvents();
        world = std::make_unique<test::MovieWindowWorld>();
        XXMoviePlayerController *c = open(record(bad.path, QStringLiteral("bad.mkv")));
        if (bad.endsWithOverlay) {
            EXPECT_TRUE(kv::test::waitUntil([&] { return c->playOverView() && c->playOverView()->isVisible(); }, 8000));
        } else {
            EXPECT_TRUE(kv::test::waitUntil([&] { return world->posted.count(kError) == 1; }, 8000));
            EXPECT_TRUE(kv::test::waitUntil([&] { return c->player() == nullptr; }, 3000));
        }
        EXPECT_FALSE(XXKeepWake::shareManager().keepWake());
    }

    // An address that never answers: closing returns at once and lets everything go.
    world.reset();
    kv::test::drainEvents();
    world = std::make_unique<test::MovieWindowWorld>();
    kv::sim::SimBoxMedia::Script hang;
    hang.hang = true;
    box->media().script(QStringLiteral("/clip.mp4"), hang);
    XXMoviePlayerController *c = open(record(boxAddress(QStringLiteral("/clip.mp4")), QStringLiteral("clip.mp4")));
    ASSERT_NE(c->player(), nullptr);
    kv::test::waitUntil([] { return false; }, 500);
    EXPECT_TRUE(c->isLoading());
    // The loading box in the middle of the black window, its spinner turning.
    ASSERT_NE(c->loadingView(), nullptr);
    const QImage loading = grabView(c);
    kv::test::saveShot(loading, QStringLiteral("movie-window-loading"));
    const QPoint middle(c->width() / 2, c->height() / 2);
    bool spokes = false;
    for (int dx = -20; dx <= 20 && !spokes; ++dx)
        spokes = loading.pixelColor(middle + QPoint(dx, 0)).lightness() > 120;
    EXPECT_TRUE(spokes) << "the spinner's light spokes";
    EXPECT_LT(loading.pixelColor(QPoint(100, 300)).lightness(), 20) << "black around it";
    // Closing lets everything go without waiting for the address (a hang guard only).
    world->window()->close();
    EXPECT_TRUE(kv::test::waitUntil([&] { return !world->holder; }, 3000));
    EXPECT_TRUE(world->log.contains(QStringLiteral("XXMoviePlayerController dealloc")));
    EXPECT_TRUE(world->log.contains(QStringLiteral("XXMoviePlayerWindowController dealloc")));
}

// ---- what a user does, through the X server -------------------------------------------------

// The moving clip opened in a fresh window, its picture showing.
XXMoviePlayerController *openMoving(std::unique_ptr<test::MovieWindowWorld> &world, XXMoviePlayerDelegate *delegate = nullptr)
{
    world.reset();
    kv::test::drainEvents();
    world = std::make_unique<test::MovieWindowWorld>();
    world->open({record(kv::test::TestMedia::shared().movingClip(), QStringLiteral("moving.avi"), 0)});
    if (delegate)
        world->window()->setPlayerDelegate(delegate);
    XXMoviePlayerController *c = world->controller();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(world->window()->window()));
    EXPECT_TRUE(kv::test::waitUntil([&] { return c->displayAlpha() == 1.0 && c->player() && c->player()->isPlaying(); }, 8000));
    return c;
}

QPoint centreOf(const QWidget *widget)
{
    return widget->mapToGlobal(widget->rect().center());
}

TEST_F(MovieWindowOnScreen, TheRedButtonClosesTheWindowWithAndWithoutAWindowManager)
{
    for (const bool managed : {false, true}) {
        SCOPED_TRACE(managed ? "under a window manager" : "without a window manager");
        std::unique_ptr<kv::test::StandInWindowManager> manager;
        if (managed) {
            manager = std::make_unique<kv::test::StandInWindowManager>();
            ASSERT_TRUE(manager->isRunning()) << manager->error().toStdString();
        }
        XXMoviePlayerController *c = openMoving(world);
        ASSERT_NE(c, nullptr);
        XXMoviePlayerWindowController *windowController = world->window();
        // The window's own title names the file, for task bars and window lists.
        EXPECT_EQ(windowController->window()->windowTitle(), QStringLiteral("moving.avi"));

        // The round button over the shown title strip: its corners show the strip, not a
        // square of another colour. The strip is shown as a user shows it, by moving the
        // pointer over the picture, and moved over again while the test looks: the bars go
        // after two idle seconds, which a busy machine can let pass before the screen is read.
        kv::test::XPointer pointer;
        ASSERT_TRUE(pointer.isOpen());
        XXPlayerBtn *close = windowController->closeButton();
        // The controller fills the window from its top left, so window points are its points.
        const QPoint at = close->mapTo(windowController->window(), QPoint(0, 0));
        const QPoint onPicture = c->mapToGlobal(QPoint(c->width() / 4, c->height() / 2));
        int moves = 0;
        QImage shot;
        ASSERT_TRUE(kv::test::waitUntil([&] {
            shot = grabView(c);
            const QColor strip = shot.pixelColor(at + QPoint(-3, close->height() / 2));
            if (strip.red() > 50 && strip.red() < 100) // the strip's grey 73
                return true;
            pointer.moveTo(onPicture + QPoint(++moves % 2, 0));
            return false;
        }, 20000)) << "the title strip beside the button: " << shot.pixelColor(at + QPoint(-3, close->height() / 2)).name().toStdString();
        kv::test::saveShot(shot, QStringLiteral("movie-window-buttons-%1").arg(managed ? QStringLiteral("wm") : QStringLiteral("bare")));
        const QColor beside = shot.pixelColor(at + QPoint(-3, close->height() / 2));
        const QColor corner = shot.pixelColor(at);
        const QColor middle = shot.pixelColor(at + QPoint(close->width() / 2, close->height() / 2));
        EXPECT_TRUE(near(corner, beside)) << "corner " << corner.name().toStdString() << ", strip " << beside.name().toStdString();
        EXPECT_GT(middle.red(), 150) << "the button itself is red: " << middle.name().toStdString();
        EXPECT_LT(middle.green(), 120);

        // A real click on it closes the window and lets it go.
        pointer.click(centreOf(close));
        EXPECT_TRUE(kv::test::waitUntil([&] { return !world->holder; }, 5000)) << "the window closed";
        EXPECT_EQ(world->posted.count(kMediaPlayerEnd), 1);
        // Nothing follows the pointer afterwards: a later press lands where it is made.
        pointer.moveTo(QPoint(5, 5));
        kv::test::drainEvents();
    }
}

TEST_F(MovieWindowOnScreen, TheCentreButtonReplaysAnEndedClipWithItsPicture)
{
    XXMoviePlayerController *c = openMoving(world);
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(kv::test::waitUntil([&] { return c->playOverView() && c->playOverView()->isVisible(); }, 10000));
    ASSERT_TRUE(c->centerStartBtn()->isVisible()) << "the replay is offered over the end overlay";
    kv::test::saveShot(grabView(c), QStringLiteral("movie-window-ended"));
    world->posted.clear();

    kv::test::XPointer pointer;
    ASSERT_TRUE(pointer.isOpen());
    pointer.click(centreOf(c->centerStartBtn()));
    EXPECT_TRUE(kv::test::waitUntil([&] { return world->posted.count(kMediaPlayerBegin) == 1; }, 3000));
    // The picture again: the clip's colours, moving between two grabs; the end overlay and the
    // centre button gone; the bar's play button out of end mode.
    QImage first;
    QImage second;
    const bool moving = kv::test::waitUntil([&] {
        if (c->displayAlpha() != 1.0)
            return false;
        first = grabView(c);
        kv::test::waitUntil([] { return false; }, 150);
        second = grabView(c);
        return kv::distinctColours(second) >= 4 && first != second && kv::showsColour(second, Qt::red)
            && kv::showsColour(second, Qt::blue);
    }, 5000);
    kv::test::saveShot(second, QStringLiteral("movie-window-replayed"));
    EXPECT_TRUE(moving) << "colours " << kv::distinctColours(second);
    EXPECT_FALSE(c->playOverView()->isVisible());
    EXPECT_FALSE(c->centerStartBtn()->isVisible());
    // Nothing of the window buttons inside the picture: its centre is the clip's, red of any
    // strength (the moving square's scaled edge is a darker red) or dark.
    const QColor middle = second.pixelColor(c->width() / 2 - 30, c->height() / 2 - 30);
    EXPECT_TRUE((middle.green() < 60 && middle.blue() < 60) || middle.lightness() < 40) << middle.name().toStdString();
}

// The facade's side as the subtitle panel asks it: one SRT file beside the video.
class OneSubtitle : public XXMoviePlayerDelegate
{
public:
    int asked = 0;
    void moviePlayerRequestSubtitleWithModel(const XXFileModelPtr &, SubtitleBlock completeBlock) override
    {
        ++asked;
        auto file = std::make_shared<XXSubtitleModel>();
        file->name = QStringLiteral("moving.srt");
        file->subtitleStr = QStringLiteral("1\n00:00:01,000 --> 00:00:02,900\nWWWWW WWWWW WWWWW\n\n");
        file->type = 0;
        completeBlock(true, {file});
    }
};

// White pixels in the right half of a band: where the clip is blue, only a cue's text is white.
int whiteOver(const QImage &shot, const QRect &cue)
{
    const QRect band = cue & shot.rect();
    int white = 0;
    for (int y = band.top(); y <= band.bottom(); ++y)
        for (int x = band.center().x() + 8; x <= band.right(); ++x)
            white += shot.pixelColor(x, y).lightness() > 230 ? 1 : 0;
    return white;
}

TEST_F(MovieWindowOnScreen, AChosenSubtitleShowsOverTheMovingPicture)
{
    OneSubtitle subtitles;
    world.reset();
    kv::test::drainEvents();
    world = std::make_unique<test::MovieWindowWorld>();
    world->open({record(kv::test::TestMedia::shared().movingClip(), QStringLiteral("moving.avi"), 0)});
    world->window()->setPlayerDelegate(&subtitles);
    XXMoviePlayerController *c = world->controller();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(world->window()->window()));
    // Paused before the cue as soon as its picture has an output (not after the picture has
    // faded in, which on a busy machine can take until the cue; nor before the output exists,
    // since a picture paused before its first frame is shown only once it plays again), the
    // panel opened from the control bar.
    ASSERT_TRUE(kv::test::waitUntil([&] { return c->player() && c->player()->isPlaying() && c->player()->hasVideoOut(); }, 20000));
    c->changePlayerStat();
    ASSERT_TRUE(kv::test::waitUntil([&] { return c->displayAlpha() == 1.0; }, 20000));
    ASSERT_LT(c->player()->time(), 1000) << "paused before the cue";
    c->playControlBar()->subTitleOrPlayTypeAction();
    XXSubtitleBar *panel = c->subtitleBar();
    ASSERT_TRUE(kv::test::waitUntil([&] { return panel->view()->isVisible() && !panel->isAnimation(); }, 3000));

    // The user turns subtitles on and ticks the file.
    kv::test::XPointer pointer;
    ASSERT_TRUE(pointer.isOpen());
    pointer.click(centreOf(panel->switchBtn()));
    ASSERT_TRUE(kv::test::waitUntil([&] { return panel->sutitleBtns().size() == 1; }, 3000));
    EXPECT_EQ(subtitles.asked, 1);
    pointer.click(centreOf(panel->sutitleBtns()[0]));
    ASSERT_TRUE(kv::test::waitUntil([&] { return panel->subtitleInfoDic() != nullptr; }, 3000));
    // At the bottom of the picture, where no bar lies over it.
    pointer.click(centreOf(panel->checkBottomBtn()));
    EXPECT_EQ(panel->subTitleLocationIndex(), 1);
    kv::test::saveShot(grabView(c), QStringLiteral("movie-window-subtitle-panel"));
    // A click on the picture puts the panel away.
    pointer.click(c->mapToGlobal(QPoint(200, 300)));
    ASSERT_TRUE(kv::test::waitUntil([&] { return !panel->view()->isVisible(); }, 3000));

    QWidget *video = c->displayView();
    ASSERT_NE(video, nullptr);
    const QImage before = grabView(c);
    // The centre button, shown while paused, plays on into the cue.
    ASSERT_TRUE(c->centerStartBtn()->isVisible());
    pointer.click(centreOf(c->centerStartBtn()));
    QLabel *cue = panel->subTitleView();
    ASSERT_TRUE(kv::test::waitUntil([&] { return cue && cue->isVisible() && !cue->text().isEmpty(); }, 20000));
    // Held at the cue, so it does not pass while a busy machine keeps the screen from being read.
    if (c->player() && c->player()->isPlaying())
        c->changePlayerStat();
    EXPECT_EQ(cue->text().trimmed(), QStringLiteral("WWWWW WWWWW WWWWW"));
    EXPECT_EQ(cue->parentWidget(), video);
    const QRect band(cue->mapTo(c, QPoint(0, 0)), cue->size());
    // The pointer leaves the window, and the bars go as they do after two idle seconds,
    // which the cue would not wait for.
    pointer.moveTo(QPoint(1270, 1010));
    kv::test::drainEvents();
    c->playTitleBar()->hiddenWithAnimation();
    c->playControlBar()->hiddenWithAnimation();
    kv::test::waitUntil([] { return false; }, 100); // repainted where they were
    QImage during;
    const bool shown = kv::test::waitUntil([&] {
        during = grabView(c);
        return whiteOver(during, band) > 30;
    }, 20000);
    kv::test::saveShot(during, QStringLiteral("movie-window-subtitle"));
    EXPECT_TRUE(shown) << "the cue's white text over the blue picture: " << whiteOver(during, band);
    EXPECT_LT(whiteOver(before, band), 5) << "no white there a moment before the cue";
    EXPECT_TRUE(kv::showsColour(during, Qt::blue)) << "the moving picture around the text";
}

} // namespace
} // namespace kv::media
