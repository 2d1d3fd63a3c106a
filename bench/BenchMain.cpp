#include "BenchMain.h"

#include <QApplication>
#include <QCoreApplication>

#include <cstdio>

namespace {

std::optional<double> measure(const RatioReporter &reporter, const kv::bench::Ratio &ratio)
{
    if (!ratio.counter.empty())
        return reporter.counter(ratio.numerator, ratio.counter);
    return reporter.ratio(ratio.numerator, ratio.denominator);
}

} // namespace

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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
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
    session.reset();

    bool ok = true;
    bool compared = false;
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
        for (size_t i = 0; i < values.size(); ++i) {
            if (values[i] && target.ratios[i].max)
                ok = ok && *values[i] <= *target.ratios[i].max;
        }
        if (target.alsoHolds)
            ok = ok && target.alsoHolds();
    }
    if (!compared)
        return 0;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
