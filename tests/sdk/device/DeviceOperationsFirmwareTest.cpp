// The firmware update state over both roads, the disk task listener, and the device status
// query with its cloud answer and its fallback to the box.

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sim/cloud/SimCloud.h"
#include "tests/sdk/device/DeviceManagerSupport.h"
#include "tests/sdk/device/DeviceOperationsFixture.h"

namespace {

using kv::sim::RouteScript;
using kv::sim::SimCloud;
using kv::test::Outcome;
using kv::test::runOnce;

// Checks the manager's firmware update state and its device status query against a simulated box
// and cloud. The cases choose a route through the fixture, script answers by engine operation or
// cloud path, make the call, and read both the response and the manager's state. The update state
// is shared by the engine update, the cloud update and its progress query, the progress
// notification and the disk task listener. The status query also empties the stored disk list.
// Steps often build on the state the previous one left, so their order within a test matters.
const QString kProgressPath = QStringLiteral("/ota/v1/device/queryProgress");
const QString kStatusPath = QStringLiteral("/app/api/korvi/v3/devStatus");

class DeviceOperationsFirmwareTest : public kv::test::DeviceOperationsFixture
{
protected:
    // Fixes the cloud's answer on one path, which lets a case send shapes the simulated device
    // would not produce by itself, such as a list where an object is expected. Code 0 is success;
    // without data the answer carries an invalid QVariant.
    void answerCloud(const QString &path, int code, const QVariant &data = {})
    {
        RouteScript script;
        script.response = SimCloud::answer(code, QStringLiteral("scripted"), data);
        world().cloud().http().script(path, script);
    }
    QString deviceId() { return world().box().deviceId(); }
};

TEST_F(DeviceOperationsFirmwareTest, TheFirstRoadSetsTheStateOnceRoutedAndClearsItOnSuccess)
{
    enterTunnel();
    // The whole record is copied, changed and written back, so the firmware fields not named here
    // keep their values.
    kv::sim::SimBoxState::Firmware firmware = world().boxState()->firmware();
    firmware.latestVersion = QStringLiteral("2.0.0");
    world().boxState()->setFirmware(firmware);
    const QString op = QStringLiteral("ppcUpdateDeviceFWWithDeviceIp");
    // Holds the engine call open so the state can be read in the middle of the update. Otherwise
    // the answer could clear it before the check.
    sim->block(op);
    auto answers = std::make_shared<kv::test::Answers>();
    manager()->updateDeviceFWWithComplation(kv::test::Answers::completion(answers));
    // One blocked call means that routing is over and the engine has been reached; only from then
    // on is the state expected to be set.
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->blockedCount(op) == 1; }));
    EXPECT_TRUE(manager()->updatingFW());
    // The call must go to the local end of the tunnel, although the device record also carries the
    // box's own address.
    EXPECT_EQ(sim->calls(op).value(0).arguments.value(0).toString(), kTunnelEnd);
    sim->unblock(op);
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 1; }));
    EXPECT_EQ(answers->last()->responseCode, 0);
    EXPECT_FALSE(manager()->updatingFW());

    // A failed answer leaves the state until the progress notification reports 100 of 100.
    sim->scriptResult(op, 10001);
    const Outcome failed = runOnce([&](KVResponseBlock done) { manager()->updateDeviceFWWithComplation(done); });
    EXPECT_NE(failed.response->responseCode, 0);
    EXPECT_TRUE(manager()->updatingFW());
    auto listener = std::make_shared<kv::test::RecordingListener>(true);
    manager()->setDelegate(listener);
    const QString progress = QStringLiteral("KVFramework_Updating_FW_ProgressNotifi");
    // Posts the progress the way the manager listens for it. The keys are matched by name, so
    // "alreadNumber" has to stay as spelled.
    const auto notify = [&](int status, int already, int total) {
        kv::NotificationCenter::defaultCenter().post(progress, QVariantMap{{QStringLiteral("taskStatus"), status},
                                                                           {QStringLiteral("alreadNumber"), already},
                                                                           {QStringLiteral("totalNumber"), total}});
    };
    // Three near misses that must leave the state set: a complete count with task status 1, status
    // 2 at 99 of 100, and status 2 with 100 done out of 200. Ending the update takes status 2 and
    // both numbers at 100.
    notify(1, 100, 100);
    notify(2, 99, 100);
    notify(2, 100, 200);
    EXPECT_TRUE(manager()->updatingFW());
    notify(2, 100, 100);
    EXPECT_FALSE(manager()->updatingFW());
    // The delegate hears all four notifications, including the three that did not change the
    // state.
    EXPECT_EQ(listener->calls(KVDeviceListenDelegate::Operation::updatingFWProgress).size(), 4);
    // The listener belongs to this test, so the shared manager must not go on reporting to it.
    manager()->setDelegate(nullptr);

    // Without a box the state is untouched.
    manager()->setUpdatingFW(false);
    // The state was just set to false, so a call that set it before looking for a box would show
    // up here.
    manager()->setCurrentConnectDevice(nullptr);
    manager()->updateDeviceFWWithComplation({});
    EXPECT_FALSE(manager()->updatingFW());
}

