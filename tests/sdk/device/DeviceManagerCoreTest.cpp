/*
 * Exercises the device manager against simulated engines: creation and teardown, tunnel lookup,
 * sub-managers made on demand, gateway logging and the path from notifications to a listener.
 * Tests act on a fresh manager, then read what the simulated tunnel and peer engines, the log or a
 * recording listener noted. Calls expected on the posting thread are checked straight after the
 * post or the join. Those expected on the main thread have to be waited for, because the worker
 * thread ends before they are delivered.
 */
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/space/KVMyShareManager.h"
#include "sdk/space/KVRecycleManager.h"
#include "sdk/transfer/KVDataTranmitManager.h"
#include "tests/sdk/device/DeviceManagerTest.h"
#include "tests/support/LogCapture.h"

#include <QDir>

namespace {

using namespace kv::test;
using Tunnel = kv::sim::SimTutkEngine::Tunnel;
using Operation = KVDeviceListenDelegate::Operation;

// Two managers are built one after the other, each in its own scope, so the calls of the first are
// finished and cleared before the second is counted. The page store must be opened and closed on
// the cache queue's own thread, because a store used from two threads would break that
// confinement.
TEST_F(DeviceManagerTest, CreationSetsDefaultsAndTheProVariantOpensThePageStoreOnItsQueue)
{
    {
        TestDeviceManager manager;
        EXPECT_EQ(tunnel->callCount(QStringLiteral("setDefaultValue")), 1);
        EXPECT_TRUE(peer->cacheCalls().isEmpty()) << "only the application's variant keeps the page store";
        EXPECT_EQ(manager.networkStatus(), 0);
    }
    tunnel->clearCalls();

    std::thread::id queueThread;
    {
        TestDeviceProManager manager;
        // Running a block on the queue and waiting for it gives the queue's thread id, against
        // which the open and the close are compared later.
        manager.safeSaveCacheFileQueue().sync([&] { queueThread = std::this_thread::get_id(); });
        EXPECT_EQ(manager.safeSaveCacheFileQueue().label(), QStringLiteral("safeSaveCacheFileQueueKey"));
        EXPECT_EQ(tunnel->callCount(QStringLiteral("setDefaultValue")), 1);
        // A width of 1 lets each of these queues run only one operation at a time, so connection
        // attempts and network changes do not overlap within their queue.
        for (kv::OperationQueue *queue : {&manager.networkChangedQueue(), &manager.deviceFastConnectQueue(),
                                          &manager.deviceNormalConnectQueue()})
            EXPECT_EQ(queue->width(), 1);
        EXPECT_FALSE(manager.updatingFW());
        EXPECT_FALSE(manager.privateProtocolIsStart());
        EXPECT_FALSE(manager.logConfigIsSetting());
        EXPECT_EQ(manager.networkStatus(), 0);
        EXPECT_TRUE(manager.macScanQRCallbackDic().isEmpty());
        ASSERT_NE(manager.internetHostReach(), nullptr);
        EXPECT_EQ(manager.internetHostReach()->notificationName(), QStringLiteral("KVMacInternetChangedNotificationName"));

        // Read without any waiting: the open must already be recorded once the synchronous block
        // above has returned.
        const auto calls = peer->cacheCalls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0].operation, QStringLiteral("open"));
        EXPECT_EQ(calls[0].path, KVSDKTools::cacheFileDBFolderPath());
        EXPECT_EQ(calls[0].thread, queueThread);
    }
    // The scope has ended, so the manager is destroyed. The close is expected at once, which means
    // destruction may not return before the queue has done it.
    const auto calls = peer->cacheCalls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1].operation, QStringLiteral("close"));
    EXPECT_EQ(calls[1].thread, queueThread);
}

