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

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kv::test {

// A simulated world whose box is the kit's current box, reached on its local address: the
// box's source token in the engine and an account access token the cloud knows. A test may
// send the box calls through a real tunnel instead, or make the box unreachable.
class BoxWorldFixture : public WorldFixture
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
        KVLoginHandle::loginHandle()->setAccessToken(accessToken());
        world().cloud().addAccessToken(accessToken());
    }
    void TearDown() override
    {
        leaveTunnel();
        WorldFixture::TearDown();
        resetRestState();
    }

    // The cloud account's access token of the test.
    virtual QString accessToken() const { return QStringLiteral("tok+1&x"); }
    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }

    void put(const QString &boxPath, const QByteArray &bytes)
    {
        const QString local = world().box().storageRoot() + boxPath;
        QDir().mkpath(QFileInfo(local).path());
        QFile file(local);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // A box the route switch cannot reach: no address and no tunnel of its own.
    void unreachableBox()
    {
        auto device = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
        device->ip.clear();
        device->device_tutk_uuid.clear();
        manager()->setCurrentConnectDevice(device);
    }

    // The box reached through a real tunnel to its REST port; its own address is closed.
    void enterTunnel()
    {
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("1"));
        m_tunnels = std::make_shared<kv::sim::SimTutkEngine>();
        m_tunnels->addBox(QStringLiteral("SIMTUNNEL"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), 0});
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, m_tunnels);
        ASSERT_TRUE(m_tunnels->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("SIMTUNNEL")));
    }
    void leaveTunnel()
    {
        if (!m_tunnels)
            return;
        m_tunnels->dmKalayStopNormalTunnel();
        setTunnelState({});
        m_tunnels.reset();
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QString::number(world().box().http().port()));
    }

    // The requests to the box or the cloud whose address holds the marker.
    QList<kv::sim::HttpRequest> sent(const QString &marker)
    {
        QList<kv::sim::HttpRequest> found;
        for (const auto &request : world().box().http().requests() + world().cloud().http().requests()) {
            if (request.target.contains(marker))
                found.append(request);
        }
        return found;
    }
    static QVariantMap bodyOf(const kv::sim::HttpRequest &request)
    {
        return QJsonDocument::fromJson(request.body).object().toVariantMap();
    }

    std::shared_ptr<kv::sim::SimTutkEngine> m_tunnels;
};

} // namespace kv::test