TEST_F(DeviceOperationsFirmwareTest, TheSecondRoadKeepsTheStateFromAStartedUpdateUntilItsProgressEnds)
{
    enterGateway();
    const Outcome started = runOnce([&](KVResponseBlock done) {
        manager()->updateDeviceFW2WithToken(kv::test::cloudAccessToken(), deviceId(), QStringLiteral("S1"), done);
    });
    ASSERT_EQ(started.response->responseCode, 0);
    EXPECT_TRUE(manager()->updatingFW());
    // Counted on the cloud's side, which shows that the update really started there and was not
    // merely answered with success.
    EXPECT_EQ(world().cloudDevice().record().firmwareUpdates, 1);

    // A start the cloud refuses clears it.
    const Outcome refused = runOnce([&](KVResponseBlock done) {
        manager()->updateDeviceFW2WithToken(QStringLiteral("not-a-token"), deviceId(), QStringLiteral("S1"), done);
    });
    EXPECT_NE(refused.response->responseCode, 0);
    // The state was still true from the update started above, so false here is the result of the
    // refusal.
    EXPECT_FALSE(manager()->updatingFW());

    struct Case
    {
        const char *name;
        int code;
        QVariant data;
        bool updating;
    };
    // Only a true status with progress below 100 keeps the update running. Progress is read as a
    // number even when it comes as text, so "100" ends it as 100 does. A missing status counts
    // like false, and a malformed or failed answer ends the state as well.
    const Case cases[] = {
        {"running at 99", 0, QVariantMap{{QStringLiteral("status"), true}, {QStringLiteral("progress"), 99}}, true},
        {"done at 100", 0, QVariantMap{{QStringLiteral("status"), true}, {QStringLiteral("progress"), 100}}, false},
        {"progress as text", 0, QVariantMap{{QStringLiteral("status"), true}, {QStringLiteral("progress"), QStringLiteral("100")}}, false},
        {"status false", 0, QVariantMap{{QStringLiteral("status"), false}, {QStringLiteral("progress"), 10}}, false},
        {"no status", 0, QVariantMap{{QStringLiteral("progress"), 10}}, false},
        {"data not an object", 0, QVariantList{1, 2}, false},
        {"failed query", SimCloud::kErrorNoSuchDevice, QVariant(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the opposite of the expected value, so a query that leaves the state alone
        // fails the row. "Running at 99", for example, has to turn false into true.
        manager()->setUpdatingFW(!c.updating);
        answerCloud(kProgressPath, c.code, c.data);
        const Outcome outcome = runOnce([&](KVResponseBlock done) {
            manager()->updateDeviceFW2ProgressWithToken(kv::test::cloudAccessToken(), deviceId(), done);
        });
        // The cloud's code reaches the caller unchanged, also when the query failed.
        EXPECT_EQ(outcome.response->responseCode, c.code);
        EXPECT_EQ(manager()->updatingFW(), c.updating);
    }

    // Guards: the start needs a box, the progress query only the service.
    world().cloud().http().clearScripts();
    manager()->setUpdatingFW(false);
    manager()->setCurrentConnectDevice(nullptr);
    const Outcome noBox = runOnce([&](KVResponseBlock done) {
        manager()->updateDeviceFW2WithToken(kv::test::cloudAccessToken(), deviceId(), QStringLiteral("S1"), done);
    });
    // A start stopped by the guard still calls back, and its response carries the request command
    // so the caller can tell which call it belongs to.
    EXPECT_EQ(noBox.response->requestCommand, 154);
    EXPECT_FALSE(manager()->updatingFW());
    manager()->setPrivateServiceIsStart(false);
    const Outcome stopped = runOnce([&](KVResponseBlock done) {
        manager()->updateDeviceFW2ProgressWithToken(kv::test::cloudAccessToken(), deviceId(), done);
    });
    EXPECT_EQ(stopped.response->responseCode, -10001);
    EXPECT_FALSE(manager()->updatingFW());
}

TEST_F(DeviceOperationsFirmwareTest, OnlyASuccessfulDiskTaskFor1001EndsTheUpdate)
{
    enterTunnel();
    const QString op = QStringLiteral("ppcListenAndStartDeviceTaskWithDeviceStatus");
    struct Case
    {
        const char *name;
        qint64 status;
        bool fails;
        bool updatingAfter;
    };
    // Success and status 1001 are both needed: a refused 1001 leaves the update running, and so
    // does a successful 3001.
    const Case cases[] = {
        {"1001 answered", 1001, false, false},
        {"1001 refused", 1001, true, true},
        {"another status", 3001, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without clearing, the failure scripted for the second row could still answer the third,
        // which would then no longer show that a success with another status keeps the state.
        if (c.fails)
            sim->scriptResult(op, 10001);
        else
            sim->clearScript(op);
        // The listener is only expected to clear the state, so each row has to start with it set.
        manager()->setUpdatingFW(true);
        runOnce([&](KVResponseBlock done) { manager()->listenAndStartTaskWithDeviceStatus(c.status, done); });
        EXPECT_EQ(manager()->updatingFW(), c.updatingAfter);
        // This operation takes the address as its second argument, unlike the update call. The
        // last call is read because those of earlier rows are still in the list.
        EXPECT_EQ(sim->calls(op).last().arguments.value(1).toString(), kTunnelEnd);
    }
}

TEST_F(DeviceOperationsFirmwareTest, TheCloudStatusBecomesAStatusRecord)
{
    enterGateway();
    kv::sim::SimBoxState::Firmware firmware = world().boxState()->firmware();
    firmware.latestVersion = QStringLiteral("2.0.0");
    firmware.latestSize = 1048576;
    firmware.description = QStringLiteral("Faster disks");
    world().boxState()->setFirmware(firmware);
    struct Case
    {
        const char *name;
        qint32 status;
        qint32 diskMode;
        qint32 expectedDiskMode;
        bool versionFields;
    };
    // The box holds the same new firmware in every row, yet its version, size and description are
    // copied only for status 1000. The disk mode is copied only for 3001: with mode 2 on the box,
    // statuses 1000 and 2000 still give 0.
    const Case cases[] = {
        {"disks waiting", 3001, 2, 2, false},
        {"update on offer", 1000, 2, 0, true},
        {"something else", 2000, 2, 0, false},
        {"normal", 0, 0, 0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world().boxState()->setStatus(c.status, c.diskMode);
        // One blank disk is stored before each query, so the empty list checked at the end of the
        // row is the query's doing.
        manager()->setDiskInfoArray({std::make_shared<KVDiskInfo>()});
        const Outcome outcome = runOnce([&](KVResponseBlock done) {
            manager()->getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), deviceId(), done);
        });
        ASSERT_EQ(outcome.response->responseCode, 0);
        // value() yields a null pointer when the data holds another type, so the pointer is
        // asserted before it is read.
        const auto status = outcome.response->responseData.value<KVDeviceStatusInfoPtr>();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->deviceStatus, c.status);
        EXPECT_EQ(status->diskMode, c.expectedDiskMode);
        EXPECT_EQ(status->version, c.versionFields ? QStringLiteral("2.0.0") : QString());
        EXPECT_EQ(status->fileSize, c.versionFields ? 1048576 : 0);
        EXPECT_EQ(status->otaDescription, c.versionFields ? QStringLiteral("Faster disks") : QString());
        EXPECT_TRUE(manager()->diskInfoArray().isEmpty());
    }
    // All four answers came from the cloud; the box's own status operation was never used.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcAcquireDeviceStatusWithDeviceIp")), 0);

    // An answer without "disk_status" reads as status 0.
    answerCloud(kStatusPath, 0, QVariantMap{{QStringLiteral("other"), 1}});
    const Outcome bare = runOnce([&](KVResponseBlock done) {
        manager()->getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), deviceId(), done);
    });
    // A record is still delivered when the field is missing, so callers need not handle a success
    // without data.
    ASSERT_TRUE(bare.response->responseData.value<KVDeviceStatusInfoPtr>());
    EXPECT_EQ(bare.response->responseData.value<KVDeviceStatusInfoPtr>()->deviceStatus, 0);
}

