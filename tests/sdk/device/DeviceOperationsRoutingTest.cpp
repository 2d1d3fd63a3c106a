// The device operations' one routing rule, row by row: guards, the gateway, the route
// switch, where isResetApi sends shape A, and the failure replies.

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "tests/sdk/device/DeviceOperationsFixture.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

using kv::test::Outcome;
using kv::test::runOnce;
using M = KVDeviceManager;

// What an operation checks before it sends anything: nothing, that the private service is started,
// or that and a current box. A failed check answers inside the call with the row's code.
enum class Guard { None, Service, ServiceAndDevice };
// The road a command takes. A goes to REST on a gateway box or when isResetApi is set, otherwise
// to the engine. B goes to REST and C to the engine, both after a route switch when the box is no
// gateway. D goes to REST and E to the engine, and neither is held to the failed-switch rule
// below. N has no guard and goes to REST if it has a marker. Special rows choose in their own way.
enum class Shape { A, B, C, D, E, N, Special };

// One operation as the table tests see it. The tests filter rows by guard and shape and derive
// from those two what must happen, so a wrong value here changes which rules the operation is held
// to.
struct Row
{
    const char *name;
    // The requestCommand expected in a failure reply. Rows with Guard::None are left out of the
    // checks that compare it, so their value has no effect.
    qint64 code;
    Guard guard;
    Shape shape;
    // Takes the completion as a parameter, so the same row can be run with a counting one, a
    // waiting one or none.
    std::function<void(M &, KVResponseBlock)> call;
    // Null if the row names no engine operation; engineCalls() then gives 0 and the engine check
    // is skipped or holds trivially.
    const char *engineOp = nullptr; // the peer engine operation the command ends in
    // Several rows share a marker, such as "get_info" and "get_list", so the recorded requests
    // have to be cleared before a row is judged by it.
    const char *restMarker = nullptr; // a part of the REST request's path or query
};

const QString kDev = QStringLiteral("/dev/sda1");

