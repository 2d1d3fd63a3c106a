/*
 * Drives the static volume functions of XXVolumeControl against a fake audio output and compares
 * what follows: the writes the output received, the state it ended in, the values read back and
 * the lines logged. The fixture installs a fake; a test bends its state with setState, calls the
 * control and checks. A level above 0 is expected as a volume write followed by an unmute, 0 as a
 * mute alone, and a value outside 0 .. 1 as a log line without a write. The later tests cover
 * reads, which answer zero or false on failure, and how often a repeated failure may be logged.
 */
#include "media/common/XXVolumeControl.h"

#include "tests/support/LogCapture.h"
#include "tests/support/gui/FakeAudioOutput.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using kv::media::XXVolumeControl;
using kv::test::FakeAudioOutput;

namespace {

// gtest builds a new fixture object for each test, so a test begins with its own fake in its
// default state, whose device is 0x2a.
class VolumeControlTest : public ::testing::Test
{
protected:
    void SetUp() override { kv::AudioOutput::install(output); }
    // The control is reached through static calls, so the installed output would otherwise outlive
    // the test that made it.
    void TearDown() override { kv::AudioOutput::install(nullptr); }

    // Copies the state, lets the change edit the copy and puts the whole back, so fields the
    // change does not touch keep their values. It works on whatever output points to now: a test
    // that swaps the fake must do so first.
    void setState(const std::function<void(FakeAudioOutput::State &)> &change)
    {
        auto state = output->state();
        change(state);
        output->setState(state);
    }

    // Shared with kv::AudioOutput, while the test keeps its own hold to read the writes back and
    // to swap in a fresh fake for each row of a table.
    std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
};

} // namespace

TEST_F(VolumeControlTest, ZeroMutesAndKeepsTheLevel)
{
    kv::test::LogCapture log;
    setState([](auto &s) { s.volume = 0.6f; });
    XXVolumeControl::setSystemVolumeValue(0.0f);
    // The exact list matters: a "volume 0" beside the mute would lose the level of 0.6 that an
    // unmute should bring back.
    EXPECT_EQ(output->writes(), QStringList{QStringLiteral("mute 1")});
    EXPECT_TRUE(output->state().muted);
    EXPECT_FLOAT_EQ(output->state().volume, 0.6f);
    EXPECT_TRUE(log.lines().isEmpty());
    EXPECT_TRUE(XXVolumeControl::volumeMute());
    // While muted the level still reads 0.6, so a caller that wants silence shown as 0 has to ask
    // volumeMute() too.
    EXPECT_FLOAT_EQ(XXVolumeControl::getVolume(), 0.6f);
}

// Guards the border between muting and setting: 0.001 must not be rounded into the zero case. The
// fake starts muted so that the unmute is visible in its state, and the level is written before
// the mute is lifted.
TEST_F(VolumeControlTest, SmallestLevelSetsAndUnmutes)
{
    setState([](auto &s) { s.muted = true; });
    XXVolumeControl::setSystemVolumeValue(0.001f);
    EXPECT_EQ(output->writes(), (QStringList{QStringLiteral("volume 0.001"), QStringLiteral("mute 0")}));
    EXPECT_FALSE(output->state().muted);
    EXPECT_FLOAT_EQ(XXVolumeControl::getVolume(), 0.001f);
}

// NaN is in the table because it compares false with both bounds, so a check written as "below 0
// or above 1" would let it through. The line prints the value with two decimals.
TEST_F(VolumeControlTest, OutOfRangeIsOnlyLogged)
{
    const struct
    {
        float value;
        const char *line;
    } rows[] = {
        {1.5f, "Requested volume out of range (1.50)"},
        {-0.25f, "Requested volume out of range (-0.25)"},
        {std::nanf(""), "Requested volume out of range (nan)"},
        {std::numeric_limits<float>::infinity(), "Requested volume out of range (inf)"},
        {-std::numeric_limits<float>::infinity(), "Requested volume out of range (-inf)"},
    };
    for (const auto &row : rows) {
        kv::test::LogCapture log;
        XXVolumeControl::setSystemVolumeValue(row.value);
        EXPECT_EQ(log.lines(), QStringList{QString::fromLatin1(row.line)});
    }
    // One fake serves all the rows, so this single check after the loop covers the five of them.
    EXPECT_TRUE(output->writes().isEmpty());
}

