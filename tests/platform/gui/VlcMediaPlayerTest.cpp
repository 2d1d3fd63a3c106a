// The media player over libVLC on real media made at test time, with libVLC's dummy outputs
// (this suite renders offscreen). Times are checked loosely: libVLC's clock is real.

#include "platform/media/LibVlc.h"
#include "platform/media/MediaPlayer.h"
#include "platform/media/VlcMediaPlayer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/FakeMediaPlayer.h"
#include "tests/support/gui/TestMedia.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QPointer>
#include <QTcpServer>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// Has to stay above kArguments: objects at namespace scope in one file are initialised in the
// order they are written, and that initialiser reads this list.
const QStringList kDummyOutputs{QStringLiteral("--vout=dummy"), QStringLiteral("--aout=dummy")};
// Before anything in this process starts libVLC.
const bool kArguments = (LibVlc::setSharedArguments(kDummyOutputs), true);
// The default 1 s file cache ends a short local file early.
const QStringList kLowCache{QStringLiteral(":file-caching=50")};

struct Seen
{
    MediaPlayerStateReport report;
    // Milliseconds since the Watch was made, so only differences between two reports of the same
    // Watch mean anything.
    qint64 atMs;
    // Asked of the player while the report is being delivered; asking after the test's wait could
    // give a later answer.
    bool videoOut;
};

// Records every report with the time it arrived and whether the player had video output then.
class Watch
{
public:
    // Make the Watch before the medium is opened, or the first reports are missed and the strings
    // compared below come out short. The observer and the time handler both capture `this`, so the
    // object must stay where it was made.
    explicit Watch(MediaPlayer &player) : m_player(&player)
    {
        m_clock.start();
        m_id = player.reports().addStateObserver([this](const MediaPlayerStateReport &report) {
            seen.push_back({report, m_clock.elapsed(), m_player && m_player->hasVideoOut()});
        });
        player.reports().setTimeHandler([this](qint64 t) { times.push_back(t); });
    }

    // Writes the reports in order as the numbers of their states, with a "u" after a pause the
    // user asked for. "1 2 5 6u" is thus four reports ending in a user's pause, while "1 2 5 6"
    // ends in a pause that came with the end of the medium. In these tests 0 is the stop and 4 the
    // error.
    std::string states() const
    {
        std::string out;
        for (const Seen &s : seen) {
            if (!out.empty())
                out += ' ';
            out += std::to_string(int(s.report.state));
            if (s.report.userPause)
                out += 'u';
        }
        return out;
    }
    // Looks only at reports from index `from` on. Pass the size of `seen` taken before an action
    // to wait for what the action causes; with 0 an older report of the same state satisfies the
    // wait at once.
    bool waitFor(MediaPlayerState state, int timeoutMs = 8000, size_t from = 0)
    {
        return test::waitUntil([&] {
            // Goes by index and starts over at each poll, because `seen` grows, and may move its
            // storage, between polls.
            for (size_t i = from; i < seen.size(); ++i)
                if (seen[i].report.state == state)
                    return true;
            return false;
        }, timeoutMs);
    }
    // Gives the earliest report of that state, or null when none came. The pointer leads into
    // `seen`, so use it before further reports can arrive and move the elements.
    const Seen *first(MediaPlayerState state) const
    {
        for (const Seen &s : seen)
            if (s.report.state == state)
                return &s;
        return nullptr;
    }
    void forget() { m_player = nullptr; }
    qint64 elapsed() const { return m_clock.elapsed(); }

    std::vector<Seen> seen;
    std::vector<qint64> times;

private:
    MediaPlayer *m_player;
    MediaPlayerReports::Id m_id = 0;
    QElapsedTimer m_clock;
};

// Waits out the whole time, since the condition never holds. Tests use it before checking that
// nothing more was reported, which a wait for a condition cannot show.
void settle(int ms)
{
    test::waitUntil([] { return false; }, ms);
}