// Builds the table anew on each call. The lambdas copy the box id, so the rows stay usable after
// the argument is gone. A new row is picked up by the table tests without further changes; one
// with neither an engine operation nor a marker is checked for its answers but not for its road.
std::vector<Row> rows(const QString &box)
{
    const Guard S = Guard::Service;
    const Guard SD = Guard::ServiceAndDevice;
    return {
        {"admin password status", 300, SD, Shape::C, [](M &m, KVResponseBlock b) { m.acquireAdminPasswordStatus(b); },
         "ppcAcquireAdminPasswordStatusWithDeviceIp"},
        {"set admin password", 301, SD, Shape::C,
         [](M &m, KVResponseBlock b) { m.setAdminPasswordWithPassword(QStringLiteral("pw1"), b); },
         "ppcSetDeviceAccountPasswrodWithDeviceIp"},
        {"details", 118, S, Shape::A, [](M &m, KVResponseBlock b) { m.adminGetDeviceInfoComplation(b); },
         "ppcAcquireCurrentConnectDeviceInfo", "get_info"},
        {"online", 911, S, Shape::D, [box](M &m, KVResponseBlock b) { m.getDeviceOnlineStatusWithDeviceId(box, b); },
         nullptr, "devOnlineStatus"},
        {"nickname", 151, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getDeviceNicknameComplation(b); },
         "ppcAcquireDeviceNickname", "get_nick"},
        {"set nickname", 152, S, Shape::A,
         [](M &m, KVResponseBlock b) { m.adminModifyDeviceNickname(QStringLiteral("Den"), b); },
         "ppcModifyDeviceNickname", "admin_set_nick"},
        {"SMB", 172, SD, Shape::B, [](M &m, KVResponseBlock b) { m.getSmbInfo(b); }, nullptr, "get_smb_info"},
        {"set SMB", 171, SD, Shape::B,
         [](M &m, KVResponseBlock b) { m.setSmbStatus(1, QStringLiteral("admin"), QStringLiteral("simadmin"), b); },
         nullptr, "set_smb"},
        {"danger list", 874, S, Shape::B, [](M &m, KVResponseBlock b) { m.getMonitorDangerList(b); }, nullptr,
         "get_monitor_danger_list"},
        {"system disk capacity", 875, S, Shape::B, [](M &m, KVResponseBlock b) { m.getMonitorSysDiskCapacity(b); },
         nullptr, "get_monitor_sys_disk_capacity"},
        {"disk health", 876, S, Shape::B, [](M &m, KVResponseBlock b) { m.getMonitorDiskInfo(b); }, nullptr,
         "get_monitor_disk_info"},
        {"performance", 877, S, Shape::B, [](M &m, KVResponseBlock b) { m.getPerformanceParameter(b); }, nullptr,
         "get_performance_parameter"},
        {"restart", 326, S, Shape::A, [](M &m, KVResponseBlock b) { m.adminRestartDeviceComplation(b); },
         "ppcRestartDevice", "admin_reboot"},
        {"shutdown", 437, SD, Shape::A, [](M &m, KVResponseBlock b) { m.adminShutDownDevice(b); }, "ppcShutdownDevice",
         "admin_shutdown"},
        {"LED", 906, S, Shape::B, [](M &m, KVResponseBlock b) { m.getLedStatus(b); }, nullptr, "get_led_control"},
        {"set LED", 907, S, Shape::B, [](M &m, KVResponseBlock b) { m.setLedStatus(1, b); }, nullptr, "set_led_control"},
        {"fan", 914, S, Shape::B, [](M &m, KVResponseBlock b) { m.getFanStartTemperature(b); }, nullptr,
         "get_fan_start_temperature"},
        {"set fan", 915, S, Shape::B, [](M &m, KVResponseBlock b) { m.setFanStartTemperature(50, b); }, nullptr,
         "set_fan_start_temperature"},
        {"storage list", 286, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getDeviceStorageListComplation(b); },
         "ppcAcquireDeviceStorageList", "get_list"},
        {"disk task listener", 173, SD, Shape::C,
         [](M &m, KVResponseBlock b) { m.listenAndStartTaskWithDeviceStatus(3001, b); },
         "ppcListenAndStartDeviceTaskWithDeviceStatus"},
        {"disk task", 173, SD, Shape::C,
         [](M &m, KVResponseBlock b) { m.startDiskTaskWithDeviceStatus(3001, kDev, QStringLiteral("SIMDISK1"), b); },
         "ppcListenAndStartDeviceTaskWithDeviceStatus"},
        {"system disk", 908, SD, Shape::D, [](M &m, KVResponseBlock b) { m.setSystemDiskWithDev(kDev, b); }, nullptr,
         "set_sys_disk"},
        {"repair disk", 909, SD, Shape::D, [](M &m, KVResponseBlock b) { m.repairDiskWithDev(kDev, 1, b); }, nullptr,
         "repairDisk"},
        {"eject disk", 912, SD, Shape::D, [](M &m, KVResponseBlock b) { m.ejectDiskWithDev(kDev, b); }, nullptr,
         "ejectDisk"},
        {"format", 913, SD, Shape::D, [](M &m, KVResponseBlock b) { m.formatDiskWithComplation(b); }, nullptr,
         "formatDisk"},
        {"task progress", 910, SD, Shape::D,
         [](M &m, KVResponseBlock b) { m.queryTaskProgressWithTaskId(QStringLiteral("T1"), b); }, nullptr,
         "queryTaskProgress"},
        {"system disk progress", 910, SD, Shape::D, [](M &m, KVResponseBlock b) { m.queryDiskSysProgressWithDiskType(2, b); },
         nullptr, "queryDiskSysProgress"},
        {"network", 864, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getDeviceNetworkStatus(true, b); },
         "ppcAcquireDeviceNetworkStatusWithDeviceIp", "get_status"},
        {"firmware version", 18, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getFwVersionComplation(b); },
         "ppcAcquireFwVersion", "get_version"},
        {"latest firmware", 153, SD, Shape::A,
         [](M &m, KVResponseBlock b) { m.getLastDeviceFW_versionWithLanguage(QStringLiteral("en"), b); },
         "ppcAcquireLastFwVersion", "get_latest"},
        {"firmware update", 154, SD, Shape::C, [](M &m, KVResponseBlock b) { m.updateDeviceFWWithComplation(b); },
         "ppcUpdateDeviceFWWithDeviceIp"},
        {"firmware update over REST", 154, SD, Shape::D,
         [box](M &m, KVResponseBlock b) {
             // Shares code 154 with the engine update above, but goes to REST whatever isResetApi
             // says, hence shape D and a marker in place of an engine operation.
             m.updateDeviceFW2WithToken(kv::test::cloudAccessToken(), box, QStringLiteral("S1"), b);
         },
         nullptr, "updateFW"},
        {"firmware progress", 154, S, Shape::D,
         [box](M &m, KVResponseBlock b) { m.updateDeviceFW2ProgressWithToken(kv::test::cloudAccessToken(), box, b); },
         nullptr, "queryProgress"},
        {"automatic update setting", 0, Guard::None, Shape::N, [](M &m, KVResponseBlock b) { m.getAutoUpSettingWithComplation(b); },
         nullptr, "getAutoUpSetting"},
        {"automatic update", 0, Guard::None, Shape::N,
         [box](M &m, KVResponseBlock b) { m.updateAutoUpWithStatus(true, box, b); }, nullptr, "updateAutoUp"},
        {"history", 426, S, Shape::A,
         [](M &m, KVResponseBlock b) { m.adminGetDeviceAllLoginAccountHistoryWithStartIndex(0, 20, b); },
         "ppcAcquireLoginDeviceAcccountHistoryWithStartIndex", "admin_get_login_history"},
        {"assistance", 0, Guard::None, Shape::N, [box](M &m, KVResponseBlock b) { m.getDeviceAssistStatusWithDeviceId(box, b); },
         nullptr, "deviceAssistStatus"},
        {"switch assistance", 0, Guard::None, Shape::N,
         [box](M &m, KVResponseBlock b) { m.updateDeviceAssitWithStatus(true, box, b); }, nullptr, "deviceAssit?"},
        {"token refresh", 427, SD, Shape::A, [](M &m, KVResponseBlock b) { m.refreshTokenComplation(b); },
         "ppcRefreshDeviceToken", "refresh_token"},
        {"signed-in user", 428, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getCurrentLoginAccountInfoComplation(b); },
         "ppcAcquireCurrentLoginDeviceAccountInfo", "get_info"},
        {"head portrait path", 439, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getUserHeaderIconPathComplation(b); },
         "ppcAcquireUserHeaerIconPath", "get_image"},
        {"users without cloud account", 411, S, Shape::B,
         [](M &m, KVResponseBlock b) { m.adminGetUnbindCloudAccountUserListComplation(b); }, nullptr,
         "admin_get_no_bind_user_list"},
        {"used capacity", 873, SD, Shape::B, [](M &m, KVResponseBlock b) { m.getUsedCapacityWithUserId(QStringLiteral("42"), b); },
         nullptr, "cloud_get_user_capacity"},
        {"delete user", 406, S, Shape::A, [](M &m, KVResponseBlock b) { m.adminDeleteUser(QStringLiteral("guest"), b); },
         "ppcDeleteDeviceAccountWithUserName", "admin_delete"},
        {"my space", 50, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getMySpacePathComplation(b); },
         "ppcAcquireMySpacePath", "get_space_list"},
        {"device status", 20, SD, Shape::Special,
         [box](M &m, KVResponseBlock b) { m.getDeviceStatusWithCloudAccessToken(kv::test::cloudAccessToken(), box, b); }},
        {"space list", 100, SD, Shape::A, [](M &m, KVResponseBlock b) { m.getDeviceSpaceListComplation(b); },
         "ppcAcquireDeviceSpaceList", "get_list"},
        {"space list from cache", 100, Guard::None, Shape::N,
         [](M &m, KVResponseBlock b) { m.getDeviceSpaceListFromCacheWithComplation(b); }},
        {"disk rename", 173, SD, Shape::Special,
         [](M &m, KVResponseBlock b) { m.renameDeviceDiskNickName(QStringLiteral("Main"), kDev, QStringLiteral("SIMDISK1"), b); }},
        {"problem report", 0, Guard::None, Shape::N,
         [](M &m, KVResponseBlock b) { m.sendDeviceLog(QStringLiteral("it hums"), QStringLiteral("me@example"), b); },
         nullptr, "setLogReport"},
        {"scan init", 332, SD, Shape::E,
         [](M &m, KVResponseBlock b) { m.scanCodeInitWithClientID(QStringLiteral("C1"), QStringLiteral("5"), b); },
         "ppcScanCodeInitWithClientID"},
        {"scan status", 842, SD, Shape::E,
         [](M &m, KVResponseBlock b) { m.scanCodeSendStatusWithClientIP(QStringLiteral("10.0.0.9"), QStringLiteral("C1"), 1, b); },
         "ppcScanCodeSendStatusWithClientIP"},
        {"scan login", 829, SD, Shape::E,
         [](M &m, KVResponseBlock b) {
             // The values are fillers: the table checks that the command reaches the engine once,
             // not what it carries.
             m.scanCodeLoginWithClientModel(QStringLiteral("PC"), 2, QStringLiteral("10.0.0.9"), QStringLiteral("C1"),
                                            QStringLiteral("linux"), b);
         },
         "ppcScanCodeLoginWithClientModel"},
        {"QR module", 465, S, Shape::E,
         [](M &m, KVResponseBlock b) { m.startScanQRcodeModuleWithCertCachePath(QStringLiteral("/tmp/c"), QStringLiteral("U1"), b); },
         "ppcStartMacScanQRCodeModuleWith"},
        {"QR status listener", 466, S, Shape::E,
         [](M &m, KVResponseBlock b) { m.addScanQRcodeStatusListenerWithClientUnique(QStringLiteral("U1"), {}, b); },
         "ppcListenListenMacScanQRcodeStatusWithUniqueString"},
        {"QR login listener", 467, S, Shape::E,
         [](M &m, KVResponseBlock b) { m.addScanQRcodeLoginListenerWithClientUnique(QStringLiteral("U1"), {}, b); },
         "ppcListenMacScanQRcodeLoginStateWithUniqueString"},
    };
}

