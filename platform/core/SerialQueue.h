#pragma once

#include <QString>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kv {

// A serial queue with its own thread: work runs one item at a time, in order.
// sync() from inside the queue's own work runs at once instead of deadlocking.
class SerialQueue
{
public:
    explicit SerialQueue(QString label);
    ~SerialQueue(); // runs what is already queued, then stops

    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    const QString &label() const { return m_label; }
    void async(std::function<void()> work);
    void sync(const std::function<void()> &work);
    bool isCurrent() const;

private:
    void run();

    QString m_label;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_work;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace kv