class VlcMediaPlayerTest : public ::testing::Test
{
protected:
    // Asks for the clip before the first test, so that missing test media show up as a failure of
    // their own and not only as playback that times out.
    static void SetUpTestSuite() { ASSERT_FALSE(test::TestMedia::shared().clip().isEmpty()); }
    // Sets the medium first and then plays it. Without options of its own a caller gets the short
    // file cache; passing {} plays with no options at all.
    static void open(MediaPlayer &player, const QString &path, const QStringList &options = kLowCache)
    {
        player.setMedia(QUrl::fromLocalFile(path), options);
        player.play();
    }
    const test::TestMedia &media = test::TestMedia::shared();
};

// Follows a clip from opening to its natural end. The end reaches observers as a pause without the
// user mark, and exactly once: neither the engine's own stop afterwards nor a stop() on the ended
// player may add a report.
TEST_F(VlcMediaPlayerTest, TheClipOpensPlaysAndEndsOnceWithVideo)
{
    QWidget view;
    view.resize(320, 240);
    VlcMediaPlayer player(&view);
    Watch watch(player);
    open(player, media.clip());
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Playing));
    EXPECT_TRUE(test::waitUntil([&] { return player.hasVideoOut(); }, 3000));
    EXPECT_EQ(player.videoSize(), QSize(160, 120));
    // Accepts 2800 to 3000 ms, as the measured length of a made clip need not be exact.
    EXPECT_NEAR(double(player.length()), 2900.0, 100.0);
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Paused));
    settle(800); // libVLC's Stopped after the end must not come through
    EXPECT_EQ(watch.states(), "1 2 5 6");
    EXPECT_FALSE(watch.first(MediaPlayerState::Paused)->report.userPause);
    EXPECT_FALSE(watch.times.empty());
    // A 3 s medium at the low cache plays for most of its length.
    EXPECT_GT(watch.first(MediaPlayerState::Paused)->atMs - watch.first(MediaPlayerState::Playing)->atMs, 2000);
    // Stopping an ended player reports nothing.
    player.stop();
    settle(300);
    EXPECT_EQ(watch.states(), "1 2 5 6");
}

// Separates the two kinds of pause. The one asked for carries the mark; the one at the end of the
// sound, after a seek and a second play(), does not.
TEST_F(VlcMediaPlayerTest, AUserPauseIsMarkedAndASeekThenPlayEndsOnce)
{
    VlcMediaPlayer player(nullptr); // audio only, as the music window's
    Watch watch(player);
    open(player, media.wav());
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Playing));
    settle(300);
    player.pause();
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Paused));
    EXPECT_EQ(watch.states(), "1 2 5 6u");
    EXPECT_FALSE(player.isPlaying());

    // Four reports, "1 2 5 6u", are in by now, so the wait below starts at index 4. From index 0
    // it would find the user's pause and return before the sound had ended.
    const size_t before = watch.seen.size();
    // Seeks while paused, so that little is left to play and the end comes within the wait. Going
    // on then reports "2 5" without a 1: the medium is not opened again.
    player.setTime(2500);
    player.play();
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Paused, 5000, before));
    settle(800);
    EXPECT_EQ(watch.states(), "1 2 5 6u 2 5 6");
    for (const Seen &s : watch.seen)
        EXPECT_FALSE(s.videoOut) << "a sound file never gets video output";
}

// An error is followed by one stop. The wait is for the stop, as the last report of the sequence,
// and the explicit stop() after it must leave "1 2 4 0" unchanged.
TEST_F(VlcMediaPlayerTest, AMissingFileReportsAnErrorThenTheStop)
{
    VlcMediaPlayer player(nullptr);
    Watch watch(player);
    open(player, media.missing(), {});
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Stopped));
    player.stop(); // libVLC raises Stopped once more; the window has had its stop
    settle(400);
    EXPECT_EQ(watch.states(), "1 2 4 0");
}

// Content that cannot be recognised is no error here: it ends like a medium that has played out,
// with an unmarked pause. Compare the missing file above, which does report an error.
TEST_F(VlcMediaPlayerTest, RandomBytesNamedMkvEndAtOnceWithoutError)
{
    VlcMediaPlayer player(nullptr);
    Watch watch(player);
    open(player, media.garbage());
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Paused, 5000));
    settle(300);
    EXPECT_EQ(watch.first(MediaPlayerState::Error), nullptr) << watch.states();
    // back() needs a report to exist, which the asserted wait has already shown.
    EXPECT_FALSE(watch.seen.back().report.userPause);
}