// start() serves the tests that care whether an answer came before the call returned; runOnce
// serves those that just need the answer.
class DeviceOperationsRoutingTest : public kv::test::DeviceOperationsFixture
{
protected:
    // A call whose completion is counted, and whether it came before the call returned.
    struct Sync
    {
        // True while the operation is still on the stack. A guard failure ends with calls 1 and
        // duringCall 1; a routed call returns with both at 0 and later reaches calls 1 with
        // duringCall still 0.
        bool inCall = true;
        int calls = 0;
        int duringCall = 0;
        KVResponseInfoPtr last;
    };
    std::shared_ptr<Sync> start(const Row &row)
    {
        // Held by the completion as well, because an answer may come long after start() has
        // returned.
        auto sync = std::make_shared<Sync>();
        row.call(*manager(), [sync](const KVResponseInfoPtr &response) {
            ++sync->calls;
            sync->duringCall += sync->inCall ? 1 : 0;
            sync->last = response;
        });
        // Has to follow the call directly: cleared earlier, an immediate answer would be counted
        // as a late one.
        sync->inCall = false;
        return sync;
    }
    // Counts since the simulator started, not since the last row, so callers compare a value taken
    // before with one taken after.
    int engineCalls(const Row &row) const { return row.engineOp ? sim->callCount(QLatin1String(row.engineOp)) : 0; }
};

