// The music controller over fake players: play modes and moves, list edits, failures, keys
// and volume, the bars' actions, and the window that holds it.

#include "media/music/KVMusicVolumeBar.h"
#include "media/music/XXMusicCoverDeskView.h"
#include "media/music/XXMusicPlayerControlBar.h"
#include "media/music/XXMusicPlayerTitleBar.h"
#include "media/video/XXListenMouseView.h"
#include "tests/media/music/MusicControllerFixture.h"
#include "tests/support/LogCapture.h"
#include "ui/widgets/KVHorverTitleAndImgBtn.h"
#include "ui/widgets/KVHoverImgBtn.h"
#include "ui/widgets/KVSlider.h"

#include <QLabel>
#include <QThreadPool>

#include <future>

using namespace std::chrono_literals;
using kv::MediaPlayerState;
using kv::media::KVMusicVolumeBar;
using kv::media::XXMusicPlayerControlBar;

namespace kv::test::music {
namespace {

// ---- play modes and moves -----------------------------------------------------------------

enum class Move { UserNext, UserPrevious, ArrowRight, ArrowLeft, Ended, ErrorThenStop };

// One row of the table: the mode stored before opening, the list's length, the zero-based index to
// start from, the move, and the index it must land on. The name becomes part of the test's name,
// so it must be unique and made of letters and digits.
struct ModeCase
{
    const char *name;
    QVariant storedMode; // invalid: none stored
    int count;
    int start;
    Move move;
    int expected;
};

class MusicPlayModes : public MusicControllerFixture, public ::testing::WithParamInterface<ModeCase>
{
};

// Runs one move from a playing track and checks its whole effect: the index, the address opened,
// the begin notification, the reuse of the player and the row flags.
TEST_P(MusicPlayModes, MoveOpensTheEntryOfTheModeOnTheSamePlayer)
{
    const ModeCase &c = GetParam();
    // An invalid variant leaves the default absent, which SetUp() has ensured, so that row covers
    // a first run with no mode stored.
    if (c.storedMode.isValid())
        storeMode(c.storedMode);
    const auto list = tracks(c.count);
    open(list, c.start);
    playing();
    // Kept to compare after the move: the same pointer shows that the player was reused and not
    // replaced.
    FakeMediaPlayer *player = fake();
    ASSERT_EQ(openedUrl(), urlOf(list[c.start]));
    // Counting starts after the first track has begun, so the one notification expected below
    // belongs to the move.
    NotificationCount begins(kv::media::kMediaPlayerBegin);
    switch (c.move) {
    case Move::UserNext:
        controller()->playControlBar()->nextAction(nullptr);
        clock.advance(100ms); // the bar's button sends 0.1 s later
        break;
    case Move::UserPrevious:
        controller()->playPreviousControlByUser(true);
        break;
    case Move::ArrowRight:
        key(Qt::Key_Right);
        break;
    case Move::ArrowLeft:
        key(Qt::Key_Left);
        break;
    case Move::Ended:
        // userPause is false here, which is how the engine tells that a track has ended.
        report(MediaPlayerState::Paused);
        break;
    case Move::ErrorThenStop:
        // The error alone does not move on; the stop that follows it does.
        report(MediaPlayerState::Error);
        report(MediaPlayerState::Stopped);
        break;
    }
    drainEvents();
    EXPECT_EQ(controller()->musicIndex(), c.expected);
    EXPECT_EQ(openedUrl(), urlOf(list[c.expected]));
    EXPECT_EQ(begins.count, 1);
    EXPECT_EQ(begins.last.userInfo.value(kv::media::kMediaPlayerFilenameKey).toString(), list[c.expected]->name);
    // One player throughout, never stopped between tracks.
    EXPECT_EQ(players.createdCount(), 1);
    EXPECT_EQ(controller()->player(), player);
    // contains() on the call list matches a whole entry, so this looks for a call recorded as
    // exactly "stop".
    EXPECT_FALSE(player->calls.contains(QStringLiteral("stop")));
    // The new entry alone carries the row flags.
    for (int i = 0; i < c.count; ++i) {
        EXPECT_EQ(list[i]->isSelected, i == c.expected) << i;
        EXPECT_EQ(list[i]->isPlaying, i == c.expected) << i;
    }
}

// In list loop, next from index 2 of 3 wraps to 0 and previous from 0 wraps to 2. Repeat one holds
// the index just for an ended track; a user's move or a failed track goes to the neighbour as in
// list loop. Mode 7 replays the same index whichever way the move is made, while a stored text
// that is no number acts as list loop.
INSTANTIATE_TEST_SUITE_P(
    Table, MusicPlayModes,
    ::testing::Values(ModeCase{"LoopNextWraps", 0, 3, 2, Move::UserNext, 0},
                      ModeCase{"LoopPreviousWraps", 0, 3, 0, Move::UserPrevious, 2},
                      ModeCase{"LoopEndMovesOn", QVariant(), 3, 1, Move::Ended, 2},
                      ModeCase{"LoopArrowLeftWraps", 0, 3, 0, Move::ArrowLeft, 2},
                      ModeCase{"RepeatOneReplaysAfterAnEnd", 1, 3, 1, Move::Ended, 1},
                      ModeCase{"RepeatOneUserNextMovesOn", 1, 3, 1, Move::UserNext, 2},
                      ModeCase{"RepeatOneUserPreviousMovesOn", 1, 3, 1, Move::UserPrevious, 0},
                      ModeCase{"RepeatOneArrowRightWraps", 1, 3, 2, Move::ArrowRight, 0},
                      ModeCase{"RepeatOneSkipsAFailedTrack", 1, 3, 1, Move::ErrorThenStop, 2},
                      ModeCase{"UnknownModeKeepsTheIndex", 7, 3, 1, Move::Ended, 1},
                      ModeCase{"UnknownModeKeepsTheIndexOnNext", 7, 3, 1, Move::UserNext, 1},
                      ModeCase{"ModeThatIsNoNumberIsLoop", QStringLiteral("abc"), 3, 2, Move::UserNext, 0},
                      ModeCase{"RandomWithOneReplays", 2, 1, 0, Move::Ended, 0}),
    [](const ::testing::TestParamInfo<ModeCase> &info) { return std::string(info.param.name); });

// A random pick must differ from the current index, so with two entries there is one choice left
// and the order becomes predictable.
TEST_F(MusicControllerFixture, RandomNeverRepeatsAndAlternatesWithTwo)
{
    storeMode(2);
    const auto list = tracks(4);
    open(list, 0);
    // Forty picks from four entries make a repeat very likely to show if the current index were
    // not excluded; the argument alternates so that both of its values are tried.
    for (int i = 0; i < 40; ++i) {
        playing();
        const qint64 before = controller()->musicIndex();
        controller()->playNextControlByUser(i % 2 == 0);
        EXPECT_NE(controller()->musicIndex(), before);
        EXPECT_EQ(openedUrl(), urlOf(list[controller()->musicIndex()]));
    }
    // A new list does not start by itself here: the index is set and play() called after it.
    controller()->setPlayMusics(std::make_shared<XXFileModelList>(tracks(2)));
    controller()->setMusicIndex(0);
    controller()->play();
    for (int i = 0; i < 10; ++i) {
        playing();
        report(MediaPlayerState::Paused);
        // From index 0 the ends lead to 1, 0, 1 and so on, which is (i + 1) % 2.
        EXPECT_EQ(controller()->musicIndex(), (i + 1) % 2);
    }
}

TEST_F(MusicControllerFixture, ModeStepWritesTheDefaultOnAWorkerAndMovesFollowIt)
{
    open(tracks(3), 1);
    playing();
    XXMusicPlayerControlBar *bar = controller()->playControlBar();
    // Taken before the step, as the button shows one picture per mode and must change with it.
    const QImage loop = bar->playModeBtn()->normalImage();
    controller()->changePlayModel();
    EXPECT_EQ(controller()->playModel(), 1);
    EXPECT_NE(bar->playModeBtn()->normalImage(), loop);
    // The controller's mode changes at once but the default is written on a worker, so it has to
    // be waited for.
    ASSERT_TRUE(waitUntil([] { return UserDefaults::standard().value(kv::media::kMusicPlayModelKey).toInt() == 1; }));
    report(MediaPlayerState::Paused); // repeat one
    EXPECT_EQ(controller()->musicIndex(), 1);
    // The modes go round in three steps: from 1, two more lead back to 0.
    controller()->changePlayModel();
    controller()->changePlayModel();
    EXPECT_EQ(controller()->playModel(), 0);
    QThreadPool::globalInstance()->waitForDone();
    EXPECT_EQ(UserDefaults::standard().value(kv::media::kMusicPlayModelKey).toInt(), 0);
    // Steps taken faster than the workers write: the mode stored is the last one chosen. The
    // workers are held busy meanwhile, so the writes queue up and then run side by side.
    for (int round = 0; round < 10; ++round) {
        // One blocking task per pool thread keeps the writes queued until the promise is set.
        // Without them each write could finish before the next step, and a wrong order would not
        // show.
        QThreadPool *pool = QThreadPool::globalInstance();
        std::promise<void> go;
        const std::shared_future<void> released = go.get_future().share();
        for (int i = 0; i < pool->maxThreadCount(); ++i)
            pool->start([released] { released.wait(); });
        // The count grows by one a round, so rounds end on different modes: from 0, 50 steps end
        // on 2, 51 more on 2 again, and 52 more on 0.
        for (int i = 0; i < 50 + round; ++i)
            controller()->changePlayModel();
        // Set before the assertion below, so a failed round cannot leave the pool's threads
        // blocked.
        go.set_value();
        pool->waitForDone();
        ASSERT_EQ(UserDefaults::standard().value(kv::media::kMusicPlayModelKey).toInt(), controller()->playModel())
            << "round " << round;
    }
    // A stored mode out of range steps back to list loop.
    storeMode(7);
    // The new window has to read the stored 7 itself, so the old one is dropped first.
    windowController.reset();
    drainEvents();
    open(tracks(2), 0);
    // The value is kept as it was stored; it is the next step that brings it back into range.
    EXPECT_EQ(controller()->playModel(), 7);
    controller()->changePlayModel();
    EXPECT_EQ(controller()->playModel(), 0);
}

TEST_F(MusicControllerFixture, UserPauseDoesNotAdvanceButAnUnaskedPauseDoes)
{
    const auto list = tracks(3);
    open(list, 0);
    playing();
    // The fake's own playing flag decides what the space key means: true makes it a pause, false a
    // play. Tests set it by hand, as report() is a separate matter.
    fake()->playing = true;
    key(Qt::Key_Space);
    EXPECT_TRUE(fake()->calls.contains(QStringLiteral("pause")));
    // The request is remembered from the key press until the engine's answer, which is how that
    // answer is told from the end of a track.
    EXPECT_TRUE(controller()->pauseByPauseBtn());
    // The row and the animation stop with the press, before the engine has reported anything.
    EXPECT_FALSE(list[0]->isPlaying);
    EXPECT_FALSE(controller()->needShowAnimation());
    report(MediaPlayerState::Paused, true);
    EXPECT_EQ(controller()->musicIndex(), 0);
    // The answer has used up the request, so a later pause is judged afresh.
    EXPECT_FALSE(controller()->pauseByPauseBtn());
    fake()->playing = false;
    key(Qt::Key_Space);
    EXPECT_TRUE(list[0]->isPlaying);
    EXPECT_TRUE(controller()->needShowAnimation());
    report(MediaPlayerState::Paused); // nobody asked: the track ended
    EXPECT_EQ(controller()->musicIndex(), 1);
}

// Pause, play and pause pressed in a row: each asks before the engine answers the first, and
// the engine answers the pauses as it likes, as many or fewer, after all of the presses (as the
// real player answers steps in a row in the video window). None is the end of the track; the
// pause nobody asked for after them is, once.
TEST_F(MusicControllerFixture, PausesPressedInARowAreNoEndAndTheEndAfterThemIsSeenOnce)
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
        std::vector<Reported> answers; // the engine's answer to pause, play, pause
    };
    // The answers number two, one and none for the same two requests. Waiting for one answer per
    // request would therefore swallow the real end in the last two cases.
    const Case cases[] = {
        {"both pauses answered", {{S::Paused, true}, {S::Playing, false}, {S::Paused, true}}},
        {"the pauses answered as one", {{S::Paused, true}}},
        // Pressed as the track reaches its end: the engine ends it before it pauses.
        {"the pauses the end overtook", {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Each case starts from a new window, so no remembered request can leak from the case
        // before; the first pass has none to close.
        if (windowController)
            windowController->window()->hide();
        windowController.reset();
        drainEvents();
        const auto list = tracks(3);
        open(list, 0);
        playing();
        // The flag is set before each press, which makes the three presses a pause, a play and a
        // pause.
        for (const bool engineSaysPlaying : {true, false, true}) {
            fake()->playing = engineSaysPlaying;
            key(Qt::Key_Space);
        }
        // Both pauses must have reached the player, or the answers below would have nothing to
        // answer.
        EXPECT_EQ(fake()->calls.count(QStringLiteral("pause")), 2);
        for (const Reported &r : k.answers)
            report(r.state, r.userPause);
        EXPECT_EQ(controller()->musicIndex(), 0) << "the track is where it was";
        // The end.
        report(S::Paused);
        // One step from 0 and no more: the end is neither taken for a late answer nor counted
        // twice.
        EXPECT_EQ(controller()->musicIndex(), 1);
    }
}

// ---- list edits ---------------------------------------------------------------------------

TEST_F(MusicControllerFixture, DeletingTheCurrentEntryPlaysItsFollower)
{
    {
        const auto list = tracks(3);
        open(list, 2);
        playing();
        // The last entry has no follower, so the index falls from 2 to 1, the new last entry.
        controller()->deleteMusic(list[2]);
        EXPECT_EQ(controller()->musicIndex(), 1);
        EXPECT_EQ(openedUrl(), urlOf(list[1]));
        EXPECT_EQ(controller()->playMusics()->size(), 2);
        EXPECT_EQ(controller()->playControlBar()->playListBtn()->title, QStringLiteral("2"));
    }
    {
        const auto list = tracks(3);
        // A fresh list in the same window covers the other edge, the first entry.
        controller()->setPlayMusics(std::make_shared<XXFileModelList>(list));
        controller()->setMusicIndex(0);
        controller()->play();
        playing();
        controller()->deleteMusic(list[0]);
        // The index stays 0 because the follower has moved into the deleted place; the address
        // shows that it is the former second track.
        EXPECT_EQ(controller()->musicIndex(), 0);
        EXPECT_EQ(openedUrl(), urlOf(list[1]));
    }
}

TEST_F(MusicControllerFixture, DeletingAnotherEntryKeepsTheTrack)
{
    const auto list = tracks(4);
    open(list, 2);
    playing();
    // filter() matches part of an entry, so it finds the calls whatever is recorded after the
    // name. The number is compared below to show that the track was not opened again.
    const int setMedias = int(fake()->calls.filter(QStringLiteral("setMedia")).size());
    controller()->deleteMusic(list[0]);
    // An entry before the current one is gone, so the index drops from 2 to 1 to keep naming the
    // same track.
    EXPECT_EQ(controller()->musicIndex(), 1);
    EXPECT_EQ(controller()->currentMusic(), list[2]);
    controller()->deleteMusic(list[3]);
    // An entry after the current one does not shift it.
    EXPECT_EQ(controller()->musicIndex(), 1);
    EXPECT_EQ(controller()->currentMusic(), list[2]);
    EXPECT_EQ(fake()->calls.filter(QStringLiteral("setMedia")).size(), setMedias);
    EXPECT_EQ(controller()->playControlBar()->playListBtn()->title, QStringLiteral("2"));
    // An entry not in the list changes nothing.
    controller()->deleteMusic(localTrack(QStringLiteral("stranger.mp3")));
    EXPECT_EQ(controller()->playMusics()->size(), 2);
}

// Deleting the only entry and clearing the list leave the same empty window.
class MusicEmptying : public MusicControllerFixture, public ::testing::WithParamInterface<bool>
{
};

// The parameter picks the way to an empty list: true clears three entries at once, false deletes a
// single one.
TEST_P(MusicEmptying, LeavesTheDefaultCoverABlankTitleAndDisabledControls)
{
    const bool clear = GetParam();
    const auto list = tracks(clear ? 3 : 1);
    open(list, 0);
    playing();
    NotificationCount ends(kv::media::kMediaPlayerEnd);
    // Players are numbered from 0 in the order made, so the latest one is made - 1.
    const int made = players.createdCount();
    if (clear)
        controller()->cleanMusicList();
    else
        controller()->deleteMusic(list[0]);
    EXPECT_FALSE(players.isAlive(made - 1)) << "the player is let go";
    EXPECT_EQ(controller()->player(), nullptr);
    EXPECT_EQ(ends.count, 1);
    EXPECT_TRUE(controller()->playMusics()->isEmpty());
    EXPECT_EQ(controller()->musicIndex(), 0);
    // The blank title is one space, not an empty text.
    EXPECT_EQ(controller()->playTitleBar()->titleLab()->text(), QStringLiteral(" "));
    EXPECT_EQ(controller()->playingMusicTitleLab()->text(), QStringLiteral(" "));
    EXPECT_EQ(controller()->coverImgLayer()->contents(), picture(QStringLiteral("music_default_cover")));
    EXPECT_EQ(controller()->rotateValue(), 0.0);
    EXPECT_EQ(controller()->playControlBar()->playListBtn()->title, QStringLiteral("0"));
    // The buttons change state after a delay on the fake clock, so they are read once it has
    // passed.
    clock.advance(XXMusicPlayerControlBar::kEnableDelay);
    EXPECT_FALSE(controller()->playControlBar()->controlBtn()->isEnable());
    EXPECT_FALSE(controller()->playControlBar()->nextBtn()->isEnable());
    // Nothing left to act on.
    EXPECT_FALSE(controller()->listenedKeyDownEvent(124));
    EXPECT_FALSE(controller()->listenedKeyDownEvent(49));
}

INSTANTIATE_TEST_SUITE_P(DeleteOrClear, MusicEmptying, ::testing::Bool());

TEST_F(MusicControllerFixture, SelectingARowPlaysItAndTheCurrentRowToggles)
{
    const auto list = tracks(3);
    open(list, 0);
    playing();
    // Another row than the current one opens its track on the spot.
    controller()->controlMusic(list[2]);
    EXPECT_EQ(controller()->musicIndex(), 2);
    EXPECT_EQ(openedUrl(), urlOf(list[2]));
    EXPECT_TRUE(list[2]->isSelected);
    EXPECT_FALSE(list[0]->isSelected);
    playing();
    // The same call on the current row works as the space key does, so with the flag set it
    // pauses.
    fake()->playing = true;
    controller()->controlMusic(list[2]);
    EXPECT_TRUE(fake()->calls.contains(QStringLiteral("pause")));
    EXPECT_FALSE(list[2]->isPlaying);
}

// ---- failures -----------------------------------------------------------------------------

TEST_F(MusicControllerFixture, ErrorThenStopStaysOnANetworkFailureAndSkipsOtherwise)
{
    // Of these statuses, 3 is the one with which a failed track is skipped; the other three keep
    // the index and show the network message.
    for (const qint64 status : {1, 4, 5, 3}) {
        services.device->status = status;
        const auto list = tracks(3);
        open(list, 0);
        playing();
        NotificationCount errors(kv::media::kXXMusicPlaybackErrorNotification);
        report(MediaPlayerState::Error);
        EXPECT_EQ(errors.count, 1);
        // The error sets a flag and the stop clears it; between the two the index has not been
        // decided yet.
        EXPECT_TRUE(controller()->isPlayError());
        report(MediaPlayerState::Stopped);
        EXPECT_FALSE(controller()->isPlayError());
        if (status == 3) {
            EXPECT_EQ(controller()->musicIndex(), 1);
            EXPECT_EQ(openedUrl(), urlOf(list[1]));
        } else {
            EXPECT_EQ(controller()->musicIndex(), 0) << status;
            EXPECT_EQ(controller()->playTitleBar()->titleLab()->text(),
                      english(QStringLiteral("DL_Play_Failed_Check_Network")));
            EXPECT_NE(controller()->player(), nullptr) << "the player stays";
        }
        windowController.reset();
        drainEvents();
    }
}

// Failures in a row are counted against the length of the list, so that list loop cannot go round
// forever over tracks that do not play.
TEST_F(MusicControllerFixture, AListWhoseEntriesAllFailStopsAfterOneRound)
{
    // Errors in a row, and ends before any play time (what random bytes give).
    for (const bool errors : {true, false}) {
        const auto list = tracks(3);
        open(list, 0);
        for (int i = 0; i < 3; ++i) {
            // Reported without playing(), because its play time would reset the count of failures.
            fake()->report(MediaPlayerState::Playing);
            drainEvents();
            if (errors) {
                report(MediaPlayerState::Error);
                report(MediaPlayerState::Stopped);
            } else {
                report(MediaPlayerState::Paused);
            }
        }
        // Three entries give three failures: the first two move on to 1 and 2, the third ends the
        // round there instead of wrapping to 0.
        EXPECT_EQ(controller()->musicIndex(), 2);
        // One opening per entry, the first play included.
        EXPECT_EQ(fake()->calls.filter(QStringLiteral("setMedia")).size(), 3);
        EXPECT_EQ(controller()->playingMusicTitleLab()->text(), english(QStringLiteral("DL_Play_Failed_Check_Network")));
        if (!errors) {
            EXPECT_TRUE(fake()->calls.contains(QStringLiteral("stop")));
        }
        windowController.reset();
        drainEvents();
    }
    // A track that plays in between resets the count.
    const auto list = tracks(2);
    // Four openings are expected: the first play, one after an end without play time, one after
    // the track that did play, and one after another end without play time. Had the count not been
    // reset, the last end would have been the second failure in a list of two and nothing more
    // would have opened.
    open(list, 0);
    report(MediaPlayerState::Paused);
    playing();
    report(MediaPlayerState::Paused);
    fake()->report(MediaPlayerState::Playing);
    drainEvents();
    report(MediaPlayerState::Paused);
    EXPECT_EQ(fake()->calls.filter(QStringLiteral("setMedia")).size(), 4);
}

TEST_F(MusicControllerFixture, BadListsAndEntries)
{
    // An empty list: the message, the controls off, nothing made.
    open({}, 0, false);
    drainEvents();
    EXPECT_EQ(controller()->playTitleBar()->titleLab()->text(), english(QStringLiteral("DL_Play_Failed_Check_Network")));
    EXPECT_EQ(players.createdCount(), 0);
    clock.advance(XXMusicPlayerControlBar::kEnableDelay);
    EXPECT_FALSE(controller()->playControlBar()->controlBtn()->isEnable());
    windowController.reset();
    // An index past the end plays nothing.
    open(tracks(2), 5, false);
    drainEvents();
    EXPECT_EQ(players.createdCount(), 0);
    EXPECT_FALSE(controller()->listenedKeyDownEvent(124));
    windowController.reset();
    // An unsupported entry: the tip, the player untouched.
    auto text = localTrack(QStringLiteral("notes.txt"));
    // The type decides, not the name: a value other than the music type makes the entry
    // unsupported.
    text->fileType = 0;
    const auto list = QList<XXFileModelPtr>{localTrack(QStringLiteral("a.mp3")), text};
    open(list, 0);
    playing();
    controller()->controlMusic(text);
    EXPECT_EQ(controller()->playTitleBar()->titleLab()->text(), english(QStringLiteral("DL_File_Not_Support_View_Tip")));
    // The refusal comes before the player is touched, so the first track stays open.
    EXPECT_EQ(openedUrl(), urlOf(list[0]));
    EXPECT_EQ(fake()->calls.filter(QStringLiteral("setMedia")).size(), 1);
    // The same list again changes nothing.
    const auto held = controller()->playMusics();
    // The very same pointer is passed, not an equal list.
    controller()->setPlayMusics(held);
    EXPECT_EQ(controller()->playMusics(), held);
}

// The player may become ready after the window has gone, and must then be released and not kept.
TEST_F(MusicControllerFixture, AWindowClosedWhileThePlayerIsMadeLetsThePlayerGo)
{
    open(tracks(2), 0, false);
    // Either state is right, as the making may already have finished by now.
    ASSERT_TRUE(controller()->isMakingPlayer() || controller()->player());
    windowController->close();
    windowController.reset();
    // Both halves are needed: a player not made yet is not alive either, so the count shows that
    // it really was made and then let go.
    ASSERT_TRUE(waitUntil([&] { return players.createdCount() == 1 && !players.isAlive(0); }));
}

// ---- keys and volume ----------------------------------------------------------------------

TEST_F(MusicControllerFixture, KeysActOnlyInTheKeyWindowAndWhenThereIsSomethingToActOn)
{
    const auto list = tracks(3);
    // The player exists after this but has reported nothing, so the track still counts as loading.
    open(list, 0);
    // Loading: space and arrows are refused.
    EXPECT_TRUE(controller()->isLoading());
    EXPECT_FALSE(controller()->listenedKeyDownEvent(49));
    EXPECT_FALSE(controller()->listenedKeyDownEvent(124));
    playing();
    EXPECT_TRUE(controller()->listenedKeyDownEvent(124));
    EXPECT_EQ(controller()->musicIndex(), 1);
    // The move has put the next track into loading, where space would be refused again.
    playing();
    EXPECT_TRUE(controller()->listenedKeyDownEvent(49));
    // A code that is not handled is answered with false, so it is not reported as used.
    EXPECT_FALSE(controller()->listenedKeyDownEvent(0));
    // Another window is key: nothing.
    QWidget other;
    // Another window takes the active state, and the wait makes sure the change has arrived before
    // the keys are tried.
    other.move(900, 700);
    other.show();
    QApplication::setActiveWindow(&other);
    ASSERT_TRUE(waitUntil([&] { return !windowController->window()->isActiveWindow(); }));
    // The volume codes 125 and 126 are refused as well, though they act on the system's output and
    // not on the track.
    for (const quint16 code : {49, 123, 124, 125, 126})
        EXPECT_FALSE(controller()->listenedKeyDownEvent(code)) << code;
}

TEST_F(MusicControllerFixture, VolumeKeysStopAtTheLowestStepAndAtFull)
{
    open(tracks(1), 0);
    playing();
    XXMusicPlayerControlBar *bar = controller()->playControlBar();
    // This is a copy: a change takes effect once setState() hands it back.
    auto state = audio->state();
    state.volume = 0.08f;
    audio->setState(state);
    EXPECT_TRUE(controller()->listenedKeyDownEvent(125));
    // One step is 0.05, so 0.08 becomes 0.03.
    EXPECT_NEAR(audio->state().volume, 0.03, 1e-6);
    EXPECT_EQ(bar->volumeBtn()->normalImage(), picture(QStringLiteral("music_volume_normal")));
    EXPECT_TRUE(controller()->listenedKeyDownEvent(125));
    // Another full step would fall below zero, so the volume stops at 0.01. It stays unmuted, yet
    // the button already shows the zero picture.
    EXPECT_NEAR(audio->state().volume, 0.01, 1e-6);
    EXPECT_FALSE(audio->state().muted);
    EXPECT_EQ(bar->volumeBtn()->normalImage(), picture(QStringLiteral("music_zero_volume_normal")));
    EXPECT_EQ(controller()->musicVolumeBar()->volumeValueLab()->text(), QStringLiteral("1%"));
    EXPECT_TRUE(controller()->listenedKeyDownEvent(125));
    EXPECT_NEAR(audio->state().volume, 0.01, 1e-6);
    state = audio->state();
    state.volume = 0.97f;
    audio->setState(state);
    EXPECT_TRUE(controller()->listenedKeyDownEvent(126));
    // 0.97 and a step of 0.05 would make 1.02, which is held at 1.
    EXPECT_NEAR(audio->state().volume, 1.0, 1e-6);
    EXPECT_EQ(bar->volumeBtn()->normalImage(), picture(QStringLiteral("music_volume_normal")));
    EXPECT_TRUE(controller()->listenedKeyDownEvent(126));
    EXPECT_NEAR(audio->state().volume, 1.0, 1e-6);
}

TEST_F(MusicControllerFixture, VolumeTickMutesThePlayerWithTheSystem)
{
    open(tracks(1), 0);
    playing();
    auto state = audio->state();
    state.muted = true;
    audio->setState(state);
    // The state was changed from outside the controller, which notices it at this tick.
    clock.advance(1s); // the overlay's tick
    EXPECT_EQ(fake()->volumeValue, 0);
    ASSERT_TRUE(controller()->hasMusicVolumeBar());
    state.muted = false;
    state.volume = 0.4f;
    audio->setState(state);
    clock.advance(1s);
    // The player goes back to its own full 100 and not to 40: the system's level is shown on the
    // bar but not applied a second time to the player.
    EXPECT_EQ(fake()->volumeValue, 100);
    EXPECT_EQ(controller()->musicVolumeBar()->volumeValueLab()->text(), QStringLiteral("40%"));
}

} // namespace
} // namespace kv::test::music
