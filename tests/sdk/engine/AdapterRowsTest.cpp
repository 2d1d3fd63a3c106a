// Every request operation of the service, account, device and scan-code features follows
// the shared conventions: one engine call, the engine's code, the message rule of its row,
// the request's command code (or the row's fixed one).

#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"

namespace {

using kv::test::requestOf;
using Operation = KVResponseInfoPtr (KVConnectImplementation::*)(const KVRequestInfo &);

// Selects how the simulator is scripted for a row: a bare code, or a result that can also carry
// data. It does not alter what is expected of the response.
enum class Shape { Code, Result };
// UnlessBusy differs from Always for one code, 15000, where the message must be absent.
enum class Msg { Always, UnlessBusy, None };

// A row holds all that the loops below need, so a further operation of the same signature is
// covered by adding a line to the table.
struct Row
{
    // Used only to label failures, since every row runs through the same assertions.
    const char *name;
    Operation operation;
    // This text is the key for both scripting the answer and counting the calls, so it must match
    // the engine operation's recorded name exactly. A misspelt one leaves its count at 0 and fails
    // the row.
    const char *engineOperation;
    Shape shape;
    Msg message;
    // Zero means that the response repeats the request's command. A row with another value, such
    // as 100 for the space list, must answer with that value whatever the request asked.
    qint64 fixedCommand = 0;
};

// The two disk task rows share one engine operation. This works because each pass scripts its own
// answer and clears the recorded calls before it runs.
const Row kRows[] = {
    {"start service", &KVConnectImplementation::startServiceWithRequestInfo, "ppcStartServiceWithLogPath", Shape::Code, Msg::None},
    {"stop service", &KVConnectImplementation::stopServiceWithRequestInfo, "ppcStopService", Shape::Code, Msg::Always},
    {"LAN list", &KVConnectImplementation::aquireLocalAreaNetworkDeviceList, "ppcAcquireLocalAreaDeviceList", Shape::Result, Msg::Always},
    {"gateway", &KVConnectImplementation::dynamicSetGatewayWithRequestInfo, "ppcSetGatewayWithWayIp", Shape::Code, Msg::Always},
    {"box address", &KVConnectImplementation::dynamicSetDeviceIpWithRequestInfo, "ppcUpdateDeviceIp", Shape::Code, Msg::Always},
    {"network status", &KVConnectImplementation::getDeviceNetworkStatus, "ppcAcquireDeviceNetworkStatusWithDeviceIp", Shape::Result, Msg::None},
    {"tunnel probe", &KVConnectImplementation::detachTutkConnetState, "ppcDetachTutkConnectState", Shape::Code, Msg::None},
    {"timed tunnel probe", &KVConnectImplementation::detachTutkConnetStateUseTime, "ppcDetachTutkConnectStateWithTime", Shape::Code, Msg::None},
    {"admin password status", &KVConnectImplementation::acquireAdminPasswordStatus, "ppcAcquireAdminPasswordStatusWithDeviceIp", Shape::Result, Msg::None},
    {"set admin password", &KVConnectImplementation::setAdminPasswordWithPassword, "ppcSetDeviceAccountPasswrodWithDeviceIp", Shape::Code, Msg::Always},
    {"login", &KVConnectImplementation::loginDeviceUseDeviceAccountInfo, "ppcLoginDeviceAccountWithDeviceIp", Shape::Code, Msg::UnlessBusy},
    {"delete user", &KVConnectImplementation::adminDeleteUser, "ppcDeleteDeviceAccountWithUserName", Shape::Code, Msg::Always},
    {"reset password", &KVConnectImplementation::adminResetUserPassword, "ppcResetDeviceUserAccountPasswordWithUserName", Shape::Code, Msg::Always},
    {"login history", &KVConnectImplementation::adminGetDeviceAllLoginAccountHistory, "ppcAcquireLoginDeviceAcccountHistoryWithStartIndex", Shape::Result, Msg::Always},
    {"current account", &KVConnectImplementation::currentLoginDeviceAccountInfo, "ppcAcquireCurrentLoginDeviceAccountInfo", Shape::Result, Msg::Always},
    {"my space path", &KVConnectImplementation::getMySpacePath, "ppcAcquireMySpacePath", Shape::Result, Msg::None},
    {"head icon path", &KVConnectImplementation::getUserHeaderIconPath, "ppcAcquireUserHeaerIconPath", Shape::Result, Msg::Always},
    {"head portrait", &KVConnectImplementation::setUserHeadPortrait, "ppcSetUserHeadPortraitWithCache", Shape::Code, Msg::Always},
    {"refresh token", &KVConnectImplementation::refreshDeviceToken, "ppcRefreshDeviceToken", Shape::Code, Msg::None},
    {"device info", &KVConnectImplementation::adminGetDeviceInfo, "ppcAcquireCurrentConnectDeviceInfo", Shape::Result, Msg::UnlessBusy},
    {"modify nickname", &KVConnectImplementation::adminModifyDeviceNickname, "ppcModifyDeviceNickname", Shape::Code, Msg::Always},
    {"restart", &KVConnectImplementation::adminRestartDevice, "ppcRestartDevice", Shape::Code, Msg::Always},
    {"shut down", &KVConnectImplementation::adminShutDownDevice, "ppcShutdownDevice", Shape::Code, Msg::Always},
    {"firmware version", &KVConnectImplementation::getFwVersion, "ppcAcquireFwVersion", Shape::Result, Msg::UnlessBusy},
    {"nickname", &KVConnectImplementation::getDeviceNickname, "ppcAcquireDeviceNickname", Shape::Result, Msg::Always},
    {"device status", &KVConnectImplementation::getDeviceStatus, "ppcAcquireDeviceStatusWithDeviceIp", Shape::Result, Msg::None},
    {"latest firmware", &KVConnectImplementation::getDeviceLastFWVersion, "ppcAcquireLastFwVersion", Shape::Result, Msg::None},
    {"firmware update", &KVConnectImplementation::updateDeviceFW, "ppcUpdateDeviceFWWithDeviceIp", Shape::Result, Msg::Always},
    {"space list", &KVConnectImplementation::getDeviceSpaceList, "ppcAcquireDeviceSpaceList", Shape::Result, Msg::Always, 100},
    {"storage list", &KVConnectImplementation::getDeviceStorageList, "ppcAcquireDeviceStorageList", Shape::Result, Msg::Always, 286},
    {"listening disk task", &KVConnectImplementation::listenAndStartTaskWithDeviceStatus, "ppcListenAndStartDeviceTaskWithDeviceStatus", Shape::Result, Msg::Always},
    {"disk task", &KVConnectImplementation::startDiskTaskWithDeviceStatus, "ppcListenAndStartDeviceTaskWithDeviceStatus", Shape::Result, Msg::Always},
    {"disk rename", &KVConnectImplementation::renameDeviceDiskNickName, "ppcRenameDeviceDiskNicknameWithDeviceIp", Shape::Result, Msg::Always},
    {"send log", &KVConnectImplementation::sendDeviceLog, "ppcSendDeviceLogWithDescri", Shape::Code, Msg::UnlessBusy},
    {"cancel log", &KVConnectImplementation::cancelSendDeviceLogTask, "ppcCancelSendDeviceLogWithTaskFlag", Shape::Code, Msg::None},
    {"QR module", &KVConnectImplementation::startMacScanQRcodeModule, "ppcStartMacScanQRCodeModuleWith", Shape::Code, Msg::Always},
    {"scan init", &KVConnectImplementation::scanCodeInit, "ppcScanCodeInitWithClientID", Shape::Code, Msg::Always},
    {"scan state listener", &KVConnectImplementation::listenMacScanQRcodeStatus, "ppcListenListenMacScanQRcodeStatusWithUniqueString", Shape::Code, Msg::Always},
    {"scan login listener", &KVConnectImplementation::listenMacScanQRcodeLogin, "ppcListenMacScanQRcodeLoginStateWithUniqueString", Shape::Code, Msg::Always},
    {"scan status", &KVConnectImplementation::scanCodeSendStatus, "ppcScanCodeSendStatusWithClientIP", Shape::Code, Msg::Always},
    {"scan login", &KVConnectImplementation::scanCodeLogin, "ppcScanCodeLoginWithClientModel", Shape::Code, Msg::Always},
};

class AdapterRowsTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        // The base set-up comes first so that the adapter is made inside the world it prepares.
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
    }

    // The row's shape has to match the kind of answer its operation asks the engine for. The code
    // is handed over as given, so the caller can expect the very same number in the response.
    void script(const Row &row, qint32 code)
    {
        const QString engineOperation = QString::fromLatin1(row.engineOperation);
        if (row.shape == Shape::Code)
            sim->scriptCode(engineOperation, code);
        else
            sim->scriptResult(engineOperation, code);
    }

    // Held for the whole test, because an adapter that nobody holds is released and stops being
    // the current one.
    std::shared_ptr<KVConnectImplementation> adapter;
};