// Replacing the medium during playback reports the new opening straight after the old playing
// state, with no stop between. A window that closes on a stop would otherwise close at each change
// of medium.
TEST_F(VlcMediaPlayerTest, SwitchingTheMediumOfAPlayingPlayerIsNoStop)
{
    VlcMediaPlayer player(nullptr);
    Watch watch(player);
    open(player, media.wav());
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Playing));
    settle(200);
    const size_t before = watch.seen.size();
    player.setMedia(QUrl::fromLocalFile(media.clip()), kLowCache + QStringList{QStringLiteral(":no-video")});
    EXPECT_EQ(player.media(), QUrl::fromLocalFile(media.clip()));
    // Covers both outcomes of setMedia() on a playing player: if it already goes on with the new
    // medium, a second play() is not needed. The expected reports are the same either way.
    if (!player.isPlaying())
        player.play();
    // `before` is 3 here, the first medium's "1 2 5", so only the second medium's playing state
    // ends the wait.
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Playing, 5000, before));
    settle(300);
    EXPECT_EQ(watch.states(), "1 2 5 1 2 5");
    EXPECT_EQ(watch.first(MediaPlayerState::Stopped), nullptr);
    player.stop();
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Stopped));
    // The player is stopped already, so this call must not add a second 0 to the string.
    player.stop();
    settle(300);
    EXPECT_EQ(watch.states(), "1 2 5 1 2 5 0");
}

// After a stop the player keeps its medium, and play() runs through the whole opening again: "1 2
// 5" follows the 0, where going on after a pause gives only "2 5".
TEST_F(VlcMediaPlayerTest, PlayAfterAStopOpensTheMediumAnew)
{
    VlcMediaPlayer player(nullptr);
    Watch watch(player);
    open(player, media.wav());
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Playing));
    player.stop();
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Stopped));
    const size_t before = watch.seen.size();
    player.play();
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Playing, 5000, before));
    EXPECT_EQ(watch.states(), "1 2 5 0 1 2 5");
}

TEST_F(VlcMediaPlayerTest, FileNamesWithSpacesMarksAndOtherScriptsPlay)
{
    QTemporaryDir dir;
    // '#', '?' and '%' have a meaning of their own in an address, and would cut the path short or
    // change it if it were parsed as one. As a local file's name they must come through as they
    // are, as must the spaces, the Chinese characters and the leading dash.
    for (const char *name : {"名字 #1?.wav", "100% a&b;c.wav", "-rf .wav"}) {
        const QString path = dir.filePath(QString::fromUtf8(name));
        ASSERT_TRUE(QFile::copy(media.wav(), path));
        VlcMediaPlayer player(nullptr);
        Watch watch(player);
        open(player, path);
        EXPECT_TRUE(watch.waitFor(MediaPlayerState::Playing, 5000)) << name << ": " << watch.states();
        EXPECT_EQ(watch.first(MediaPlayerState::Error), nullptr) << name;
    }
}

// A player may be made on one thread and used on another. Only its creation runs on the worker;
// observers, medium and playback belong to the main thread.
TEST_F(VlcMediaPlayerTest, ASoundOnlyPlayerMadeOnAWorkerPlaysOnTheMainThread)
{
    std::unique_ptr<MediaPlayer> player;
    std::unique_ptr<QThread> worker(QThread::create([&] { player = MediaPlayer::create(nullptr); }));
    worker->start();
    // The worker writes `player` through a reference, so it must have finished before the main
    // thread reads it.
    worker->wait();
    ASSERT_NE(player, nullptr);
    Watch watch(*player);
    open(*player, media.wav());
    EXPECT_TRUE(watch.waitFor(MediaPlayerState::Playing, 5000)) << watch.states();
}

