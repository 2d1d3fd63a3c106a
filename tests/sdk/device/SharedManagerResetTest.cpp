// What one test leaves on the kit's shared device managers is gone before the next: the world
// fixture waits for their tunnel queues and puts back their progress handlers, scan-login
// blocks, listener and blocks as it found them.

#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/sdk/device/DeviceManagerSupport.h"
#include "tests/support/BoxRoadsFixture.h"
#include "tests/support/WorldFixture.h"

#include <QScopeGuard>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

// The fixture driven by hand, so its tear-down can be watched from outside it.
class DrivenWorld : public kv::test::WorldFixture
{
public:
    void TestBody() override {}
    void setUp() { SetUp(); }
    void tearDown() { TearDown(); }
};

// The box roads' fixture driven by hand, run as the kit variant given.
class DrivenRoads : public kv::test::BoxRoadsFixture
{
public:
    void TestBody() override {}
    void setUp(qint32 variant)
    {
        sdkVersion = variant;
        SetUp();
    }
    void tearDown() { TearDown(); }
};

TEST(SharedManagerReset, WhatATestLeavesOnTheSharedManagersIsPutBack)
{
    KVDeviceManager *const managers[] = {KVDeviceManager::shareDeviceManager(), KVDeviceProManager::shareDeviceManager()};
    auto kept = std::make_shared<kv::test::RecordingListener>(true);
    bool hadBlocks[2][2];
    for (int i = 0; i < 2; ++i) {
        managers[i]->setDelegate(kept);
        hadBlocks[i][0] = bool(managers[i]->spaceNameDicBlock());
        hadBlocks[i][1] = bool(managers[i]->languageFlagBlock());
    }

    DrivenWorld world;
    world.setUp();
    auto leftover = std::make_shared<kv::test::RecordingListener>(true);
    auto tunnelWorkDone = std::make_shared<std::atomic<bool>>(false);
    for (KVDeviceManager *m : managers) {
        m->setTaskProgressHandler(QStringLiteral("7"), [](qint64, const KVResponseInfoPtr &) {});
        m->macScanQRCallbackDic().insert(QStringLiteral("listenLogin"), [](qint32) {});
        m->setDelegate(leftover);
        m->setSpaceNameDicBlock([] { return QVariantMap{{QStringLiteral("a"), 1}}; });
        m->setLanguageFlagBlock([] { return QStringLiteral("zh-Hans"); });
        // Tunnel work still queued when the test ends runs before the next test starts.
        m->deviceNormalConnectQueue().addOperation([tunnelWorkDone] {
            QThread::msleep(50);
            tunnelWorkDone->store(true);
        });
    }
    world.tearDown();

    EXPECT_TRUE(tunnelWorkDone->load());
    for (int i = 0; i < 2; ++i) {
        KVDeviceManager *m = managers[i];
        EXPECT_EQ(m->taskProgressHandlerCount(), 0);
        EXPECT_TRUE(m->macScanQRCallbackDic().isEmpty());
        EXPECT_EQ(m->delegate(), kept);
        EXPECT_EQ(bool(m->spaceNameDicBlock()), hadBlocks[i][0]);
        EXPECT_EQ(bool(m->languageFlagBlock()), hadBlocks[i][1]);
        m->setDelegate(nullptr);
    }
}

// A listener that takes a manager which had none during a test and lives on past it stays: a
// shared object of the client becomes the listener when it is first made, once for the rest
// of the process, whichever test made it. One the test held, or one put in place of the
// listener found, does not.
TEST(SharedManagerReset, OnlyAListenerThatOutlivesTheTestStays)
{
    KVDeviceManager *const manager = KVDeviceProManager::shareDeviceManager();
    const auto clear = qScopeGuard([manager] { manager->setDelegate(nullptr); });
    const auto found = std::make_shared<kv::test::RecordingListener>(true);
    const auto lasting = std::make_shared<kv::test::RecordingListener>(true);
    const struct
    {
        const char *name;
        bool oneFound;
        bool outlivesTheTest;
    } cases[] = {
        {"made during the test for the process", false, true},
        {"the test's own", false, false},
        {"in place of the one found", true, true},
        {"the test's own in place of the one found", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        manager->setDelegate(c.oneFound ? found : nullptr);
        {
            DrivenWorld world;
            world.setUp();
            const auto own = std::make_shared<kv::test::RecordingListener>(true);
            if (c.outlivesTheTest)
                manager->setDelegate(lasting);
            else
                manager->setDelegate(own);
            world.tearDown();
        } // the test's own listener goes first, then the fixture
        const std::shared_ptr<KVDeviceListenDelegate> expected =
            c.oneFound ? std::shared_ptr<KVDeviceListenDelegate>(found)
                       : c.outlivesTheTest ? std::shared_ptr<KVDeviceListenDelegate>(lasting) : nullptr;
        EXPECT_EQ(manager->delegate(), expected);
    }
}

// The kit variant and environment the process ran as come back after a test of the box's
// roads that ran as another: the client sets its own once, for the whole process, and the
// tests of the client that come later must find its managers where it put them.
TEST(SharedManagerReset, TheKitVariantFoundComesBackAfterATestOfTheRoads)
{
    const auto clear = qScopeGuard([] {
        KVSDKTools::setSdkVersion(0);
        KVSDKTools::setEnvironment(0);
    });
    const struct
    {
        quint32 found;
        quint32 environment;
        qint32 ranAs;
    } cases[] = {{1, 0, 0}, {0, 1, 1}, {1, 1, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "found " << c.found << "/" << c.environment << ", ran as " << c.ranAs);
        KVSDKTools::setSdkVersion(c.found);
        KVSDKTools::setEnvironment(c.environment);
        {
            DrivenRoads roads;
            roads.setUp(c.ranAs);
            EXPECT_EQ(KVSDKTools::getSdkVersion(), quint32(c.ranAs));
            roads.tearDown();
        }
        EXPECT_EQ(KVSDKTools::getSdkVersion(), c.found);
        EXPECT_EQ(KVSDKTools::getEnvironment(), c.environment);
    }
}

} // namespace