void expectFailureReply(const KVResponseInfoPtr &response, qint64 code)
{
    // Leaves this helper alone when there is no reply, which keeps the lines below from reading
    // through a null pointer; the calling test goes on.
    ASSERT_TRUE(response);
    EXPECT_EQ(response->requestCommand, code);
    EXPECT_EQ(response->responseCode, -10001);
    EXPECT_EQ(response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(-10001));
    // The data must be an invalid QVariant, so a failure is told apart from an answer with an
    // empty list or map.
    EXPECT_FALSE(response->responseData.isValid());
}

TEST_F(DeviceOperationsRoutingTest, WithTheServiceStoppedEveryGuardedRowAnswersItsCodeAtOnceAndSendsNothing)
{
    // A working route is set up first, so the stopped service is the one reason left for a row to
    // fail.
    enterTunnel();
    manager()->setPrivateServiceIsStart(false);
    for (const Row &row : rows(world().box().deviceId())) {
        if (row.guard == Guard::None)
            continue;
        SCOPED_TRACE(row.name);
        // Taken per row and compared after the drain, so a request sent late is still charged to
        // the row that caused it.
        const Traffic before = traffic();
        const auto sync = start(row);
        // Checked before any event is processed: the refusal has to come from within the call.
        EXPECT_EQ(sync->duringCall, 1);
        kv::test::drainEvents();
        // Checked again after the drain, since a guard that answers and then lets the operation go
        // on would give a second answer.
        EXPECT_EQ(sync->calls, 1);
        expectFailureReply(sync->last, row.code);
        EXPECT_EQ(traffic(), before);
    }
    // The operations that answer something else fail their own way.
    EXPECT_FALSE(manager()->deviceSupportModuleWithType(1));
    manager()->distoryScanQRcodeModule();
    // Without a completion there is nothing to hear, so the untouched engine count is the
    // evidence.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDistoryMacScanQRcodeModule")), 0);
}

