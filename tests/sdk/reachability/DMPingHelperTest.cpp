/*
 * Drives DMPingHelper over a fake ICMP network, a fake resolver and a clock that moves only when a
 * test advances it, so replies, failures and time-outs come without real traffic or real waiting.
 * A test sets a host, asks for a ping with a callback, then waits for the answer or advances the
 * clock to the time-out. The result is followed on two roads: the callbacks passed to
 * pingWithBlock, and the posted notification that the fixture collects. Answers and notifications
 * can arrive at different moments, so tests that check both wait for both.
 */
#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "sdk/reachability/DMPingHelper.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <atomic>
#include <thread>

namespace {

using kv::test::FakeIcmpNetwork;
using kv::test::FakeNameResolver;

// The token is declared last and so destroyed first, before the vector its observer writes to. The
// fakes are members too, so they exist before SetUp creates the helper and outlive its reset in
// TearDown.
class PingServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        resolver.answer(QStringLiteral("box.test"), {QHostAddress(QStringLiteral("192.0.2.9"))});
        // EAI_NONAME is the getaddrinfo error for an unknown name, so this host fails in the
        // lookup, before a request could be sent.
        resolver.fail(QStringLiteral("nowhere.test"), EAI_NONAME);
        helper = DMPingHelper::create();
        token = kv::NotificationCenter::defaultCenter().observe(QStringLiteral("kPingResultNotification"),
                                                                [this](const kv::Notification &n) {
                                                                    EXPECT_TRUE(n.userInfo.isEmpty());
                                                                    notified.push_back(n.object.toBool());
                                                                });
    }
    void TearDown() override
    {
        // The helper goes first; whatever is still queued then runs in the drain while the
        // fixture's members are alive.
        helper.reset();
        kv::test::drainEvents();
    }

    kv::test::FakeClock clock;
    FakeNameResolver resolver;
    FakeIcmpNetwork network;
    std::shared_ptr<DMPingHelper> helper;
    std::vector<bool> notified;
    kv::ObserverToken token;
};

TEST_F(PingServiceTest, CallersWhileAPingRunsShareOneRequestAndOneNotification)
{
    helper->setHost(QStringLiteral("box.test"));
    std::vector<std::pair<int, bool>> answers;
    // The three calls are made before the test waits, so the second and third find the first ping
    // still running and join it.
    for (int caller = 0; caller < 3; ++caller)
        helper->pingWithBlock([&answers, caller](bool ok) { answers.push_back({caller, ok}); });
    EXPECT_TRUE(helper->isPinging());
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.size() == 3 && notified.size() == 1; }));
    // The caller numbers show that the answers come in the order of asking, not just that there
    // are three.
    EXPECT_EQ(answers, (std::vector<std::pair<int, bool>>{{0, true}, {1, true}, {2, true}}));
    EXPECT_EQ(notified, std::vector<bool>{true});
    EXPECT_EQ(network.sends(), 1);
    EXPECT_FALSE(helper->isPinging());
    EXPECT_EQ(clock.pendingCount(), 0); // the time-out was cancelled
}

