// Every command of the service, account, device and scan-code features refuses a missing
// required argument the same way: the parameter line with its own code, no request, no
// callback, no engine call and no task flag used.

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/Wait.h"

#include <atomic>
#include <memory>

namespace {

// Which argument of a call is left out; -1 leaves none out.
struct Leave
{
    // Counts the required arguments from 0 in the order a row's lambda numbers them. -1 works as
    // "none" because the lambdas pass 0 or more.
    int index;
    // A text that is left out is a null QString, not an empty one. The others are all the same
    // "x", which is enough because these tests look at refusal and not at content.
    QString text(int i) const { return index == i ? QString() : QStringLiteral("x"); }
    // Templated so that it serves the completion and the progress handler alike. Leaving one out
    // hands over a default-constructed, empty callback.
    template<typename Callback>
    Callback callback(int i, Callback given) const
    {
        return index == i ? Callback() : given;
    }
    // What is left out here is the record itself, as a null pointer. When present it is a new
    // record with no field filled in, so a row passes only if the command accepts such a record.
    KVDeviceInfoPtr device(int i) const { return index == i ? nullptr : std::make_shared<KVDeviceInfo>(); }
    // Works like device(): the account record is either null or newly made, with neither name nor
    // password set.
    KVDeviceAccountModelPtr account(int i) const
    {
        return index == i ? nullptr : std::make_shared<KVDeviceAccountModel>();
    }
};

using Call = std::function<KVRequestInfoPtr(KVConnectCommandSendEngine &, const Leave &, KVResponseBlock,
                                            KVProgressHandler)>;

// One command together with what a refusal of it must look like. The same rows serve both tests:
// once with each required argument removed in turn, once with nothing removed.
struct Row
{
    const char *name;
    // Expected in two places: inside the logged parameter line when the call is refused, and as
    // requestCommand when it is accepted.
    qint64 code;
    // Must equal the number of positions the lambda asks Leave about. One too many makes a call
    // with nothing missing, which returns a request and fails the test; one too few leaves the
    // last argument, often the callback, untried.
    int required; // how many arguments are required
    // Receives both handlers and passes on the kind its command takes, so completion and progress
    // commands share one signature.
    Call call;
};

// The numbers given to text(), device(), account() and callback() run from 0 without gaps. Values
// written out directly are arguments whose absence is not tried: "scan login" has texts 0 to 4 and
// callback 5, which makes 6 required, while the bare QString() between them may stay empty. Codes
// may repeat, as 173 does for the disk commands, so the name is what tells rows apart in a
// failure.
const Row kRows[] = {
    // Service, network and LAN
    {"start service", 1, 1, [](auto &e, auto &l, auto c, auto) { return e.dmNasStartServiceWithCompletion(l.callback(0, c)); }},
    {"stop service", 2, 1, [](auto &e, auto &l, auto c, auto) { return e.dmNasStopServiceWithCompletion(l.callback(0, c)); }},
    {"listen state", 859, 1, [](auto &e, auto &l, auto c, auto) { return e.setPrivateServiceListenState(true, l.callback(0, c)); }},
    {"LAN list", 3, 1, [](auto &e, auto &l, auto c, auto) { return e.aquireLocalAreaNetworkDeviceList(l.callback(0, c)); }},
    {"gateway", 5, 2, [](auto &e, auto &l, auto c, auto) { return e.dynamicSetGatewayWithGatewayIp(l.text(0), l.callback(1, c)); }},
    {"box address", 6, 2, [](auto &e, auto &l, auto c, auto) { return e.dynamicSetDeviceIpWithIp(l.text(0), l.callback(1, c)); }},
    {"network status", 864, 1, [](auto &e, auto &l, auto c, auto) { return e.getDeviceNetworkStatusWithDeviceIp(QStringLiteral("x"), l.callback(0, c)); }},
    // Device accounts and administration
    {"admin password status", 300, 2, [](auto &e, auto &l, auto c, auto) { return e.acquireAdminPasswordStatusWithDeviceInfo(l.device(0), l.callback(1, c)); }},
    {"set admin password", 301, 3, [](auto &e, auto &l, auto c, auto) { return e.setAdminPasswordWithPassword(l.text(0), l.device(1), l.callback(2, c)); }},
    {"login", 404, 3, [](auto &e, auto &l, auto c, auto) { return e.loginDeviceWithDeviceAccountInfo(l.account(0), {}, {}, {}, l.device(1), l.callback(2, c)); }},
    {"logout", 14, 1, [](auto &e, auto &l, auto c, auto) { return e.logoutDeviceComplation(l.callback(0, c)); }},
    {"delete user", 406, 2, [](auto &e, auto &l, auto c, auto) { return e.adminDeleteUser(l.text(0), l.callback(1, c)); }},
    {"device info", 118, 1, [](auto &e, auto &l, auto c, auto) { return e.adminGetDeviceInfoComplation(l.callback(0, c)); }},
    {"nickname", 151, 1, [](auto &e, auto &l, auto c, auto) { return e.getDeviceNicknameComplation(l.callback(0, c)); }},
    {"modify nickname", 152, 2, [](auto &e, auto &l, auto c, auto) { return e.adminModifyDeviceNickname(l.text(0), l.callback(1, c)); }},
    {"login history", 426, 1, [](auto &e, auto &l, auto c, auto) { return e.adminGetDeviceAllLoginAccountHistoryWithStartIndex(0, 20, l.callback(0, c)); }},
    {"restart", 326, 1, [](auto &e, auto &l, auto c, auto) { return e.adminRestartDeviceComplation(l.callback(0, c)); }},
    {"shut down", 437, 1, [](auto &e, auto &l, auto c, auto) { return e.adminShutDownDevice(l.callback(0, c)); }},
    {"refresh token", 427, 1, [](auto &e, auto &l, auto c, auto) { return e.refreshTokenComplation(l.callback(0, c)); }},
    {"current account", 428, 1, [](auto &e, auto &l, auto c, auto) { return e.getCurrentLoginAccountInfoComplation(l.callback(0, c)); }},
    {"my space path", 50, 1, [](auto &e, auto &l, auto c, auto) { return e.getMySpacePathComplation(l.callback(0, c)); }},
    {"head icon path", 439, 1, [](auto &e, auto &l, auto c, auto) { return e.getUserHeaderIconPathComplation(l.callback(0, c)); }},
    {"head portrait", 849, 1, [](auto &e, auto &l, auto, auto p) { return e.setUserHeadPortraitProgressHandle(l.callback(0, p)); }},
    // Device state, disks, firmware and logs
    {"device status", 20, 2, [](auto &e, auto &l, auto c, auto) { return e.getDeviceStatusWithDeviceIp(l.text(0), l.callback(1, c)); }},
    {"space list", 100, 1, [](auto &e, auto &l, auto c, auto) { return e.getDeviceSpaceListComplation(l.callback(0, c)); }},
    {"cached space list", 100, 1, [](auto &e, auto &l, auto c, auto) { return e.getDeviceSpaceListFromCacheComplation(l.callback(0, c)); }},
    {"storage list", 286, 1, [](auto &e, auto &l, auto c, auto) { return e.getDeviceStorageListComplation(l.callback(0, c)); }},
    {"listening disk task", 173, 2, [](auto &e, auto &l, auto c, auto) { return e.listenAndStartTaskWithDeviceStatus(3001, l.text(0), l.callback(1, c)); }},
    {"disk rename", 173, 5, [](auto &e, auto &l, auto c, auto) { return e.renameDeviceDiskNickName(l.text(0), l.text(1), l.text(2), l.text(3), l.callback(4, c)); }},
    {"disk task", 173, 4, [](auto &e, auto &l, auto c, auto) { return e.startDiskTaskWithDeviceStatus(2, l.text(0), l.text(1), l.text(2), l.callback(3, c)); }},
    {"disk initialisation", 173, 2, [](auto &e, auto &l, auto c, auto) { return e.startDiskTaskWithDeviceStatus(3001, l.text(0), QString(), QString(), l.callback(1, c)); }},
    {"firmware version", 18, 1, [](auto &e, auto &l, auto c, auto) { return e.getFwVersionComplation(l.callback(0, c)); }},
    {"latest firmware", 153, 3, [](auto &e, auto &l, auto c, auto) { return e.getLastDeviceFW_versionWithIp(l.text(0), l.text(1), l.callback(2, c)); }},
    {"firmware update", 154, 2, [](auto &e, auto &l, auto c, auto) { return e.updateDeviceFWWithIp(l.text(0), l.callback(1, c)); }},
    {"device log", 861, 2, [](auto &e, auto &l, auto, auto p) { return e.sendDeviceLog(l.text(0), l.text(1), QString(), p); }},
    {"cancel device log", 129384, 1, [](auto &e, auto &l, auto c, auto) { return e.cancelSendDeviceLogWithTaskId(7, l.callback(0, c)); }},
    // Scan-code login
    {"QR module", 465, 3, [](auto &e, auto &l, auto c, auto) { return e.startScanQRcodeModuleWithCertCachePath(l.text(0), l.text(1), l.callback(2, c)); }},
    {"scan init", 332, 3, [](auto &e, auto &l, auto c, auto) { return e.scanCodeInitWithClientID(l.text(0), l.text(1), l.callback(2, c)); }},
    {"scan state listener", 466, 2, [](auto &e, auto &l, auto c, auto) { return e.addScanQRcodeStatusListenerWithClientUnique(l.text(0), l.callback(1, c)); }},
    {"scan status", 842, 3, [](auto &e, auto &l, auto c, auto) { return e.scanCodeSendStatusWithClientIP(l.text(0), l.text(1), 1, l.callback(2, c)); }},
    {"scan login listener", 467, 2, [](auto &e, auto &l, auto c, auto) { return e.addScanQRcodeLoginListenerWithClientUnique(l.text(0), l.callback(1, c)); }},
    {"scan login", 829, 6, [](auto &e, auto &l, auto c, auto) { return e.scanCodeLoginWithClientModel(l.text(0), 1, l.text(1), l.text(2), l.text(3), QString(), l.text(4), l.callback(5, c)); }},
};

class CommandArgumentsTest : public kv::test::WorldFixture
{
protected:
    // Each test gets its own fixture object and with it a new engine. The first test depends on
    // this, since it expects the first flag handed out to be "1".
    KVConnectCommandSendEngine engine;
};

// Goes through each row once per required argument, leaving out exactly one at a time. A row with
// required = 3 therefore makes three calls, missing 0, 1 and 2.
TEST_F(CommandArgumentsTest, EveryMissingRequiredArgumentIsRefusedWithItsOwnCode)
{
    // The callbacks share ownership of the counter, so one that arrives late still finds it alive.
    // It is atomic because a callback on a wrong thread must be counted too.
    auto called = std::make_shared<std::atomic<int>>(0);
    const KVResponseBlock completion = [called](const KVResponseInfoPtr &) { ++*called; };
    const KVProgressHandler progress = [called](qint64, const KVResponseInfoPtr &) { ++*called; };
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        for (int missing = 0; missing < row.required; ++missing) {
            SCOPED_TRACE(missing);
            // Made anew for each call, so the comparison below sees the lines of this one refusal
            // and nothing from the call before.
            kv::test::LogCapture log;
            EXPECT_EQ(row.call(engine, Leave{missing}, completion, progress), nullptr);
            // Comparing the whole list checks the text and also that there is a single line. For
            // the row with code 404 the line is KVDeviceCommand___404__Parameter==nil.
            EXPECT_EQ(log.lines(), QStringList{QStringLiteral("KVDeviceCommand___%1__Parameter==nil").arg(row.code)});
        }
    }
    // The order matters: first let anything that was queued by mistake run, then deliver what it
    // posted to this thread. Only after both steps does a count of 0 prove that no callback was
    // made.
    engine.queue().waitUntilAllOperationsAreFinished();
    kv::test::drainEvents();
    EXPECT_EQ(called->load(), 0);
    EXPECT_TRUE(sim->calls().isEmpty());

