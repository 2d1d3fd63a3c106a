#pragma once

#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/Completions.h"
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
        drainEvents();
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
