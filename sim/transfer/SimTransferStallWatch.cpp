#include "sim/transfer/SimTransferStallWatch.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

namespace kv::sim {

namespace {

// How often the runs are looked at: a few times a span, so a stalled run is let go at most a
// quarter span late, without waking a thread every few milliseconds for a long span.
constexpr qint64 kLooksPerSpan = 4;
constexpr qint64 kShortestLookMs = 10;

} // namespace

SimTransferStallWatch::SimTransferStallWatch(Check check)
    : m_check(std::move(check))
{
}

SimTransferStallWatch::~SimTransferStallWatch()
{
    stop();
}

void SimTransferStallWatch::setLimit(Limit limit)
{
    {
        const std::lock_guard locker(m_mutex);
        m_limit = limit;
        m_limitChanged = true;
    }
    // A shorter span takes effect now, not at the end of a long wait.
    m_wake.notify_all();
}

SimTransferStallWatch::Limit SimTransferStallWatch::limit() const
{
    const std::lock_guard locker(m_mutex);
    return m_limit;
}

void SimTransferStallWatch::wake()
{
    const std::lock_guard locker(m_mutex);
    if (m_stopped)
        return;
    m_woken = true;
    if (m_running)
        return; // it looks again within a quarter span, and a new run's span begins with it
    if (m_thread.joinable())
        m_thread.join(); // the last one found nothing to watch and has ended
    try {
        m_thread = std::thread([this] { run(); });
        m_running = true;
    } catch (const std::system_error &error) {
        // No thread to be had now: the next run begun tries again, and meanwhile the
        // transfers run unwatched, as they would with no floor.
        qWarning("transfer stall watch: no thread could be started (%s)", error.what());
    }
}

void SimTransferStallWatch::stop()
{
    std::thread thread;
    {
        const std::lock_guard locker(m_mutex);
        m_stopped = true;
        thread = std::move(m_thread);
    }
    m_wake.notify_all();
    if (thread.joinable())
        thread.join();
}

qint64 SimTransferStallWatch::now()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool SimTransferStallWatch::stalled(Window &window, qint64 nowMs, quint64 moved, const Limit &limit)
{
    if (window.startMs < 0 || moved < window.startBytes || nowMs < window.startMs) {
        window = {nowMs, moved};
        return false;
    }
    if (limit.floorBytesPerSecond <= 0 || limit.spanMs <= 0)
        return false;
    const qint64 elapsed = nowMs - window.startMs;
    if (elapsed < limit.spanMs)
        return false;
    // The floor over the time that really passed: a look that came late asks no less of it.
    const long double floor = static_cast<long double>(limit.floorBytesPerSecond) * elapsed / 1000;
    if (static_cast<long double>(moved - window.startBytes) < floor)
        return true;
    window = {nowMs, moved};
    return false;
}

void SimTransferStallWatch::run()
{
    std::unique_lock locker(m_mutex);
    while (!m_stopped) {
        const qint64 look = std::max(kShortestLookMs, m_limit.spanMs / kLooksPerSpan);
        m_wake.wait_for(locker, std::chrono::milliseconds(look), [this] { return m_stopped || m_limitChanged; });
        if (m_stopped)
            break;
        m_limitChanged = false;
        m_woken = false;
        locker.unlock();
        const bool watching = m_check(now());
        locker.lock();
        // Nothing to watch, and no run begun since the look: the thread ends, as idle
        // workers do, and the next run begun starts another.
        if (!watching && !m_woken)
            break;
    }
    m_running = false;
}

} // namespace kv::sim