TEST_F(DeviceOperationsFirmwareTest, AFailedCloudAnswerFallsBackToTheBoxAndABoxWithoutRestNeverAsksTheCloud)
{
    enterTunnel();
    const QString op = QStringLiteral("ppcAcquireDeviceStatusWithDeviceIp");
    // The box reports 3001 while the cloud is scripted to fail, so a 3001 in the fallback answer
    // can only have come from the box.
    world().boxState()->setStatus(3001, 1);

    // The tunnel route leaves gateway support off, so this flag is what lets the query try the
    // cloud first.
    manager()->setIsResetApi(true);
    answerCloud(kStatusPath, 30005);
    const Outcome fallback = runOnce([&](KVResponseBlock done) {
        manager()->getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), deviceId(), done);
    });
    EXPECT_EQ(world().cloud().http().requests(kStatusPath).size(), 1);
    EXPECT_EQ(sim->callCount(op), 1);
    EXPECT_EQ(sim->calls(op).value(0).arguments.value(0).toString(), kTunnelEnd);
    // The caller sees only the box's success; the cloud's 30005 is not passed on.
    EXPECT_EQ(fallback.response->responseCode, 0);
    EXPECT_EQ(fallback.response->requestCommand, 20);
    ASSERT_TRUE(fallback.response->responseData.value<KVDeviceStatusInfoPtr>());
    EXPECT_EQ(fallback.response->responseData.value<KVDeviceStatusInfoPtr>()->deviceStatus, 3001);

    manager()->setIsResetApi(false);
    runOnce([&](KVResponseBlock done) {
        manager()->getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), deviceId(), done);
    });
    // Still one cloud request while the engine count rises to two: with the flag off, the query
    // goes straight to the box.
    EXPECT_EQ(world().cloud().http().requests(kStatusPath).size(), 1);
    EXPECT_EQ(sim->callCount(op), 2);

    // The disk list is emptied by every call past the guard, a failing one too, and kept
    // by one that fails the guard.
    const QList<KVDiskInfoPtr> disks{std::make_shared<KVDiskInfo>()};
    enterUnreachable();
    manager()->setDiskInfoArray(disks);
    const Outcome unreachable = runOnce([&](KVResponseBlock done) {
        manager()->getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), deviceId(), done);
    });
    EXPECT_EQ(unreachable.response->requestCommand, 20);
    EXPECT_EQ(unreachable.response->responseCode, -10001);
    EXPECT_TRUE(manager()->diskInfoArray().isEmpty());
    // The unreachable call emptied the list, so it is filled again; otherwise the last check could
    // not show that a stopped service leaves it alone.
    manager()->setDiskInfoArray(disks);
    manager()->setPrivateServiceIsStart(false);
    const Outcome stopped = runOnce([&](KVResponseBlock done) {
        manager()->getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), deviceId(), done);
    });
    // The same code as for the unreachable box, so the response code does not tell the two
    // failures apart; the disk list does.
    EXPECT_EQ(stopped.response->responseCode, -10001);
    EXPECT_EQ(manager()->diskInfoArray().size(), 1);
}

} // namespace