// Each row runs with three engine codes. Together they show that the code is neither translated
// nor clipped, that the message follows the row's rule, and that no further engine call is made.
TEST_F(AdapterRowsTest, EachRowMakesOneEngineCallAndFollowsItsMessageRule)
{
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const QString engineOperation = QString::fromLatin1(row.engineOperation);
        // For example, the storage list expects 286 although it is asked with 9999, while "login"
        // expects 9999 back.
        const qint64 command = row.fixedCommand ? row.fixedCommand : 9999;
        // 15000 is the code that separates UnlessBusy from Always, 7 is an ordinary failure, and
        // -3 shows that a negative code also passes through unchanged.
        for (const qint32 code : {15000, 7, -3}) {
            SCOPED_TRACE(code);
            script(row, code);
            // Without this the calls of earlier codes and rows would add up, and the counts of one
            // below would fail from the second pass on.
            sim->clearCalls();
            // The request carries no parameters, so every operation must also reach the engine
            // when all its inputs are absent. The outer parentheses are needed because a function
            // call binds tighter than the member pointer operator.
            const KVResponseInfoPtr response = ((*adapter).*row.operation)(requestOf(9999));
            ASSERT_NE(response, nullptr);
            EXPECT_EQ(sim->callCount(engineOperation), 1);
            // The count above proves that the right operation was called; this total proves that
            // nothing else was asked of the engine on the way.
            EXPECT_EQ(sim->calls().size(), 1);
            EXPECT_EQ(response->requestCommand, command);
            EXPECT_EQ(response->responseCode, code);
            // Worked through for "login", which is UnlessBusy: 15000 expects no message, while 7
            // and -3 expect one. An Always row expects a message for all three, and a None row for
            // none.
            const bool expectMessage =
                row.message == Msg::Always || (row.message == Msg::UnlessBusy && code != 15000);
            EXPECT_EQ(!response->responseMessage.isNull(), expectMessage);
            EXPECT_TRUE(response->taskFlagString.isNull());
            EXPECT_FALSE(response->isResponseFromDelete);
        }
    }
}