// One manager is kept throughout while engine states and the SDK version change beneath it. A
// manager that cached the engine, a port or the address would fail at the next step.
TEST_F(DeviceManagerTest, TunnelStateIsReadFromTheEngineOfTheSdkVersionAtEveryCall)
{
    TestDeviceManager manager;
    auto box = std::make_shared<KVDeviceInfo>();
    box->ip = QStringLiteral("10.1.2.3");
    manager.setCurrentConnectDevice(box);

    // With both tunnels closed the address is the box's own one, as set on the current device.
    EXPECT_FALSE(manager.isOpenNormalTutk());
    EXPECT_EQ(manager.getDeviceIp(), QStringLiteral("10.1.2.3"));

    // The values are the open flag, the two device ports and the TCP port, in the order the
    // following checks read them back.
    tunnel->setState(Tunnel::Normal, {true, 5001, 5002, 4100});
    EXPECT_TRUE(manager.isOpenNormalTutk());
    EXPECT_EQ(manager.deviceNormalPort(), 5001);
    EXPECT_EQ(manager.deviceNormalPort_2(), 5002);
    EXPECT_EQ(manager.tcpNormalPort(), 4100);
    EXPECT_EQ(manager.getDeviceIp(), QStringLiteral("127.0.0.1"));

    // Only the fast tunnel open still means the box is reached on 127.0.0.1; the engine's
    // ports are cut to 16 bits.
    tunnel->setState(Tunnel::Normal, {});
    // 65536 + 6001 is 71537 and 65536 * 3 + 4200 is 200808; their low 16 bits are 6001 and 4200.
    // 6002 already fits and comes back unchanged.
    tunnel->setState(Tunnel::Fast, {true, 65536 + 6001, 6002, 65536 * 3 + 4200});
    EXPECT_FALSE(manager.isOpenNormalTutk());
    EXPECT_TRUE(manager.isOpenFastTutk());
    EXPECT_EQ(manager.deviceFastPort(), 6001);
    EXPECT_EQ(manager.deviceFastPort_2(), 6002);
    EXPECT_EQ(manager.tcpFastPort(), 4200);
    EXPECT_EQ(manager.getDeviceIp(), QStringLiteral("127.0.0.1"));

    // Each SDK version has its engine; a version without one has no tunnels at all.
    auto second = std::make_shared<kv::sim::SimTutkEngine>();
    // Installed while the manager exists. The fast tunnel of the first engine is still open, so
    // the false answer below proves that the lookup has moved to the new engine.
    KVTutkEngine::install(1, second);
    KVSDKTools::setSdkVersion(1);
    EXPECT_FALSE(manager.isOpenFastTutk());
    second->setState(Tunnel::Normal, {true, 7001, 7002, 7100});
    EXPECT_EQ(manager.deviceNormalPort_2(), 7002);
    // No engine is installed for version 2. The ports fall to 0 and the address returns to the
    // box's own, although tunnels remain open in the other two engines.
    KVSDKTools::setSdkVersion(2);
    EXPECT_EQ(manager.tutkEngine(), nullptr);
    EXPECT_FALSE(manager.isOpenNormalTutk());
    EXPECT_FALSE(manager.isOpenFastTutk());
    EXPECT_EQ(manager.deviceNormalPort(), 0);
    EXPECT_EQ(manager.tcpFastPort(), 0);
    EXPECT_EQ(manager.getDeviceIp(), QStringLiteral("10.1.2.3"));
    manager.setEnableTutkLog(true); // nowhere to pass it: kept only
    EXPECT_TRUE(manager.enableTutkLog());
}

// Checks both directions between manager and tunnel engine: the logging switch goes down to the
// engine, and failures to open come back up through a block.
TEST_F(DeviceManagerTest, TunnelLoggingAndOpenErrorsReachTheEngineAndTheTunnelLog)
{
    TestDeviceManager manager;
    manager.setEnableTutkLog(true);
    EXPECT_TRUE(tunnel->logEnabled());
    manager.setEnableTutkLog(false);
    EXPECT_FALSE(tunnel->logEnabled());

    // The manager gives the engine a block that appends its open errors to "TUTK.txt".
    ASSERT_TRUE(tunnel->tutkOpenErrorBlock());
    const QString tutkLog = KVSDKTools::cacheLogDir() + QStringLiteral("/TUTK.txt");
    // The open fails and the log file is read straight away, so the block has to write before the
    // call returns.
    EXPECT_FALSE(tunnel->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("NO-SUCH-BOX-77")));
    EXPECT_TRUE(readFile(tutkLog).contains("NO-SUCH-BOX-77"));

    // A block the engine already has is left in place.
    int own = 0;
    // Replaces the manager's block. Asking the manager for its engine afterwards is the step that
    // could put the old one back.
    tunnel->setTutkOpenErrorBlock([&](const QString &) { ++own; });
    (void)manager.tutkEngine();
    // This failing open must run the test's own block exactly once; a count of 0 would mean the
    // manager had overwritten it.
    EXPECT_FALSE(tunnel->dmKalayStartFastTunnelWithP2PUUID(QString()));
    EXPECT_EQ(own, 1);
}