TEST_F(DeviceOperationsRoutingTest, WithoutABoxRowsThatNeedOneFailWhileTheOthersGoOn)
{
    manager()->setIsSupportNetworkApi(true); // no switch needed for the rows that go on
    for (const Row &row : rows(world().box().deviceId())) {
        if (row.guard == Guard::None)
            continue;
        SCOPED_TRACE(row.name);
        const Traffic before = traffic();
        const auto sync = start(row);
        if (row.guard == Guard::ServiceAndDevice) {
            EXPECT_EQ(sync->duringCall, 1);
            expectFailureReply(sync->last, row.code);
            kv::test::drainEvents();
            EXPECT_EQ(traffic(), before);
        } else {
            // A row that needs no box passes its guard and answers later. Any answer will do here,
            // a success or an error, as the guard is what is being tested.
            EXPECT_EQ(sync->duringCall, 0);
            EXPECT_TRUE(kv::test::waitUntil([&] { return sync->calls > 0; }, 15000));
        }
        kv::test::drainEvents();
        // Holds for both kinds of row: exactly one answer, however it came.
        EXPECT_EQ(sync->calls, 1);
    }
    EXPECT_FALSE(manager()->deviceSupportModuleWithType(1));
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDeviceIsSupportModuleWithType")), 0);
}

