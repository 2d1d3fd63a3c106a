#pragma once

#include "platform/core/ObjCValue.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/sdk/core/HttpTestState.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/Completions.h"
#include "tests/support/SimTunnelState.h"
#include "tests/support/WorldFixture.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <optional>

namespace kv::test {

// How the connected box is reached in a space-services test.
enum class Road {
    Gateway,    // through the cloud gateway ("pub_net_api")
    BoxRest,    // through the box's tunnel, with the box's REST interface ("rest_api")
    BoxEngine,  // through the box's tunnel, by the command engine
    NoRoute,    // a box with no address and no tunnel: the route switch fails
};

// A world with its box connected as the current device of the kit's device manager: the
// box's source token in the peer engine, the account's access token known to the cloud,
// the private service marked started, a file "/a.jpg" on the box.
class SpaceFixture : public WorldFixture
{
protected:
    static inline const QString kAccessToken = QStringLiteral("share-token+1&z");
    static inline const QString kTunnelId = QStringLiteral("SIMTUNNEL");

    void SetUp() override
    {
        resetRestState();
        WorldFixture::SetUp();
        QFile file(world().box().storageRoot() + QStringLiteral("/a.jpg"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("jpeg");
        file.close();
        sim->setSrcToken(world().box().sourceToken().toLongLong());
        KVLoginHandle::loginHandle()->setAccessToken(kAccessToken);
        world().cloud().addAccessToken(kAccessToken);
        manager()->setNetworkStatus(3);
        manager()->setPrivateServiceIsStart(true);
        // The first route through a tunnel in the process arms the token renewal, which at
        // once sends a renewal of its own; these tests count what each service sends.
        manager()->setUpdatingFW(true);
        enter(Road::BoxEngine);
    }
    void TearDown() override
    {
        manager()->connectEngine()->queue().waitUntilAllOperationsAreFinished();
        drainEvents();
        manager()->setIsResetApi(false);
        manager()->setPrivateServiceIsStart(false);
        manager()->setUpdatingFW(false);
        setTunnelState({});
        m_tunnels.reset();
        WorldFixture::TearDown();
        resetRestState();
    }
    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }
    // One call's one answer.
    static KVResponseInfoPtr run(const std::function<void(KVResponseBlock)> &call) { return runOnce(call).response; }

    void enter(Road road)
    {
        setTunnelState({});
        auto device = std::make_shared<KVDeviceInfo>();
        device->device_id = world().box().deviceId();
        // A box without the gateway is reached through its tunnel, which a route switch opens
        // to the box's REST and private ports. Without an address or a tunnel id no route
        // can be prepared, and the tunnel engine knows no box either.
        device->ip = road == Road::NoRoute ? QString() : kv::sim::SimWorld::kBoxAddress.toString();
        if (road == Road::BoxRest || road == Road::BoxEngine) {
            m_tunnels = std::make_shared<kv::sim::SimTutkEngine>();
            m_tunnels->addBox(kTunnelId, {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                          world().box().privateProtocolPort()});
            for (qint32 version : {0, 1})
                KVTutkEngine::install(version, m_tunnels);
            device->device_tutk_uuid = kTunnelId;
        }
        manager()->setCurrentConnectDevice(device);
        manager()->setIsSupportNetworkApi(road == Road::Gateway);
        manager()->setIsResetApi(road == Road::BoxRest || road == Road::Gateway);
    }
    std::shared_ptr<kv::sim::SimTutkEngine> m_tunnels;

    static KVFileInfoPtr file(const QString &path)
    {
        auto record = std::make_shared<KVFileInfo>();
        record->path = path;
        record->bucketId = 1;
        return record;
    }

    // Every request the box and the cloud received.
    QList<kv::sim::HttpRequest> allRequests()
    {
        return world().box().http().requests() + world().cloud().http().requests()
            + world().wechat().http().requests();
    }
    void clearRequests()
    {
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        world().wechat().http().clearRequests();
    }
    // The last request whose path and query hold the marker.
    std::optional<kv::sim::HttpRequest> recorded(const QString &marker)
    {
        const QList<kv::sim::HttpRequest> all = allRequests();
        for (qsizetype i = all.size() - 1; i >= 0; --i) {
            if (all[i].target.contains(marker))
                return all[i];
        }
        return std::nullopt;
    }
};

// A request's JSON body without the box fields the send adds ("kid", "ssig").
inline QJsonObject ownMembers(const kv::sim::HttpRequest &request)
{
    QJsonObject body = QJsonDocument::fromJson(request.body).object();
    body.remove(QStringLiteral("kid"));
    body.remove(QStringLiteral("ssig"));
    return body;
}

inline QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

} // namespace kv::test