// One row for each sub-manager the device manager makes on demand. The answers are of different
// classes, so they travel as void pointers and a single test body serves them all.
struct AccessorCase
{
    const char *name;
    std::function<void *(KVDeviceManager &)> read;
    // Casts the pointer back without a check, so it has to name the very class that read returned
    // in the same row.
    std::function<KVConnectCommandSendEngine *(void *)> engineOf;
    // These two flags say which conditions must hold before the accessor answers. With both false
    // it has to answer from the first call.
    bool needsService;
    bool needsDevice;
};

class DeviceManagerAccessorTest : public DeviceManagerTest, public ::testing::WithParamInterface<AccessorCase>
{
};

// Walks the service and the box through a sequence of states and checks the accessor in each one.
// Losing a condition hides the instance but must not destroy it, as callers may meet the same
// object again later.
TEST_P(DeviceManagerAccessorTest, AnswersNothingUntilItsConditionHoldsThenOneInstanceKeptForGood)
{
    const AccessorCase &row = GetParam();
    TestDeviceManager manager;
    const auto device = std::make_shared<KVDeviceInfo>();

    // A condition the row does not need counts as met. For dataTransmitManager, which needs only
    // the service, the pair true and false is available; for recycleManager it is not.
    const auto expectAvailable = [&](bool service, bool box) {
        return (!row.needsService || service) && (!row.needsDevice || box);
    };
    void *first = nullptr;
    // The first four pairs cover every combination; the last three take away the service, then the
    // box, then restore both. A row needing both gets nothing three times, an instance, nothing
    // twice, and the same instance again.
    for (const auto &[service, box] : std::vector<std::pair<bool, bool>>{
             {false, false}, {false, true}, {true, false}, {true, true}, {false, true}, {true, false}, {true, true}}) {
        manager.setPrivateServiceIsStart(service);
        manager.setCurrentConnectDevice(box ? device : nullptr);
        void *answer = row.read(manager);
        SCOPED_TRACE(testing::Message() << "service " << service << ", box " << box);
        if (!expectAvailable(service, box)) {
            EXPECT_EQ(answer, nullptr);
            continue;
        }
        ASSERT_NE(answer, nullptr);
        if (!first)
            first = answer;
        EXPECT_EQ(answer, first) << "made once and kept across the condition dropping";
        // The sub-manager must send through the manager's own connect engine, not through a second
        // one.
        EXPECT_EQ(row.engineOf(answer), manager.connectEngine());
    }
    EXPECT_NE(first, nullptr);
}

