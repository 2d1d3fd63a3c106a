// The video window on a computer without a sound device: while a clip plays its overlay reads
// the system volume every second, and what it says of the missing device must not grow the
// log with every tick.

#include "tests/media/video/MoviePlayerTestKit.h"

#include "tests/support/FakeClock.h"
#include "tests/support/gui/FakeMediaPlayer.h"

#include <gtest/gtest.h>

namespace kv::media {
namespace {

using namespace std::chrono_literals;

// An hour of a clip playing with no default output device says the device's absence once.
TEST(MovieWindowWithoutASoundDevice, AnHourOfAClipSaysItsAbsenceOnce)
{
    kv::test::FakeClock clock;
    clock.advance(1'700'000'000'000ms);
    kv::test::FakeMediaPlayerFactory players;
    QStringList lines;
    {
        // The world captures the system log's lines.
        test::MovieWindowWorld world;
        auto state = world.audio->state();
        state.deviceReadable = false;
        world.audio->setState(state);
        world.open({test::record(QStringLiteral("/x/a.mkv"), QStringLiteral("a.mkv"))});
        kv::test::drainEvents();
        ASSERT_NE(players.last(), nullptr);
        players.last()->videoOut = true;
        players.last()->playing = true;
        players.last()->report(kv::MediaPlayerState::Playing);
        kv::test::drainEvents();
        for (int minute = 0; minute < 60; ++minute) {
            clock.advance(1min);
            kv::test::drainEvents();
        }
        lines = world.log.lines();
    }
    EXPECT_EQ(lines.count(QStringLiteral("Cannot find default output device!")), 1);
    EXPECT_EQ(lines.count(QStringLiteral("Unknown device")), 1);
    EXPECT_LE(lines.size(), 20) << lines.join(u'\n').toStdString();
}

} // namespace
} // namespace kv::media
