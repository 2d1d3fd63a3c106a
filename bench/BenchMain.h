#pragma once

#include "RatioReporter.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// The one main every benchmark binary shares (BenchMain.cpp): it makes the application
// object, runs the benchmarks the command line selects with a RatioReporter, then judges the
// ratios the benchmark's suite() states, prints them in the benchmark's own words and a
// closing PASS or FAIL. Exit status: 1 when a target is missed, preparing failed (its check
// of the results included) or a benchmark reported an error (its own check of what it
// measured), 0 when every target held or a filter left every comparison out.
//
// With KV_BENCH_SHORTEST=1 in the environment every benchmark runs once: one iteration, one
// repetition, the least measuring time. Preparing, the benchmarks' own checks and each
// target's further condition still decide the exit status; the time targets are printed
// but not judged (a single run on a busy machine says nothing about them), which leaves
// them to scripts/bench.
namespace kv::bench {

// Whether this run is the shortest one.
bool shortest();
// What a benchmark states as its measuring (iterations, repetitions, minimum time), or
// the least of it in the shortest run.
int iterations(int count);
int repetitions(int count);
double minTime(double seconds);

// What a benchmark keeps alive while it is measured (scratch folders, installed engines).
// Destroyed after the run and before the ratios are judged, so its destructor tears down.
struct Session
{
    virtual ~Session() = default;
};

// One measured quantity: the time of one benchmark over another's, or, when counter is set,
// that counter as the numerator benchmark reported it.
struct Ratio
{
    std::string numerator = {};
    std::string denominator = {};
    // None: printed but not judged.
    std::optional<double> max = {};
    std::string counter = {};
    // An optional ratio does not keep its target from printing when a filter left it out.
    bool optional = false;
};

// One target: its ratios, printed together once every required ratio was measured.
struct Target
{
    std::vector<Ratio> ratios = {};
    // Prints the target's line(s) from its ratios, in the order given.
    std::function<void(const std::vector<std::optional<double>> &)> print = {};
    // A further condition the target must meet besides its ratios' maxima.
    std::function<bool()> alsoHolds = {};
};

struct Suite
{
    // Widgets need a QApplication (on the offscreen platform unless one is chosen).
    bool widgets = false;
    RatioReporter::Key key = RatioReporter::Key::Function;
    // Runs once before measuring: sets up and checks the results are right, so a fast but
    // wrong answer cannot pass. Null on failure (having said why).
    std::function<std::unique_ptr<Session>()> prepare = {};
    std::vector<Target> targets = {};
};

// Defined by each benchmark file.
Suite suite();

} // namespace kv::bench