// The row's name becomes part of the test's name, so it must be unique and made of characters
// GoogleTest accepts.
INSTANTIATE_TEST_SUITE_P(
    Accessors, DeviceManagerAccessorTest,
    ::testing::Values(
        AccessorCase{"recycleManager", [](KVDeviceManager &m) -> void * { return m.recycleManager(); },
                     [](void *p) { return static_cast<KVRecycleManager *>(p)->sendEngine(); }, true, true},
        AccessorCase{"myShareManager", [](KVDeviceManager &m) -> void * { return m.myShareManager(); },
                     [](void *p) { return static_cast<KVMyShareManager *>(p)->sendEngine(); }, true, true},
        AccessorCase{"dataTransmitManager", [](KVDeviceManager &m) -> void * { return m.dataTransmitManager(); },
                     [](void *p) { return static_cast<KVDataTranmitManager *>(p)->sendEngine(); }, true, false},
        AccessorCase{"backgroundTransmitManager",
                     [](KVDeviceManager &m) -> void * { return m.backgroundTransmitManager(); },
                     [](void *p) { return static_cast<KVDataTranmitManager *>(p)->sendEngine(); }, false, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Both accessors return the same class, so a shared instance would go unnoticed by the type
// system. Marking the private service as started makes the first one available but does not start
// its transmit module.
TEST_F(DeviceManagerTest, TheTwoTransmitManagersAreDistinctAndTheirModuleIsNotStarted)
{
    TestDeviceManager manager;
    manager.setPrivateServiceIsStart(true);
    ASSERT_NE(manager.dataTransmitManager(), nullptr);
    EXPECT_NE(manager.dataTransmitManager(), manager.backgroundTransmitManager());
    EXPECT_FALSE(manager.dataTransmitManager()->transmitModuleIsStart());
}

TEST_F(DeviceManagerTest, GatewaySetterWritesEachNewValueOnceToBothLogs)
{
    TestDeviceManager manager;
    const QString userLog = KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt");
    // Matches the whole line end, including the space and the line break, so a longer value with
    // the same beginning is not counted.
    const auto userLines = [&](const char *value) {
        return readFile(userLog).count(QByteArray(QByteArray("currentUsedWapIpAddress————") + value + " \n"));
    };
    // The log file may already hold this line, so only the growth is checked: two equal calls must
    // add one line.
    const int before = userLines("192.168.9.255");
    LogCapture log;
    manager.setNowGatewayIp(QStringLiteral("192.168.9.255"));
    manager.setNowGatewayIp(QStringLiteral("192.168.9.255"));
    EXPECT_EQ(manager.nowGatewayIp(), QStringLiteral("192.168.9.255"));
    EXPECT_EQ(log.lines().count(QStringLiteral("当前使用的网关地址————192.168.9.255")), 1);
    EXPECT_EQ(userLines("192.168.9.255"), before + 1);

    // The empty text is a value of its own, and so is nil after it.
    manager.setNowGatewayIp(QStringLiteral(""));
    // The repeated empty text adds no line, but the null string after it does, giving two lines
    // with nothing after the dashes. QString's == treats null and empty as equal, so the setter
    // has to tell them apart in another way.
    manager.setNowGatewayIp(QStringLiteral(""));
    manager.setNowGatewayIp(QString());
    EXPECT_EQ(log.lines().count(QStringLiteral("当前使用的网关地址————")), 2);
}

// Notifications the manager only passes on, on the posting thread, to a listener that
// answers them.
struct ForwardCase
{
    // The notification's name, posted exactly as written here; operation is the listener call it
    // must turn into.
    const char *name;
    Operation operation;
};

class DeviceManagerForwardTest : public DeviceManagerTest, public ::testing::WithParamInterface<ForwardCase>
{
};

// The silent listener declares that it answers nothing, so the manager must ask before calling.
// The second one answers and must get whatever object was posted, unchecked and unconverted.
TEST_P(DeviceManagerForwardTest, PassesTheObjectOnThePostingThreadToAListenerThatAnswers)
{
    const ForwardCase &row = GetParam();
    const QString name = QString::fromLatin1(row.name);
    TestDeviceManager manager;
    auto silent = std::make_shared<RecordingListener>(false);
    manager.setDelegate(silent);
    kv::NotificationCenter::defaultCenter().post(name, QVariantMap{{QStringLiteral("k"), 1}});
    EXPECT_TRUE(silent->calls().isEmpty());

    auto listener = std::make_shared<RecordingListener>(true);
    manager.setDelegate(listener);
    std::thread poster([&] {
        kv::NotificationCenter::defaultCenter().post(name, QVariantMap{{QStringLiteral("k"), 2}});
        kv::NotificationCenter::defaultCenter().post(name); // no object: passed on as none
        kv::NotificationCenter::defaultCenter().post(name, QStringLiteral("not a dictionary"));
    });
    poster.join();
    // Joining the poster is enough: delivery happens inside post, on that same thread, so all
    // three calls are already recorded.
    const auto calls = listener->calls(row.operation);
    ASSERT_EQ(calls.size(), 3);
    EXPECT_FALSE(calls[0].onMainThread);
    EXPECT_EQ(calls[0].object.toMap().value(QStringLiteral("k")).toInt(), 2);
    EXPECT_FALSE(calls[1].object.isValid());
    EXPECT_EQ(calls[2].object.toString(), QStringLiteral("not a dictionary"));

    // A listener released between two notifications is simply not there any more.
    listener.reset();
    // The test held the only strong reference, as the manager keeps its listener weakly. Posting
    // now has to cope with a listener that is gone.
    kv::NotificationCenter::defaultCenter().post(name, QVariantMap{});
    EXPECT_EQ(manager.delegate(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Notifications, DeviceManagerForwardTest,
                         ::testing::Values(ForwardCase{"KVFramework_CacheInfoDidChangedNotifi", Operation::cacheInfoDidChanged},
                                           ForwardCase{"KVFramework_USB_BackupStateChangedNotifi", Operation::USBBackupInfoChanged},
                                           ForwardCase{"KVFramework_UpdatingTaskProgressNotifi", Operation::updatingTaskProgress},
                                           ForwardCase{"KVFramework_Updating_FW_ProgressNotifi", Operation::updatingFWProgress}),
                         [](const auto &info) { return std::to_string(info.index); });

// The calls come from a worker thread, yet the listener must hear them on the main thread and in
// order.
TEST_F(DeviceManagerTest, LoadingCallsReachTheListenerOnTheMainThread)
{
    TestDeviceProManager manager;
    auto listener = std::make_shared<RecordingListener>(true);
    manager.setDelegate(listener);
    std::thread([&] {
        manager.notificationBegainLoad();
        manager.notificationEndLoad(false, false); // not told
        manager.notificationEndLoad(true, true);
    }).join();
    // The joined thread has only queued the calls, so the test waits for the main thread to run
    // them.
    ASSERT_TRUE(waitUntil([&] { return listener->calls().size() == 2; }));
    const auto calls = listener->calls();
    EXPECT_EQ(calls[0].operation, Operation::deviceManagerBegainLoading);
    EXPECT_EQ(calls[1].operation, Operation::deviceManagerEndLoading);
    EXPECT_FALSE(calls[1].object.toBool()) << "a reconnect means the connection did not succeed";
    EXPECT_TRUE(calls[0].onMainThread && calls[1].onMainThread);
}

TEST_F(DeviceManagerTest, ScanStatusReachesTheStatusBlockOnTheMainThread)
{
    TestDeviceManager manager;
    QList<qint32> statuses;
    // The block is found under this key. It runs on the main thread alone, so the list needs no
    // lock.
    manager.macScanQRCallbackDic().insert(QStringLiteral("listenStatus"), [&](qint32 status) {
        EXPECT_TRUE(kv::MainQueue::isMainThread());
        statuses.append(status);
    });
    std::thread([] {
        kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_ScanMac_QR_StateNotifi"), 3);
        kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_ScanMac_QR_StateNotifi")); // dropped
        // Text is read up to the first character that is not a digit, so "12x" arrives as 12.
        kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_ScanMac_QR_StateNotifi"), QStringLiteral("12x"));
    }).join();
    ASSERT_TRUE(waitUntil([&] { return statuses.size() == 2; }));
    EXPECT_EQ(statuses, (QList<qint32>{3, 12}));
}

// The peer engine asks through a chain of callbacks. The answer must come from the block at the
// moment of asking, not from a value stored when it was set.
TEST_F(DeviceManagerTest, HeicDecisionReachesThePeerEngineThroughTheCommandEngine)
{
    TestDeviceProManager manager;
    bool convert = true;
    manager.autoChangeHeicToJpgFlag([&] { return convert; });
    (void)manager.getSrcToken(); // the adapter hands its callbacks to the engine when it first reaches it
    const auto asked = peer->autoChangeHEICToJpgBlock();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(asked());
    // The callback fetched earlier is used again, so a changed answer shows that nothing along the
    // way remembers the first one.
    convert = false;
    EXPECT_FALSE(asked());
}

} // namespace
