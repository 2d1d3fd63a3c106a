// The translation of libVLC's events into the windows' player states, and the delivery of
// reports to the main thread, driven without libVLC.

#include "platform/media/MediaPlayer.h"
#include "platform/media/VlcEventTranslator.h"
#include "tests/support/Wait.h"

#include <QThread>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace kv {
namespace {

// "1 2 5 6u": states in order, "u" marks a user pause.
std::string text(const std::vector<MediaPlayerStateReport> &reports)
{
    std::string out;
    for (const auto &report : reports) {
        if (!out.empty())
            out += ' ';
        out += std::to_string(int(report.state));
        if (report.userPause)
            out += 'u';
    }
    return out;
}

struct Recorder
{
    explicit Recorder(MediaPlayerReports &reports)
    {
        id = reports.addStateObserver([this](const MediaPlayerStateReport &report) { seen.push_back(report); });
    }
    MediaPlayerReports::Id id;
    std::vector<MediaPlayerStateReport> seen;
};

struct Sequence
{
    const char *name;
    std::function<void(VlcEventTranslator &)> events;
    const char *expected;
};

class TranslationTest : public ::testing::TestWithParam<Sequence>
{
};

// The sequences are libVLC 3's own, as it raises them for a local file.
const Sequence kSequences[] = {
    {"open", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.buffering(0); t.playing(); t.buffering(0); t.buffering(100); t.buffering(100);
     }, "1 2 5"},
    {"end_is_one_pause_not_the_users", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.buffering(0); t.playing(); t.endReached(); t.stopped(); t.stopped();
     }, "1 2 5 6"},
    {"user_pause", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.playing(); t.userPauseRequested(); t.paused();
     }, "1 5 6u"},
    {"seek_from_a_pause_then_play", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.playing(); t.userPauseRequested(); t.paused();
         t.buffering(0); t.buffering(0); t.buffering(100); t.buffering(100); t.playing();
     }, "1 5 6u 2 5"},
    // Steps forward taken in quick succession each ask for a pause while libVLC still plays;
    // it answers with one pause and one play for all of them when they reach it together,
    // or one each as they come. Either way its pauses are the user's and the end is not.
    {"steps_in_a_row_answered_together", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.playing();
         t.userPauseRequested(); t.userPauseRequested(); t.userPauseRequested();
         t.paused(); t.buffering(0); t.buffering(0); t.buffering(0); t.playing(); t.buffering(0); t.buffering(100);
         t.endReached(); t.stopped();
     }, "1 5 6u 2 5 6"},
    {"steps_in_a_row_answered_as_they_come", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.playing();
         t.userPauseRequested(); t.paused(); t.buffering(0); t.playing();
         t.userPauseRequested(); t.buffering(0); t.userPauseRequested(); t.buffering(72);
         t.paused(); t.buffering(0); t.buffering(0); t.playing(); t.buffering(0); t.buffering(100);
         t.endReached(); t.stopped();
     }, "1 5 6u 2 5 6u 2 5 6"},
    {"pause_then_end", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.playing(); t.userPauseRequested(); t.paused(); t.playing(); t.endReached();
     }, "1 5 6u 5 6"},
    {"error_then_stop", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.buffering(0); t.encounteredError(); t.stopped(); t.stopped();
     }, "1 2 4 0"},
    {"stop_once", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.opening(); t.playing(); t.stopped(); t.stopped();
     }, "1 5 0"},
    {"nothing_after_the_end", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.playing(); t.endReached(); t.endReached(); t.playing(); t.paused(); t.encounteredError();
     }, "5 6"},
    {"a_new_medium_starts_over", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.playing(); t.endReached(); t.stopped(); t.mediaChanged(); t.opening(); t.playing();
         t.stopped();
     }, "1 5 0"},
    {"an_unasked_pause_after_a_new_medium_is_not_the_users", [](VlcEventTranslator &t) {
         t.mediaChanged(); t.playing(); t.userPauseRequested(); t.mediaChanged(); t.playing(); t.paused();
     }, "5 6"},
};

