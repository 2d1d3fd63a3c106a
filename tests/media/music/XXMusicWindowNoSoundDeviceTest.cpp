// The music window on a computer without a sound device: its volume tick reads the system
// volume every second for as long as it is open, and what it says of the missing device
// must not grow the log with every tick.

#include "tests/media/music/MusicControllerFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kv::test::music {
namespace {

// An hour of an open, playing music window with no default output device says the device's
// absence once, and little else; a device that comes back is named, and its next absence
// is said once again.
TEST_F(MusicControllerFixture, AnHourWithoutASoundDeviceSaysItsAbsenceOnce)
{
    const QString noProperty = QStringLiteral("Cannot find default output device!");
    const QString unknown = QStringLiteral("Unknown device");
    for (const bool readable : {false, true}) {
        SCOPED_TRACE(readable ? "the system reports no device" : "the system has no device property");
        auto state = audio->state();
        state.deviceReadable = readable;
        state.device = 0;
        audio->setState(state);
        kv::test::LogCapture log;
        open(tracks(3), 0);
        playing();
        for (int minute = 0; minute < 60; ++minute) {
            clock.advance(1min);
            drainEvents();
        }
        const QStringList lines = log.lines();
        EXPECT_EQ(lines.count(noProperty), readable ? 0 : 1);
        EXPECT_EQ(lines.count(unknown), 1);
        // Everything the window said in the hour, its opening included.
        EXPECT_LE(lines.size(), 20) << lines.join(u'\n').toStdString();

        state.device = 0x2a;
        state.deviceReadable = true;
        audio->setState(state);
        clock.advance(5s);
        state.device = 0;
        audio->setState(state);
        clock.advance(10min);
        drainEvents();
        EXPECT_EQ(log.lines().count(QStringLiteral("Default output device 0x2a found")), 1);
        EXPECT_EQ(log.lines().count(unknown), 2);

        windowController->window()->hide();
        windowController.reset();
        drainEvents();
        // The next case's output starts afresh.
        audio = std::make_shared<FakeAudioOutput>();
        kv::AudioOutput::install(audio);
    }
}

} // namespace
} // namespace kv::test::music
