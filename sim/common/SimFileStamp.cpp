/*
 * Judges whether a file's change time lies far enough before the moment it was looked at that a
 * later write would show a different time. settled() adds a step to the change time and wants the
 * sum strictly earlier than that moment; the step depends on the stamp and has a process-wide
 * minimum.
 */
#include "sim/common/SimFileStamp.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace kv::sim {

namespace {

std::atomic<qint64> g_leastStepNs{0};

constexpr qint64 kNanosecondsPerSecond = 1000000000;
// Whole-second file systems; some count their times in two.
constexpr qint64 kCoarseStepNs = 2 * kNanosecondsPerSecond;
constexpr qint64 kLeastTickNs = 1000000;

qint64 nanosecondsOf(SimFileStamp::Time time)
{
    return time.seconds * kNanosecondsPerSecond + time.nanoseconds;
}

// The kernel stamps files from its coarse clock, which moves once a tick.
qint64 tickNanoseconds()
{
    static const qint64 tick = [] {
        timespec resolution{};
        // Assumes a tick of 10 ms when the clock cannot be asked.
        if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0)
            return qint64(10000000);
        return std::max(kLeastTickNs, qint64(resolution.tv_sec) * kNanosecondsPerSecond + resolution.tv_nsec);
    }();
    return tick;
}

} // namespace

SimFileStamp::Time SimFileStamp::now()
{
    timespec time{};
    ::clock_gettime(CLOCK_REALTIME, &time);
    return {time.tv_sec, time.tv_nsec};
}

qint64 SimFileStamp::timeStepNanoseconds(Time changed)
{
    const qint64 least = g_leastStepNs.load();
    // Zero nanoseconds suggests whole-second stamps: a change at 100 s is settled only after 102
    // s.
    if (changed.nanoseconds == 0)
        return std::max(least, kCoarseStepNs);
    // Allows two ticks, so a 4 ms tick gives 8 ms.
    return std::max(least, 2 * tickNanoseconds());
}

void SimFileStamp::setLeastStepNanoseconds(qint64 nanoseconds)
{
    g_leastStepNs.store(nanoseconds);
}

bool SimFileStamp::settled(Time changed, Time takenAt)
{
    return nanosecondsOf(changed) + timeStepNanoseconds(changed) < nanosecondsOf(takenAt);
}

} // namespace kv::sim