// Volume is held to 0 to 100: 150 reads back as 100 and -5 as 0, while both 30 and 100 stay. No
// medium is set, so these settings have to hold before anything plays.
TEST_F(VlcMediaPlayerTest, VolumeStaysWithinItsRange)
{
    VlcMediaPlayer player(nullptr);
    struct Case { int set; int expected; };
    for (Case c : {Case{30, 30}, Case{150, 100}, Case{-5, 0}, Case{100, 100}}) {
        player.setVolume(c.set);
        EXPECT_EQ(player.volume(), c.expected) << c.set;
    }
    EXPECT_FALSE(player.passthrough());
    player.setPassthrough(true);
    EXPECT_TRUE(player.passthrough());
    QWidget view;
    player.setDrawable(&view);
    EXPECT_EQ(player.drawable(), &view);
    // The view is declared after the player and is therefore destroyed before it. Clearing the
    // drawable first keeps the player from being left with a widget that is gone.
    player.setDrawable(nullptr);
    EXPECT_EQ(player.drawable(), nullptr);
}

// Whatever cannot be opened ends as an error, then a stop, and never crashes the player.
TEST_F(VlcMediaPlayerTest, BadAddressesReportAnErrorThenTheStop)
{
    struct Case { const char *name; QUrl url; };
    const Case cases[] = {
        {"not an address", QUrl(QStringLiteral("not a url"))},
        {"empty", QUrl()},
        {"a scheme libVLC lacks", QUrl(QStringLiteral("nosuchscheme://box/a.mkv"))},
    };
    for (const Case &c : cases) {
        VlcMediaPlayer player(nullptr);
        Watch watch(player);
        player.setMedia(c.url);
        player.play();
        ASSERT_TRUE(watch.waitFor(MediaPlayerState::Stopped, 5000)) << c.name;
        settle(100);
        const std::string states = watch.states();
        // An address may be turned down before any opening is reported, "4 0", or only once the
        // engine has tried it, "1 2 4 0". Both end with the error and then the stop, which is what
        // a window needs.
        EXPECT_TRUE(states == "4 0" || states == "1 2 4 0") << c.name << ": " << states;
    }
}

TEST_F(VlcMediaPlayerTest, AnEngineThatCannotStartReportsAnErrorAndLogsIt)
{
    // Capturing begins before the engine is made, so that a line logged while it fails to start is
    // not missed.
    test::LogCapture log;
    // libVLC refuses to start with an option it does not know, which leaves the handle null. This
    // is an instance of its own, so the shared engine of the other tests is untouched.
    auto broken = std::make_shared<LibVlc>(QStringList{QStringLiteral("--no-such-option-anywhere")});
    ASSERT_EQ(broken->handle(), nullptr);
    EXPECT_FALSE(broken->startError().isEmpty());
    VlcMediaPlayer player(nullptr, broken);
    Watch watch(player);
    player.setMedia(QUrl::fromLocalFile(media.wav()));
    // With no engine behind the player, all four calls must still be harmless. Together they may
    // report only one error and one stop, and time and length read as 0.
    player.play();
    player.pause();
    player.stop();
    player.setTime(10);
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Stopped, 2000));
    EXPECT_EQ(watch.states(), "4 0");
    EXPECT_EQ(player.time(), 0);
    EXPECT_EQ(player.length(), 0);
    EXPECT_FALSE(player.isPlaying());
    EXPECT_FALSE(player.hasVideoOut());
    bool logged = false;
    for (const QString &line : log.lines())
        logged = logged || line.contains(QStringLiteral("cannot start"));
    EXPECT_TRUE(logged);
}

TEST_F(VlcMediaPlayerTest, ReleasingAPlayerWhileItsEventsAreOnTheirWayIsSafe)
{
    // Declared outside the loop because the observers write to it by reference, even after their
    // player is gone. A Watch would not do as it stands: its observer asks the player for video
    // output at each report.
    std::vector<MediaPlayerStateReport> seen;
    // The delays release the player at different moments of its start, from right after play() to
    // 60 ms later, since which events are under way depends on the timing.
    for (int delayMs : {0, 15, 60}) {
        auto player = std::make_unique<VlcMediaPlayer>(nullptr);
        player->reports().addStateObserver([&](const MediaPlayerStateReport &r) { seen.push_back(r); });
        player->reports().setTimeHandler([](qint64) {});
        player->setMedia(QUrl::fromLocalFile(media.clip()), kLowCache);
        player->play();
        settle(delayMs);
        player.reset();
        // What the engine raised before the release is on the main queue already and still
        // arrives, as the windows rely on (the stop that follows an error); nothing later does.
        test::drainEvents();
        // Counted only after the queue is drained, so reports raised before the release are
        // allowed for. `seen` keeps growing over the three rounds, hence a comparison with this
        // size and not with zero.
        const std::size_t atRelease = seen.size();
        settle(100);
        EXPECT_EQ(seen.size(), atRelease) << "a released player reports nothing, after " << delayMs << " ms";
    }
}

