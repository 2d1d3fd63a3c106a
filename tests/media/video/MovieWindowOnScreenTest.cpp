// The video window on a real X display with the real player: the clip from this computer and
// from the simulated box over HTTP plays, shows its picture on the screen, ends into the end
// overlay and opens again; bad media fail without harm and a hanging address never holds up
// closing.

#include "tests/media/video/MoviePlayerTestKit.h"

#include "media/video/XXPlayerControlBar.h"
#include "media/video/XXPlayerTitleBar.h"
#include "platform/media/LibVlc.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "tests/support/gui/TestMedia.h"

#include <QDir>
#include <QElapsedTimer>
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
    // The screen over the controller's view; the picture is a child X window, which a grab
    // of the widget would leave black.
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
    QTemporaryDir storage;
    std::unique_ptr<kv::sim::SimBox> box;
    std::unique_ptr<test::MovieWindowWorld> world = std::make_unique<test::MovieWindowWorld>();
};

TEST_F(MovieWindowOnScreen, TheClipPlaysFromThisComputerAndFromTheBoxEndsAndOpensAgain)
{
    struct Source
    {
        const char *name;
        std::function<QString()> path;
    };
    const Source sources[] = {
        {"local", [&] { return clip; }},
        {"box", [&] { return boxAddress(QStringLiteral("/clip.mp4")); }},
    };
    for (const Source &source : sources) {
        SCOPED_TRACE(source.name);
        world.reset();
        kv::test::drainEvents();
        world = std::make_unique<test::MovieWindowWorld>();
        bool loadingSeen = false;
        QElapsedTimer sinceEnded;
        auto ended = NotificationCenter::defaultCenter().observe(kEnded, [&](const Notification &) { sinceEnded.start(); });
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
        }, 3000);
        shot.save(QStringLiteral("movie-window-%1.png").arg(QLatin1String(source.name)));
        EXPECT_TRUE(drawn) << "top left " << shot.pixelColor(where[0].first).name().toStdString() << ", bottom right "
                           << shot.pixelColor(where[2].first).name().toStdString();

        // The end: the overlay half a second after the ended notification.
        ASSERT_TRUE(kv::test::waitUntil([&] { return c->playOverView() && c->playOverView()->isVisible(); }, 8000));
        ASSERT_TRUE(sinceEnded.isValid());
        EXPECT_GE(sinceEnded.elapsed(), 450);
        EXPECT_EQ(world->posted.count(kEnded), 1);
        EXPECT_EQ(world->posted.count(kMediaPlayerEnd), 1);
        EXPECT_EQ(c->player(), nullptr);
        grabView(c).save(QStringLiteral("movie-window-%1-end.png").arg(QLatin1String(source.name)));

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
    loading.save(QStringLiteral("movie-window-loading.png"));
    const QPoint middle(c->width() / 2, c->height() / 2);
    bool spokes = false;
    for (int dx = -20; dx <= 20 && !spokes; ++dx)
        spokes = loading.pixelColor(middle + QPoint(dx, 0)).lightness() > 120;
    EXPECT_TRUE(spokes) << "the spinner's light spokes";
    EXPECT_LT(loading.pixelColor(QPoint(100, 300)).lightness(), 20) << "black around it";
    QElapsedTimer closing;
    closing.start();
    world->window()->close();
    EXPECT_TRUE(kv::test::waitUntil([&] { return !world->holder; }, 3000));
    EXPECT_LT(closing.elapsed(), 1500);
    EXPECT_TRUE(world->log.contains(QStringLiteral("XXMoviePlayerController dealloc")));
    EXPECT_TRUE(world->log.contains(QStringLiteral("XXMoviePlayerWindowController dealloc")));
}

} // namespace
} // namespace kv::media
