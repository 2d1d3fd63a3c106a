#pragma once

#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/box/SimBoxState.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/Completions.h"
#include "tests/support/Wait.h"
#include "tests/support/WorldFixture.h"

#include <gtest/gtest.h>

namespace kv::test {

// The cloud account's access token the simulated cloud knows in these tests.
inline QString cloudAccessToken()
{
    return QStringLiteral("cloud-access-1");
}

// The shared device manager against a simulated world: the box through its tunnel, as a
// gateway box, or one that no route reaches (no address and no tunnel identifier, and a
// tunnel engine that knows no box). Everything the manager holds is put back afterwards.
class DeviceOperationsFixture : public WorldFixture
{
protected:
    static inline const QString kTunnelId = QStringLiteral("TUNNEL-1");
    // Where a tunnel ends: the box's address for everything that goes through it.
    static inline const QString kTunnelEnd = QStringLiteral("127.0.0.1");
    // The box tries a password through its slow digest (a second of a core at its own rounds):
    // these cases check where the calls go, not the digest's cost, which under the sanitizers
    // beside a busy suite took a call past its 15 s.
    kv::sim::SimBoxState::FewerRoundsForTests fewerRounds{1000};

    void SetUp() override
    {
        WorldFixture::SetUp();
        KVSDKTools::setSdkVersion(0);
        tunnels = std::make_shared<kv::sim::SimTutkEngine>();
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, tunnels);
        sim->setSrcToken(world().box().sourceToken().toLongLong());
        KVLoginHandle::loginHandle()->setAccessToken(cloudAccessToken());
        world().cloud().addAccessToken(cloudAccessToken());
        manager()->setNetworkStatus(3);
        manager()->setPrivateServiceIsStart(true);
    }
    void TearDown() override
    {
        // Operations called without a completion may still be on their way (a route switch
        // hops between the tunnel queues, the engine and the main thread): the next test
        // would count their calls as its own.
        EXPECT_TRUE(settle()) << "device operations still running at the end of the test";
        KVSDKTools::setSdkVersion(0);
        KVDeviceManager *m = manager();
        m->setPrivateServiceIsStart(false);
        m->setCurrentConnectDevice(nullptr);
        m->setIsSupportNetworkApi(false);
        m->setIsResetApi(false);
        m->setIsLocalAreaDevice(false);
        m->setDiskInfoArray({});
        m->setCurrentDeviceAccountInfo(nullptr);
        m->setUpdatingFW(false);
        m->setSpaceNameDicBlock({});
        m->macScanQRCallbackDic().clear();
        tunnels->dmKalayStopFastTunnel();
        tunnels->dmKalayStopNormalTunnel();
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, nullptr);
        tunnels.reset();
        KVLoginHandle::loginHandle()->setAccessToken(QString());
        WorldFixture::TearDown();
    }

    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }

    std::shared_ptr<KVDeviceInfo> boxRecord()
    {
        auto device = std::make_shared<KVDeviceInfo>();
        device->device_id = world().box().deviceId();
        return device;
    }
    // The box without the gateway, reached the only way such a box is: through its tunnel,
    // a real forward to the box (its record still carries its address on this network).
    void enterTunnel()
    {
        tunnels->addBox(kTunnelId, {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                    world().box().privateProtocolPort()});
        auto device = boxRecord();
        device->ip = kv::sim::SimWorld::kBoxAddress.toString();
        device->device_tutk_uuid = kTunnelId;
        manager()->setCurrentConnectDevice(device);
        manager()->setIsSupportNetworkApi(false);
    }
    void enterGateway()
    {
        manager()->setCurrentConnectDevice(boxRecord());
        manager()->setIsSupportNetworkApi(true);
    }
    void enterUnreachable()
    {
        manager()->setCurrentConnectDevice(boxRecord());
        manager()->setIsSupportNetworkApi(false);
    }

    // Serves the main thread until the manager's queues are idle and no call has reached the
    // box, the cloud or an engine over several rounds of events in a row; false when that
    // does not happen within the hang guard.
    bool settle()
    {
        int quietRounds = 0;
        Traffic last = traffic();
        return waitUntil([&] {
            KVDeviceManager *m = manager();
            const bool idle = m->deviceNormalConnectQueue().waitUntilAllOperationsAreFinished(0)
                && m->deviceFastConnectQueue().waitUntilAllOperationsAreFinished(0);
            drainEvents();
            QThread::msleep(10); // a round long enough for an answer under way to arrive
            drainEvents();
            const Traffic now = traffic();
            quietRounds = idle && now == last ? quietRounds + 1 : 0;
            last = now;
            return quietRounds >= 5;
        }, 20000);
    }

    // Everything that would show a call left this computer or reached an engine.
    struct Traffic
    {
        qsizetype box = 0;
        qsizetype cloud = 0;
        qsizetype engine = 0;
        qsizetype tunnel = 0;
        bool operator==(const Traffic &) const = default;
    };
    Traffic traffic()
    {
        return {world().box().http().requests().size(), world().cloud().http().requests().size(),
                sim->calls().size(), tunnels->calls().size()};
    }
    // Whether a request whose path or query holds the marker reached the box or the cloud.
    bool requested(const QString &marker)
    {
        for (const auto &request : world().box().http().requests() + world().cloud().http().requests()) {
            if (request.target.contains(marker))
                return true;
        }
        return false;
    }

    std::shared_ptr<kv::sim::SimTutkEngine> tunnels;
};

} // namespace kv::test