TEST_F(VolumeControlTest, EachFailureHasItsMessage)
{
    struct Row
    {
        const char *label;
        std::function<void(FakeAudioOutput::State &)> change;
        float value;
        QStringList lines;
        QStringList writes;
    };
    // Each row breaks one thing and lists the lines and writes in order. The value picks the path:
    // 0.5 writes the level and then unmutes, 0.0 just mutes. So a missing mute property reads
    // "does not support volume control" at 0.0, but "does not support muting" at 0.5, where the
    // level has already been written. A failed level write does not stop the unmute.
    const std::vector<Row> rows = {
        {"no device", [](auto &s) { s.device = 0; }, 0.5f, {QStringLiteral("Unknown device")}, {}},
        {"no device property", [](auto &s) { s.deviceReadable = false; }, 0.5f,
         {QStringLiteral("Cannot find default output device!"), QStringLiteral("Unknown device")}, {}},
        {"no volume property", [](auto &s) { s.hasVolume = false; }, 0.5f,
         {QStringLiteral("Device 0x2a does not support volume control")}, {}},
        {"volume not settable", [](auto &s) { s.volumeSettable = false; }, 0.5f,
         {QStringLiteral("Device 0x2a does not support volume control")}, {}},
        {"settable question fails", [](auto &s) { s.settableQueryFails = true; }, 0.5f,
         {QStringLiteral("Device 0x2a does not support volume control")}, {}},
        {"no mute property when muting", [](auto &s) { s.hasMute = false; }, 0.0f,
         {QStringLiteral("Device 0x2a does not support volume control")}, {}},
        {"failed volume write goes on to unmute", [](auto &s) { s.volumeWriteFails = true; }, 0.5f,
         {QStringLiteral("Unable to set volume for device 0x2a")},
         {QStringLiteral("volume 0.5"), QStringLiteral("mute 0")}},
        {"no mute property after the level", [](auto &s) { s.hasMute = false; }, 0.5f,
         {QStringLiteral("Device 0x2a does not support muting")}, {QStringLiteral("volume 0.5")}},
        {"mute not settable after the level", [](auto &s) { s.muteSettable = false; }, 0.5f,
         {QStringLiteral("Device 0x2a does not support muting")}, {QStringLiteral("volume 0.5")}},
        {"failed unmute", [](auto &s) { s.muteWriteFails = true; }, 0.5f,
         {QStringLiteral("Unable to set volume for device 0x2a")},
         {QStringLiteral("volume 0.5"), QStringLiteral("mute 0")}},
        {"failed mute", [](auto &s) { s.muteWriteFails = true; }, 0.0f,
         {QStringLiteral("Unable to set volume for device 0x2a")}, {QStringLiteral("mute 1")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh fake for each row: writes pile up in the fake, and a failure already said for
        // one output is not said again for it.
        output = std::make_shared<FakeAudioOutput>();
        kv::AudioOutput::install(output);
        setState(row.change);
        kv::test::LogCapture log;
        XXVolumeControl::setSystemVolumeValue(row.value);
        EXPECT_EQ(log.lines(), row.lines);
        EXPECT_EQ(output->writes(), row.writes);
    }
}

TEST_F(VolumeControlTest, GettersAnswerZeroAndLogWhenTheyCannotRead)
{
    struct Row
    {
        const char *label;
        std::function<void(FakeAudioOutput::State &)> change;
        QStringList lines;
    };
    // A missing device is said once for both reads; an unreadable level and mute switch each.
    const std::vector<Row> rows = {
        {"no device", [](auto &s) { s.device = 0; }, {QStringLiteral("Unknown device")}},
        {"no properties", [](auto &s) { s.hasVolume = s.hasMute = false; },
         {QStringLiteral("No volume returned for device 0x2a"), QStringLiteral("No volume returned for device 0x2a")}},
        {"reads fail", [](auto &s) { s.readsFail = true; },
         {QStringLiteral("No volume returned for device 0x2a"), QStringLiteral("No volume returned for device 0x2a")}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.label);
        output = std::make_shared<FakeAudioOutput>();
        kv::AudioOutput::install(output);
        setState([&](auto &s) {
            // Muted before the row's change, so the false expected from volumeMute() comes from
            // the failed read and not from a switch that was off anyway.
            s.muted = true;
            row.change(s);
        });
        kv::test::LogCapture log;
        EXPECT_EQ(XXVolumeControl::getVolume(), 0.0f);
        EXPECT_FALSE(XXVolumeControl::volumeMute());
        EXPECT_EQ(log.lines(), row.lines);
    }

    // A device whose level reads outside 0 .. 1 (or NaN) reads as 0.0.
    for (const float odd : {1.2f, -0.1f, std::nanf("")}) {
        // The fake left over from the last row fails its reads, so the state is reset first;
        // otherwise 0.0 would come from that failure and not from the odd level.
        setState([&](auto &s) { s = FakeAudioOutput::State{}; s.volume = odd; });
        EXPECT_EQ(XXVolumeControl::getVolume(), 0.0f);
    }
    EXPECT_EQ(XXVolumeControl::getDefaultOutputDeviceID(), 0x2au);
}

// The windows read the volume every second: a missing device (or a level that cannot be read)
// is said once, however often it is asked, until it changes; a device that comes back is
// named, and its next absence said again. Another output starts afresh.
TEST_F(VolumeControlTest, AMissingDeviceIsSaidOnceUntilItChanges)
{
    // Two reads a round, so an unreadable device can give two lines, one for the mute switch and
    // one for the level.
    const auto poll = [] {
        XXVolumeControl::volumeMute();
        XXVolumeControl::getVolume();
    };
    const auto times = [](const QStringList &lines, const QString &line) { return lines.count(line); };
    const QString noProperty = QStringLiteral("Cannot find default output device!");
    const QString unknown = QStringLiteral("Unknown device");
    const QString unread = QStringLiteral("No volume returned for device 0x2a");
    kv::test::LogCapture log;

    setState([](auto &s) { s.deviceReadable = false; });
    for (int i = 0; i < 100; ++i)
        poll();
    // The setter shares the memory of what was said with the getters: after a hundred polls it
    // adds no line, though on a fresh output it would log both.
    XXVolumeControl::setSystemVolumeValue(0.5f);
    EXPECT_EQ(log.lines(), (QStringList{noProperty, unknown}));

    // A device with no default: the missing property is no longer what is wrong, but the
    // device is still unknown, which was said.
    setState([](auto &s) { s.deviceReadable = true; s.device = 0; });
    for (int i = 0; i < 100; ++i)
        poll();
    EXPECT_EQ(log.lines(), (QStringList{noProperty, unknown}));

    // It comes back: named once; then it goes again, and that is said once more.
    setState([](auto &s) { s.device = 0x2a; });
    for (int i = 0; i < 10; ++i)
        poll();
    setState([](auto &s) { s.deviceReadable = false; });
    for (int i = 0; i < 10; ++i)
        poll();
    EXPECT_EQ(log.lines(), (QStringList{noProperty, unknown, QStringLiteral("Default output device 0x2a found"), noProperty,
                                        unknown}));

    // A level that cannot be read: once for the level and once for the mute switch, until a
    // read succeeds.
    setState([](auto &s) { s = FakeAudioOutput::State{}; s.readsFail = true; });
    for (int i = 0; i < 100; ++i)
        poll();
    // Counts this one line instead of comparing the whole log, as the device's return in the reset
    // state may log a line of its own.
    EXPECT_EQ(times(log.lines(), unread), 2);
    // One good poll arms the message again. The two failing polls after it add one line for each
    // read, not two: 2 + 2 = 4.
    setState([](auto &s) { s.readsFail = false; });
    poll();
    setState([](auto &s) { s.readsFail = true; });
    poll();
    poll();
    EXPECT_EQ(times(log.lines(), unread), 4);

    // Another output has not said anything yet.
    auto other = std::make_shared<FakeAudioOutput>();
    kv::AudioOutput::install(other);
    auto state = other->state();
    state.deviceReadable = false;
    other->setState(state);
    poll();
    // The two absences of the first output gave two of these lines; the new output gives the third
    // although the failure is the same.
    EXPECT_EQ(times(log.lines(), noProperty), 3);
}
