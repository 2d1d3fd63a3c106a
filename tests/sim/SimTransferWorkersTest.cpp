// The threads the transfers run on: never more than their bound however much work comes,
// ended when idle, and a thread the system cannot give ends nothing.

#include "sim/transfer/SimTransferWorkers.h"

#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

namespace {

using kv::sim::SimTransferWorkers;

std::thread noThreadToGive(std::function<void()>)
{
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread");
}

TEST(SimTransferWorkersTest, ManyJobsRunOnNoMoreThreadsThanTheBoundAndIdleThreadsEnd)
{
    constexpr int kBound = 4;
    SimTransferWorkers workers(kBound, 50);
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 2000; ++i) {
        ASSERT_TRUE(workers.post([&] {
            const int now = ++running;
            int seen = most.load();
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::yield();
            --running;
            ++done;
        }));
        EXPECT_LE(workers.threads(), kBound);
    }
    ASSERT_TRUE(kv::test::waitUntil([&] { return done.load() == 2000; }));
    EXPECT_LE(most.load(), kBound);
    EXPECT_TRUE(kv::test::waitUntil([&] { return workers.threads() == 0; }));
    // Work after they ended starts a thread again.
    ASSERT_TRUE(workers.post([&] { ++done; }));
    EXPECT_TRUE(kv::test::waitUntil([&] { return done.load() == 2001; }));
}

TEST(SimTransferWorkersTest, AThreadTheSystemCannotGiveLeavesTheJobToARunningThreadOrHandsItBack)
{
    SimTransferWorkers workers(4, 60000);
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    ASSERT_TRUE(workers.post([&] {
        while (!release.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++done;
    }));
    ASSERT_TRUE(kv::test::waitUntil([&] { return workers.threads() == 1; }));
    workers.setStarter(noThreadToGive);
    // The one thread is busy: the job waits for it.
    ASSERT_TRUE(workers.post([&] { ++done; }));
    EXPECT_EQ(workers.threads(), 1);
    release = true;
    ASSERT_TRUE(kv::test::waitUntil([&] { return done.load() == 2; }));
    workers.close();

    // With no thread at all, the job comes back unrun; later posts are refused once closed.
    SimTransferWorkers none(4);
    none.setStarter(noThreadToGive);
    bool ran = false;
    EXPECT_FALSE(none.post([&] { ran = true; }));
    none.setStarter(nullptr);
    ASSERT_TRUE(none.post([&] { ran = true; }));
    none.close();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(none.post([] {}));
}

// A job that runs while the workers close (a transfer wound down at quit) may hand on more
// work: it is refused, and the threads that ended meanwhile are still joined, never left to
// end the process.
TEST(SimTransferWorkersTest, AJobPostedWhileTheWorkersCloseIsRefusedAndLeavesNoThreadUnjoined)
{
    SimTransferWorkers workers(2, 60000);
    std::atomic<bool> postNow{false};
    std::atomic<int> refused{-1};
    ASSERT_TRUE(workers.post([&] {
        while (!postNow.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        refused = workers.post([] {}) ? 0 : 1;
    }));
    std::atomic<bool> secondDone{false};
    ASSERT_TRUE(workers.post([&] { secondDone = true; }));
    ASSERT_TRUE(kv::test::waitUntil([&] { return secondDone.load() && workers.threads() == 2; }));
    // Closing wakes the idle thread, which ends; the first job still runs.
    std::thread closer([&] { workers.close(); });
    ASSERT_TRUE(kv::test::waitUntil([&] { return workers.threads() == 1; }));
    postNow = true;
    closer.join();
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(workers.threads(), 0);
}

} // namespace
