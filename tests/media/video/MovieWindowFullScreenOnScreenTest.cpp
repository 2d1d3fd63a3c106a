// The video window going full screen and back on a real X display under a window manager
// (openbox), with the real player: whatever order the user maximises it, goes full screen,
// plays, lets the clip end and replays it, leaving full screen brings back the size, place and
// state (maximised or not) from before, and a maximised window still comes back to its own
// size when the zoom button restores it. What the user does goes through the X server.

#include "tests/media/video/MoviePlayerTestKit.h"

#include "media/video/XXPlayerBtn.h"
#include "platform/media/LibVlc.h"
#include "platform/gui/ScreenPicture.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/XDesktop.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QStyleHints>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace kv::media {
namespace {

using test::record;

// A real video output, no sound device, and short caches so the clip plays to its end.
const bool kArguments = (LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--file-caching=50"),
                                                     QStringLiteral("--network-caching=50")}),
                         true);

class MovieWindowOnScreenFullScreen : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kArguments); }

    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        ASSERT_TRUE(manager.isRunning()) << manager.error().toStdString();
        ASSERT_TRUE(pointer.isOpen());
    }
    void TearDown() override
    {
        world.reset();
        kv::test::drainEvents();
    }

    // A double click where the user double-clicks the picture (away from the centre button
    // and the control bar). A pause first, so the first press is not taken as the end of an
    // earlier double click.
    void doubleClickPicture(QWidget *window)
    {
        kv::test::waitUntil([] { return false; }, QGuiApplication::styleHints()->mouseDoubleClickInterval() + 100);
        pointer.moveTo(window->mapToGlobal(QPoint(window->width() / 4, window->height() / 2)));
        kv::test::waitUntil([] { return false; }, 100);
        pointer.doubleClick();
    }

    kv::test::StandInWindowManager manager;
    kv::test::XPointer pointer;
    std::unique_ptr<test::MovieWindowWorld> world;
};

// Calls back on every resize of a widget, for as long as it lives.
class ResizeWatch : public QObject
{
public:
    ResizeWatch(QWidget *widget, std::function<void()> resized) : m_widget(widget), m_resized(std::move(resized))
    {
        widget->installEventFilter(this);
    }
    ~ResizeWatch() override
    {
        if (m_widget)
            m_widget->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_widget && event->type() == QEvent::Resize)
            m_resized();
        return false;
    }

private:
    QPointer<QWidget> m_widget;
    std::function<void()> m_resized;
};

// The whole screen, saved for a look when KV_TEST_SHOTS names a folder.
QImage wholeScreen(const QString &name)
{
    const QImage shot = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    const QString folder = qEnvironmentVariable("KV_TEST_SHOTS");
    if (!folder.isEmpty())
        shot.save(folder + u'/' + name + QStringLiteral(".png"));
    return shot;
}

// The window's frame and state, for a failure's message.
std::string frameOf(const QWidget *window)
{
    const QRect g = window->geometry();
    return std::to_string(g.x()) + "," + std::to_string(g.y()) + " " + std::to_string(g.width()) + "x"
        + std::to_string(g.height()) + (window->isFullScreen() ? " full screen" : "")
        + (window->isMaximized() ? " maximised" : "");
}

// Pixels that are not the screen's black outside `window`, and kinds of colour inside it.
struct ScreenAround
{
    int litOutside = 0;
    int coloursInside = 0;
};
ScreenAround lookAround(const QImage &screen, const QRect &window)
{
    ScreenAround seen;
    for (int y = 0; y < screen.height(); y += 4)
        for (int x = 0; x < screen.width(); x += 4)
            if (!window.contains(x, y) && screen.pixelColor(x, y).lightness() > 40)
                ++seen.litOutside;
    seen.coloursInside = kv::distinctColours(screen.copy(window));
    return seen;
}