TEST_F(DeviceOperationsRoutingTest, OnAGatewayBoxShapesAAndBGoToRestWithoutTheRouteSwitch)
{
    enterGateway();
    // With false, a box behind a tunnel would get shape A through the engine. Setting it here
    // shows that the gateway is decided on before this flag is looked at.
    manager()->setIsResetApi(false);
    QList<kv::sim::SimBoxState::Account> accounts = world().boxState()->accounts();
    kv::sim::SimBoxState::Account guest;
    // The "delete user" row removes the account named "guest", and this test demands code 0 from
    // every row it runs, so the account has to exist first.
    guest.userId = 7;
    guest.userName = QStringLiteral("guest");
    accounts.append(guest);
    world().boxState()->setAccounts(accounts);
    for (const Row &row : rows(world().box().deviceId())) {
        if (row.shape != Shape::A && row.shape != Shape::B)
            continue;
        SCOPED_TRACE(row.name);
        // Clears both servers, so a request that matches the marker can only come from this row.
        world().box().http().clearRequests();
        world().cloud().http().clearRequests();
        // A route switch would show as a tunnel call or as a new address given to the engine. Both
        // counts are noted here and must not move.
        const int tunnelCalls = tunnels->calls().size();
        const int addressCalls = sim->callCount(QStringLiteral("ppcUpdateDeviceIp"));
        const Outcome outcome = runOnce([&](KVResponseBlock done) { row.call(*manager(), done); });
        EXPECT_EQ(outcome.response->responseCode, 0) << outcome.response->description().toStdString();
        EXPECT_TRUE(requested(QLatin1String(row.restMarker)));
        EXPECT_EQ(engineCalls(row), 0);
        EXPECT_EQ(tunnels->calls().size(), tunnelCalls);
        EXPECT_EQ(sim->callCount(QStringLiteral("ppcUpdateDeviceIp")), addressCalls);
    }
}

TEST_F(DeviceOperationsRoutingTest, ThroughTheTunnelEveryRowEndsOnItsRoadAndIsResetApiSendsShapeAToRest)
{
    enterTunnel();
    // Both rounds run the same table behind the same tunnel, so a difference in road comes from
    // isResetApi alone.
    for (bool resetApi : {true, false}) {
        SCOPED_TRACE(resetApi ? "REST box" : "engine box");
        manager()->setIsResetApi(resetApi);
        for (const Row &row : rows(world().box().deviceId())) {
            // These rows choose their road by rules of their own, which the shape formula below
            // does not describe.
            if (row.shape == Shape::Special)
                continue;
            SCOPED_TRACE(row.name);
            world().box().http().clearRequests();
            world().cloud().http().clearRequests();
            // The two disk task rows end in the same engine operation, and both rounds add to one
            // record, so the growth is what counts.
            const int before = engineCalls(row);
            // The answer is ignored: the road is tested here, and a row may well fail on the box's
            // data, such as deleting an account that is not there.
            runOnce([&](KVResponseBlock done) { row.call(*manager(), done); });
            // Example: "storage list" has shape A. In the first round it must request "get_list"
            // and add 0 engine calls; in the second it must not request it and must add 1. "SMB"
            // has shape B and goes to REST in both. The cached space list has shape N and no
            // marker, so it counts as not REST and neither check below applies.
            const bool toRest = row.shape == Shape::B || row.shape == Shape::D ||
                                (row.shape == Shape::N && row.restMarker) || (row.shape == Shape::A && resetApi);
            if (row.restMarker) {
                // An equality, so it also fails when a row that belongs to the engine sends a REST
                // request as well.
                EXPECT_EQ(requested(QLatin1String(row.restMarker)), toRest);
            }
            if (row.engineOp) {
                EXPECT_EQ(engineCalls(row) - before, toRest ? 0 : 1);
            }
            // The command engine is pointed at the box the switch chose.
            if (row.shape == Shape::A || row.shape == Shape::C) {
                EXPECT_EQ(sim->deviceIp(), kTunnelEnd);
            }
        }
    }
}

