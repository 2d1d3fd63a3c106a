#include "sim/common/SimFileStamp.h"

#include <algorithm>
#include <ctime>

namespace kv::sim {

namespace {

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
    if (changed.nanoseconds == 0)
        return kCoarseStepNs;
    return 2 * tickNanoseconds();
}

bool SimFileStamp::settled(Time changed, Time takenAt)
{
    return nanosecondsOf(changed) + timeStepNanoseconds(changed) < nanosecondsOf(takenAt);
}

} // namespace kv::sim
