#pragma once

// A simulated world with a box holding a few files, the kit pointed at it on the local
// network, a page store open and a signed-in cloud user.

#include "config/KVConfig.h"
#include "platform/peer/KVPPCEngine.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/sdk/core/HttpTestState.h"
#include "tests/support/Completions.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

namespace kv::test {

inline const QString kFilesAccessToken = QStringLiteral("tok+files&1");
inline const QString kFilesUser = QStringLiteral("user-1");

class FilesWorld : public WorldFixture
{
protected:
    static inline const QString kTunnelId = QStringLiteral("SIMTUNNEL");

    void SetUp() override
    {
        resetRestState();
        WorldFixture::SetUp();
        // The box is reached the way a box without the gateway is: a route switch opens its
        // tunnel, a real forward to its REST and private ports. Until one does, its REST
        // calls go to its address on this network.
        m_tunnels = std::make_shared<kv::sim::SimTutkEngine>();
        m_tunnels->addBox(kTunnelId, {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                      world().box().privateProtocolPort()});
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, m_tunnels);
        auto device = std::make_shared<KVDeviceInfo>();
        device->ip = kv::sim::SimWorld::kBoxAddress.toString();
        device->device_id = world().box().deviceId();
        device->device_tutk_uuid = kTunnelId;
        manager()->setCurrentConnectDevice(device);
        manager()->setNetworkStatus(3);
        manager()->setCloudAccountUserId(kFilesUser);
        manager()->setPrivateServiceIsStart(true);
        sim->setSrcToken(world().box().sourceToken().toLongLong());
        KVLoginHandle::loginHandle()->setAccessToken(kFilesAccessToken);
        world().cloud().addAccessToken(kFilesAccessToken);
        KVPPCEngine::createCacheModuleWithPath(scratchPath() + QStringLiteral("/pages"));

        put(QStringLiteral("/Photos/a.jpg"), QByteArray(3000, 'a'));
        put(QStringLiteral("/Photos/.hidden.jpg"), "h");
        put(QStringLiteral("/notes.txt"), "0123456789");
        put(QStringLiteral("/50% off.jpg"), "fifty");
        put(QStringLiteral("/a b#c.jpg"), "blank and hash");
    }
    void TearDown() override
    {
        waitForCache();
        for (KVDeviceManager *m : {manager()}) {
            m->setIsResetApi(false);
            m->setIsSupportNetworkApi_Three(false);
            m->setIsLocalAreaDevice(false);
            m->setCloudAccountUserId(QString());
            m->setPrivateServiceIsStart(false);
        }
        leaveTunnel();
        m_tunnels->dmKalayStopFastTunnel();
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, nullptr);
        m_tunnels.reset();
        KVPPCEngine::destroyCacheModule();
        WorldFixture::TearDown();
        resetRestState();
    }

    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }
    // Every page write asked for so far has happened.
    static void waitForCache() { manager()->safeSaveCacheFileQueue().sync([] {}); }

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
        ASSERT_TRUE(m_tunnels->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
    }
    // The tunnel closed again: REST calls go to the box's own address until a switch opens it.
    void leaveTunnel()
    {
        if (!m_tunnels)
            return;
        m_tunnels->dmKalayStopNormalTunnel();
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
