/*
 * Carries a benchmark's suite() from set-up to exit status, in an order the steps depend on. The
 * application object comes first, because preparing and measuring may need it, and the flags are
 * parsed before the costlier preparing. The reporter collects times and counters during the run,
 * and chooseRuns() must settle which run's counters count before measure() reads them for the
 * targets.
 */
#include "BenchMain.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// A named counter takes precedence, and the denominator is then ignored.
std::optional<double> measure(const RatioReporter &reporter, const kv::bench::Ratio &ratio)
{
    if (!ratio.counter.empty())
        return reporter.counter(ratio.numerator, ratio.counter);
    return reporter.ratio(ratio.numerator, ratio.denominator);
}

} // namespace

bool kv::bench::shortest()
{
    // Read once and kept, so the whole run agrees on the answer.
    static const bool once = qEnvironmentVariableIntValue("KV_BENCH_SHORTEST") == 1;
    return once;
}

int kv::bench::iterations(int count)
{
    return shortest() ? 1 : count;
}

int kv::bench::repetitions(int count)
{
    return shortest() ? 1 : count;
}

double kv::bench::minTime(double seconds)
{
    // The library stops after the first iteration that took at least this long.
    return shortest() ? 1e-9 : seconds;
}

int main(int argc, char **argv)
{
    kv::bench::Suite suite = kv::bench::suite();
    std::unique_ptr<QCoreApplication> app;
    if (suite.widgets) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        app = std::make_unique<QApplication>(argc, argv);
    } else {
        app = std::make_unique<QCoreApplication>(argc, argv);
    }
    // Benchmarks that state no measuring time of their own take the least one as well. The
    // application keeps the process's own arguments; the library gets a copy.
    std::vector<char *> arguments(argv, argv + argc);
    std::string leastTime = "--benchmark_min_time=1e-9";
    if (kv::bench::shortest())
        arguments.insert(arguments.begin() + 1, leastTime.data());
    // Counted before the closing null is added, so the null is not taken for an argument; data()
    // is fetched after it, since growing the vector can move it.
    int benchArgc = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    benchmark::Initialize(&benchArgc, arguments.data());
    if (benchmark::ReportUnrecognizedArguments(benchArgc, arguments.data()))
        return 1;
    std::unique_ptr<kv::bench::Session> session;
    if (suite.prepare) {
        session = suite.prepare();
        if (!session)
            return 1;
    }
    RatioReporter reporter(suite.key);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The session is gone before any target is judged, so print and alsoHolds must not rely on
    // what it held.
    session.reset();
    std::map<std::string, std::vector<std::pair<std::string, double>>> judged;
    for (const kv::bench::Target &target : suite.targets) {
        for (const kv::bench::Ratio &ratio : target.ratios) {
            if (!ratio.counter.empty() && ratio.max)
                judged[ratio.numerator].emplace_back(ratio.counter, *ratio.max);
        }
    }
    // With a maximum of 2, runs reporting 1.5 and 1.8 have shares of 0.75 and 0.9, and the first
    // is kept.
    reporter.chooseRuns(judged);

    bool ok = reporter.errors.empty();
    for (const std::string &error : reporter.errors)
        std::printf("error: %s\n", error.c_str());
    const bool judgeTimes = !kv::bench::shortest();
    // An error counts as a comparison, so it ends in FAIL even when a filter left every target
    // out.
    bool compared = !ok;
    for (const kv::bench::Target &target : suite.targets) {
        std::vector<std::optional<double>> values;
        bool complete = true;
        for (const kv::bench::Ratio &ratio : target.ratios) {
            values.push_back(measure(reporter, ratio));
            complete = complete && (values.back() || ratio.optional);
        }
        if (!complete)
            continue; // a filter left a side out: nothing to compare
        compared = true;
        target.print(values);
        // Each ratio added one value, so the indexes match; a value equal to its maximum passes.
        for (size_t i = 0; i < values.size(); ++i) {
            if (judgeTimes && values[i] && target.ratios[i].max)
                ok = ok && *values[i] <= *target.ratios[i].max;
        }
        // Not called once something has failed, so alsoHolds should not do work that others need.
        if (target.alsoHolds)
            ok = ok && target.alsoHolds();
    }
    if (!compared)
        return 0;
    std::printf("%s%s\n", ok ? "PASS" : "FAIL", judgeTimes ? "" : " (shortest run: results checked, times not judged)");
    return ok ? 0 : 1;
}