TEST_F(MovieWindowOnScreenFullScreen, LeavingFullScreenBringsBackTheSizeAndStateFromBefore)
{
    struct Case
    {
        const char *name;
        bool maximise;          // maximised before full screen
        bool enterAtTheEnd;     // full screen only once the clip has ended (else while playing)
        bool endInFullScreen;   // the clip plays to its end in full screen
        bool replayInFullScreen; // the centre button plays it again in full screen
    };
    const Case cases[] = {
        {"maximised, full screen while playing, the clip ends", true, false, true, false},
        {"full screen while playing, the clip ends", false, false, true, false},
        {"maximised, full screen while playing, left while playing", true, false, false, false},
        {"full screen at the end, replayed", false, true, false, true},
        {"maximised, full screen at the end, replayed", true, true, false, true},
    };
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect normal(140, 110, 720, 460);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world.reset();
        kv::test::drainEvents();
        world = std::make_unique<test::MovieWindowWorld>();
        world->open({record(kv::test::TestMedia::shared().movingClip(), QStringLiteral("moving.avi"), 0)});
        XXMoviePlayerWindowController *windowController = world->window();
        XXMovieWindow *window = windowController->window();
        XXMoviePlayerController *player = world->controller();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        ASSERT_TRUE(kv::test::waitUntil([&] {
            return player->player() && player->player()->isPlaying() && player->displayAlpha() == 1.0;
        }, 8000));
        if (c.enterAtTheEnd) {
            ASSERT_TRUE(kv::test::waitUntil([&] { return player->playOverView() && player->playOverView()->isVisible(); },
                                            10000));
        } else {
            // Held until full screen, so the clip ends there and not before.
            player->changePlayerStat();
        }

        window->setGeometry(normal);
        ASSERT_TRUE(kv::test::waitUntil([&] { return window->geometry() == normal; }, 5000)) << frameOf(window);
        QRect before = normal;
        if (c.maximise) {
            windowController->zoomButton()->click();
            // Settled: the manager has given the window the screen's area, which is what
            // leaving full screen must bring back.
            ASSERT_TRUE(kv::test::waitUntil([&] {
                return window->isMaximized() && window->geometry() == QGuiApplication::primaryScreen()->availableGeometry();
            }, 10000)) << "maximised: " << frameOf(window);
            before = window->geometry();
        }

        doubleClickPicture(window);
        ASSERT_TRUE(kv::test::waitUntil([&] { return window->isFullScreen() && window->geometry() == screen; }, 5000))
            << "full screen: " << frameOf(window);
        if (!c.enterAtTheEnd)
            player->changePlayerStat();
        if (c.endInFullScreen) {
            ASSERT_TRUE(kv::test::waitUntil([&] { return player->playOverView() && player->playOverView()->isVisible(); },
                                            10000));
        }
        if (c.replayInFullScreen) {
            world->posted.clear();
            ASSERT_TRUE(player->centerStartBtn()->isVisible());
            // The replay's own nudge, seen as it shrinks the content: until its player plays,
            // the nudge count and the shown picture are still those of the first play.
            bool replayNudged = false;
            ResizeWatch watch(player, [&] { replayNudged = replayNudged || player->height() == screen.height() - 1; });
            pointer.click(player->centerStartBtn()->mapToGlobal(player->centerStartBtn()->rect().center()));
            ASSERT_TRUE(kv::test::waitUntil([&] { return world->posted.count(kMediaPlayerBegin) == 1; }, 5000));
            ASSERT_TRUE(kv::test::waitUntil([&] {
                return replayNudged && player->fixVideoTimes() >= 2 && player->displayAlpha() == 1.0;
            }, 15000)) << "nudged " << replayNudged << ", nudges " << player->fixVideoTimes();
            EXPECT_EQ(window->geometry(), screen) << "the replay keeps the screen: " << frameOf(window);
        }

        doubleClickPicture(window);
        const bool restored = kv::test::waitUntil([&] {
            return !window->isFullScreen() && window->isMaximized() == c.maximise && window->geometry() == before;
        }, 5000);
        EXPECT_TRUE(restored) << "after full screen: " << frameOf(window);
        if (c.maximise) {
            // Its own size again when the zoom button restores it.
            windowController->zoomButton()->click();
            EXPECT_TRUE(kv::test::waitUntil([&] { return !window->isMaximized() && window->geometry() == normal; }, 5000))
                << "restored: " << frameOf(window);
        }
        // The whole screen, once the window system has drawn the change: the window in its
        // place, nothing of it around.
        ScreenAround around;
        kv::test::waitUntil([&] {
            around = lookAround(wholeScreen(QStringLiteral("movie-window-after-full-screen-%1").arg(&c - cases)),
                                window->geometry());
            return around.litOutside == 0 && around.coloursInside >= 3;
        }, 20000);
        EXPECT_EQ(around.litOutside, 0) << "the window no longer covers the screen";
        EXPECT_GE(around.coloursInside, 3) << "the window shows its picture or its end";
    }
}

