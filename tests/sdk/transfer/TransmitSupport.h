#pragma once

#include "config/KVConfig.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/sdk/core/HttpTestState.h"
#include "tests/support/WorldFixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace kv::test {

enum class Road { Lan, Tunnel, Gateway };

inline const char *roadName(Road road)
{
    return road == Road::Lan ? "LAN" : road == Road::Tunnel ? "tunnel" : "gateway";
}

inline QVariantMap bodyOf(const kv::sim::HttpRequest &request)
{
    return QJsonDocument::fromJson(request.body).object().toVariantMap();
}

// A simulated world with its box current and signed in: the box on its local address, the
// box's source token in the engine, an account access token the cloud knows. enter() picks
// the road by which the transfer calls reach the box.
class TransmitWorldFixture : public WorldFixture
{
protected:
    void SetUp() override
    {
        resetRestState();
        WorldFixture::SetUp();
        auto device = std::make_shared<KVDeviceInfo>();
        device->ip = kv::sim::SimWorld::kBoxAddress.toString();
        device->device_id = world().box().deviceId();
        manager()->setCurrentConnectDevice(device);
        manager()->setNetworkStatus(3);
        sim->setSrcToken(world().box().sourceToken().toLongLong());
        KVLoginHandle::loginHandle()->setAccessToken(kAccessToken);
        world().cloud().addAccessToken(kAccessToken);
    }
    void TearDown() override
    {
        leave();
        manager()->setIsSupportNetworkApi_Three(false);
        manager()->setUpdatingFW(false);
        WorldFixture::TearDown();
        resetRestState();
    }
    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }

    void enter(Road road)
    {
        manager()->setIsSupportNetworkApi_Three(road == Road::Gateway);
        if (road == Road::Tunnel) {
            // The local network road is closed, so only the tunnel can answer.
            KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("1"));
            m_tunnels = std::make_shared<kv::sim::SimTutkEngine>();
            m_tunnels->addBox(QStringLiteral("SIMTUNNEL"),
                              {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), 0});
            for (qint32 version : {0, 1})
                KVTutkEngine::install(version, m_tunnels);
            ASSERT_TRUE(m_tunnels->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("SIMTUNNEL")));
        }
    }
    void leave()
    {
        manager()->setIsSupportNetworkApi_Three(false);
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QString::number(world().box().http().port()));
        if (m_tunnels) {
            m_tunnels->dmKalayStopNormalTunnel();
            setTunnelState({});
            m_tunnels.reset();
        }
    }

    // Requests of the box (on every road) and of the cloud whose target holds the marker.
    QList<kv::sim::HttpRequest> recorded(const QString &marker)
    {
        QList<kv::sim::HttpRequest> found;
        for (const auto &request : world().box().http().requests() + world().cloud().http().requests()) {
            if (request.target.contains(marker))
                found.append(request);
        }
        return found;
    }

    inline static const QString kAccessToken = QStringLiteral("tok+1&x");
    std::shared_ptr<kv::sim::SimTutkEngine> m_tunnels;
};

} // namespace kv::test
