/*
 * Runs delayed and repeating calls on the main thread, whichever thread asks for them. schedule()
 * records the call under the mutex and posts the making of its QTimer to the main queue; each tick
 * then looks the call up again before running it. An entry in m_calls therefore means the call is
 * live, and erasing it is what cancels. TimerHandle owns one such call, and the Timers functions
 * make handles on whichever scheduler is current.
 */
#include "platform/core/Scheduler.h"

#include "platform/core/MainQueue.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QTimer>

#include <atomic>
#include <mutex>
#include <unordered_map>

namespace kv {

namespace {

// Fires on the main thread through QTimer. The table of live calls is shared with other
// threads; the QTimer objects themselves are touched on the main thread only.
class RealScheduler final : public Scheduler
{
public:
    Id schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                std::function<void()> fire) override
    {
        const Id id = ++m_nextId;
        {
            std::lock_guard lock(m_mutex);
            // Recorded before the post, since start() takes a missing entry for a cancelled call.
            m_calls.emplace(id, Call{std::move(fire), interval.count() > 0});
        }
        MainQueue::post([this, id, delay, interval] { start(id, delay, interval); });
        return id;
    }

    void cancel(Id id) override
    {
        {
            std::lock_guard lock(m_mutex);
            // Nothing to erase means an unknown id, a one-shot that has fired or a second cancel,
            // so no work is posted.
            if (m_calls.erase(id) == 0)
                return;
        }
        MainQueue::post([this, id] {
            if (QTimer *timer = m_timers.take(id))
                timer->deleteLater();
        });
    }

    bool isScheduled(Id id) const override
    {
        std::lock_guard lock(m_mutex);
        return m_calls.count(id) != 0;
    }

private:
    struct Call
    {
        std::function<void()> fire;
        bool repeating = false;
    };

    void start(Id id, std::chrono::milliseconds delay, std::chrono::milliseconds interval)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_calls.count(id) == 0)
                return; // cancelled before it started
        }
        auto *timer = new QTimer(QCoreApplication::instance());
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        m_timers.insert(id, timer);
        QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, interval] {
            std::function<void()> fire;
            {
                std::lock_guard lock(m_mutex);
                auto it = m_calls.find(id);
                if (it == m_calls.end())
                    return;
                // Copied so that it can run after the lock is released: the callback may schedule
                // or cancel, itself included, and both take m_mutex.
                fire = it->second.fire;
                if (!it->second.repeating)
                    m_calls.erase(it);
            }
            // The first tick comes from the single shot at `delay`; here the timer changes over to
            // `interval`. With delay 100 and interval 1000 the calls fall due at about 100, 1100
            // and 2100 ms.
            if (interval.count() > 0) {
                timer->setInterval(interval);
                timer->setSingleShot(false);
                if (!timer->isActive())
                    timer->start();
            } else {
                m_timers.remove(id);
                // Deferred because this lambda belongs to the timer that is emitting; deleting the
                // timer at once would destroy the captures in use.
                timer->deleteLater();
            }
            fire();
        });
        timer->start(delay);
    }

    std::atomic<Id> m_nextId{0};
    mutable std::mutex m_mutex;
    std::unordered_map<Id, Call> m_calls;
    QHash<Id, QTimer *> m_timers; // main thread only
};

RealScheduler &realScheduler()
{
    static RealScheduler scheduler;
    return scheduler;
}

std::atomic<Scheduler *> g_current{nullptr};

} // namespace

std::chrono::milliseconds Scheduler::now() const
{
    return std::chrono::milliseconds(QDateTime::currentMSecsSinceEpoch());
}

Scheduler &Scheduler::current()
{
    Scheduler *installed = g_current.load();
    return installed ? *installed : realScheduler();
}

void Scheduler::setCurrent(Scheduler *scheduler)
{
    g_current.store(scheduler);
}

TimerHandle::TimerHandle(TimerHandle &&other) noexcept
    : m_scheduler(std::exchange(other.m_scheduler, nullptr))
    , m_id(std::exchange(other.m_id, 0))
{
}

TimerHandle &TimerHandle::operator=(TimerHandle &&other) noexcept
{
    if (this != &other) {
        cancel();
        m_scheduler = std::exchange(other.m_scheduler, nullptr);
        m_id = std::exchange(other.m_id, 0);
    }
    return *this;
}

// Goes to the scheduler that made the call, even if another is current by now, so that scheduler
// must outlive the handle. Clearing both fields makes a second cancel() do nothing.
void TimerHandle::cancel()
{
    if (m_scheduler)
        m_scheduler->cancel(m_id);
    m_scheduler = nullptr;
    m_id = 0;
}

bool TimerHandle::isScheduled() const
{
    return m_scheduler && m_scheduler->isScheduled(m_id);
}

namespace Timers {

TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fire)
{
    Scheduler &scheduler = Scheduler::current();
    return TimerHandle(&scheduler, scheduler.schedule(delay, std::chrono::milliseconds(0), std::move(fire)));
}

// An interval of 0 yields a single call, because schedule() reads 0 as no repeat.
TimerHandle every(std::chrono::milliseconds interval, std::function<void()> fire)
{
    Scheduler &scheduler = Scheduler::current();
    return TimerHandle(&scheduler, scheduler.schedule(interval, interval, std::move(fire)));
}

} // namespace Timers

} // namespace kv
