#pragma once

#include <QMutex>

#include <functional>

namespace kv::sim {

// Rung at every change of what the box keeps, on the thread that made the change and with its
// locks held: whoever keeps the box's state is told so, and looks at the box later, never from
// inside the call (it notes the change: a flag, a call scheduled). Once setListener() returns,
// the listener it replaced is not called any more.
class SimBoxChangeBell
{
public:
    void setListener(std::function<void()> listener)
    {
        QMutexLocker locker(&m_mutex);
        m_listener = std::move(listener);
    }
    void ring() const
    {
        QMutexLocker locker(&m_mutex);
        if (m_listener)
            m_listener();
    }

private:
    mutable QMutex m_mutex;
    std::function<void()> m_listener;
};

} // namespace kv::sim
