/*
 * Runs scheduled calls on a time that moves only in advance(), on the thread that calls it. The
 * clock is the current scheduler from construction to destruction, and one mutex guards its time
 * and its calls.
 */
#include "tests/support/FakeClock.h"

namespace kv::test {

FakeClock::FakeClock()
{
    Scheduler::setCurrent(this);
}

FakeClock::~FakeClock()
{
    Scheduler::setCurrent(nullptr);
}

Scheduler::Id FakeClock::schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                                  std::function<void()> fire)
{
    QMutexLocker locker(&m_mutex);
    const Id id = ++m_nextId;
    m_calls.emplace(id, Call{m_now + delay, interval, std::move(fire)});
    return id;
}

void FakeClock::cancel(Id id)
{
    QMutexLocker locker(&m_mutex);
    m_calls.erase(id);
}

bool FakeClock::isScheduled(Id id) const
{
    QMutexLocker locker(&m_mutex);
    return m_calls.count(id) != 0;
}

void FakeClock::advance(std::chrono::milliseconds by)
{
    std::chrono::milliseconds target;
    {
        QMutexLocker locker(&m_mutex);
        target = m_now + by;
    }
    for (;;) {
        std::function<void()> fire;
        {
            QMutexLocker locker(&m_mutex);
            auto next = m_calls.end();
            for (auto it = m_calls.begin(); it != m_calls.end(); ++it) {
                // Picks the earliest call due; on a tie the first one found stays.
                if (it->second.due <= target && (next == m_calls.end() || it->second.due < next->second.due))
                    next = it;
            }
            if (next == m_calls.end()) {
                m_now = target;
                return;
            }
            // Time stops at each due moment, so a callback's own schedule() counts from there: in
            // advance(100) from 0, a call due at 30 that schedules 20 more sees it run at 50.
            m_now = next->second.due;
            fire = next->second.fire;
            // A call repeating every 40 fires at 40 and 80 within 100, then waits for 120.
            if (next->second.interval.count() > 0)
                next->second.due += next->second.interval;
            else
                m_calls.erase(next);
        }
        // Run unlocked, so it may call schedule() or cancel().
        fire();
    }
}

std::chrono::milliseconds FakeClock::now() const
{
    QMutexLocker locker(&m_mutex);
    return m_now;
}

int FakeClock::pendingCount() const
{
    QMutexLocker locker(&m_mutex);
    return static_cast<int>(m_calls.size());
}

} // namespace kv::test