    // No refused call used a task flag.
    const auto request = engine.updateDeviceFWWithIp(QStringLiteral("1.1.1.1"), completion);
    ASSERT_NE(request, nullptr);
    // Flags count up from 1, so a refused call that had taken one, such as "firmware update"
    // without its address, would make this "2" or more.
    EXPECT_EQ(request->taskFlagString, QStringLiteral("1"));
    // The count was 0 before this request, so reaching 1 means its own completion has run and
    // nothing is left pending when the test ends.
    ASSERT_TRUE(kv::test::waitUntil([&] { return called->load() == 1; }));
}

// The counterpart of the test above: with the same values and nothing missing, each command is
// accepted. This shows that the refusals come from the missing argument and not from a value such
// as "x".
TEST_F(CommandArgumentsTest, EveryRowRunsWhenNothingIsMissing)
{
    auto called = std::make_shared<std::atomic<int>>(0);
    const KVResponseBlock completion = [called](const KVResponseInfoPtr &) { ++*called; };
    const KVProgressHandler progress = [called](qint64, const KVResponseInfoPtr &) { ++*called; };
    // One capture spans the whole loop, because here no row may log a parameter line.
    kv::test::LogCapture log;
    int expected = 0;
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const auto request = row.call(engine, Leave{-1}, completion, progress);
        // Stops the test at the first refusal, since the next line dereferences the request and
        // the final count would never be reached.
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->requestCommand, row.code);
        ++expected;
    }
    // Completion and progress rows add to the same counter. The equality holds because a progress
    // command also calls its handler once, at its end.
    ASSERT_TRUE(kv::test::waitUntil([&] { return called->load() == expected; }));
    // Filters instead of expecting an empty log, so other lines written by commands that really
    // run do no harm.
    EXPECT_TRUE(log.lines().filter(QStringLiteral("Parameter==nil")).isEmpty());
}

} // namespace
