#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Prints as the console reporter does and keeps, per benchmark, its best time per iteration
// over its runs (one run, or each repetition), so that a benchmark can state its target as a
// ratio of two times measured in the same run, and the last value of each counter a benchmark
// reports, for a benchmark that measures its own ratio.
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
            for (const auto &[counterName, value] : run.counters)
                counters[name][counterName] = value.value;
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

    // A counter as the benchmark last reported it; none when a filter left it out.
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
    // The errors benchmarks reported (a check of what they measured that failed).
    std::vector<std::string> errors;

private:
    Key m_key;
};
