/*
 * Runs queued work on one dedicated thread, in the order it was added. async() appends under the
 * mutex and wakes run(), which takes one item at a time; from another thread, sync() queues an
 * item and waits for it to finish. The destructor sets m_stopping, and run() returns only once the
 * queue is empty.
 */
#include "platform/core/SerialQueue.h"

#include <future>

namespace kv {

// m_thread is the last member declared, so the mutex, condition and queue exist before run()
// starts using them.
SerialQueue::SerialQueue(QString label)
    : m_label(std::move(label))
    , m_thread([this] { run(); })
{
}

SerialQueue::~SerialQueue()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach(); // destroyed from its own work: let the thread end by itself
    else
        m_thread.join();
}

void SerialQueue::async(std::function<void()> work)
{
    {
        std::lock_guard lock(m_mutex);
        m_work.push_back(std::move(work));
    }
    m_wake.notify_one();
}

void SerialQueue::sync(const std::function<void()> &work)
{
    if (isCurrent()) {
        work();
        return;
    }
    std::promise<void> done;
    async([&] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

bool SerialQueue::isCurrent() const
{
    return std::this_thread::get_id() == m_thread.get_id();
}

void SerialQueue::run()
{
    for (;;) {
        std::function<void()> next;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_work.empty(); });
            if (m_work.empty())
                return;
            next = std::move(m_work.front());
            m_work.pop_front();
        }
        // Outside the lock, so the work may itself call async().
        next();
    }
}

} // namespace kv
