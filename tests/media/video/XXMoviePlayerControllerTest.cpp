// The video window with a fake player: the state table, the records it opens, keys, seeks,
// the bars' places, full screen and closing. Timers run on the test's fake clock.

#include "tests/media/video/MoviePlayerTestKit.h"

#include "media/video/XXListenMouseView.h"
#include "media/video/XXPlayerBtn.h"
#include "media/video/XXPlayerControlBar.h"
#include "media/video/XXPlayerTitleBar.h"
#include "media/video/XXSubtitleBar.h"
#include "config/KVConfig.h"
#include "platform/media/LibVlc.h"
#include "tests/support/FakeClock.h"
#include "tests/support/gui/FakeMediaPlayer.h"
#include "tests/support/gui/XDesktop.h"
#include "ui/widgets/KVSlider.h"
#include "ui/widgets/ZNProgressIndicator.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace kv::media {
namespace {

using namespace std::chrono_literals;
using kv::MediaPlayerState;
using test::kEnded;
using test::kError;
using test::record;

// The members are public because the table lambdas in the tests reach them through a
// MoviePlayerController reference; a test class derived from the fixture could not touch protected
// members that way. The helpers keep one habit: change something, then drain the event queue, so
// the caller sees the settled state.
class MoviePlayerController : public ::testing::Test
{
public:
    // The world already exists here, built by its member initializer, but no movie has been
    // opened, so the clock jumps before a test starts a timer through open().
    void SetUp() override { clock.advance(1'700'000'000'000ms); }
    void TearDown() override
    {
        // The world goes first and the queue is drained after it, so deletions and calls queued
        // while the window goes down run while the clock and the player factory are still alive.
        world.reset();
        kv::test::drainEvents();
    }

    // The controller belongs to the world. The returned pointer is good until the world is reset,
    // so a test that calls fresh() has to fetch it again.
    XXMoviePlayerController *open(const QList<XXFileModelPtr> &movies, qint64 index = 0)
    {
        world->open(movies, index);
        kv::test::drainEvents();
        return world->controller();
    }
    XXMoviePlayerController *openClip(const QString &path = QStringLiteral("/x/a.mkv"),
                                      const QString &name = QStringLiteral("a.mkv"))
    {
        return open({record(path, name)});
    }
    // A new world, once the last one has put back what it replaced.
    void fresh()
    {
        // Assigning the new world directly would construct it before the old one is destroyed, and
        // the two would overlap. The explicit reset and drain keep them apart.
        world.reset();
        kv::test::drainEvents();
        world = std::make_unique<test::MovieWindowWorld>();
    }
    // Gives the factory's latest player, or null once that player has been released. Callers that
    // have just ended a clip must not dereference it.
    kv::test::FakeMediaPlayer *player() const { return players.last(); }
    void report(MediaPlayerState state, bool userPause = false)
    {
        // A fatal assertion returns from this helper alone. The calling test goes on, so a test
        // that depends on the player checks it itself.
        ASSERT_NE(player(), nullptr);
        player()->report(state, userPause);
        kv::test::drainEvents();
    }
    // With 0ms the clock stands still, but the drain still lets a timer that is already due fire.
    // The tests use this to get the first size nudge.
    void advance(std::chrono::milliseconds by)
    {
        clock.advance(by);
        kv::test::drainEvents();
    }
    // Playing with a picture: past both size nudges.
    void playToPicture()
    {
        // Video out has to be on before Playing is reported: without it that report starts no size
        // nudges and the view stays hidden. The 0ms step then runs the first nudge and the 500ms
        // step the second, which shows the view.
        player()->videoOut = true;
        player()->playing = true;
        report(MediaPlayerState::Playing);
        advance(0ms);
        advance(500ms);
    }
    // Searches the whole tree under the controller by object name instead of asking for its
    // current overlay, so a second overlay left behind by a replay would be counted.
    QList<QWidget *> overlays() const
    {
        return world->controller()->findChildren<QWidget *>(QStringLiteral("playOverView"));
    }
    // The window answers keys while it is the active one, and activation arrives asynchronously.
    // Tests must assert the result before they send keys.
    bool activate()
    {
        QWidget *window = world->window()->window();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window);
    }

    // Declared before the world, the clock and the factory are built before it and destroyed after
    // it.
    kv::test::FakeClock clock;
    kv::test::FakeMediaPlayerFactory players;
    std::unique_ptr<test::MovieWindowWorld> world = std::make_unique<test::MovieWindowWorld>();
};

