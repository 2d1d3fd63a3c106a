#pragma once

#include <QtGlobal>

#include <chrono>
#include <functional>

namespace kv {

// Where delayed calls and repeating timers come from. The real scheduler fires on the
// main thread from its event loop; tests install a fake clock that they advance by hand.
class Scheduler
{
public:
    using Id = quint64;

    virtual ~Scheduler() = default;

    // interval 0 schedules one call after `delay`; otherwise the call repeats every `interval`
    // after the first one at `delay`. Safe from any thread.
    virtual Id schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                        std::function<void()> fire) = 0;
    // After cancel() returns the call does not start again (a call already running finishes).
    virtual void cancel(Id id) = 0;
    virtual bool isScheduled(Id id) const = 0;
    // The time the calls are measured against: the wall clock since 1970 for the real
    // scheduler, the test's own time for a fake one. Code that measures idle time between
    // timer calls reads it here, so both move together.
    virtual std::chrono::milliseconds now() const;

    static Scheduler &current();
    // nullptr restores the real scheduler.
    static void setCurrent(Scheduler *scheduler);
};

// A scheduled call that is cancelled when its handle goes away, so an owner that dies
// never gets called back.
class TimerHandle
{
public:
    TimerHandle() = default;
    TimerHandle(Scheduler *scheduler, Scheduler::Id id) : m_scheduler(scheduler), m_id(id) {}
    TimerHandle(TimerHandle &&other) noexcept;
    TimerHandle &operator=(TimerHandle &&other) noexcept;
    TimerHandle(const TimerHandle &) = delete;
    TimerHandle &operator=(const TimerHandle &) = delete;
    ~TimerHandle() { cancel(); }

    void cancel();
    bool isScheduled() const;

private:
    Scheduler *m_scheduler = nullptr;
    Scheduler::Id m_id = 0;
};

namespace Timers {
// One call after `delay`.
[[nodiscard]] TimerHandle after(std::chrono::milliseconds delay, std::function<void()> fire);
// A call every `interval`, the first one after one interval.
[[nodiscard]] TimerHandle every(std::chrono::milliseconds interval, std::function<void()> fire);
} // namespace Timers

} // namespace kv