TEST_P(TranslationTest, ReportsTheWindowsStates)
{
    auto reports = std::make_shared<MediaPlayerReports>();
    Recorder recorder(*reports);
    VlcEventTranslator translator(reports);
    GetParam().events(translator);
    reports->setHeldGeneration(translator.generation());
    test::drainEvents();
    // Reports of a medium replaced within the sequence are dropped: only the last one's count.
    EXPECT_EQ(text(recorder.seen), GetParam().expected) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(LibVlcSequences, TranslationTest, ::testing::ValuesIn(kSequences),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(MediaPlayerReports, ReportsOfAReplacedMediumAreDropped)
{
    auto reports = std::make_shared<MediaPlayerReports>();
    Recorder recorder(*reports);
    std::vector<qint64> times;
    reports->setTimeHandler([&](qint64 t) { times.push_back(t); });
    reports->setHeldGeneration(1);
    reports->postState(1, {MediaPlayerState::Playing, false});
    reports->postTime(1, 700);
    reports->setHeldGeneration(2); // a new medium before the reports arrive
    reports->postState(2, {MediaPlayerState::Opening, false});
    reports->postTime(2, 0);
    test::drainEvents();
    EXPECT_EQ(text(recorder.seen), "1");
    EXPECT_EQ(times, std::vector<qint64>{0});
}

TEST(MediaPlayerReports, AReportOnItsWayReachesAnObserverThatStoppedObserving)
{
    auto reports = std::make_shared<MediaPlayerReports>();
    std::vector<MediaPlayerStateReport> seen;
    MediaPlayerReports::Id id = 0;
    id = reports->addStateObserver([&](const MediaPlayerStateReport &report) {
        seen.push_back(report);
        if (report.state == MediaPlayerState::Error)
            reports->removeStateObserver(id); // as the video window does at an error
    });
    VlcEventTranslator translator(reports);
    translator.mediaChanged();
    reports->setHeldGeneration(translator.generation());
    translator.encounteredError();
    test::drainEvents();
    EXPECT_EQ(text(seen), "4 0");
    EXPECT_FALSE(reports->hasStateObservers());

    // Raised after the observer left: not delivered.
    translator.mediaChanged();
    reports->setHeldGeneration(translator.generation());
    translator.opening();
    test::drainEvents();
    EXPECT_EQ(text(seen), "4 0");
}

TEST(MediaPlayerReports, ReportsRaisedOnOtherThreadsArriveOnTheMainThreadInOrder)
{
    auto reports = std::make_shared<MediaPlayerReports>();
    std::vector<MediaPlayerStateReport> seen;
    bool allOnMain = true;
    reports->addStateObserver([&](const MediaPlayerStateReport &report) {
        allOnMain = allOnMain && QThread::currentThread() == qApp->thread();
        seen.push_back(report);
    });
    VlcEventTranslator translator(reports);
    translator.mediaChanged();
    reports->setHeldGeneration(translator.generation());
    std::unique_ptr<QThread> engine(QThread::create([&] {
        translator.opening();
        translator.buffering(0);
        translator.playing();
        translator.endReached();
        translator.stopped();
    }));
    engine->start();
    engine->wait();
    ASSERT_TRUE(test::waitUntil([&] { return seen.size() >= 4; }));
    test::drainEvents();
    EXPECT_TRUE(allOnMain);
    EXPECT_EQ(text(seen), "1 2 5 6");
}

TEST(MediaPlayerReports, AReportOutlivesItsPlayer)
{
    std::vector<MediaPlayerStateReport> seen;
    {
        auto reports = std::make_shared<MediaPlayerReports>();
        reports->addStateObserver([&](const MediaPlayerStateReport &report) { seen.push_back(report); });
        reports->postState(0, {MediaPlayerState::Stopped, false});
    } // the player and its reports are gone before the main queue runs
    test::drainEvents();
    EXPECT_EQ(text(seen), "0");
}

} // namespace
} // namespace kv