// libVLC's own log lines pass the redaction: a secret in an address it cannot open stays out.
TEST_F(VlcMediaPlayerTest, TheEnginesLogIsRedacted)
{
    QTcpServer closed; // a port on this machine that then refuses
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost, 0));
    // Read while the server still listens, because a closed QTcpServer gives 0 as its port.
    const quint16 port = closed.serverPort();
    closed.close();
    test::LogCapture log;
    VlcMediaPlayer player(nullptr);
    Watch watch(player);
    player.setMedia(QUrl(QStringLiteral("http://127.0.0.1:%1/a.mp4?kid=SECRETKID&token=SECRETTOKEN").arg(port)));
    player.play();
    ASSERT_TRUE(watch.waitFor(MediaPlayerState::Stopped, 8000));
    settle(200);
    // Checking that no line holds the secret would also succeed on an empty log. This flag shows
    // that libVLC's lines did arrive.
    bool mentioned = false;
    for (const QString &line : log.lines()) {
        EXPECT_FALSE(line.contains(QStringLiteral("SECRET"))) << line.toStdString();
        mentioned = mentioned || line.startsWith(QStringLiteral("libVLC"));
    }
    EXPECT_TRUE(mentioned) << "libVLC's warnings and errors reach the system log";
}

// The same text is handled in two ways. As a stream "a b.mkv" is refused for its space, as a local
// path the space becomes %20; "#1?.mkv" as a path becomes "%231%3F.mkv", so that neither mark
// starts a fragment or a query.
TEST(MediaPlayerUrl, StreamsAreReadStrictlyAndPathsAreLocalFiles)
{
    const struct { const char *path; bool stream; const char *url; } cases[] = {
        {"http://127.0.0.2/files/a.mkv?token=1", true, "http://127.0.0.2/files/a.mkv?token=1"},
        {"http://127.0.0.2/a%20b.mkv", true, "http://127.0.0.2/a%20b.mkv"},
        {"http://127.0.0.2/a b.mkv", true, ""}, // not a URL: nothing to open
        {"rtsp://", true, "rtsp://"}, // an address with nothing behind it: the engine reports the error
        {"no scheme at all", true, ""},
        {"", true, ""},
        {"/home/x/a b.mkv", false, "file:///home/x/a%20b.mkv"},
        {"/home/x/#1?.mkv", false, "file:///home/x/%231%3F.mkv"},
        {"", false, ""},
    };
    for (const auto &c : cases) {
        const QUrl url = MediaPlayer::mediaUrl(QString::fromUtf8(c.path), c.stream);
        // An invalid or empty QUrl encodes to an empty string, which is what the rows with ""
        // expect.
        EXPECT_EQ(url.toEncoded().toStdString(), c.url) << c.path;
    }
}

// The fake factory takes over MediaPlayer::create() only while it exists. The inner block ends its
// life, and the same call afterwards has to give a real VlcMediaPlayer again.
TEST(MediaPlayerFactory, TestsInstallTheirOwnPlayers)
{
    {
        test::FakeMediaPlayerFactory fakes;
        QWidget view;
        std::unique_ptr<MediaPlayer> player = MediaPlayer::create(&view);
        ASSERT_EQ(fakes.createdCount(), 1);
        EXPECT_EQ(fakes.last(), player.get());
        EXPECT_EQ(player->drawable(), &view);
        player.reset();
        // The factory must notice that its player was destroyed; a test that asked for the last
        // one would otherwise get a dangling pointer.
        EXPECT_EQ(fakes.last(), nullptr);
    }
    std::unique_ptr<MediaPlayer> real = MediaPlayer::create(nullptr);
    EXPECT_NE(dynamic_cast<VlcMediaPlayer *>(real.get()), nullptr);
}

} // namespace
} // namespace kv
