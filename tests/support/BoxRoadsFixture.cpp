/*
 * Puts the kit on one road to the simulated box by changing state the whole process shares: the
 * gateway flag, the current device record, the REST port setting and the installed tunnel engine.
 * SetUp() makes the world first, because the device record, ports and tokens come from it. enter()
 * begins with leave(), so a road starts from the same state whichever was entered before.
 * TearDown() closes the tunnels while the box they lead to still exists.
 */
#include "tests/support/BoxRoadsFixture.h"

#include "config/KVConfig.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/sdk/core/HttpTestState.h"

namespace kv::test {

const char *roadName(Road road)
{
    switch (road) {
    case Road::Lan: return "LAN";
    case Road::Tunnel: return "tunnel";
    case Road::Gateway: return "gateway";
    }
    return "";
}

void BoxRoadsFixture::SetUp()
{
    // Read before setSdkVersion() below replaces the variant; afterwards the found value would be
    // lost.
    m_foundSdkVersion = KVSDKTools::getSdkVersion();
    m_foundEnvironment = KVSDKTools::getEnvironment();
    resetRestState();
    KVSDKTools::setSdkVersion(sdkVersion);
    WorldFixture::SetUp();
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    auto device = std::make_shared<KVDeviceInfo>();
    device->ip = kv::sim::SimWorld::kBoxAddress.toString();
    device->device_id = world().box().deviceId();
    manager->setCurrentConnectDevice(device);
    manager->setNetworkStatus(3);
    KVConfig::instance().setValue(QStringLiteral("box/privatePort"),
                                  QString::number(world().box().privateProtocolPort()));
    sim->setSrcToken(world().box().sourceToken().toLongLong());
    KVLoginHandle::loginHandle()->setAccessToken(accessToken);
    world().cloud().addAccessToken(accessToken);
}

void BoxRoadsFixture::TearDown()
{
    // The settings go back with the world; only the tunnels need closing here.
    if (m_tunnels)
        m_tunnels->dmKalayStopNormalTunnel();
    m_tunnels.reset();
    setTunnelState({});
    WorldFixture::TearDown();
    resetRestState();
    // Empty unless SetUp() ran, so values that were never recorded are not written back.
    if (m_foundSdkVersion) {
        KVSDKTools::setSdkVersion(*m_foundSdkVersion);
        KVSDKTools::setEnvironment(m_foundEnvironment);
    }
}

void BoxRoadsFixture::enter(Road road)
{
    leave();
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // The gateway needs no tunnel engine, so m_tunnels stays null there and the next leave() skips
    // its tunnel part.
    manager->setIsSupportNetworkApi(road == Road::Gateway);
    if (road == Road::Gateway)
        return;
    // A box without the gateway has a tunnel identifier that leads to it: a route switch
    // opens that tunnel, as it does for such a box wherever it stands.
    if (const auto current = manager->currentConnectDevice()) {
        // The identifier goes on a copy that then becomes the current device: whoever still holds
        // the old record does not see it change underneath.
        auto device = std::make_shared<KVDeviceInfo>(*current);
        device->device_tutk_uuid = QStringLiteral("SIMTUNNEL");
        manager->setCurrentConnectDevice(device);
    }
    m_tunnels = std::make_shared<kv::sim::SimTutkEngine>();
    m_tunnels->addBox(QStringLiteral("SIMTUNNEL"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                                    world().box().privateProtocolPort()});
    // Both versions get the same engine, so stopping m_tunnels covers whichever of the two is
    // used.
    for (qint32 version : {0, 1})
        KVTutkEngine::install(version, m_tunnels);
    if (road != Road::Tunnel)
        return;
    // The local network road is closed, so only a working tunnel can answer.
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("1"));
    // A failure here ends only enter(); the calling test runs on with the failure recorded.
    ASSERT_TRUE(m_tunnels->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("SIMTUNNEL")));
}

void BoxRoadsFixture::leave()
{
    if (KVDeviceManager *manager = KVSDKTools::singleDeviceManager())
        manager->setIsSupportNetworkApi(false);
    // Undoes the port 1 that the tunnel road sets; for the other roads it writes the same value
    // again.
    KVConfig::instance().setValue(QStringLiteral("box/restPort"), QString::number(world().box().http().port()));
    if (m_tunnels) {
        m_tunnels->dmKalayStopNormalTunnel();
        setTunnelState({});
        m_tunnels.reset();
        // Without its tunnel identifier no switch reaches the box until a road is entered.
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        if (const auto current = manager ? manager->currentConnectDevice() : nullptr) {
            auto device = std::make_shared<KVDeviceInfo>(*current);
            device->device_tutk_uuid.clear();
            manager->setCurrentConnectDevice(device);
        }
    }
}

std::optional<kv::sim::HttpRequest> BoxRoadsFixture::recorded(const QString &marker)
{
    const QList<kv::sim::HttpRequest> all = world().box().http().requests() + world().cloud().http().requests();
    // Searches from the end, so the cloud's requests are looked at before the box's: with two from
    // the box and one from the cloud, the order is index 2, 1, 0. The index is signed, so an empty
    // list starts at -1 and the loop does not run.
    for (qsizetype i = all.size() - 1; i >= 0; --i) {
        if (all[i].target.contains(marker))
            return all[i];
    }
    return std::nullopt;
}

} // namespace kv::test
