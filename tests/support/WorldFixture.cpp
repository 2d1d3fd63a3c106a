#include "tests/support/WorldFixture.h"

#include "config/KVConfig.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TestApplication.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <memory>

namespace kv::test {

void WorldFixture::SetUp()
{
    // The kit makes its shared managers on first use, and a manager being made resets the
    // tunnel engine installed at that moment. Making both before any test's engines are in
    // place gives every test the same start, whichever test happens to run first.
    KVDeviceManager::shareDeviceManager();
    KVDeviceProManager::shareDeviceManager();
    m_managers.clear();
    for (KVDeviceManager *manager : KVDeviceManager::sharedManagers())
        m_managers.append({manager, manager->delegate(), manager->spaceNameDicBlock(), manager->languageFlagBlock()});
    m_scratch = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(m_scratch->isValid());
    m_world = std::make_unique<kv::sim::SimWorld>(m_scratch->path(), testApplication());
    m_world->setWechatApps(testWechatApps());
    ASSERT_TRUE(m_world->start());
    sim = m_world->peerEngine();
    KVPPCEngine::install(sim);

    KVConfig &config = KVConfig::instance();
    const QString cloud = m_world->cloud().http().baseUrl();
    for (const char *server : {"maker.app.production", "maker.app.test", "maker.web.production", "maker.web.test",
                               "operator.stream.production", "operator.stream.test"})
        config.setValue(QStringLiteral("servers/") + QLatin1String(server), cloud);
    config.setValue(QStringLiteral("box/restPort"), QString::number(m_world->box().http().port()));
    config.setValue(QStringLiteral("box/privatePort"), QString::number(m_world->box().privateProtocolPort()));
    config.setValue(QStringLiteral("servers/wechat.api"), m_world->wechat().baseUrl());
}

quint16 WorldFixture::useFreeTransferServicePorts()
{
    const quint16 base = freePortRun(13);
    if (base == 0)
        return 0;
    KVConfig &config = KVConfig::instance();
    config.setValue(QStringLiteral("transfer/firstPort"), QString::number(base));
    config.setValue(QStringLiteral("transfer/lastPort"), QString::number(base + 11));
    const quint16 socketPort = static_cast<quint16>(base + 12);
    config.setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(socketPort));
    sim->transfer().setSocketPort(socketPort);
    return socketPort;
}

void WorldFixture::restoreSharedManagers()
{
    for (KVDeviceManager *manager : KVDeviceManager::sharedManagers()) {
        // Tunnel work may wait for the main thread, so the main thread serves events while
        // it waits for the queues rather than blocking on them.
        EXPECT_TRUE(waitUntil([manager] {
            return manager->deviceNormalConnectQueue().waitUntilAllOperationsAreFinished(0)
                && manager->deviceFastConnectQueue().waitUntilAllOperationsAreFinished(0)
                && manager->networkChangedQueue().waitUntilAllOperationsAreFinished(0);
        }, 15000)) << "a device manager's tunnel or network queue stayed busy after the test";
        auto cacheIdle = std::make_shared<std::atomic<bool>>(false);
        manager->safeSaveCacheFileQueue().async([cacheIdle] { cacheIdle->store(true); });
        EXPECT_TRUE(waitUntil([cacheIdle] { return cacheIdle->load(); }, 15000));
        drainEvents();
        manager->removeAllTaskProgressHandlers();
        manager->macScanQRCallbackDic().clear();
        SharedManagerState before{manager, nullptr, {}, {}};
        for (const SharedManagerState &state : std::as_const(m_managers)) {
            if (state.manager == manager)
                before = state;
        }
        if (!before.delegate) {
            if (const std::shared_ptr<KVDeviceListenDelegate> now = manager->delegate())
                m_laterListeners.append({manager, now});
        }
        manager->setDelegate(before.delegate);
        manager->setSpaceNameDicBlock(before.spaceNames);
        manager->setLanguageFlagBlock(before.language);
    }
    m_managers.clear();
}

WorldFixture::~WorldFixture()
{
    // The test and the fixture around it have let go of theirs by now.
    for (const LaterListener &later : std::as_const(m_laterListeners)) {
        if (const std::shared_ptr<KVDeviceListenDelegate> lasting = later.listener.lock()) {
            if (!later.manager->delegate())
                later.manager->setDelegate(lasting);
        }
    }
}

void WorldFixture::TearDown()
{
    if (sim)
        sim->unblockAll(); // a test that failed half-way must not leave callers held
    restoreSharedManagers();
    KVPPCEngine::install(nullptr);
    sim.reset();
    if (m_world)
        m_world->stop();
    m_world.reset();
    m_scratch.reset();
    KVConfig::instance().reset();
}

QString WorldFixture::lanBase() const
{
    return m_world->box().http().baseUrl() + QStringLiteral("/cloud");
}

} // namespace kv::test