TEST_F(PingServiceTest, NoReplyWithinTheTimeOutAnswersNo)
{
    network.setMode(FakeIcmpNetwork::Mode::Silent);
    helper->setHost(QStringLiteral("box.test"));
    EXPECT_DOUBLE_EQ(helper->timeout(), 2.0);
    std::vector<bool> answers;
    helper->pingWithBlock([&](bool ok) { answers.push_back(ok); });
    helper->pingWithBlock([&](bool ok) { answers.push_back(ok); });
    // The lookup and the send go on after pingWithBlock returns; the clock is moved only once the
    // request is out.
    ASSERT_TRUE(kv::test::waitUntil([&] { return network.sends() == 1; }));

    kv::test::LogCapture log;
    // The time-out of 2.0 s is tested at its edge: after 1999 ms nobody has an answer, and 1 ms
    // more makes exactly 2000 and answers both callers.
    clock.advance(std::chrono::milliseconds(1999));
    EXPECT_TRUE(answers.empty());
    clock.advance(std::chrono::milliseconds(1));
    // There is no wait before this check, so the callbacks must have run inside advance(). The
    // notification below is waited for.
    EXPECT_EQ(answers, (std::vector<bool>{false, false}));
    EXPECT_TRUE(log.containsText(QStringLiteral("pingTimeOut : box.test")));
    ASSERT_TRUE(kv::test::waitUntil([&] { return notified.size() == 1; }));
    EXPECT_EQ(notified, std::vector<bool>{false});

    // A shorter time-out is a setting away.
    helper->setTimeout(0.25);
    helper->pingWithBlock([&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(kv::test::waitUntil([&] { return network.sends() == 2; }));
    clock.advance(std::chrono::milliseconds(250));
    // Two answers came from the first ping, and the third arrives after 250 ms, so the new setting
    // governs the next ping.
    EXPECT_EQ(answers.size(), 3u);
}

TEST_F(PingServiceTest, FailuresAnswerNoAtOnce)
{
    struct Case
    {
        const char *what;
        QString host;
        FakeIcmpNetwork::Mode mode;
    };
    // Each row breaks one step only: the first has a network that would echo but a name that does
    // not resolve, the second a good name but no socket.
    const Case cases[] = {
        {"unresolvable host", QStringLiteral("nowhere.test"), FakeIcmpNetwork::Mode::Echo},
        {"no ICMP socket", QStringLiteral("box.test"), FakeIcmpNetwork::Mode::CannotOpen},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        notified.clear();
        network.setMode(c.mode);
        helper->setHost(c.host);
        std::vector<bool> answers;
        helper->pingWithBlock([&](bool ok) { answers.push_back(ok); });
        // The clock is not advanced in this test, so an answer that depended on the time-out would
        // never come and the wait would fail.
        ASSERT_TRUE(kv::test::waitUntil([&] { return !answers.empty() && !notified.empty(); }));
        EXPECT_EQ(answers, std::vector<bool>{false});
        EXPECT_EQ(notified, std::vector<bool>{false});
        EXPECT_EQ(clock.pendingCount(), 0);
    }
}

// Without a host there is no early failure as with an unresolvable name: the caller hears nothing
// until the 2000 ms have passed.
TEST_F(PingServiceTest, ANilHostEndsByTheTimeOut)
{
    std::vector<bool> answers;
    helper->pingWithBlock([&](bool ok) { answers.push_back(ok); });
    EXPECT_FALSE(helper->pingFoundation());
    kv::test::drainEvents();
    EXPECT_TRUE(answers.empty());
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(PingServiceTest, ANilCallbackStillPingsAndACallbackMayPingAgain)
{
    helper->setHost(QStringLiteral("box.test"));
    // With no callback to call, the notification is the only sign that the ping ran.
    helper->pingWithBlock(nullptr);
    ASSERT_TRUE(kv::test::waitUntil([&] { return notified.size() == 1; }));
    EXPECT_EQ(notified, std::vector<bool>{true});

    // Callbacks run outside the service's lock: asking again from one starts the next ping.
    std::vector<bool> answers;
    helper->pingWithBlock([&](bool first) {
        answers.push_back(first);
        helper->pingWithBlock([&](bool second) { answers.push_back(second); });
    });
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers.size() == 2; }));
    // One send for the ping without a callback, one for the outer ping and one for the ping asked
    // for inside its callback make three.
    EXPECT_EQ(network.sends(), 3);
}

TEST_F(PingServiceTest, ChangingTheHostWhilePingingEndsThatPingByItsTimeOut)
{
    network.setMode(FakeIcmpNetwork::Mode::Silent);
    helper->setHost(QStringLiteral("box.test"));
    std::vector<bool> answers;
    helper->pingWithBlock([&](bool ok) { answers.push_back(ok); });
    ASSERT_TRUE(kv::test::waitUntil([&] { return network.sends() == 1; }));
    network.setMode(FakeIcmpNetwork::Mode::Echo);
    helper->setHost(QStringLiteral("other.test"));
    kv::test::drainEvents();
    // The network echoes by now, yet no answer has come: a new host neither ends the running ping
    // nor gives its caller an early answer.
    EXPECT_TRUE(answers.empty());
    clock.advance(std::chrono::milliseconds(2000));
    EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST_F(PingServiceTest, APingAskedForOnAnotherThreadStartsOnTheMainThread)
{
    helper->setHost(QStringLiteral("box.test"));
    // These are atomic because the worker, the callback and the waiting test thread share them.
    // The callback sets onMain before answered, so once answered is seen, onMain holds its final
    // value.
    std::atomic<bool> answered{false}, onMain{false}, returned{false};
    std::thread worker([&] {
        helper->pingWithBlock([&](bool ok) {
            onMain = kv::MainQueue::isMainThread();
            // Storing the result itself means that the wait below ends only on a successful ping;
            // a "no" would let it run out.
            answered = ok;
        });
        returned = true;
    });
    ASSERT_TRUE(kv::test::waitUntil([&] { return returned && answered; }));
    worker.join();
    EXPECT_TRUE(onMain);
}

// This runs without the fixture and its fakes, so it only compares the instance and looks at its
// idle state, and starts no ping.
TEST(PingServiceSharedTest, OneSharedInstance)
{
    EXPECT_EQ(DMPingHelper::sharedInstance(), DMPingHelper::sharedInstance());
    EXPECT_FALSE(DMPingHelper::sharedInstance()->isPinging());
}

} // namespace
