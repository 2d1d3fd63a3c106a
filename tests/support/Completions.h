#pragma once

#include "platform/core/MainQueue.h"
#include "sdk/core/KVResponseInfo.h"
#include "tests/support/Wait.h"

#include <QList>
#include <QMutex>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace kv::test {

// Answers collected on whatever thread they arrive, with whether all came on the main
// thread. Hand out completion(answers) from a shared object when an answer may arrive
// after the test is done with it.
struct Answers
{
    QMutex mutex;
    QList<KVResponseInfoPtr> responses;
    QList<qint64> statuses;
    bool allOnMainThread = true;

    void record(const KVResponseInfoPtr &response, const qint64 *status = nullptr)
    {
        QMutexLocker locker(&mutex);
        allOnMainThread = allOnMainThread && kv::MainQueue::isMainThread();
        if (status)
            statuses.append(*status);
        responses.append(response);
    }
    KVResponseBlock completion()
    {
        return [this](const KVResponseInfoPtr &response) { record(response); };
    }
    KVProgressHandler progress()
    {
        return [this](qint64 status, const KVResponseInfoPtr &response) { record(response, &status); };
    }
    static KVResponseBlock completion(const std::shared_ptr<Answers> &answers)
    {
        return [answers](const KVResponseInfoPtr &response) { answers->record(response); };
    }
    static KVProgressHandler progress(const std::shared_ptr<Answers> &answers)
    {
        return [answers](qint64 status, const KVResponseInfoPtr &response) { answers->record(response, &status); };
    }
    int count()
    {
        QMutexLocker locker(&mutex);
        return static_cast<int>(responses.size());
    }
    KVResponseInfoPtr last()
    {
        QMutexLocker locker(&mutex);
        return responses.value(responses.size() - 1);
    }
};

// What one call's completion did.
struct Outcome
{
    KVResponseInfoPtr response; // never null: an empty record when no answer came
    int calls = 0;
    bool onMainThread = true;
};

// Starts one call, waits for its completion and checks that it ran exactly once, on the
// main thread.
inline Outcome runOnce(const std::function<void(KVResponseBlock)> &start, int timeoutMs = 15000)
{
    auto outcome = std::make_shared<Outcome>();
    start([outcome](const KVResponseInfoPtr &response) {
        ++outcome->calls;
        outcome->onMainThread = outcome->onMainThread && kv::MainQueue::isMainThread();
        outcome->response = response;
    });
    EXPECT_TRUE(waitUntil([&] { return outcome->calls > 0; }, timeoutMs));
    drainEvents();
    EXPECT_EQ(outcome->calls, 1);
    EXPECT_TRUE(outcome->onMainThread);
    if (!outcome->response)
        outcome->response = std::make_shared<KVResponseInfo>();
    return *outcome;
}

} // namespace kv::test
