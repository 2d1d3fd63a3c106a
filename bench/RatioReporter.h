#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Prints as the console reporter does and keeps, per benchmark, its best time per iteration
// over its runs (one run, or each repetition), so that a benchmark can state its target as a
// ratio of two times measured in the same run, and the counters a benchmark reports, for a
// benchmark that measures its own ratio. A benchmark run several times (repetitions) is
// judged on its counters of one run, the best as its time is (see chooseRuns()), so that
// whichever run happened to come last does not decide.
class RatioReporter : public benchmark::ConsoleReporter
{
public:
    // Function: times keyed by the benchmark's function name; FullName: by its full name,
    // arguments included.
    enum class Key { Function, FullName };

    explicit RatioReporter(Key key = Key::Function)
        : m_key(key)
    {
    }

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            if (run.error_occurred)
                errors.push_back(run.benchmark_name() + ": " + run.error_message);
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const std::string name = m_key == Key::Function ? run.run_name.function_name : run.benchmark_name();
            const auto [at, added] = times.emplace(name, run.GetAdjustedRealTime());
            if (!added)
                at->second = std::min(at->second, run.GetAdjustedRealTime());
            std::map<std::string, double> &kept = runCounters[name].emplace_back();
            for (const auto &[counterName, value] : run.counters)
                kept[counterName] = value.value;
            counters[name] = kept;
        }
        ConsoleReporter::ReportRuns(runs);
    }

    // The time of one benchmark over another's; none when a filter left either out.
    std::optional<double> ratio(const std::string &numerator, const std::string &denominator) const
    {
        const auto top = times.find(numerator);
        const auto bottom = times.find(denominator);
        if (top == times.end() || bottom == times.end() || bottom->second <= 0)
            return std::nullopt;
        return top->second / bottom->second;
    }

    // Keeps, for each benchmark run more than once, the counters of its best run: the one
    // whose judged counters (each with the maximum it is held to) come nearest under, or
    // least over, their maxima, its worst counter deciding. A benchmark with none judged
    // keeps its last run's.
    void chooseRuns(const std::map<std::string, std::vector<std::pair<std::string, double>>> &judged)
    {
        for (const auto &[name, runs] : runCounters) {
            const auto maxima = judged.find(name);
            if (runs.size() < 2 || maxima == judged.end())
                continue;
            const auto share = [&](const std::map<std::string, double> &run) {
                double worst = 0;
                for (const auto &[counterName, max] : maxima->second) {
                    const auto value = run.find(counterName);
                    if (value == run.end())
                        return std::numeric_limits<double>::infinity();
                    worst = std::max(worst, max > 0 ? value->second / max : value->second - max);
                }
                return worst;
            };
            counters[name] = *std::min_element(runs.begin(), runs.end(),
                                               [&](const auto &a, const auto &b) { return share(a) < share(b); });
        }
    }

    // A counter as the benchmark's chosen run reported it (its last, until chooseRuns());
    // none when a filter left it out.
    std::optional<double> counter(const std::string &benchmark, const std::string &name) const
    {
        const auto of = counters.find(benchmark);
        if (of == counters.end())
            return std::nullopt;
        const auto value = of->second.find(name);
        if (value == of->second.end())
            return std::nullopt;
        return value->second;
    }

    std::map<std::string, double> times;
    std::map<std::string, std::map<std::string, double>> counters;
    // Every run's counters, per benchmark, in the order they ran.
    std::map<std::string, std::vector<std::map<std::string, double>>> runCounters;
    // The errors benchmarks reported (a check of what they measured that failed).
    std::vector<std::string> errors;

private:
    Key m_key;
};
