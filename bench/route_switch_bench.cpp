// The route switch under load: 50 switches queued at once from the main thread against a
// healthy simulated tunnel (a real forward to an echoing private-protocol port), while the
// main queue keeps serving a heartbeat.
//
// Reported per run:
//   probes_per_switch        tunnel probes divided by switches. Target: at most 1 (an open,
//                            answering tunnel costs one probe per switch, none is reopened).
//   main_delay_ms_max        the longest wait of a heartbeat posted to the main queue while
//                            the switches ran.
//   switches_ms              wall time from the first switch to the last completion.
//   main_delay_share         the least, over the runs, of a run's longest heartbeat wait over
//                            its switches' wall time. Target: at most 0.5: the main thread
//                            never waits for the tunnel queue's probes. A main thread held by
//                            the probes is held in every run; one the machine's other work
//                            took the processor from, in one now and then, so the best run
//                            judges the client and not the machine.

#include "bench/BenchMain.h"
#include "platform/core/MainQueue.h"
#include "platform/peer/KVPPCEngine.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/box/SimBoxPrivatePort.h"
#include "sim/peer/SimPeerEngine.h"
#include "sim/tunnel/SimTutkEngine.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

namespace {

constexpr int kSwitches = 50;
const QString kTunnelId = QStringLiteral("BENCH-TUNNEL");

using Clock = std::chrono::steady_clock;

struct World : kv::bench::Session
{
    kv::sim::SimBoxPrivatePort privatePort;
    std::shared_ptr<kv::sim::SimPeerEngine> peer = std::make_shared<kv::sim::SimPeerEngine>();
    std::shared_ptr<kv::sim::SimTutkEngine> tunnel = std::make_shared<kv::sim::SimTutkEngine>();

    ~World() override
    {
        KVPPCEngine::install(nullptr);
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, nullptr);
    }
};

World *g_world = nullptr;

// Heartbeats on the main queue: each measures how long it waited, then posts the next.
struct Heartbeat
{
    bool running = true;
    double maxDelayMs = 0;
    void post()
    {
        const auto posted = Clock::now();
        kv::MainQueue::post([this, posted] {
            maxDelayMs = std::max(maxDelayMs, std::chrono::duration<double, std::milli>(Clock::now() - posted).count());
            if (running)
                post();
        });
    }
};

void BM_QueuedRouteSwitches(benchmark::State &state)
{
    KVDeviceManager *manager = KVDeviceManager::shareDeviceManager();
    // The renewal a first route fires would add switches of its own.
    manager->setUpdatingFW(true);
    auto device = std::make_shared<KVDeviceInfo>();
    device->device_type = QStringLiteral("S1");
    device->device_tutk_uuid = kTunnelId;
    manager->setCurrentConnectDevice(device);

    double probesPerSwitch = 0;
    double maxDelayMs = 0;
    double switchesMs = 0;
    double leastShare = -1;
    int runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The tunnel is open before measuring: the switches find it healthy.
        if (!g_world->tunnel->isOpenNormalTutk())
            g_world->tunnel->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId);
        g_world->peer->clearCalls();
        state.ResumeTiming();

        Heartbeat heartbeat;
        heartbeat.post();
        int completed = 0;
        int succeeded = 0;
        const auto start = Clock::now();
        for (int i = 0; i < kSwitches; ++i) {
            manager->changeTutkModelWithRequstCommand(61, {}, [&](bool ok) {
                ++completed;
                succeeded += ok ? 1 : 0;
            });
        }
        while (completed < kSwitches)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const double runMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        switchesMs += runMs;
        heartbeat.running = false;
        QCoreApplication::processEvents(QEventLoop::AllEvents);

        if (succeeded != kSwitches)
            state.SkipWithError("a switch against a healthy tunnel answered NO");
        probesPerSwitch += double(g_world->peer->callCount(QStringLiteral("ppcDetachTutkConnectState"))) / kSwitches;
        maxDelayMs = std::max(maxDelayMs, heartbeat.maxDelayMs);
        if (runMs > 0) {
            const double share = heartbeat.maxDelayMs / runMs;
            leastShare = leastShare < 0 ? share : std::min(leastShare, share);
        }
        ++runs;
    }
    state.counters["probes_per_switch"] = runs ? probesPerSwitch / runs : 0;
    state.counters["main_delay_ms_max"] = maxDelayMs;
    state.counters["switches_ms"] = runs ? switchesMs / runs : 0;
    state.counters["main_delay_share"] = std::max(leastShare, 0.0);
    manager->setCurrentConnectDevice(nullptr);
}

BENCHMARK(BM_QueuedRouteSwitches)->Unit(benchmark::kMillisecond)->Iterations(kv::bench::iterations(5));

} // namespace

kv::bench::Suite kv::bench::suite()
{
    constexpr double kMaxProbesPerSwitch = 1.0;
    constexpr double kMaxMainDelayShare = 0.5;
    return {.prepare =
                [] {
                    auto world = std::make_unique<World>();
                    if (!world->privatePort.start(QHostAddress::LocalHost)) {
                        std::fprintf(stderr, "the private-protocol port could not listen\n");
                        return std::unique_ptr<kv::bench::Session>();
                    }
                    const quint16 port = world->privatePort.port();
                    world->tunnel->addBox(kTunnelId, {QHostAddress(QHostAddress::LocalHost), port, port});
                    KVSDKTools::setSdkVersion(0);
                    KVPPCEngine::install(world->peer);
                    for (qint32 version : {0, 1})
                        KVTutkEngine::install(version, world->tunnel);
                    g_world = world.get();
                    return std::unique_ptr<kv::bench::Session>(std::move(world));
                },
            .targets = {{.ratios = {{.numerator = "BM_QueuedRouteSwitches",
                                     .max = kMaxProbesPerSwitch,
                                     .counter = "probes_per_switch"},
                                    {.numerator = "BM_QueuedRouteSwitches",
                                     .max = kMaxMainDelayShare,
                                     .counter = "main_delay_share"}},
                         .print = [](const auto &ratio) {
                             std::printf("\n%d queued switches: %.2f probes per switch (target <= %.1f); longest main-queue "
                                         "delay %.3f of the switches' time at best (target <= %.1f)\n",
                                         kSwitches, *ratio[0], kMaxProbesPerSwitch, *ratio[1], kMaxMainDelayShare);
                         }}}};
}