// Each row runs on its own window with a.mkv opened: act drives the player through its reports,
// check looks at the controller afterwards. Rows that care about timing also check inside act,
// between two steps of the clock.
TEST_F(MoviePlayerController, EveryPlayerStateDoesWhatItsRowSays)
{
    struct Row
    {
        const char *state;
        // Receives the fixture as an argument, since the table's lambdas capture nothing.
        std::function<void(MoviePlayerController &)> act;
        std::function<void(MoviePlayerController &, XXMoviePlayerController *)> check;
    };
    const std::vector<Row> rows = {
        {"opening hides the video view",
         [](MoviePlayerController &t) { t.report(MediaPlayerState::Opening); },
         [](MoviePlayerController &, XXMoviePlayerController *c) {
             EXPECT_EQ(c->displayAlpha(), 0.0);
             EXPECT_TRUE(c->isLoading());
         }},
        {"buffering shows the loading box",
         [](MoviePlayerController &t) {
             // Opening already put up a loading box. Playing takes it down first, so Buffering has
             // to make a new one and the count below shows that the old one is gone.
             t.report(MediaPlayerState::Playing);
             t.report(MediaPlayerState::Buffering);
         },
         [](MoviePlayerController &, XXMoviePlayerController *c) {
             ASSERT_NE(c->loadingView(), nullptr);
             EXPECT_TRUE(c->isLoading());
             EXPECT_EQ(c->findChildren<QWidget *>(QStringLiteral("loadingView")).size(), 1) << "one box at a time";
             // The box is centred in the controller: in a 960 by 600 view it would stand at 455,
             // 275.
             EXPECT_EQ(c->loadingView()->geometry(),
                       QRect((c->width() - 50) / 2, (c->height() - 50) / 2, 50, 50));
             auto *spinner = c->loadingView()->findChild<ZNProgressIndicator *>();
             ASSERT_NE(spinner, nullptr);
             EXPECT_EQ(spinner->geometry(), QRect(0, 0, 50, 50));
             EXPECT_EQ(spinner->lengthOfLine(), 12);
             EXPECT_EQ(spinner->widthOfLine(), 3);
             EXPECT_EQ(spinner->numberOfLines(), 11u);
             EXPECT_EQ(spinner->innerMargin(), 7);
             EXPECT_EQ(spinner->color(), QColor(Qt::white));
             EXPECT_TRUE(spinner->animates());
         }},
        {"playing with video out: volume 100, the title, nudges -1 then +1, then the view shows",
         [](MoviePlayerController &t) {
             t.report(MediaPlayerState::Opening);
             t.player()->videoOut = true;
             // Taken before Playing is reported, because both nudges are measured against the
             // height the window had until then.
             const QSize before = t.world->window()->window()->size();
             t.report(MediaPlayerState::Playing);
             auto *c = t.world->controller();
             EXPECT_EQ(c->loadingView(), nullptr);
             EXPECT_FALSE(c->isLoading());
             EXPECT_TRUE(t.player()->calls.contains(QStringLiteral("setVolume 100")));
             EXPECT_TRUE(t.player()->adjustFilter);
             EXPECT_EQ(c->playTitleBar()->titleLab()->text(), QStringLiteral("a.mkv"));
             // The first nudge comes from a timer and not from the report itself, so the clock has
             // to be served once, even by 0ms, before the window is a point shorter.
             t.advance(0ms);
             EXPECT_EQ(t.world->window()->window()->height(), before.height() - 1);
             EXPECT_EQ(c->displayAlpha(), 0.0) << "hidden until the second nudge";
             // The steps of 499ms and 1ms bracket the half second: at 499 the count is still 1, at
             // 500 the second nudge has given the point back.
             t.advance(499ms);
             EXPECT_EQ(c->fixVideoTimes(), 1);
             t.advance(1ms);
             EXPECT_EQ(t.world->window()->window()->height(), before.height());
             EXPECT_EQ(c->fixVideoTimes(), 2);
         },
         [](MoviePlayerController &t, XXMoviePlayerController *c) {
             EXPECT_EQ(c->displayAlpha(), 1.0);
             EXPECT_FALSE(c->isFixingVideoSize());
             // Two more seconds would hold four periods of 500ms, so a timer still running would
             // have raised the count above 2.
             t.advance(2000ms);
             EXPECT_EQ(c->fixVideoTimes(), 2) << "the timer stopped";
         }},
        {"playing without video out nudges nothing and keeps the view hidden",
         [](MoviePlayerController &t) {
             t.report(MediaPlayerState::Opening);
             t.report(MediaPlayerState::Playing);
             // Long enough for both nudges had they been started.
             t.advance(2000ms);
         },
         [](MoviePlayerController &, XXMoviePlayerController *c) {
             EXPECT_EQ(c->fixVideoTimes(), 0);
             // The size fix still counts as pending, since it is the second nudge that ends it and
             // none has come.
             EXPECT_TRUE(c->isFixingVideoSize());
             EXPECT_EQ(c->displayAlpha(), 0.0);
         }},
        {"a pause not asked for is the end: one overlay 0.5 s later, end mode",
         [](MoviePlayerController &t) {
             t.playToPicture();
             // Drops the notices of the opening, so the counts below belong to the pause alone.
             t.world->posted.clear();
             t.report(MediaPlayerState::Paused);
             // The end has two stages. This notice and the dropped observer come with the pause
             // report; the overlay and kMediaPlayerEnd follow 500ms later, which the steps of
             // 499ms and 1ms pin down.
             EXPECT_EQ(t.world->posted.count(kEnded), 1);
             EXPECT_FALSE(t.world->controller()->playerHasAddObserver());
             t.advance(499ms);
             EXPECT_TRUE(t.overlays().isEmpty());
             EXPECT_EQ(t.world->posted.count(kMediaPlayerEnd), 0);
             t.advance(1ms);
         },
         [](MoviePlayerController &t, XXMoviePlayerController *c) {
             // Fatal, because the lines below take the first overlay from the list.
             ASSERT_EQ(t.overlays().size(), 1);
             EXPECT_TRUE(t.overlays().front()->isVisible());
             EXPECT_EQ(t.world->posted.count(kMediaPlayerEnd), 1);
             EXPECT_EQ(c->player(), nullptr);
             EXPECT_FALSE(XXKeepWake::shareManager().keepWake());
             EXPECT_TRUE(c->listenMouseView()->stopListenBarAction());
             EXPECT_FALSE(c->playTitleBar()->isHidden());
             EXPECT_TRUE(c->playControlBar()->backBtn()->disable()) << "end mode leaves only play/pause";
             EXPECT_TRUE(c->playControlBar()->forwordBtn()->disable());
             auto *logo = t.overlays().front()->findChild<QLabel *>();
             ASSERT_NE(logo, nullptr);
             EXPECT_EQ(logo->property("tag").toInt(), 100);
             EXPECT_EQ(logo->size(), QSize(309, 170));
             EXPECT_EQ(t.overlays().front()->palette().color(QPalette::Window), QColor(20, 20, 20));
             // Open again from the end, and end again: still one overlay.
             c->play();
             t.advance(100ms);
             EXPECT_FALSE(t.overlays().front()->isVisible()) << "a new open hides the overlay";
             // The replay made a new player, and player() now returns that one, so the second end
             // is reported by the player that is in use.
             t.playToPicture();
             t.report(MediaPlayerState::Paused);
             t.advance(500ms);
             EXPECT_EQ(t.overlays().size(), 1);
             // The notices were not cleared between the two ends, so the count is one for each.
             EXPECT_EQ(t.world->posted.count(kEnded), 2);
         }},
        {"a user pause is no end",
         [](MoviePlayerController &t) {
             t.playToPicture();
             t.world->posted.clear();
             // The fake player counts as playing here, so the toggle pauses it and marks the pause
             // as the user's. The flag is set before the engine's report arrives.
             t.world->controller()->changePlayerStat();
             EXPECT_TRUE(t.world->controller()->pauseByPauseBtn());
             t.report(MediaPlayerState::Paused, true);
             // Twice the half second after which an end would have shown its overlay.
             t.advance(1000ms);
         },
         [](MoviePlayerController &t, XXMoviePlayerController *c) {
             // The pause report used up the flag. Left set, it could make a later pause that
             // nobody asked for look like the user's.
             EXPECT_FALSE(c->pauseByPauseBtn());
             EXPECT_EQ(t.world->posted.count(kEnded), 0);
             EXPECT_EQ(t.world->posted.count(kMediaPlayerEnd), 0);
             EXPECT_TRUE(t.overlays().isEmpty());
             EXPECT_NE(c->player(), nullptr);
             EXPECT_FALSE(c->centerStartBtn()->isHidden()) << "the centre button shows while paused";
         }},
        {"an error tears the player down; the stop report then sets the error title",
         [](MoviePlayerController &t) {
             t.report(MediaPlayerState::Playing);
             EXPECT_TRUE(XXKeepWake::shareManager().keepWake());
             t.world->posted.clear();
             // The engine raises both before the first reaches the main thread.
             t.player()->report(MediaPlayerState::Error);
             // Sent straight to the player and not through report(), which would drain in between.
             // Handling the error releases the player, so the stop has to be in the queue before
             // that happens.
             t.player()->report(MediaPlayerState::Stopped);
             kv::test::drainEvents();
         },
         [](MoviePlayerController &t, XXMoviePlayerController *c) {
             EXPECT_EQ(t.world->posted.count(kError), 1);
             EXPECT_EQ(t.world->posted.count(kMediaPlayerEnd), 1);
             EXPECT_EQ(c->player(), nullptr);
             EXPECT_EQ(t.players.last(), nullptr) << "the player was released";
             EXPECT_TRUE(c->isPlayError());
             EXPECT_FALSE(c->listenMouseView()->hasMonitor());
             EXPECT_FALSE(XXKeepWake::shareManager().keepWake());
             EXPECT_EQ(c->loadingView(), nullptr);
             // The same stop report leaves the file name in place when no error came before it, as
             // the next row shows.
             EXPECT_EQ(c->playTitleBar()->titleLab()->text(), QStringLiteral("Unknown error"));
         }},
        {"a stop without an error lets the player go",
         [](MoviePlayerController &t) {
             t.report(MediaPlayerState::Playing);
             t.report(MediaPlayerState::Stopped);
         },
         [](MoviePlayerController &t, XXMoviePlayerController *c) {
             EXPECT_EQ(c->player(), nullptr);
             // Checked on the factory as well as on the controller: the player object is gone, and
             // not merely forgotten by the controller.
             EXPECT_EQ(t.players.last(), nullptr);
             EXPECT_EQ(c->playTitleBar()->titleLab()->text(), QStringLiteral("a.mkv"));
         }},
    };
    for (const Row &row : rows) {
        // Adds the row's text to each failure below, including those raised inside the lambdas.
        SCOPED_TRACE(row.state);
        fresh();
        XXMoviePlayerController *c = openClip();
        ASSERT_NE(c, nullptr);
        // Fatal, because the row's act uses the player without checking it.
        ASSERT_NE(player(), nullptr);
        row.act(*this);
        row.check(*this, c);
        // Closed inside the loop, so a failure during the shutdown still carries this row's trace.
        // The fresh() of the next round then finds no world to reset.
        world.reset();
        kv::test::drainEvents();
    }
}

