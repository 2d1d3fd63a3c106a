// Cost of dispatching device commands through the command engine: 10,000 queued commands
// against an engine that answers at once, each answer delivered on the main queue.
//
// Reported per run:
//   queued_us_per_command   wall time from the first submission to the last answer, per command
//   sync_us_per_command     the same command run synchronously on this thread, per command
//   queued_to_sync_ratio    the first divided by the second: the price of the queue, the
//                           worker threads and the hop to the main queue. Target: at most 25.
//   delivery_delay_us_mean, delivery_delay_us_p99
//                           from the engine's answer on a queue thread to the completion
//                           running on the main thread.

#include "bench/BenchMain.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sim/peer/SimPeerEngine.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

constexpr int kCommands = 10000;

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<kv::sim::SimPeerEngine> installAnsweringEngine()
{
    auto sim = std::make_shared<kv::sim::SimPeerEngine>();
    // The engine answers at once, stamping the moment of its answer into the value.
    sim->script<KVPPCResult>(QStringLiteral("ppcAcquireMySpacePath"),
                             [](const QVariantList &) { return KVPPCResult{0, nowNs()}; });
    sim->scriptCode(QStringLiteral("ppcRefreshDeviceToken"), 0);
    KVPPCEngine::install(sim);
    return sim;
}

void BM_QueuedCommandDispatch(benchmark::State &state)
{
    const auto sim = installAnsweringEngine();
    std::vector<double> delaysUs;
    delaysUs.reserve(static_cast<size_t>(kCommands) * 4);
    double queuedSeconds = 0;
    double syncSeconds = 0;
    int runs = 0;

    for (auto _ : state) {
        KVConnectCommandSendEngine engine;
        int answered = 0;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kCommands; ++i) {
            engine.getMySpacePathComplation([&](const KVResponseInfoPtr &response) {
                delaysUs.push_back(static_cast<double>(nowNs() - response->responseData.toLongLong()) / 1000.0);
                ++answered;
            });
        }
        while (answered < kCommands)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        queuedSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        const auto syncStart = std::chrono::steady_clock::now();
        for (int i = 0; i < kCommands; ++i)
            benchmark::DoNotOptimize(engine.sysRefreshToken());
        syncSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - syncStart).count();
        sim->clearCalls();
        state.ResumeTiming();
        ++runs;
    }
    KVPPCEngine::install(nullptr);

    std::sort(delaysUs.begin(), delaysUs.end());
    double sum = 0;
    for (const double delay : delaysUs)
        sum += delay;
    const double queuedUs = queuedSeconds * 1e6 / (static_cast<double>(runs) * kCommands);
    const double syncUs = syncSeconds * 1e6 / (static_cast<double>(runs) * kCommands);
    state.counters["queued_us_per_command"] = queuedUs;
    state.counters["sync_us_per_command"] = syncUs;
    state.counters["queued_to_sync_ratio"] = syncUs > 0 ? queuedUs / syncUs : 0;
    state.counters["delivery_delay_us_mean"] = delaysUs.empty() ? 0 : sum / static_cast<double>(delaysUs.size());
    state.counters["delivery_delay_us_p99"] =
        delaysUs.empty() ? 0 : delaysUs[static_cast<size_t>(static_cast<double>(delaysUs.size() - 1) * 0.99)];
    state.SetItemsProcessed(static_cast<int64_t>(runs) * kCommands);
}

BENCHMARK(BM_QueuedCommandDispatch)->Unit(benchmark::kMillisecond)->Iterations(kv::bench::iterations(3));

} // namespace

kv::bench::Suite kv::bench::suite()
{
    // The answers go to the main queue, which needs the application object's event loop.
    constexpr double kMaxQueuedToSyncRatio = 25.0;
    return {.targets = {{.ratios = {{.numerator = "BM_QueuedCommandDispatch",
                                     .max = kMaxQueuedToSyncRatio,
                                     .counter = "queued_to_sync_ratio"}},
                         .print = [](const auto &ratio) {
                             std::printf("\n%d queued commands: %.2f x running them synchronously, per command (target <= %.1f)\n",
                                         kCommands, *ratio[0], kMaxQueuedToSyncRatio);
                         }}}};
}
