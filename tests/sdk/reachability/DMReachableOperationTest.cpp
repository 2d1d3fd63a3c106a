/*
 * Checks that DMReachableOperation calls its callback once, when its watcher is or becomes
 * reachable, and then stops waiting. The operation is built either on a watcher the test made or
 * on a host name, for which it makes its own. Flags come from a fake source: `initialFlags`
 * supplies the first ones and deliver() later ones, which reach the watcher only after the event
 * queue is drained.
 */
#include "sdk/reachability/DMReachableOperation.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

using kv::test::FakeReachabilitySource;

namespace {

class ReachableOperationTest : public ::testing::Test
{
protected:
    void SetUp() override { FakeReachabilitySource::install(); }
    void TearDown() override
    {
        // Queued deliveries are run before the fake source they came from is uninstalled.
        kv::test::drainEvents();
        FakeReachabilitySource::uninstall();
    }
    FakeReachabilitySource &source() { return FakeReachabilitySource::instance(); }
};

TEST_F(ReachableOperationTest, AReachableWatcherFiresDuringInitialisationOnce)
{
    source().initialFlags = 0x2;
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    kv::test::drainEvents();
    ASSERT_TRUE(watcher->reachable());

    int fired = 0;
    const auto operation = DMReachableOperation::operationWithReachability(watcher, false, [&] { ++fired; });
    // Nothing is drained between creation and this check, so the callback ran inside
    // operationWithReachability itself.
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(watcher->onReachabilityChanged()); // the wait has ended

    // The watcher goes down and comes up again, which would fire a second time if the operation
    // still listened.
    watcher->onReachabilityFlagsChanged(0x0);
    watcher->onReachabilityFlagsChanged(0x2);
    EXPECT_EQ(fired, 1);
}

TEST_F(ReachableOperationTest, FiresOnTheDeliveryThatMakesTheHostReachable)
{
    int fired = 0;
    const auto operation = DMReachableOperation::operationWithHost(QStringLiteral("box.example"), true, [&] { ++fired; });
    ASSERT_TRUE(operation->reachability());
    const auto target = source().last();
    ASSERT_EQ(target->name, QByteArray("box.example"));

    // Neither 0x0 nor 0x6 counts as reachable, so `fired` stays 0 for the first two deliveries and
    // becomes 1 with the 0x2 of the third.
    const quint32 deliveries[] = {0x0, 0x6, 0x2};
    for (int i = 0; i < 3; ++i) {
        target->deliver(deliveries[i]);
        kv::test::drainEvents();
        EXPECT_EQ(fired, i == 2 ? 1 : 0) << "after delivery " << i + 1;
    }
    target->deliver(0x0);
    target->deliver(0x2);
    kv::test::drainEvents();
    EXPECT_EQ(fired, 1);
}

TEST_F(ReachableOperationTest, NilCallbackOrNilWatcherWaitsForNothing)
{
    source().initialFlags = 0x2;
    const auto watcher = DMRealReachabilityMac::reachabilityToInternet();
    ASSERT_TRUE(watcher);
    const auto withoutCallback = DMReachableOperation::operationWithReachability(watcher, false, nullptr);
    EXPECT_EQ(withoutCallback->reachability(), watcher);
    // The first flags have not been drained yet, so the empty handler cannot come from a wait that
    // already ended: none was set.
    EXPECT_FALSE(watcher->onReachabilityChanged());
    kv::test::drainEvents();

    int fired = 0;
    const auto withoutWatcher = DMReachableOperation::operationWithReachability(nullptr, false, [&] { ++fired; });
    EXPECT_FALSE(withoutWatcher->reachability());
    EXPECT_EQ(fired, 0);
}

TEST_F(ReachableOperationTest, DestroyingTheOperationEndsTheWait)
{
    int fired = 0;
    auto operation = DMReachableOperation::initWithHost(QStringLiteral("box.example"), false, [&] { ++fired; });
    const auto target = source().last();
    // Releasing the operation takes its target off the run loop at once, with no drain needed, and
    // the later 0x2 then finds no listener.
    operation.reset();
    EXPECT_FALSE(target->isScheduled());
    target->deliver(0x2);
    kv::test::drainEvents();
    EXPECT_EQ(fired, 0);
}

} // namespace
