#pragma once

#include <QtGlobal>

#include <ctime>

namespace kv {

// The calling thread's processor time in nanoseconds: what a piece of work costs, not how long
// a busy machine kept the thread from running meanwhile.
inline qint64 threadCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace kv
