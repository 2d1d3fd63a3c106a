#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kv::sim {

// Sees to it that every transfer holding one of the service's places moves: a run that moves
// less than a floor over a span (1 KiB/s over 60 s unless told) is judged stalled, so a box
// that trickles a byte now and then, or a local disk that no longer answers, cannot keep the
// transfers behind it waiting for ever.
//
// The watch has a thread of its own while something is watched: started when a run is begun,
// it calls the check it was given every quarter span, and ends once the check says nothing
// is watched. The check judges each run with stalled(). Time is the monotonic clock's,
// which stands still while the computer sleeps: a night in a closed laptop stalls nothing.
class SimTransferStallWatch
{
public:
    struct Limit
    {
        qint64 floorBytesPerSecond = 1024; // 0: no run is ever stalled
        qint64 spanMs = 60000;
    };
    // Where a run's current span began: the time and what the run had moved by then.
    struct Window
    {
        qint64 startMs = -1; // none yet: the next look begins one
        quint64 startBytes = 0;
    };
    // Judges the watched runs at `nowMs`; false when nothing is left to watch.
    using Check = std::function<bool(qint64 nowMs)>;

    explicit SimTransferStallWatch(Check check);
    ~SimTransferStallWatch(); // stop()

    SimTransferStallWatch(const SimTransferStallWatch &) = delete;
    SimTransferStallWatch &operator=(const SimTransferStallWatch &) = delete;

    void setLimit(Limit limit);
    Limit limit() const;
    // A run to be watched was begun: the check runs from now on until it says nothing is.
    void wake();
    // Ends the thread; the check is not called again. Waits for a check under way.
    void stop();

    // Milliseconds of the monotonic clock the watch judges by.
    static qint64 now();
    // Whether a run that has moved `moved` bytes in all, looked at at `nowMs`, moved less
    // than the floor over the span now behind it; a span it got through begins the next one.
    // A run whose count went back (counted again from the start) begins a span afresh.
    static bool stalled(Window &window, qint64 nowMs, quint64 moved, const Limit &limit);

private:
    void run();

    const Check m_check;
    mutable std::mutex m_mutex; // guards everything below
    std::condition_variable m_wake;
    Limit m_limit;
    bool m_woken = false;        // a run was begun since the last look
    bool m_limitChanged = false; // looked at at once, by the new limit
    bool m_running = false;      // the thread runs (it may have ended yet not been joined)
    bool m_stopped = false;
    std::thread m_thread;
};

} // namespace kv::sim
