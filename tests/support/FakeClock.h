#pragma once

#include "platform/core/Scheduler.h"

#include <QMutex>

#include <chrono>
#include <map>

namespace kv::test {

// A scheduler whose time only moves when the test says so. While it is installed, every
// delayed call and timer of the platform layer waits for advance(), which fires the calls
// that fall due, in time order, on the calling thread.
class FakeClock final : public Scheduler
{
public:
    FakeClock();  // installs itself
    ~FakeClock() override; // restores the real scheduler

    Id schedule(std::chrono::milliseconds delay, std::chrono::milliseconds interval,
                std::function<void()> fire) override;
    void cancel(Id id) override;
    bool isScheduled(Id id) const override;

    void advance(std::chrono::milliseconds by);
    std::chrono::milliseconds now() const override;
    int pendingCount() const;

private:
    struct Call
    {
        std::chrono::milliseconds due;
        std::chrono::milliseconds interval;
        std::function<void()> fire;
    };

    mutable QMutex m_mutex;
    std::chrono::milliseconds m_now{0};
    Id m_nextId = 0;
    std::map<Id, Call> m_calls;
};

} // namespace kv::test
