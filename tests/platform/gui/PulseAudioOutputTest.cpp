/*
 * Tests the PulseAudio output against a private server, using pactl as a second, independent view
 * of the same sink. One test changes the sink with pactl and reads it back through the output;
 * another writes through the output and asks pactl. The rest cover refused devices and values, and
 * an address where no server listens. The fixture connects and looks up the default device before
 * each of its tests, so their bodies can use both straight away.
 */
#include "platform/gui/PulseAudioOutput.h"

#include "tests/support/Wait.h"
#include "tests/support/gui/PrivatePulseServer.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using kv::AudioOutput;
using kv::PulseAudioOutput;

namespace {

// The volume pactl reports for the test sink, in percent of the normal volume.
int pactlPercent(const kv::test::PrivatePulseServer &server)
{
    // A failed command becomes an empty text, which has no match and so gives -1, a value no real
    // level equals. If the text names several percentages, the first one counts.
    const QString text = server.pactl({QStringLiteral("get-sink-volume"), QStringLiteral("kvtest")}).value_or(QString());
    const auto match = QRegularExpression(QStringLiteral("(\\d+)%")).match(text);
    return match.hasMatch() ? match.captured(1).toInt() : -1;
}

bool pactlMuted(const kv::test::PrivatePulseServer &server)
{
    // A failed command gives an empty text and so reads as not muted.
    return server.pactl({QStringLiteral("get-sink-mute"), QStringLiteral("kvtest")}).value_or(QString()).contains(QLatin1String("yes"));
}

// A private PulseAudio server with a null sink; one that cannot start fails the test.
class PulseAudioOutputTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so the tests need no checks
        // of their own for a missing server, output or device.
        ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
        output = std::make_unique<PulseAudioOutput>(server.serverAddress());
        ASSERT_TRUE(output->waitUntilReady(3000));
        ASSERT_TRUE(output->readDefaultOutputDevice(&device));
        ASSERT_NE(device, 0u);
    }

    // Gives -1 for a failed read, which lies outside the tolerance of each comparison made with
    // it.
    float volume()
    {
        float value = -1;
        return output->readVolume(device, &value) ? value : -1;
    }

    // Members are destroyed in reverse order, so the output goes away while its server still
    // exists.
    kv::test::PrivatePulseServer server;
    std::unique_ptr<PulseAudioOutput> output;
    quint32 device = 0;
};

} // namespace

TEST_F(PulseAudioOutputTest, ReadsFollowWhatTheSystemSets)
{
    ASSERT_TRUE(server.pactl({QStringLiteral("set-sink-volume"), QStringLiteral("kvtest"), QStringLiteral("37%")}).has_value());
    // The change comes from another client, so the output may learn of it a little later; the test
    // polls for up to three seconds instead of reading once.
    ASSERT_TRUE(kv::test::waitUntil([&] { return std::abs(volume() - 0.37f) < 0.005f; }, 3000)) << volume();

    ASSERT_TRUE(server.pactl({QStringLiteral("set-sink-mute"), QStringLiteral("kvtest"), QStringLiteral("1")}).has_value());
    ASSERT_TRUE(kv::test::waitUntil([&] {
        bool muted = false;
        return output->readMute(device, &muted) && muted;
    }, 3000));
}

TEST_F(PulseAudioOutputTest, WritesReachTheSystem)
{
    EXPECT_TRUE(output->hasProperty(device, AudioOutput::Property::Volume));
    EXPECT_TRUE(output->hasProperty(device, AudioOutput::Property::Mute));
    bool settable = false;
    EXPECT_TRUE(output->isPropertySettable(device, AudioOutput::Property::Volume, &settable));
    EXPECT_TRUE(settable);

    ASSERT_TRUE(output->writeVolume(device, 0.5f));
    // Nothing waits between the write and this question, so writeVolume must not return before the
    // server has the new level.
    EXPECT_EQ(pactlPercent(server), 50);
    EXPECT_NEAR(volume(), 0.5f, 0.005f);

    ASSERT_TRUE(output->writeMute(device, true));
    EXPECT_TRUE(pactlMuted(server));
    EXPECT_EQ(pactlPercent(server), 50); // muting keeps the level
    ASSERT_TRUE(output->writeMute(device, false));
    EXPECT_FALSE(pactlMuted(server));

    ASSERT_TRUE(output->writeVolume(device, 0.001f));
    EXPECT_EQ(pactlPercent(server), 0); // 0.1 % shows as 0 %
    // The tolerance is half the level itself, so a volume rounded down to 0 would miss by 0.001
    // and fail.
    EXPECT_NEAR(volume(), 0.001f, 0.0005f);
}

TEST_F(PulseAudioOutputTest, OtherDevicesAndBadValuesAreRefused)
{
    float value = 0;
    bool muted = false;
    // Zero is the id SetUp takes for "no device", device + 1 is a near miss, and the last is the
    // largest 32-bit id.
    for (const quint32 other : {0u, device + 1, 0xffffffffu}) {
        EXPECT_FALSE(output->hasProperty(other, AudioOutput::Property::Volume));
        EXPECT_FALSE(output->readVolume(other, &value));
        EXPECT_FALSE(output->readMute(other, &muted));
        EXPECT_FALSE(output->writeVolume(other, 0.3f));
    }
    for (const float bad : {std::nanf(""), -0.5f, std::numeric_limits<float>::infinity()})
        EXPECT_FALSE(output->writeVolume(device, bad));
    // 30 % is the level a write to a wrong id would have left had it reached the sink after all.
    EXPECT_NE(pactlPercent(server), 30);
}

TEST(PulseAudioOutputWithoutServer, AnswersAtOnceThatThereIsNoDevice)
{
    // The folder is new and empty, so nothing listens at the socket path inside it.
    QTemporaryDir dir;
    // A write would wait a minute for its acknowledgement: a call that waited for one at all
    // would trip the guard below, which a call that answers at once never comes near.
    PulseAudioOutput output("unix:" + dir.filePath(QStringLiteral("none")).toUtf8(), 60000);
    EXPECT_FALSE(output.waitUntilReady(300));
    QElapsedTimer clock;
    // Started after waitUntilReady, whose 300 ms are therefore not counted against the calls
    // below.
    clock.start();
    quint32 device = 0;
    EXPECT_FALSE(output.readDefaultOutputDevice(&device));
    EXPECT_FALSE(output.writeVolume(1, 0.5f));
    EXPECT_FALSE(output.writeMute(1, true));
    EXPECT_LT(clock.elapsed(), 10000);
}