// Shows which records open and what address the player gets. A refused record must leave no trace
// but the error notice: no player, no begin notice, no loading box.
TEST_F(MoviePlayerController, RecordsOpenByKindAndAddress)
{
    struct Case
    {
        QString path;
        QString name;
        // A movie type opens the record whatever its name, so notes.txt plays. With 0 the path and
        // name decide: notes.txt is refused and a.mkv opens.
        qint64 fileType;
        bool opens;
        QString scheme;
    };
    const Case cases[] = {
        {QStringLiteral("/x/notes.txt"), QStringLiteral("notes.txt"), kFileTypeMovie, true, QStringLiteral("file")},
        {QStringLiteral("/x/notes.txt"), QStringLiteral("notes.txt"), 0, false, {}},
        {QStringLiteral("http://127.0.0.2:8080/file/a.mkv?kid=secret"), QStringLiteral("a.mkv"), 0, true,
         QStringLiteral("http")},
        {QStringLiteral("/x/a.mkv"), QStringLiteral("a.mkv"), 0, true, QStringLiteral("file")},
        {QStringLiteral("/Users/x/a b #1.mkv"), QStringLiteral("a b #1.mkv"), 0, true, QStringLiteral("file")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        fresh();
        // The factory outlives the worlds of this loop and keeps counting, so each case compares
        // against the count at its start.
        const int made = players.createdCount();
        auto *controller = open({record(c.path, c.name, c.fileType)});
        if (!c.opens) {
            EXPECT_EQ(world->posted.count(kError), 1);
            EXPECT_EQ(world->posted.count(kMediaPlayerBegin), 0);
            EXPECT_EQ(players.createdCount(), made);
            EXPECT_EQ(controller->loadingView(), nullptr);
            // A refused record made no player, so the checks below would have nothing to look at.
            continue;
        }
        ASSERT_EQ(players.createdCount(), made + 1);
        EXPECT_EQ(world->posted.count(kError), 0);
        EXPECT_EQ(player()->url.scheme(), c.scheme);
        // The path must come back whole. Had "/Users/x/a b #1.mkv" been parsed as address text,
        // the "#" would have begun a fragment and the file would have come back as "/Users/x/a b
        // ".
        if (c.scheme == QStringLiteral("file")) {
            EXPECT_EQ(player()->url.toLocalFile(), c.path);
        }
        EXPECT_EQ(world->posted.begun(), QStringList{c.name});
        EXPECT_TRUE(XXKeepWake::shareManager().keepWake());
        EXPECT_TRUE(player()->calls.contains(QStringLiteral("play")));
        EXPECT_TRUE(controller->isLoading());
        // The open is logged without the address's query, which carries the source token.
        for (const QString &line : world->log.lines())
            EXPECT_FALSE(line.contains(QStringLiteral("secret"))) << line.toStdString();
    }
    EXPECT_TRUE(XXMoviePlayerController::isStream(QStringLiteral("/home/x/rtsp://cam.mkv")));
    EXPECT_TRUE(XXMoviePlayerController::isStream(QStringLiteral("HTTPS://a/b.mkv")));
    // Case is not ignored altogether: the scheme is known in lower case and in capitals, but the
    // mixed "Https" is not.
    EXPECT_FALSE(XXMoviePlayerController::isStream(QStringLiteral("Https://a/b.mkv")));
    // A local path taken for a stream is no address: nothing opens.
    fresh();
    const int made = players.createdCount();
    open({record(QStringLiteral("/home/x/rtsp://cam.mkv"), QStringLiteral("cam.mkv"))});
    EXPECT_EQ(players.createdCount(), made);
    EXPECT_EQ(world->posted.count(kMediaPlayerBegin), 0);
}

// The answer is the largest size of the picture's shape that fits inside the one asked for.
// Without a picture size, or with a zero height, the asked size comes back unchanged.
TEST_F(MoviePlayerController, SuitableSizesFitThePicturesAspect)
{
    auto *c = openClip();
    EXPECT_EQ(c->getSuitableSize(QSize(960, 600)), QSize(960, 600)) << "no picture size yet";
    player()->size = QSize(160, 120);
    // The picture is 4:3 and the space is wider than that, so the height decides: 600 * 160 / 120
    // = 800.
    EXPECT_EQ(c->getSuitableSize(QSize(960, 600)), QSize(800, 600));
    // Here the space is narrower than the picture, so the width decides: 400 * 120 / 160 = 300.
    EXPECT_EQ(c->getSuitableSize(QSize(400, 600)), QSize(400, 300));
    EXPECT_EQ(c->getSuitableSize(QSize(400, 300)), QSize(400, 300));
    EXPECT_EQ(c->getSuitableSize(QSize(400, 0)), QSize(400, 0)) << "no division by a zero height";
}

TEST_F(MoviePlayerController, TheEnginesDebugLinesOnlyOnTheSetting)
{
    openClip();
    EXPECT_FALSE(kv::LibVlc::debugLogging());
    // The setting is changed between two worlds, and the engine's flag is read after the next clip
    // has been opened.
    KVConfig::instance().setValue(QStringLiteral("media/playerDebugLogging"), QStringLiteral("1"));
    fresh();
    openClip();
    EXPECT_TRUE(kv::LibVlc::debugLogging());
    // The configuration is shared by the process, so the value must not stay behind for other
    // tests. Opening once more also shows that the flag is switched off again and not just left as
    // it was.
    KVConfig::instance().reset();
    fresh();
    openClip();
    EXPECT_FALSE(kv::LibVlc::debugLogging());
}

TEST_F(MoviePlayerController, BadListsAndADroppedFileAreCheckedAgainstTheCurrentRecord)
{
    // An empty list and an index past the list open nothing.
    open({});
    // No clip has been opened in this test yet, so the factory's count can be compared with zero
    // itself.
    EXPECT_EQ(players.createdCount(), 0);
    fresh();
    // The list has one record, so index 3 points past its end.
    open({record(QStringLiteral("/x/a.mkv"), QStringLiteral("a.mkv"))}, 3);
    EXPECT_EQ(players.createdCount(), 0);
    // Without a delegate the subtitle button still opens and closes the panel.
    auto *c = world->controller();
    // The controller and its bars exist although nothing was opened, so the button can be used
    // here. The first press shows the panel and the second hides it.
    c->playControlBar()->subTitleOrPlayTypeAction();
    EXPECT_FALSE(c->subtitleBar()->isHidden());
    c->playControlBar()->subTitleOrPlayTypeAction();
    EXPECT_TRUE(c->subtitleBar()->isHidden());

    // A drop is judged by the record at movieIndex: a text file plays beside a video record,
    // a video is refused beside a text record.
    fresh();
    c = open({record(QStringLiteral("/x/a.mkv"), QStringLiteral("a.mkv"), 0)});
    c->openPlayer(QUrl::fromLocalFile(QStringLiteral("/x/notes.txt")));
    EXPECT_EQ(player()->url.toLocalFile(), QStringLiteral("/x/notes.txt"));
    fresh();
    c = open({record(QStringLiteral("/x/a.mkv"), QStringLiteral("a.mkv"), 0)});
    // Replaces the list without opening anything: the player keeps a.mkv while the current record
    // becomes a text file. This sets up the mismatch that the drop is judged by.
    c->setPlayMoives({record(QStringLiteral("/x/n.txt"), QStringLiteral("n.txt"), 0)});
    world->posted.clear();
    c->openPlayer(QUrl::fromLocalFile(QStringLiteral("/x/b.mkv")));
    EXPECT_EQ(world->posted.count(kError), 1);
    // The refused drop leaves the running player on the address it had.
    EXPECT_EQ(player()->url.toLocalFile(), QStringLiteral("/x/a.mkv"));
}

// A result of true means that the window used the key, false that the key is passed on. The test
// goes through loading, playing and a window that is not active, in that order.
TEST_F(MoviePlayerController, KeysSeekAndSetTheVolumeOnlyInTheKeyWindow)
{
    auto *c = openClip();
    ASSERT_TRUE(activate());
    // While loading: space and arrows pass, volume keys work.
    world->setVolume(0.5f);
    EXPECT_TRUE(c->isLoading());
    EXPECT_FALSE(c->listenedKeyDownEvent(49));
    EXPECT_FALSE(c->listenedKeyDownEvent(123));
    EXPECT_FALSE(c->listenedKeyDownEvent(124));
    EXPECT_TRUE(c->listenedKeyDownEvent(126));
    // One press changes the volume by 0.05, here from 0.5 to 0.55.
    EXPECT_NEAR(world->audio->state().volume, 0.55, 1e-4);

    playToPicture();
    // The forward seek needs a length to be held against; the targets below are worked out for
    // 60,000ms.
    player()->lengthMs = 60'000;
    struct Seek
    {
        qint16 key;
        qint64 now;
        qint64 target;
    };
    // A step is 5000ms: 10,000 becomes 5000 or 15,000. Going back from 3000 would give -2000 and
    // is held at 1. Going forward from 58,000 would give 63,000, past the end, and is held at
    // 57,000, which is 3000 short of the length.
    for (const Seek &s : {Seek{123, 3000, 1}, Seek{124, 58'000, 57'000}, Seek{123, 10'000, 5000}, Seek{124, 10'000, 15'000}}) {
        SCOPED_TRACE(s.key);
        // Set anew for each seek, because the pause at the head of the expected calls belongs to a
        // seek made while playing.
        player()->playing = true;
        player()->timeMs = s.now;
        player()->calls.clear();
        world->posted.clear();
        EXPECT_TRUE(c->listenedKeyDownEvent(s.key));
        // A seek while playing pauses as the user first, so the pause report is no end.
        EXPECT_EQ(player()->calls,
                  (QStringList{QStringLiteral("pause"), QStringLiteral("setTime ") + QString::number(s.target),
                               QStringLiteral("play")}));
        // Still set here, since the engine's answer has not been reported yet.
        EXPECT_TRUE(c->pauseByPauseBtn());
        report(MediaPlayerState::Paused, true);
        // Past the 500ms after which a pause taken for the end would have put up its overlay.
        advance(600ms);
        EXPECT_EQ(world->posted.count(kEnded), 0);
        EXPECT_TRUE(c->centerStartBtn()->isHidden());
    }
    // Volume: up at 0.98 stops at 1, down at 0.03 stops at 0.01.
    struct Volume
    {
        qint16 key;
        float from;
        float to;
    };
    // The plain steps would give 0.98 + 0.05 = 1.03 and 0.03 - 0.05 = -0.02, so both results are
    // the limits and not the sums.
    for (const Volume &v : {Volume{126, 0.98f, 1.0f}, Volume{125, 0.03f, 0.01f}}) {
        world->setVolume(v.from);
        EXPECT_TRUE(c->listenedKeyDownEvent(v.key));
        EXPECT_NEAR(world->audio->state().volume, v.to, 1e-4);
        // The slider counts in hundredths, so a volume of 0.01 stands at 1 and full volume at 100.
        EXPECT_NEAR(c->playControlBar()->volumeProgressView()->value(), v.to * 100, 0.01);
    }
    EXPECT_FALSE(c->listenedKeyDownEvent(24)) << "other keys are not the window's";

    // Another window is key: every key passes.
    QWidget other;
    other.resize(200, 100);
    other.show();
    other.activateWindow();
    // The other window must really be active before the keys are tried, or the checks would run
    // against the movie window still holding the keyboard.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
    const int writes = int(world->audio->writes().size());
    for (qint16 key : {49, 123, 124, 125, 126})
        EXPECT_FALSE(c->listenedKeyDownEvent(key)) << key;
    // The volume keys are among those passed on, so besides the results the test checks that the
    // system volume was not written.
    EXPECT_EQ(world->audio->writes().size(), writes);
}

// Steps forward in quick succession, as a held arrow key gives them: each pauses while the
// engine still plays, and the engine answers the pauses as it likes, as many or fewer, after
// all of the steps. The reports below are those the real player gave for three steps taken
// before the first of its answers reached the window. Only the pause nobody asked for is the
// end, seen once, with its overlay half a second later.
TEST_F(MoviePlayerController, StepsInARowAreNoEndAndTheEndAfterThemIsSeenOnce)
{
    using S = MediaPlayerState;
    struct Reported
    {
        S state;
        bool userPause;
    };
    struct Case
    {
        const char *name;
        int steps;
        std::vector<Reported> answers; // the engine's answer to the steps
    };
    // What one step brings: the pause as the user's, then a short buffering, then playing again.
    const std::vector<Reported> stepAnswer = {{S::Paused, true}, {S::Buffering, false}, {S::Playing, false}};
    auto times = [](const std::vector<Reported> &one, int n) {
        std::vector<Reported> all;
        for (int i = 0; i < n; ++i)
            all.insert(all.end(), one.begin(), one.end());
        return all;
    };
    // Several cases give fewer pauses than steps. If the controller waited for one report per
    // step, three steps with two answers would leave one owed, and the real end would be mistaken
    // for it.
    const Case cases[] = {
        {"three steps answered with three pauses", 3, times(stepAnswer, 3)},
        {"three steps answered with two pauses", 3, times(stepAnswer, 2)},
        {"three steps answered with one pause", 3, times(stepAnswer, 1)},
        // A step taken as the clip reaches its end: the engine ends it before it pauses.
        {"a step whose pause the end overtook", 1, {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh();
        auto *c = openClip();
        playToPicture();
        // Three steps of 5000 from 1000 reach 16,000 at most, so no step runs into the end of the
        // 20,000ms clip.
        player()->lengthMs = 20'000;
        player()->timeMs = 1000;
        world->posted.clear();
        for (int i = 0; i < k.steps; ++i) {
            // The real player plays on until the engine's answer arrives.
            player()->playing = true;
            // Each step is taken while the fake player counts as playing, so each one asks for its
            // own pause, as the count after the loop confirms.
            c->seekForward();
        }
        EXPECT_EQ(player()->calls.count(QStringLiteral("pause")), k.steps);
        // Sent to the player directly, so all answers are queued before the first is handled. The
        // fixture's report() would drain after each one and lose that order.
        for (const Reported &r : k.answers)
            player()->report(r.state, r.userPause);
        kv::test::drainEvents();
        advance(600ms);
        EXPECT_EQ(world->posted.count(kEnded), 0);
        EXPECT_EQ(world->posted.count(kMediaPlayerEnd), 0);
        EXPECT_TRUE(overlays().isEmpty());
        EXPECT_NE(c->player(), nullptr) << "the clip plays on";
        EXPECT_TRUE(c->playerHasAddObserver());
        // The checks above are not fatal, so the remaining cases still run. Without a player this
        // case cannot go on to its real end.
        if (!c->player())
            continue;
        // The end.
        report(S::Paused);
        // The answers of the steps must not have left anything behind that swallows this pause or
        // makes it count twice.
        EXPECT_EQ(world->posted.count(kEnded), 1);
        EXPECT_TRUE(overlays().isEmpty()) << "not at the notice itself";
        advance(500ms);
        EXPECT_EQ(world->posted.count(kEnded), 1);
        EXPECT_EQ(world->posted.count(kMediaPlayerEnd), 1);
        EXPECT_EQ(overlays().size(), 1);
        // The size check before this does not stop the test, so the list is tested again before
        // its first entry is used.
        EXPECT_TRUE(!overlays().isEmpty() && overlays().front()->isVisible());
        EXPECT_EQ(c->player(), nullptr);
    }
}

// After the end there is no player behind the window. The keys must still be answered without one,
// and the volume keys work on the system's volume as before.
TEST_F(MoviePlayerController, WithoutAPlayerSpaceOnlyFlipsTheButtonAndArrowsAreStillAnswered)
{
    auto *c = openClip();
    ASSERT_TRUE(activate());
    // No video out is set: an end does not need a picture to have been shown.
    report(MediaPlayerState::Playing);
    player()->playing = true;
    report(MediaPlayerState::Paused);
    advance(500ms);
    ASSERT_EQ(c->player(), nullptr);
    const int made = players.createdCount();
    EXPECT_FALSE(c->centerStartBtn()->isHidden()) << "the end offers the replay";
    // Space flips the centre button from shown to hidden and stops there. A click on that same
    // button opens the clip again, as the replay test shows.
    EXPECT_TRUE(c->listenedKeyDownEvent(49));
    EXPECT_EQ(players.createdCount(), made) << "space opens nothing";
    EXPECT_TRUE(c->centerStartBtn()->isHidden());
    EXPECT_TRUE(c->listenedKeyDownEvent(123));
    EXPECT_TRUE(c->listenedKeyDownEvent(124));
    world->setVolume(0.5f);
    EXPECT_TRUE(c->listenedKeyDownEvent(125));
    EXPECT_NEAR(world->audio->state().volume, 0.45, 1e-4);
}

// Brings a clip to its end, then presses a button and expects the same entry in a new player, with
// the overlay, end mode and stopped bar handling all undone.
TEST_F(MoviePlayerController, EitherPlayButtonReplaysAnEndedClipFromTheStart)
{
    struct Button
    {
        const char *name;
        std::function<void(XXMoviePlayerController *)> press;
        // The bar's button goes on to play/pause, which the fake player (playing at once,
        // where the engine reports it later) answers with a pause.
        bool centreHidesAtOnce;
    };
    const Button buttons[] = {
        {"the bar's play button", [](XXMoviePlayerController *c) { c->playControlBar()->playOrPauseAction(); }, false},
        {"the centre button", [](XXMoviePlayerController *c) { c->centerStartBtn()->click(); }, true},
    };
    for (const Button &button : buttons) {
        SCOPED_TRACE(button.name);
        fresh();
        auto *c = openClip();
        playToPicture();
        // Not marked as the user's, so this pause is the end of the clip.
        report(MediaPlayerState::Paused);
        advance(500ms);
        ASSERT_EQ(c->player(), nullptr);
        ASSERT_TRUE(c->playOverView()->isVisible());
        EXPECT_FALSE(c->centerStartBtn()->isHidden());
        const int made = players.createdCount();
        // Cleared after the end, so the begin notices hold the replay and not the first opening.
        world->posted.clear();
        button.press(c);
        ASSERT_EQ(players.createdCount(), made + 1) << "a new player for the same entry";
        ASSERT_NE(player(), nullptr);
        EXPECT_EQ(player()->url.toLocalFile(), QStringLiteral("/x/a.mkv"));
        EXPECT_TRUE(player()->calls.contains(QStringLiteral("play")));
        EXPECT_EQ(world->posted.begun(), QStringList{QStringLiteral("a.mkv")});
        EXPECT_FALSE(c->playOverView()->isVisible());
        EXPECT_FALSE(c->playControlBar()->backBtn()->disable()) << "out of end mode";
        EXPECT_FALSE(c->listenMouseView()->stopListenBarAction());
        if (button.centreHidesAtOnce) {
            EXPECT_TRUE(c->centerStartBtn()->isHidden());
            // The pause picture on the bar's button stands for a clip that is playing, since it
            // shows what the next press does.
            EXPECT_EQ(c->playControlBar()->playOrPauseBtn()->mouseImages(),
                      XXPlayerBtn::imageSet(QStringLiteral("pauseDetault"), QStringLiteral("pauseHover")))
                << "the bar's button shows that the clip plays";
        }
        // The new picture shows once the engine has one, into a new view.
        playToPicture();
        EXPECT_EQ(c->displayAlpha(), 1.0);
        // The replay draws into the controller's present view. A new player still tied to the
        // earlier view would play without a visible picture.
        EXPECT_EQ(player()->drawable(), c->displayView());
    }
}

// Muting the system sets the player's own volume to 0, and unmuting brings it back to 100, the
// value it was given when it began to play.
TEST_F(MoviePlayerController, TheSystemMuteSilencesThePlayerAndTheCentreButtonToggles)
{
    auto *c = openClip();
    playToPicture();
    // A copy: changes to it reach the fake audio through setState() and not before.
    auto state = world->audio->state();
    state.muted = true;
    world->audio->setState(state);
    player()->calls.clear();
    test::MovieWindowWorld &w = *world;
    // The test does not count on the changed mute being noticed by itself. It sends a volume key,
    // which makes the window look at the audio state again.
    auto refresh = [&] {
        // The overlay's volume block, as a volume key calls it.
        QKeyEvent key(QEvent::KeyPress, Qt::Key_VolumeUp, Qt::NoModifier);
        // Sent to the native window handle and not to a widget, so the key takes the path of one
        // that comes from the platform.
        QApplication::sendEvent(w.window()->window()->windowHandle(), &key);
    };
    refresh();
    EXPECT_EQ(player()->volumeValue, 0);
    state.muted = false;
    world->audio->setState(state);
    refresh();
    EXPECT_EQ(player()->volumeValue, 100);

    // The click decides between pause and play by the player's state, so the test fixes that state
    // first.
    player()->playing = true;
    c->centerStartBtn()->click();
    EXPECT_EQ(player()->calls.last(), QStringLiteral("pause"));
    EXPECT_FALSE(c->centerStartBtn()->isHidden());
    c->centerStartBtn()->click();
    EXPECT_EQ(player()->calls.last(), QStringLiteral("play"));
    EXPECT_TRUE(c->centerStartBtn()->isHidden());
}

TEST_F(MoviePlayerController, TheProgressSliderAtItsFarRightAsksForNearlyTheLength)
{
    auto *c = openClip();
    playToPicture();
    player()->lengthMs = 10'000;
    // With the player not playing, the seek needs no pause before it. The expected calls are
    // therefore just the new time and the play.
    player()->playing = false;
    player()->calls.clear();
    c->playControlBar()->playerProgressView()->setValue(c->playControlBar()->playerProgressView()->maxValue());
    c->playControlBar()->playProgressChanged();
    // The far right asks for 9990 of 10,000ms and not the length itself, so playback still has
    // something left to show.
    EXPECT_EQ(player()->calls, (QStringList{QStringLiteral("setTime 9990"), QStringLiteral("play")}));
    EXPECT_TRUE(c->subtitleBar()->timePoint() == 0);
    // While loading the slider does nothing.
    report(MediaPlayerState::Buffering);
    player()->calls.clear();
    c->playControlBar()->playProgressChanged();
    EXPECT_TRUE(player()->calls.isEmpty());
}

// Counts the window's four signals around one entry and one exit, and checks inside the handlers
// whether the window has already changed when they arrive.
TEST_F(MoviePlayerController, DoubleClicksToggleFullScreenOutsideTheControlBarOnly)
{
    auto *c = openClip();
    XXMovieWindow *window = world->window()->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    int willEnter = 0, didEnter = 0, willExit = 0, didExit = 0;
    QObject::connect(window, &XXMovieWindow::willEnterFullScreen, window, [&] {
        ++willEnter;
        EXPECT_FALSE(window->isFullScreen()) << "will-enter comes before the change";
    });
    QObject::connect(window, &XXMovieWindow::didEnterFullScreen, window, [&] {
        ++didEnter;
        EXPECT_TRUE(window->isFullScreen());
    });
    QObject::connect(window, &XXMovieWindow::willExitFullScreen, window, [&] { ++willExit; });
    QObject::connect(window, &XXMovieWindow::didExitFullScreen, window, [&] { ++didExit; });
    // The subtitle panel is shown without a slide, so that entering full screen has something to
    // hide. It is shown again further down for the same check on the way out.
    c->subtitleBar()->showWithAnimation(false);
    ASSERT_FALSE(c->subtitleBar()->isHidden());

    XXListenMouseView *overlay = c->listenMouseView();
    // The bar's place is computed from the controller's size. With 960 by 600 it is 452 by 63 at
    // 254, 492, well away from the point 100, 100 that is clicked next.
    const QRect bar = XXMoviePlayerController::controlBarFrame(c->size());
    QTest::mouseDClick(overlay, Qt::LeftButton, {}, bar.center());
    kv::test::drainEvents();
    EXPECT_EQ(willEnter, 0) << "inside the control bar";
    QTest::mouseDClick(overlay, Qt::LeftButton, {}, QPoint(100, 100));
    kv::test::drainEvents();
    EXPECT_EQ(willEnter, 1);
    EXPECT_EQ(didEnter, 1);
    EXPECT_TRUE(c->subtitleBar()->isHidden());
    EXPECT_FALSE(c->subtitleBar()->isAnimation()) << "hidden without a slide";
    c->subtitleBar()->showWithAnimation(false);
    // The exit is asked of the window itself, so the hiding of the panel does not depend on the
    // double click.
    window->toggleFullScreen();
    EXPECT_EQ(willExit, 1);
    EXPECT_EQ(didExit, 1);
    EXPECT_TRUE(c->subtitleBar()->isHidden());
}

// A play shrinks the window by a point and grows it back half a second later. Whatever the
// user does between the two (full screen, the zoom button, play again), the window keeps its
// own size, round after round.
TEST_F(MoviePlayerController, ThePlaysSizeNudgeNeverCostsTheWindowAPoint)
{
    struct Case
    {
        const char *name;
        // Runs after the first nudge has taken the point and before the test's last half second,
        // so each case puts its change between taking and giving back.
        std::function<void(MoviePlayerController &, XXMoviePlayerWindowController *)> between;
    };
    const Case cases[] = {
        {"full screen within the nudge, left after it",
         [](MoviePlayerController &t, XXMoviePlayerWindowController *wc) {
             wc->window()->toggleFullScreen();
             // The second nudge falls due while the window is in full screen, where the point
             // cannot simply be added to the window's height.
             t.advance(500ms);
             wc->window()->toggleFullScreen();
         }},
        {"full screen and back within the nudge",
         [](MoviePlayerController &t, XXMoviePlayerWindowController *wc) {
             wc->window()->toggleFullScreen();
             wc->window()->toggleFullScreen();
             t.advance(500ms);
         }},
        {"maximised within the nudge, restored after it",
         [](MoviePlayerController &t, XXMoviePlayerWindowController *wc) {
             wc->zoomButton()->click();
             t.advance(500ms);
             wc->zoomButton()->click();
         }},
        {"play pressed again within the nudge",
         [](MoviePlayerController &t, XXMoviePlayerWindowController *) {
             // A new Playing report starts the nudging over. The point taken by the first start
             // must not be taken a second time without being given back.
             t.report(MediaPlayerState::Playing);
             t.advance(0ms);
             t.advance(500ms);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto *controller = openClip();
        XXMoviePlayerWindowController *wc = world->window();
        XXMovieWindow *window = wc->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        const QSize own = window->size();
        // Checks the starting size itself; a window that opened short by a point would otherwise
        // pass against its own wrong size.
        ASSERT_EQ(own, QSize(XXMoviePlayerWindowController::kDefaultWidth, XXMoviePlayerWindowController::kDefaultHeight));
        player()->videoOut = true;
        // Repeated on the same window and player, since one play could look right and still leave
        // a debt that shows in the next one.
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            const int before = window->height();
            report(MediaPlayerState::Playing);
            advance(0ms);
            EXPECT_EQ(window->height(), before - 1) << "the nudge has shrunk the window";
            c.between(*this, wc);
            advance(500ms);
            // The count is 2 in each round, and also when play was pressed twice: every Playing
            // report with a picture starts it from zero.
            EXPECT_EQ(controller->fixVideoTimes(), 2);
            // Leaving full screen or the maximised state can take the platform some time, so the
            // size is waited for and not read at once.
            EXPECT_TRUE(kv::test::waitUntil([&] {
                return !window->isFullScreen() && !window->isMaximized() && window->size() == own;
            }, 5000)) << window->width() << "x" << window->height();
            EXPECT_EQ(controller->size(), own) << "the content fills the window";
        }
    }
}

// A window manager carries out a change between maximised and full screen in two steps and
// reports each, so for a moment the window reads as neither. A play's nudge that lands in that
// moment takes its point from the content, never from the window: the window comes out at the
// size it had, in the state it was asked for. The test reports the states as the manager would.
TEST_F(MoviePlayerController, APlaysNudgeWhileTheWindowChangesStateLeavesTheWindowItsSize)
{
    struct Case
    {
        const char *name;
        bool leaveFullScreen; // back to maximised (else from maximised to full screen)
    };
    const Case cases[] = {
        {"maximised to full screen", false},
        {"full screen back to maximised", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh();
        auto *controller = openClip();
        XXMoviePlayerWindowController *wc = world->window();
        XXMovieWindow *window = wc->window();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
        // Finishes the nudges of the opening, so the one under test is the only one left when the
        // window changes state.
        playToPicture();
        // Hides the fixture's report() within this loop, which is why the player's report below is
        // made through this->. It waits until Qt has taken over the reported state.
        const auto report = [window](bool maximised, bool fullScreen) {
            ASSERT_TRUE(kv::test::reportWindowState(window->winId(), maximised, fullScreen));
            ASSERT_TRUE(kv::test::waitUntil([&] {
                return window->isMaximized() == maximised && window->isFullScreen() == fullScreen;
            }, 5000)) << "reported " << maximised << fullScreen << ", read " << window->isMaximized() << window->isFullScreen();
        };
        wc->zoomButton()->click();
        // An assertion inside the lambda returns from the lambda alone. This wrapper stops the
        // test when a state did not arrive.
        ASSERT_NO_FATAL_FAILURE(report(true, false));
        window->toggleFullScreen();
        if (c.leaveFullScreen) {
            ASSERT_NO_FATAL_FAILURE(report(false, true));
            window->toggleFullScreen();
        }
        kv::test::drainEvents();
        // The reference is taken before the moment in which the window reads as neither state,
        // with no nudge running.
        const QRect settled = window->geometry();
        // Between the manager's two steps.
        ASSERT_NO_FATAL_FAILURE(report(false, false));
        this->report(MediaPlayerState::Playing);
        advance(0ms);
        // The manager's second step names the state asked for: maximised when leaving full screen,
        // full screen otherwise. It comes after the first nudge and before the second.
        ASSERT_NO_FATAL_FAILURE(report(c.leaveFullScreen, !c.leaveFullScreen));
        advance(500ms);
        EXPECT_EQ(controller->fixVideoTimes(), 2);
        kv::test::drainEvents();
        EXPECT_EQ(window->geometry(), settled) << "height " << window->height() << " against " << settled.height();
        EXPECT_EQ(controller->size(), window->size()) << "the content fills the window";
    }
}

TEST_F(MoviePlayerController, BarsAndWindowButtonsKeepTheirPlacesAfterAResize)
{
    auto *c = openClip();
    auto *wc = world->window();
    // The narrowest size still holds the whole control bar: at 500 by 400 it stands at (500 - 452)
    // / 2 = 24 and 400 - 45 - 63 = 292.
    for (const QSize size : {QSize(960, 600), QSize(1200, 700), QSize(500, 400)}) {
        wc->window()->resize(size);
        kv::test::drainEvents();
        SCOPED_TRACE(size.width());
        EXPECT_EQ(c->geometry(), QRect(QPoint(0, 0), size));
        EXPECT_EQ(c->playTitleBar()->geometry(), QRect(0, 0, size.width(), 35));
        EXPECT_EQ(c->playControlBar()->geometry(),
                  QRect((size.width() - 452) / 2, size.height() - 45 - 63, 452, 63));
        EXPECT_EQ(c->playControlBar()->size(), QSize(452, 63));
        QWidget *panel = c->subtitleBar()->view();
        const QRect p = panel->geometry();
        // QRect's right() is the last column inside the rectangle, so a panel flush with the
        // window's edge ends at the width less one.
        EXPECT_EQ(p.right(), size.width() - 1);
        EXPECT_EQ(p.top(), (size.height() - panel->height()) / 2);
        // childAt() finds visible widgets only, so the title strip is shown before the buttons are
        // looked up by position.
        c->playTitleBar()->showWithAnimation();
        int x = 0;
        for (XXPlayerBtn *button : {wc->closeButton(), wc->miniaturizeButton(), wc->zoomButton()}) {
            const QRect inWindow(button->mapTo(wc->window(), QPoint(0, 0)), button->size());
            // The buttons sit in the middle of the 35 point strip, at 17.5. QRect gives its centre
            // in whole points, hence the added half and the tolerance of one.
            EXPECT_NEAR(inWindow.center().y() + 0.5, 17.5, 1.0) << button->identifier().toStdString();
            // Each button must start further right than the one before it, which gives the order
            // close, minimise, zoom and keeps the first off the left edge.
            EXPECT_GT(inWindow.x(), x);
            x = inWindow.x();
            // Over the title strip: a press on the button reaches the button, not the strip
            // (which would start moving the window instead).
            EXPECT_EQ(wc->window()->childAt(inWindow.center()), button) << button->identifier().toStdString();
        }
        // Between and beside the buttons the strip takes the press.
        c->playTitleBar()->showWithAnimation();
        QWidget *strip = wc->window()->childAt(QPoint(size.width() / 2, 17));
        // The hit may be the strip itself or something inside it such as the title label. Either
        // way the press belongs to the strip.
        EXPECT_TRUE(strip == c->playTitleBar() || c->playTitleBar()->isAncestorOf(strip));
        EXPECT_EQ(wc->closeButton()->mbType(), 5);
        EXPECT_EQ(wc->miniaturizeButton()->mbType(), 6);
        EXPECT_EQ(wc->zoomButton()->mbType(), 7);
    }
    wc->hideWindowButton(true);
    EXPECT_TRUE(wc->closeButton()->isHidden());
    // Hidden buttons are disabled as well, so they cannot be triggered while they are out of
    // sight.
    EXPECT_FALSE(wc->closeButton()->isEnabled());
    wc->hideWindowButton(false);
    EXPECT_FALSE(wc->zoomButton()->isHidden());
}

TEST_F(MoviePlayerController, ThePressedTitleStripCarriesTheWindowWhereNoWindowManagerMovesIt)
{
    auto *c = openClip();
    XXMovieWindow *window = world->window()->window();
    window->move(100, 80);
    c->playTitleBar()->showWithAnimation();
    QWidget *strip = c->playTitleBar();
    const QPoint at(300, 17);
    // The local point stays the same in all events and the global one moves, as it does when a
    // window follows the pointer. The strip has to work out the move from the global position.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, QPointF(at), QPointF(global), button, buttons, Qt::NoModifier);
        return QApplication::sendEvent(strip, &event);
    };
    // The strip starts at the window's top left corner, so its local point can be added to the
    // window's position as it is.
    const QPoint pressed = window->pos() + at;
    // The offscreen platform has no window manager to hand the move to.
    send(QEvent::MouseButtonPress, pressed, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, pressed + QPoint(40, 25), Qt::NoButton, Qt::LeftButton);
    // The window moves by as much as the pointer: 100 + 40 and 80 + 25.
    EXPECT_EQ(window->pos(), QPoint(140, 105));
    send(QEvent::MouseButtonRelease, pressed + QPoint(40, 25), Qt::LeftButton, Qt::NoButton);
    // Once released, moving the pointer leaves the window where it is.
    send(QEvent::MouseMove, pressed + QPoint(200, 200), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window->pos(), QPoint(140, 105));
    // A press with another button carries nothing.
    send(QEvent::MouseButtonPress, pressed, Qt::RightButton, Qt::RightButton);
    send(QEvent::MouseMove, pressed + QPoint(10, 10), Qt::NoButton, Qt::RightButton);
    EXPECT_EQ(window->pos(), QPoint(140, 105));
}

// Closing from inside a close event must not delete the window that is handling it. The release
// waits for the event queue, and the test looks both before and after the drain.
TEST_F(MoviePlayerController, ClosingWhilePlayingEndsTheMediaAndReleasesTheWindowAfterwards)
{
    for (const bool transfers : {false, true}) {
        SCOPED_TRACE(transfers);
        fresh();
        // Set before the clip opens. Running transfers have their own need for an awake computer,
        // so closing the movie then leaves the shell's assertion in place.
        world->services.device->transfersRunning = transfers;
        openClip();
        playToPicture();
        EXPECT_EQ(world->services.shell->log.count(QStringLiteral("computerKeepWake")), 1);
        world->posted.clear();
        // Becomes null when the controller is destroyed, so it can be tested after the release,
        // when a plain pointer would dangle.
        QPointer<XXMoviePlayerController> controller = world->controller();
        world->window()->close();
        EXPECT_TRUE(world->holder) << "not released inside the close handling";
        EXPECT_NE(controller, nullptr);
        // Carries out the release that the close put off.
        kv::test::drainEvents();
        EXPECT_FALSE(world->holder);
        EXPECT_EQ(controller, nullptr);
        EXPECT_EQ(players.last(), nullptr);
        EXPECT_EQ(world->posted.count(kMediaPlayerEnd), 1);
        EXPECT_FALSE(XXKeepWake::shareManager().keepWake());
        // The shell's assertion is given up once when nothing is being transferred, and not at all
        // otherwise. The movie's own wake flag is off in both cases.
        EXPECT_EQ(world->services.shell->log.count(QStringLiteral("destoryComputerKeepWakeAssertionID")),
                  transfers ? 0 : 1);
        EXPECT_TRUE(world->log.contains(QStringLiteral("XXMoviePlayerController dealloc")));
        EXPECT_TRUE(world->log.contains(QStringLiteral("XXMoviePlayerWindowController dealloc")));
    }
}

TEST_F(MoviePlayerController, AnotherRecordReusesTheWindowAndItsPlayer)
{
    auto *c = openClip();
    playToPicture();
    auto *wc = world->window();
    world->posted.clear();
    wc->playMovies({record(QStringLiteral("/x/b.mp4"), QStringLiteral("b.mp4"))}, 0);
    kv::test::drainEvents();
    EXPECT_EQ(world->window(), wc);
    EXPECT_EQ(wc->playerController(), c);
    // The count covers both clips: the second one is given to the player that played the first.
    EXPECT_EQ(players.createdCount(), 1);
    EXPECT_EQ(player()->url.toLocalFile(), QStringLiteral("/x/b.mp4"));
    EXPECT_EQ(world->posted.begun(), QStringList{QStringLiteral("b.mp4")});
    report(MediaPlayerState::Playing);
    // Read after the Playing report, since that is where the title is set from the current record.
    EXPECT_EQ(c->playTitleBar()->titleLab()->text(), QStringLiteral("b.mp4"));
    // The delegate goes to the controller; the window keeps none.
    wc->setPlayerDelegate(nullptr);
    EXPECT_EQ(c->myDelegate(), nullptr);
}

} // namespace
} // namespace kv::media
