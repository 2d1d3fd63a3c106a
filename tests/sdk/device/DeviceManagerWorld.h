#pragma once

#include "config/KVConfig.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/sdk/device/DeviceManagerSupport.h"
#include "tests/support/DeviceQueues.h"
#include "tests/support/FakeClock.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/WorldFixture.h"

#include <memory>

namespace kv::test {

// A fresh device manager in a whole simulated world, with a simulated tunnel engine whose
// tunnels to "TUNNEL-1" are real forwards to the box's REST and private-protocol ports. The
// clock is fake, so the token-refresh timer and the box list's delay move only when told.
class DeviceManagerWorldTest : public WorldFixture
{
protected:
    static inline const QString kTunnelId = QStringLiteral("TUNNEL-1");
    static inline const QString kStartNormal = QStringLiteral("dmKalayStartNormalTunnelWithP2PUUID");
    static inline const QString kStartFast = QStringLiteral("dmKalayStartFastTunnelWithP2PUUID");
    static inline const QString kStopNormal = QStringLiteral("dmKalayStopNormalTunnel");
    static inline const QString kStopFast = QStringLiteral("dmKalayStopFastTunnel");
    static inline const QString kProbe = QStringLiteral("ppcDetachTutkConnectState");
    static inline const QString kSameLan = QStringLiteral("ppcDeviceInSameWifiWithDeviceIp");

    void SetUp() override
    {
        FakeReachabilitySource::install();
        WorldFixture::SetUp();
        // Version 0 keeps the kit's own manager the plain one: the variant follows network
        // notifications on a worker, which every new manager's watcher posts.
        KVSDKTools::setSdkVersion(0);
        tunnel = std::make_shared<kv::sim::SimTutkEngine>();
        tunnel->addBox(kTunnelId, {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                   world().box().privateProtocolPort()});
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, tunnel);
        sim->setTunnelProbeTimeLimit(2000);
        if (wantsFakeClock())
            clock = std::make_unique<FakeClock>();
        manager = std::make_unique<TestDeviceManager>();
        device = std::make_shared<KVDeviceInfo>();
        device->device_type = QStringLiteral("S1");
        device->device_tutk_uuid = kTunnelId;
        manager->setCurrentConnectDevice(device);
    }

    void TearDown() override
    {
        // Nothing of the test may reach the manager once it is gone: held callers go on, and
        // the command engine's answers (a token renewal's, say, which reaches the manager on
        // the main queue after the engine counted the call, and may ask for more) run first.
        if (sim)
            sim->unblockAll();
        tunnel->unblockAll();
        if (manager)
            settleWithEngine();
        manager.reset();
        clock.reset();
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, nullptr);
        tunnel.reset();
        KVSDKTools::setSdkVersion(0);
        WorldFixture::TearDown();
        FakeReachabilitySource::uninstall();
    }

    // Tests that start the private service keep the real clock: the service turns the
    // network watcher's notifications on, and the kit's own manager, which outlives every
    // test, then arms replies on whatever clock is installed.
    virtual bool wantsFakeClock() const { return true; }

    // Waits (serving the main queue) until both tunnel queues are idle and what they posted
    // has run. The main thread never blocks on a tunnel queue: a tunnel worker may be
    // waiting for it.
    void settle()
    {
        if (!manager)
            return;
        EXPECT_TRUE(waitUntil([this] {
            return manager->deviceNormalConnectQueue().waitUntilAllOperationsAreFinished(0)
                && manager->deviceFastConnectQueue().waitUntilAllOperationsAreFinished(0);
        }, 15000));
        drainEvents();
    }

    // Like settle(), and the command engine's queue too (see settleDeviceQueues).
    void settleWithEngine()
    {
        if (!manager)
            return;
        EXPECT_TRUE(settleDeviceQueues(*manager)) << "the manager's tunnel or command queues stayed busy";
    }

    struct Route
    {
        int completions = 0;
        bool ok = false;
        bool completedOnMain = true;
        int willStops = 0;
        bool willStopOnMain = true;
        bool tunnelOpenAtWillStop = false; // some tunnel was still open when told
    };

    // Runs one switch to its completion and lets the queues settle.
    Route route(qint64 command = 61)
    {
        auto result = std::make_shared<Route>();
        manager->changeTutkModelWithRequstCommand(
            command,
            [result, engine = tunnel] {
                result->tunnelOpenAtWillStop = engine->isOpenNormalTutk() || engine->isOpenFastTutk();
                ++result->willStops;
                result->willStopOnMain = result->willStopOnMain && kv::MainQueue::isMainThread();
            },
            [result](bool ok) {
                ++result->completions;
                result->ok = ok;
                result->completedOnMain = result->completedOnMain && kv::MainQueue::isMainThread();
            });
        EXPECT_TRUE(waitUntil([&] { return result->completions > 0; }, 15000));
        settle();
        EXPECT_EQ(result->completions, 1);
        EXPECT_TRUE(result->completedOnMain);
        EXPECT_TRUE(result->willStopOnMain);
        return *result;
    }

    // The box answers the same-network check for this address.
    void boxAnswersAt(const QString &ip)
    {
        auto identity = world().boxState()->identity();
        identity.ip = ip;
        world().boxState()->setIdentity(identity);
    }

    std::shared_ptr<kv::sim::SimTutkEngine> tunnel;
    std::unique_ptr<FakeClock> clock; // outlives the manager, whose timer it holds; may be null
    std::unique_ptr<TestDeviceManager> manager;
    std::shared_ptr<KVDeviceInfo> device;
};

} // namespace kv::test
