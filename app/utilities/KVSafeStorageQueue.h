#pragma once

#include "platform/core/SerialQueue.h"

#include <QString>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>

// A concurrent queue with barriers, for state that many threads read and a few write:
// sync() reads run side by side on the caller's thread; barrierAsync() writes run one at a
// time, in the order they were queued, on the queue's own thread, and never overlap a read.
// A read waits for every write queued before it, so a thread reads its own writes.
class KVSafeStorageQueue
{
public:
    explicit KVSafeStorageQueue(const QString &label);
    ~KVSafeStorageQueue(); // runs the writes already queued

    KVSafeStorageQueue(const KVSafeStorageQueue &) = delete;
    KVSafeStorageQueue &operator=(const KVSafeStorageQueue &) = delete;

    const QString &label() const { return m_writes.label(); }
    void sync(const std::function<void()> &read);
    void barrierAsync(std::function<void()> write);
    // Waits until every write queued so far has run.
    void waitForWrites();

private:
    void waitFor(std::uint64_t ticket);

    std::shared_mutex m_access;
    std::mutex m_ticketMutex;
    std::condition_variable m_written;
    std::uint64_t m_queued = 0;
    std::uint64_t m_done = 0;
    kv::SerialQueue m_writes;
};