TEST_F(DeviceOperationsRoutingTest, AFailedRouteSwitchAnswersTheRowsCodeAndSendsNothing)
{
    enterUnreachable();
    // Both kinds of tunnel are made to fail, so no second attempt over the other kind can rescue
    // the route.
    tunnels->failOpens(QStringLiteral("dmKalayStartNormalTunnelWithP2PUUID"), QStringLiteral("no box"));
    tunnels->failOpens(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID"), QStringLiteral("no box"));
    for (bool resetApi : {true, false}) {
        manager()->setIsResetApi(resetApi);
        for (const Row &row : rows(world().box().deviceId())) {
            // Shapes D, E and N are passed over because this rule makes no promise about them.
            if (row.shape != Shape::A && row.shape != Shape::B && row.shape != Shape::C && row.shape != Shape::Special)
                continue;
            // With a REST interface the status comes from the cloud, without any switch.
            if (row.code == 20 && resetApi)
                continue;
            SCOPED_TRACE(row.name);
            // The requests are not cleared in this test, so the number before the call is the
            // reference.
            const qsizetype boxRequests = world().box().http().requests().size();
            const int before = engineCalls(row);
            const Outcome outcome = runOnce([&](KVResponseBlock done) { row.call(*manager(), done); });
            // The reply must carry the row's own code and not that of the step that failed
            // underneath, so callers can tell which of their operations it answers.
            expectFailureReply(outcome.response, row.code);
            EXPECT_EQ(world().box().http().requests().size(), boxRequests);
            EXPECT_EQ(engineCalls(row), before);
        }
    }
    EXPECT_FALSE(manager()->updatingFW()); // the first-road update never started
}

TEST_F(DeviceOperationsRoutingTest, NetworkStatusGivesTheEngineTheBoxAddressOnlyWhenAsked)
{
    enterTunnel();
    const QString op = QStringLiteral("ppcAcquireDeviceNetworkStatusWithDeviceIp");
    // The calls run one after the other, so calls[0] below belongs to false and calls[1] to true.
    runOnce([&](KVResponseBlock done) { manager()->getDeviceNetworkStatus(false, done); });
    runOnce([&](KVResponseBlock done) { manager()->getDeviceNetworkStatus(true, done); });
    const auto calls = sim->calls(op);
    ASSERT_EQ(calls.size(), 2);
    // The route is the same in both cases; the flag changes just the argument. Not asked for, the
    // address goes out as an empty string.
    EXPECT_EQ(calls[0].arguments.value(0).toString(), QStringLiteral(""));
    EXPECT_EQ(calls[1].arguments.value(0).toString(), kTunnelEnd);
}

TEST_F(DeviceOperationsRoutingTest, TheSignedInAccountIsKeptOnlyFromASuccessfulAnswer)
{
    enterTunnel();
    manager()->setIsResetApi(true);
    const Outcome ok = runOnce([&](KVResponseBlock done) { manager()->getCurrentLoginAccountInfoComplation(done); });
    ASSERT_EQ(ok.response->responseCode, 0);
    const auto kept = manager()->currentDeviceAccountInfo();
    ASSERT_TRUE(kept);
    // Equal as pointers: the manager keeps the very object it gave to the completion, so a change
    // made through one is seen through the other.
    EXPECT_EQ(kept, ok.response->responseData.value<KVDeviceAccountModelPtr>());

    // A failing engine answer leaves it.
    manager()->setIsResetApi(false);
    // Makes the engine answer this operation with a code other than 0.
    sim->scriptResult(QStringLiteral("ppcAcquireCurrentLoginDeviceAccountInfo"), 10010);
    const Outcome failed = runOnce([&](KVResponseBlock done) { manager()->getCurrentLoginAccountInfoComplation(done); });
    EXPECT_NE(failed.response->responseCode, 0);
    // The same pointer as before, so a failure neither clears the account nor puts an empty one in
    // its place.
    EXPECT_EQ(manager()->currentDeviceAccountInfo(), kept);

    // Without a completion the account is still kept.
    manager()->setIsResetApi(true);
    manager()->getCurrentLoginAccountInfoComplation({});
    // There is no completion to wait on. A new successful answer brings a new object, so the
    // pointer changes even when the account is the same.
    EXPECT_TRUE(kv::test::waitUntil([&] { return manager()->currentDeviceAccountInfo() != kept; }));
}

TEST_F(DeviceOperationsRoutingTest, ADiskRenameEmptiesTheDiskListOnlyOnSuccessAndSendsAGatewayNoDiskId)
{
    // One blank entry is enough, as the checks look at whether the list was emptied and not at
    // what it holds.
    const QList<KVDiskInfoPtr> disks{std::make_shared<KVDiskInfo>()};

    enterGateway();
    manager()->setDiskInfoArray(disks);
    const Outcome gateway = runOnce([&](KVResponseBlock done) {
        manager()->renameDeviceDiskNickName(QStringLiteral("Main"), kDev, QStringLiteral("SIMDISK1"), done);
    });
    ASSERT_EQ(gateway.response->responseCode, 0);
    EXPECT_TRUE(manager()->diskInfoArray().isEmpty());
    // Guards the loop below: with no rename request at all, its check would not run and the test
    // would pass without having proved anything.
    bool found = false;
    for (const auto &request : world().cloud().http().requests()) {
        if (!request.target.contains(QLatin1String("rename")))
            continue;
        found = true;
        // The caller did pass the disk id, so its absence from the body shows that it was dropped
        // for the gateway.
        EXPECT_FALSE(request.body.contains("SIMDISK1")) << request.body.toStdString();
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcRenameDeviceDiskNicknameWithDeviceIp")), 0);

    // Over the engine, a refused rename leaves the list as it was.
    enterTunnel();
    // Filled again because the successful rename above emptied it; otherwise a list left alone
    // could not be told from one that was cleared.
    manager()->setDiskInfoArray(disks);
    sim->scriptResult(QStringLiteral("ppcRenameDeviceDiskNicknameWithDeviceIp"), 10204);
    const Outcome refused = runOnce([&](KVResponseBlock done) {
        manager()->renameDeviceDiskNickName(QStringLiteral("Main"), kDev, QStringLiteral("SIMDISK1"), done);
    });
    EXPECT_NE(refused.response->responseCode, 0);
    EXPECT_EQ(manager()->diskInfoArray().size(), 1);
    const auto calls = sim->calls(QStringLiteral("ppcRenameDeviceDiskNicknameWithDeviceIp"));
    ASSERT_EQ(calls.size(), 1);
    // The opposite of the gateway: the engine does get the disk id. The argument's position is
    // left open.
    EXPECT_TRUE(calls[0].arguments.contains(QStringLiteral("SIMDISK1")));
}

} // namespace

namespace {

TEST_F(DeviceOperationsRoutingTest, RowsWithoutACompletionStillRunOnEveryRoad)
{
    // Built once and used on every road, so the same rows meet each branch.
    const std::vector<Row> table = rows(world().box().deviceId());
    const auto callAll = [&] {
        for (const Row &row : table)
            row.call(*manager(), {});
    };
    // The order walks through the places where an answer is given: the guard with the service
    // stopped, the failed route switch, REST through the gateway, and last the engine through the
    // tunnel.
    manager()->setPrivateServiceIsStart(false);
    callAll();
    // Needed before the later roads: with the service still stopped, guarded rows would fail at
    // the guard again and not reach them.
    manager()->setPrivateServiceIsStart(true);
    enterUnreachable();
    callAll();
    enterGateway();
    callAll();
    enterTunnel();
    // Sends shape A to the engine in this pass; the gateway pass has already taken it over REST.
    manager()->setIsResetApi(false);
    callAll();
    // REST calls go out and their answers are dropped; engine commands that need a
    // completion refuse to run without one, as the engine does for any missing argument.
    EXPECT_TRUE(kv::test::waitUntil([&] { return requested(QStringLiteral("get_smb_info")); }));
    // After everything above, a call that does have a completion still gets its own answer, told
    // by its code 18.
    EXPECT_EQ(runOnce([&](KVResponseBlock done) { manager()->getFwVersionComplation(done); }).response->requestCommand, 18);
    // All of it ends: nothing is left running for whatever comes next.
    EXPECT_TRUE(settle());
}

} // namespace
