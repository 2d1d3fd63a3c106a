/*
 * Orders reads after writes by counting: each write raises m_queued when handed over and m_done
 * when finished. A read notes m_queued as its ticket and waits until m_done reaches it. It then
 * runs under the shared lock, which writes take exclusively.
 */
#include "app/utilities/KVSafeStorageQueue.h"

KVSafeStorageQueue::KVSafeStorageQueue(const QString &label)
    : m_writes(label)
{
}

KVSafeStorageQueue::~KVSafeStorageQueue()
{
    waitForWrites();
}

void KVSafeStorageQueue::sync(const std::function<void()> &read)
{
    // A read inside a write (on the queue's own thread) already holds the access exclusively.
    if (m_writes.isCurrent()) {
        // Waiting here would never end, since the running write is counted done only after it
        // returns.
        read();
        return;
    }
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(m_ticketMutex);
        ticket = m_queued;
    }
    waitFor(ticket);
    std::shared_lock access(m_access);
    read();
}

void KVSafeStorageQueue::barrierAsync(std::function<void()> write)
{
    {
        std::lock_guard lock(m_ticketMutex);
        ++m_queued;
    }
    m_writes.async([this, write = std::move(write)] {
        {
            std::unique_lock access(m_access);
            write();
        }
        std::lock_guard lock(m_ticketMutex);
        ++m_done;
        m_written.notify_all();
    });
}

void KVSafeStorageQueue::waitForWrites()
{
    if (m_writes.isCurrent())
        return;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(m_ticketMutex);
        ticket = m_queued;
    }
    waitFor(ticket);
}

void KVSafeStorageQueue::waitFor(std::uint64_t ticket)
{
    std::unique_lock lock(m_ticketMutex);
    // With 5 queued and 3 done, ticket 5 waits for two more; writes queued later do not prolong
    // it.
    m_written.wait(lock, [this, ticket] { return m_done >= ticket; });
}