TEST_F(AdapterRowsTest, WithoutAnEngineEveryRowAnswersTheFailureCode)
{
    // The engine is removed after the adapter was made in SetUp, so the failure answers show that
    // operations look for the engine when they are called rather than holding on to an earlier
    // one.
    KVPPCEngine::install(nullptr);
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const KVResponseInfoPtr response = ((*adapter).*row.operation)(requestOf(9999));
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->responseCode, -10001);
        // A fixed command applies on the failure path as well: the space list answers 100 even
        // when no engine could be asked.
        EXPECT_EQ(response->requestCommand, row.fixedCommand ? row.fixedCommand : 9999);
    }
}

// This operation gets a yes or no from the engine instead of a code, so it has no row in the table
// and is scripted with a boolean.
TEST_F(AdapterRowsTest, BooleanShapeAnswersZeroOrTheFailureCodeWithoutMessage)
{
    const QString same = QStringLiteral("ppcDeviceInSameWifiWithDeviceIp");
    sim->scriptBool(same, false);
    auto response = adapter->deviceInSameWifi(requestOf(1012, {{QStringLiteral("ip"), QStringLiteral("10.0.0.2")}}));
    EXPECT_EQ(response->responseCode, -10001);
    // A plain "no" shares -10001 with the adapter's own failure, but it has no message, whereas
    // the adapter's failure response carries one.
    EXPECT_TRUE(response->responseMessage.isNull());
    sim->scriptBool(same, true);
    // The address is given as the number 42 this time. It is the second recorded call, so the
    // argument check has to look at the last one.
    response = adapter->deviceInSameWifi(requestOf(1012, {{QStringLiteral("ip"), 42}}));
    EXPECT_EQ(response->responseCode, 0);
    // The address is handed over in its text form, whatever it was given as.
    EXPECT_EQ(sim->calls(same).last().arguments, QVariantList{QStringLiteral("42")});
}

} // namespace
