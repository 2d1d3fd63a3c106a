#include "platform/core/NotificationCenter.h"

#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
const QString kName = QStringLiteral("KVFramework_TestNotifi");
}

TEST(NotificationCenter, DeliversSynchronouslyOnThePostingThread)
{
    kv::NotificationCenter center;
    std::thread::id deliveredOn;
    QVariant object;
    auto token = center.observe(kName, [&](const kv::Notification &note) {
        deliveredOn = std::this_thread::get_id();
        object = note.object;
    });
    std::thread::id posterThread;
    std::thread poster([&] {
        posterThread = std::this_thread::get_id();
        center.post(kName, QVariantMap{{QStringLiteral("taskFlag"), 7}});
        // Synchronous: the observer has run before post() returns.
        EXPECT_EQ(deliveredOn, posterThread);
    });
    poster.join();
    EXPECT_EQ(object.toMap().value(QStringLiteral("taskFlag")).toInt(), 7);
}

TEST(NotificationCenter, OnlyMatchingNamesAndAllNamesObserver)
{
    kv::NotificationCenter center;
    int named = 0, all = 0;
    auto a = center.observe(kName, [&](const kv::Notification &) { ++named; });
    auto b = center.observe(QString(), [&](const kv::Notification &) { ++all; });
    center.post(kName);
    center.post(QStringLiteral("Other"));
    EXPECT_EQ(named, 1);
    EXPECT_EQ(all, 2);
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhileCalled)
{
    kv::NotificationCenter center;
    int calls = 0, laterObserver = 0;
    kv::NotificationCenter::Id self = 0;
    self = center.addObserver(kName, [&](const kv::Notification &) {
        ++calls;
        center.removeObserver(self);
    });
    auto later = center.observe(kName, [&](const kv::Notification &) { ++laterObserver; });
    center.post(kName);
    center.post(kName);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(laterObserver, 2);
}

TEST(NotificationCenter, ObserverRemovedDuringAPostOfAnotherObserverIsNotCalled)
{
    kv::NotificationCenter center;
    int secondCalls = 0;
    kv::ObserverToken second;
    auto first = center.observe(kName, [&](const kv::Notification &) { second.reset(); });
    second = center.observe(kName, [&](const kv::Notification &) { ++secondCalls; });
    center.post(kName);
    EXPECT_EQ(secondCalls, 0);
}

TEST(NotificationCenter, NeverDeliversAfterRemovalReturns)
{
    kv::NotificationCenter center;
    for (int round = 0; round < 20; ++round) {
        std::atomic<bool> removed{false};
        std::atomic<int> lateCalls{0};
        std::atomic<bool> stop{false};
        const auto id = center.addObserver(kName, [&](const kv::Notification &) {
            QThread::usleep(50); // widen the window in which removal races a call
            if (removed.load())
                ++lateCalls;
        });
        std::vector<std::thread> posters;
        for (int i = 0; i < 4; ++i) {
            posters.emplace_back([&] {
                while (!stop.load())
                    center.post(kName);
            });
        }
        QThread::usleep(200);
        center.removeObserver(id);
        removed = true;
        QThread::usleep(200);
        stop = true;
        for (auto &poster : posters)
            poster.join();
        ASSERT_EQ(lateCalls.load(), 0) << "round " << round;
    }
}
