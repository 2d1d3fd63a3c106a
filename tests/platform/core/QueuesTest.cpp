#include "platform/core/MainQueue.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/Scheduler.h"
#include "platform/core/SerialQueue.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

TEST(SerialQueue, RunsWorkInOrderOnOneThread)
{
    kv::SerialQueue queue(QStringLiteral("test.order"));
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 100; ++i) {
        queue.async([&, i] {
            seen.push_back(i);
            threads.insert(std::this_thread::get_id());
        });
    }
    queue.sync([] {});
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(queue.label(), QStringLiteral("test.order"));
}

TEST(SerialQueue, SyncFromInsideItselfDoesNotDeadlock)
{
    kv::SerialQueue queue(QStringLiteral("test.reentry"));
    std::atomic<int> depth{0};
    queue.sync([&] {
        EXPECT_TRUE(queue.isCurrent());
        queue.sync([&] {
            queue.sync([&] { depth = 3; });
        });
    });
    EXPECT_EQ(depth.load(), 3);
    EXPECT_FALSE(queue.isCurrent());
}

TEST(SerialQueue, DestructionRunsWhatIsQueued)
{
    std::atomic<int> ran{0};
    {
        kv::SerialQueue queue(QStringLiteral("test.drain"));
        for (int i = 0; i < 50; ++i)
            queue.async([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 50);
}

TEST(OperationQueue, NeverRunsMoreThanItsWidth)
{
    kv::OperationQueue queue(3);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 12; ++i) {
        queue.addOperation([&] {
            const int now = ++running;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            QThread::msleep(5);
            --running;
            ++done;
        });
    }
    ASSERT_TRUE(queue.waitUntilAllOperationsAreFinished(10000));
    EXPECT_EQ(done.load(), 12);
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 2); // the width is used, not serialised by accident
}

TEST(MainQueue, WorkPostedFromWorkersRunsOnTheMainThreadInOrder)
{
    std::vector<int> order;
    std::atomic<int> offMain{0};
    std::thread worker([&] {
        for (int i = 0; i < 20; ++i) {
            kv::MainQueue::post([&, i] {
                if (!kv::MainQueue::isMainThread())
                    ++offMain;
                order.push_back(i);
            });
        }
    });
    worker.join();
    ASSERT_TRUE(kv::test::waitUntil([&] { return order.size() == 20; }));
    EXPECT_EQ(offMain.load(), 0);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(MainQueue, SyncFromAWorkerWaitsForTheMainThread)
{
    std::atomic<bool> ranOnMain{false};
    std::atomic<bool> returned{false};
    std::thread worker([&] {
        kv::MainQueue::sync([&] { ranOnMain = kv::MainQueue::isMainThread(); });
        returned = true;
    });
    ASSERT_TRUE(kv::test::waitUntil([&] { return returned.load(); }));
    worker.join();
    EXPECT_TRUE(ranOnMain.load());
}

// The application quitting: a worker waiting for the main thread when the main loop ends, and
// one that asks after it ended, are let go with their work dropped, so nothing holds the
// process (the application object waits for its workers as it goes). In a process of its own,
// since the main loop ends there for good.
TEST(MainQueueDeathTest, WaitsForTheMainThreadEndWithTheMainLoop)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto quitWhileAWorkerWaits = [] {
        std::atomic<int> released{0};
        std::atomic<bool> ran{false};
        const auto waitForMain = [&] {
            std::thread([&] {
                kv::MainQueue::sync([&] { ran = true; });
                ++released;
            }).detach();
        };
        QTimer::singleShot(0, [&] {
            QCoreApplication::exit(0);
            // Posted while the loop is still in this turn, which is its last.
            waitForMain();
            std::this_thread::sleep_for(300ms);
        });
        QCoreApplication::exec();
        waitForMain();
        const auto guard = std::chrono::steady_clock::now() + 20s;
        while (released.load() < 2 && std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(10ms);
        // Out at once: a worker still held must not hold this process too.
        std::_Exit(released.load() == 2 && !ran.load() ? 0 : 1);
    };
    EXPECT_EXIT(quitWhileAWorkerWaits(), ::testing::ExitedWithCode(0), "");
}

TEST(Timers, FakeClockFiresDueCallsInTimeOrderAndRepeats)
{
    kv::test::FakeClock clock;
    std::vector<QString> fired;
    auto late = kv::Timers::after(300ms, [&] { fired.push_back(QStringLiteral("late")); });
    auto early = kv::Timers::after(100ms, [&] { fired.push_back(QStringLiteral("early")); });
    auto tick = kv::Timers::every(150ms, [&] { fired.push_back(QStringLiteral("tick")); });

    clock.advance(99ms);
    EXPECT_TRUE(fired.empty());
    clock.advance(251ms); // now 350 ms
    // At 300 ms "late" and the second tick fall due together: the earlier scheduled goes first.
    const std::vector<QString> expected{QStringLiteral("early"), QStringLiteral("tick"), QStringLiteral("late"),
                                        QStringLiteral("tick")};
    EXPECT_EQ(fired, expected);
    EXPECT_FALSE(early.isScheduled());
    EXPECT_TRUE(tick.isScheduled());
}

TEST(Timers, CancelledOrDroppedHandlesNeverFire)
{
    kv::test::FakeClock clock;
    int fired = 0;
    auto kept = kv::Timers::after(10ms, [&] { ++fired; });
    kept.cancel();
    {
        auto dropped = kv::Timers::every(10ms, [&] { ++fired; });
    }
    // A call that cancels another call due at the same moment.
    kv::TimerHandle victim;
    auto killer = kv::Timers::after(20ms, [&] { victim.cancel(); });
    victim = kv::Timers::after(20ms, [&] { ++fired; });
    clock.advance(1000ms);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(Timers, RealSchedulerFiresOnTheMainThreadAndHonoursCancel)
{
    std::atomic<bool> firedOnMain{false};
    std::atomic<int> cancelledFired{0};
    kv::TimerHandle handle;
    std::thread worker([&] {
        handle = kv::Timers::after(5ms, [&] { firedOnMain = kv::MainQueue::isMainThread(); });
    });
    worker.join();
    auto cancelled = kv::Timers::after(5ms, [&] { ++cancelledFired; });
    cancelled.cancel();
    ASSERT_TRUE(kv::test::waitUntil([&] { return firedOnMain.load(); }));
    int ticks = 0;
    auto repeating = kv::Timers::every(2ms, [&] { ++ticks; });
    ASSERT_TRUE(kv::test::waitUntil([&] { return ticks >= 3; }));
    repeating.cancel();
    const int afterCancel = ticks;
    kv::test::drainEvents();
    EXPECT_EQ(ticks, afterCancel);
    EXPECT_EQ(cancelledFired.load(), 0);
}
