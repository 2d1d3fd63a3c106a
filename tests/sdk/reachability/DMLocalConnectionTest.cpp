/*
 * Drives the shared local connection watcher with a fake reachability source and checks its
 * status, its flag text and its notifications. The fixture installs the fake before it fetches the
 * shared watcher; the tests then set flags or failures on the watcher's target and read the
 * results back. Notifications are counted by observers that run on the main thread, so the tests
 * wait for a count instead of reading it straight after a delivery. Because the watcher is shared
 * between tests, TearDown clears the failures, stops it and drains pending events before the fake
 * goes.
 */
#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "sdk/reachability/DMLocalConnection.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>

using kv::test::FakeReachabilitySource;
using kv::test::FakeReachabilityTarget;

namespace {

class LocalConnectionTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Must come before sharedInstance(): a watcher made earlier in the process without the
        // fake holds some other target, and the cast below then gives null.
        FakeReachabilitySource::install();
        connection = DMLocalConnection::sharedInstance();
        target = std::dynamic_pointer_cast<FakeReachabilityTarget>(connection->reachabilityRef());
        ASSERT_TRUE(target) << "the shared local connection watcher was made without the fake source";
    }
    void TearDown() override
    {
        target->failSetCallback = false;
        target->failSchedule = false;
        target->failGetFlags = false;
        connection->stopNotifier();
        kv::test::drainEvents();
        target->currentFlags = 0;
        FakeReachabilitySource::uninstall();
    }

    // Counts the notifications of `name` that carry the shared watcher.
    kv::ObserverToken count(const QString &name, std::atomic<int> &counter)
    {
        // The counter is captured by reference, so it has to outlive the observation; the tests
        // declare it ahead of the token.
        return kv::NotificationCenter::defaultCenter().observe(name, [this, &counter](const kv::Notification &n) {
            EXPECT_TRUE(kv::MainQueue::isMainThread());
            EXPECT_EQ(n.object.value<DMLocalConnection::Ptr>(), connection);
            ++counter;
        });
    }

    DMLocalConnection::Ptr connection;
    std::shared_ptr<FakeReachabilityTarget> target;
};

TEST_F(LocalConnectionTest, StatusAndFlagTextFollowFreshFlags)
{
    struct Case
    {
        quint32 flags;
        bool readable;
        qint64 status;
        QString text;
    };
    // The text shows the bits while the status judges them: 0x6 prints an R but has status 0. The
    // two isReachableVia checks look only at mask 0xA, so 0x6 & 0xA = 0x2 still counts as WiFi,
    // and 0x3003F & 0xA = 0xA as WWAN.
    const Case cases[] = {
        {0x2, true, 2, QStringLiteral("R -------")},
        {0xA, true, 1, QStringLiteral("R ---C---")},
        {0x0, true, 0, QStringLiteral("- -------")},
        {0x6, true, 0, QStringLiteral("R c------")},
        {0x3003F, true, 0, QStringLiteral("R ctiCDld")}, // intervention required
        {0x2, false, 0, QStringLiteral("- -------")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.flags);
        target->currentFlags = c.flags;
        target->failGetFlags = !c.readable;
        EXPECT_EQ(connection->currentLocalConnectionStatus(), c.status);
        EXPECT_EQ(connection->currentConnectionFlags(), c.text);
        EXPECT_EQ(connection->reachabilityFlags(), c.readable ? c.flags : 0u);
        EXPECT_EQ(connection->isReachableViaWiFi(), c.readable && (c.flags & 0xA) == 0x2);
        EXPECT_EQ(connection->isReachableViaWWAN(), c.readable && (c.flags & 0xA) == 0xA);
    }
}

TEST_F(LocalConnectionTest, EveryCallbackPostsAChangedNotification)
{
    std::atomic<int> initialised{0}, changed{0};
    const auto a = count(QStringLiteral("dmkLocalConnectionInitializedNotification"), initialised);
    const auto b = count(QStringLiteral("dmkLocalConnectionChangedNotification"), changed);
    target->currentFlags = 0x2;
    connection->startNotifier();
    EXPECT_TRUE(connection->isReachable());
    EXPECT_TRUE(kv::test::waitUntil([&] { return initialised == 1; }));

    // Callbacks arrive on the watcher's own queue; the notifications on the main thread.
    target->deliver(0x2);
    // The same flags again still count: a callback leads to a notification even when nothing
    // differs from the one before.
    target->deliver(0x2);
    EXPECT_TRUE(kv::test::waitUntil([&] { return changed == 2; }));
    target->deliver(0x0);
    EXPECT_TRUE(kv::test::waitUntil([&] { return changed == 3; }));
    EXPECT_FALSE(connection->isReachable());

    connection->stopNotifier();
    target->deliver(0x2);
    // Lets a notification wrongly posted after the stop arrive before the count is compared;
    // without it the check could pass too early.
    kv::test::drainEvents();
    EXPECT_EQ(changed, 3);
}

TEST_F(LocalConnectionTest, StartNotifierAnnouncesItselfEvenWhenRegistrationFails)
{
    struct Case
    {
        bool failCallback;
        bool failSchedule;
        QString logged;
    };
    const Case cases[] = {
        {true, false, QStringLiteral("SCNetworkReachabilitySetCallback() failed: fake source refused")},
        {false, true, QStringLiteral("SCNetworkReachabilitySetDispatchQueue() failed: fake source refused")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logged.toStdString());
        std::atomic<int> initialised{0};
        const auto token = count(QStringLiteral("dmkLocalConnectionInitializedNotification"), initialised);
        target->failSetCallback = c.failCallback;
        target->failSchedule = c.failSchedule;
        target->currentFlags = 0x2;
        kv::test::LogCapture log;
        connection->startNotifier();
        EXPECT_TRUE(log.containsText(c.logged));
        // A failed registration still leaves the flags readable, so 0x2 makes the watcher
        // reachable in both rows.
        EXPECT_TRUE(connection->isReachable());
        EXPECT_TRUE(kv::test::waitUntil([&] { return initialised == 1; }));
        EXPECT_FALSE(target->isScheduled());
        target->failSetCallback = false;
        EXPECT_FALSE(target->hasCallback()); // a failed schedule removes the callback again
    }
}

} // namespace