// Play pressed, and full screen at once, while the play's size nudge has taken a point off
// the window; full screen left again after the nudge. Round after round the window keeps its
// own size, on the screen as a user sees it.
TEST_F(MovieWindowOnScreenFullScreen, FullScreenRightAfterPlayKeepsTheWindowsOwnSize)
{
    world = std::make_unique<test::MovieWindowWorld>();
    world->open({record(kv::test::TestMedia::shared().movingClip(), QStringLiteral("moving.avi"), 0)});
    XXMovieWindow *window = world->window()->window();
    XXMoviePlayerController *player = world->controller();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    // The opening's own nudge over, the clip held.
    ASSERT_TRUE(kv::test::waitUntil([&] { return player->player() && player->fixVideoTimes() >= 2; }, 8000));
    player->changePlayerStat();
    const QSize own(XXMoviePlayerWindowController::kDefaultWidth, XXMoviePlayerWindowController::kDefaultHeight);
    ASSERT_TRUE(kv::test::waitUntil([&] { return window->size() == own; }, 5000));
    // Each one-point shrink of a nudge, counted as it happens, however late this test looks.
    int shrinks = 0;
    int lastHeight = window->height();
    QObject listening;
    QObject::connect(window, &XXMovieWindow::didResize, &listening, [&] {
        if (window->height() == lastHeight - 1)
            ++shrinks;
        lastHeight = window->height();
    });
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const int doubleClick = QGuiApplication::styleHints()->mouseDoubleClickInterval();
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        // On the picture, away from the centre button and the bars, long after the last click.
        pointer.moveTo(window->mapToGlobal(QPoint(window->width() / 4, window->height() / 2)));
        kv::test::waitUntil([] { return false; }, doubleClick + 100);
        const int shrunkBefore = shrinks;
        // From the clip's start, so it does not end within the rounds.
        player->player()->setTime(0);
        player->changePlayerStat();
        ASSERT_TRUE(kv::test::waitUntil([&] { return shrinks > shrunkBefore; }, 8000)) << "the play's nudge";
        pointer.doubleClick(); // well within the nudge's half second
        ASSERT_TRUE(kv::test::waitUntil([&] { return window->isFullScreen() && window->geometry() == screen; }, 5000))
            << "full screen: " << window->isFullScreen() << " " << window->width() << "x" << window->height();
        ASSERT_TRUE(kv::test::waitUntil([&] { return player->fixVideoTimes() >= 2; }, 5000)) << "the nudge is over";
        player->changePlayerStat();

        kv::test::waitUntil([] { return false; }, doubleClick + 100);
        pointer.doubleClick();
        const bool restored = kv::test::waitUntil([&] { return !window->isFullScreen() && window->size() == own; }, 5000);
        EXPECT_TRUE(restored) << "after full screen: " << window->width() << "x" << window->height();
        // The screen as the user sees it once the window system has drawn the change.
        QRect frame;
        ScreenAround around;
        kv::test::waitUntil([&] {
            frame = QRect(window->mapToGlobal(QPoint(0, 0)), window->size());
            around = lookAround(wholeScreen(QStringLiteral("movie-window-full-screen-after-play-%1").arg(round)), frame);
            return around.litOutside == 0 && around.coloursInside >= 3;
        }, 10000);
        EXPECT_EQ(frame.size(), own);
        EXPECT_EQ(around.litOutside, 0) << "the window no longer covers the screen";
        EXPECT_GE(around.coloursInside, 3) << "the window shows its picture";
    }
}

} // namespace
} // namespace kv::media
