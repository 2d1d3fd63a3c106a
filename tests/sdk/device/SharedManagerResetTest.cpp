// What one test leaves on the kit's shared device managers is gone before the next: the world
// fixture waits for their tunnel queues and puts back their progress handlers, scan-login
// blocks, listener and blocks as it found them.

#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/sdk/device/DeviceManagerSupport.h"
#include "tests/support/WorldFixture.h"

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

} // namespace
