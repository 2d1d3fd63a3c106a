#pragma once

#include <algorithm>
#include <chrono>
#include <limits>

// Two operations timed in turns, for a ratio of two short times that the machine's load does
// not decide: timed one after the other, each over its own stretch of a second or so, a
// microsecond- or millisecond-scale operation and its reference meet different neighbours
// (another engineer's link step, a burst of page faults), and their ratio says which stretch
// was busier. Here every round times a batch of each, right after one another, the order
// swapped from round to round, and each keeps its best round: both are taken at the quietest
// moments of the same run.
namespace kv::bench {

// Seconds a call, each operation's best round.
struct BestTimes
{
    double first = std::numeric_limits<double>::infinity();
    double second = std::numeric_limits<double>::infinity();
};

template <typename First, typename Second>
BestTimes interleaved(int rounds, int calls, First &&first, Second &&second)
{
    const auto timed = [calls](auto &operation) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            operation();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / calls;
    };
    BestTimes best;
    for (int round = 0; round < rounds; ++round) {
        if (round % 2 == 0) {
            best.first = std::min(best.first, timed(first));
            best.second = std::min(best.second, timed(second));
        } else {
            best.second = std::min(best.second, timed(second));
            best.first = std::min(best.first, timed(first));
        }
    }
    return best;
}

} // namespace kv::bench
