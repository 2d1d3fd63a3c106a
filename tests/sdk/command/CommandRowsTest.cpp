// What the service, account, device and scan-code commands put into their requests, which
// engine operation each one reaches, and the behaviours particular to some of them.

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/Completions.h"
#include "tests/support/LogCapture.h"
#include "tests/support/CommandEngineFixture.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QMutex>
#include <QSemaphore>

#include <thread>

namespace {

using kv::test::Answers;


using Typed = QList<std::pair<QString, QVariant>>; // key, value with its own type

// One command with fixed arguments and the request they must produce. Unlike a check of refusals,
// these rows pin down the content: keys, values, their types and the engine operation reached.
struct Row
{
    const char *name;
    // Both handlers are offered to each row. The two progress commands, "head portrait" and
    // "device log", take the second and the others the first.
    std::function<KVRequestInfoPtr(KVConnectCommandSendEngine &, KVResponseBlock, KVProgressHandler)> call;
    // Expected on the request and again on the answer.
    qint64 code;
    // The complete set of parameters, since the test also compares the number of entries. Numbers
    // need their exact type here: startIndex is a qint32 while deviceStatus is a qint64.
    Typed parameters;
    // Whether the request must carry a task flag. The flag's number is not checked here; another
    // test follows the order.
    bool taskFlag;
    // Null where the row makes no claim about an engine operation, as for "listen state", "logout"
    // and "cached space list". The call count is then skipped.
    const char *engineOperation;
};

// Keeps the difference between a null and an empty address, because rows try both: QString() for
// no address and an empty literal for an empty one.
KVDeviceInfoPtr deviceWithIp(const QString &ip)
{
    auto device = std::make_shared<KVDeviceInfo>();
    device->ip = ip;
    return device;
}

// Name and password are stored just as given, so a null QString stands for a value the user never
// entered.
KVDeviceAccountModelPtr account(const QString &name, const QString &password)
{
    auto model = std::make_shared<KVDeviceAccountModel>();
    model->userName = name;
    model->userPassword = password;
    return model;
}

const QString x = QStringLiteral("x");

// Returns the one table, built at the first call and kept until the program ends, so iterating
// over the reference is fine.
const QList<Row> &rows()
{
    static const QList<Row> table = {
        {"start service", [](auto &e, auto c, auto) { return e.dmNasStartServiceWithCompletion(c); }, 1, {}, false, "ppcStartServiceWithLogPath"},
        {"stop service", [](auto &e, auto c, auto) { return e.dmNasStopServiceWithCompletion(c); }, 2, {}, false, "ppcStopService"},
        {"listen state", [](auto &e, auto c, auto) { return e.setPrivateServiceListenState(false, c); }, 859, {{QStringLiteral("listenState"), false}}, false, nullptr},
        {"LAN list", [](auto &e, auto c, auto) { return e.aquireLocalAreaNetworkDeviceList(c); }, 3, {}, false, "ppcAcquireLocalAreaDeviceList"},
        {"gateway", [](auto &e, auto c, auto) { return e.dynamicSetGatewayWithGatewayIp(QStringLiteral("g"), c); }, 5, {{QStringLiteral("gatewayIp"), QStringLiteral("g")}}, false, "ppcSetGatewayWithWayIp"},
        {"box address", [](auto &e, auto c, auto) { return e.dynamicSetDeviceIpWithIp(QStringLiteral("d"), c); }, 6, {{QStringLiteral("deviceIp"), QStringLiteral("d")}}, false, "ppcUpdateDeviceIp"},
        {"network status without address", [](auto &e, auto c, auto) { return e.getDeviceNetworkStatusWithDeviceIp(QString(), c); }, 864, {{QStringLiteral("deviceIp"), QStringLiteral("")}}, false, "ppcAcquireDeviceNetworkStatusWithDeviceIp"},
        {"same network", [](auto &e, auto c, auto) { return e.deviceInSameWifiWithDeviceIp(QStringLiteral("9.9.9.9"), c); }, 1012, {{QStringLiteral("ip"), QStringLiteral("9.9.9.9")}}, false, "ppcDeviceInSameWifiWithDeviceIp"},
        {"admin password status, empty address", [](auto &e, auto c, auto) { return e.acquireAdminPasswordStatusWithDeviceInfo(deviceWithIp(QStringLiteral("")), c); }, 300, {{QStringLiteral("deviceIp"), QStringLiteral("127.0.0.1")}}, false, "ppcAcquireAdminPasswordStatusWithDeviceIp"},
        {"set admin password, empty address", [](auto &e, auto c, auto) { return e.setAdminPasswordWithPassword(QStringLiteral("pw"), deviceWithIp(QStringLiteral("")), c); }, 301, {{QStringLiteral("deviceIp"), QStringLiteral("")}, {QStringLiteral("password"), QStringLiteral("pw")}}, false, "ppcSetDeviceAccountPasswrodWithDeviceIp"},
        {"set admin password, no address", [](auto &e, auto c, auto) { return e.setAdminPasswordWithPassword(QStringLiteral("pw"), deviceWithIp(QString()), c); }, 301, {{QStringLiteral("deviceIp"), QStringLiteral("")}, {QStringLiteral("password"), QStringLiteral("pw")}}, false, "ppcSetDeviceAccountPasswrodWithDeviceIp"},
        {"login without password or address", [](auto &e, auto c, auto) { return e.loginDeviceWithDeviceAccountInfo(account(QStringLiteral("u"), QString()), QStringLiteral("m"), QString(), QStringLiteral("id"), deviceWithIp(QString()), c); }, 404,
         {{QStringLiteral("deviceIp"), QStringLiteral("127.0.0.1")}, {QStringLiteral("clientModel"), QStringLiteral("m")}, {QStringLiteral("clientOS"), QStringLiteral("")}, {QStringLiteral("clientUUID"), QStringLiteral("id")}, {QStringLiteral("password"), QStringLiteral("")}, {QStringLiteral("userName"), QStringLiteral("u")}}, false, "ppcLoginDeviceAccountWithDeviceIp"},
        {"logout", [](auto &e, auto c, auto) { return e.logoutDeviceComplation(c); }, 14, {}, false, nullptr},
        {"delete user", [](auto &e, auto c, auto) { return e.adminDeleteUser(QStringLiteral("u"), c); }, 406, {{QStringLiteral("userName"), QStringLiteral("u")}}, false, "ppcDeleteDeviceAccountWithUserName"},
        {"device info", [](auto &e, auto c, auto) { return e.adminGetDeviceInfoComplation(c); }, 118, {}, false, "ppcAcquireCurrentConnectDeviceInfo"},
        {"nickname", [](auto &e, auto c, auto) { return e.getDeviceNicknameComplation(c); }, 151, {}, false, "ppcAcquireDeviceNickname"},
        {"modify nickname", [](auto &e, auto c, auto) { return e.adminModifyDeviceNickname(QStringLiteral("n"), c); }, 152, {{QStringLiteral("nickname"), QStringLiteral("n")}}, false, "ppcModifyDeviceNickname"},
        {"login history", [](auto &e, auto c, auto) { return e.adminGetDeviceAllLoginAccountHistoryWithStartIndex(0, 20, c); }, 426, {{QStringLiteral("startIndex"), qint32(0)}, {QStringLiteral("count"), qint32(20)}}, false, "ppcAcquireLoginDeviceAcccountHistoryWithStartIndex"},
        {"restart", [](auto &e, auto c, auto) { return e.adminRestartDeviceComplation(c); }, 326, {}, false, "ppcRestartDevice"},
        {"shut down", [](auto &e, auto c, auto) { return e.adminShutDownDevice(c); }, 437, {}, false, "ppcShutdownDevice"},
        {"refresh token", [](auto &e, auto c, auto) { return e.refreshTokenComplation(c); }, 427, {}, false, "ppcRefreshDeviceToken"},
        {"current account", [](auto &e, auto c, auto) { return e.getCurrentLoginAccountInfoComplation(c); }, 428, {}, false, "ppcAcquireCurrentLoginDeviceAccountInfo"},
        {"my space path", [](auto &e, auto c, auto) { return e.getMySpacePathComplation(c); }, 50, {}, false, "ppcAcquireMySpacePath"},
        {"head icon path", [](auto &e, auto c, auto) { return e.getUserHeaderIconPathComplation(c); }, 439, {}, false, "ppcAcquireUserHeaerIconPath"},
        {"head portrait", [](auto &e, auto, auto p) { return e.setUserHeadPortraitProgressHandle(p); }, 849, {}, true, "ppcSetUserHeadPortraitWithCache"},
        {"device status", [](auto &e, auto c, auto) { return e.getDeviceStatusWithDeviceIp(QStringLiteral("i"), c); }, 20, {{QStringLiteral("ip"), QStringLiteral("i")}}, false, "ppcAcquireDeviceStatusWithDeviceIp"},
        {"space list", [](auto &e, auto c, auto) { return e.getDeviceSpaceListComplation(c); }, 100, {}, false, "ppcAcquireDeviceSpaceList"},
        {"cached space list", [](auto &e, auto c, auto) { return e.getDeviceSpaceListFromCacheComplation(c); }, 100, {}, false, nullptr},
        {"storage list", [](auto &e, auto c, auto) { return e.getDeviceStorageListComplation(c); }, 286, {}, false, "ppcAcquireDeviceStorageList"},
        {"listening disk task", [](auto &e, auto c, auto) { return e.listenAndStartTaskWithDeviceStatus(3001, QStringLiteral("i"), c); }, 173, {{QStringLiteral("ip"), QStringLiteral("i")}, {QStringLiteral("deviceStatus"), qint64(3001)}}, true, "ppcListenAndStartDeviceTaskWithDeviceStatus"},
        {"disk rename", [](auto &e, auto c, auto) { return e.renameDeviceDiskNickName(QStringLiteral("n"), QStringLiteral("i"), QStringLiteral("dev"), QStringLiteral("id"), c); }, 173,
         {{QStringLiteral("newName"), QStringLiteral("n")}, {QStringLiteral("deviceIp"), QStringLiteral("i")}, {QStringLiteral("diskDev"), QStringLiteral("dev")}, {QStringLiteral("diskId"), QStringLiteral("id")}}, true, "ppcRenameDeviceDiskNicknameWithDeviceIp"},
        {"disk initialisation without disk", [](auto &e, auto c, auto) { return e.startDiskTaskWithDeviceStatus(3001, QStringLiteral("i"), QStringLiteral("dev"), QString(), c); }, 173,
         {{QStringLiteral("deviceIp"), QStringLiteral("i")}, {QStringLiteral("diskDev"), QStringLiteral("")}, {QStringLiteral("diskId"), QStringLiteral("")}, {QStringLiteral("deviceStatus"), qint64(3001)}}, true, "ppcListenAndStartDeviceTaskWithDeviceStatus"},
        {"update without disk", [](auto &e, auto c, auto) { return e.startDiskTaskWithDeviceStatus(1000, QStringLiteral("i"), QString(), QString(), c); }, 173,
         {{QStringLiteral("deviceIp"), QStringLiteral("i")}, {QStringLiteral("diskDev"), QStringLiteral("")}, {QStringLiteral("diskId"), QStringLiteral("")}, {QStringLiteral("deviceStatus"), qint64(1000)}}, true, "ppcListenAndStartDeviceTaskWithDeviceStatus"},
        {"disk task", [](auto &e, auto c, auto) { return e.startDiskTaskWithDeviceStatus(2, QStringLiteral("i"), QStringLiteral("dev"), QStringLiteral("id"), c); }, 173,
         {{QStringLiteral("deviceIp"), QStringLiteral("i")}, {QStringLiteral("diskDev"), QStringLiteral("dev")}, {QStringLiteral("diskId"), QStringLiteral("id")}, {QStringLiteral("deviceStatus"), qint64(2)}}, true, "ppcListenAndStartDeviceTaskWithDeviceStatus"},
        {"firmware version", [](auto &e, auto c, auto) { return e.getFwVersionComplation(c); }, 18, {}, false, "ppcAcquireFwVersion"},
        {"latest firmware", [](auto &e, auto c, auto) { return e.getLastDeviceFW_versionWithIp(QStringLiteral("i"), QStringLiteral("en"), c); }, 153, {{QStringLiteral("ip"), QStringLiteral("i")}, {QStringLiteral("language"), QStringLiteral("en")}}, false, "ppcAcquireLastFwVersion"},
        {"firmware update", [](auto &e, auto c, auto) { return e.updateDeviceFWWithIp(QStringLiteral("i"), c); }, 154, {{QStringLiteral("ip"), QStringLiteral("i")}}, true, "ppcUpdateDeviceFWWithDeviceIp"},
        {"device log", [](auto &e, auto, auto p) { return e.sendDeviceLog(QStringLiteral("d"), QStringLiteral("c"), QStringLiteral("i"), p); }, 861, {{QStringLiteral("descri"), QStringLiteral("d")}, {QStringLiteral("contact"), QStringLiteral("c")}, {QStringLiteral("deviceIp"), QStringLiteral("i")}}, true, "ppcSendDeviceLogWithDescri"},
        {"cancel device log", [](auto &e, auto c, auto) { return e.cancelSendDeviceLogWithTaskId(7, c); }, 129384, {{QStringLiteral("taskFlag"), qint32(7)}}, false, "ppcCancelSendDeviceLogWithTaskFlag"},
        {"QR module", [](auto &e, auto c, auto) { return e.startScanQRcodeModuleWithCertCachePath(QStringLiteral("p"), QStringLiteral("u"), c); }, 465, {{QStringLiteral("cachePath"), QStringLiteral("p")}, {QStringLiteral("uniqueString"), QStringLiteral("u")}}, false, "ppcStartMacScanQRCodeModuleWith"},
        {"scan init", [](auto &e, auto c, auto) { return e.scanCodeInitWithClientID(QStringLiteral("c"), QStringLiteral("t"), c); }, 332, {{QStringLiteral("clientID"), QStringLiteral("c")}, {QStringLiteral("deviceType"), QStringLiteral("t")}}, false, "ppcScanCodeInitWithClientID"},
        {"scan state listener", [](auto &e, auto c, auto) { return e.addScanQRcodeStatusListenerWithClientUnique(QStringLiteral("u"), c); }, 466, {{QStringLiteral("uniqueString"), QStringLiteral("u")}}, false, "ppcListenListenMacScanQRcodeStatusWithUniqueString"},
        {"scan status", [](auto &e, auto c, auto) { return e.scanCodeSendStatusWithClientIP(QStringLiteral("a"), QStringLiteral("c"), 5, c); }, 842, {{QStringLiteral("clientIP"), QStringLiteral("a")}, {QStringLiteral("clientID"), QStringLiteral("c")}, {QStringLiteral("status"), qint64(5)}}, false, "ppcScanCodeSendStatusWithClientIP"},
        {"scan login listener", [](auto &e, auto c, auto) { return e.addScanQRcodeLoginListenerWithClientUnique(QStringLiteral("u"), c); }, 467, {{QStringLiteral("uniqueString"), QStringLiteral("u")}}, false, "ppcListenMacScanQRcodeLoginStateWithUniqueString"},
        {"scan login without MAC", [](auto &e, auto c, auto) { return e.scanCodeLoginWithClientModel(QStringLiteral("m"), 3, QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d"), QString(), QStringLiteral("os"), c); }, 829,
         {{QStringLiteral("clientModel"), QStringLiteral("m")}, {QStringLiteral("clientType"), qint32(3)}, {QStringLiteral("clientIP"), QStringLiteral("a")}, {QStringLiteral("clientID"), QStringLiteral("c")}, {QStringLiteral("deviceIP"), QStringLiteral("d")}, {QStringLiteral("mac"), QStringLiteral("")}, {QStringLiteral("os"), QStringLiteral("os")}}, false, "ppcScanCodeLoginWithClientModel"},
    };
    return table;
}

using CommandRowsTest = kv::test::CommandEngineFixture;

// Runs the rows one after another. For each it checks the returned request, waits for the answer,
// then checks the answer and the simulator's calls.
TEST_F(CommandRowsTest, EachRowBuildsItsRequestAndReachesItsEngineOperation)
{
    // One collector serves all rows, so its count keeps growing; expected holds the number of rows
    // already answered.
    auto answers = std::make_shared<Answers>();
    int expected = 0;
    for (const Row &row : rows()) {
        SCOPED_TRACE(row.name);
        // Forgets the calls of earlier rows, so the count of 1 below belongs to this row. That
        // works because the row before has already been answered.
        sim->clearCalls();
        const auto request = row.call(engine, Answers::completion(answers), Answers::progress(answers));
        ASSERT_NE(request, nullptr);
        EXPECT_EQ(request->requestCommand, row.code);
        // Tests for null, not for empty: a command without a flag leaves the text null.
        EXPECT_EQ(!request->taskFlagString.isNull(), row.taskFlag);
        // Catches keys the row does not list, which the loop below would not notice.
        EXPECT_EQ(request->parameterDic.size(), row.parameters.size());
        for (const auto &[key, value] : row.parameters) {
            SCOPED_TRACE(key.toStdString());
            const QVariant stored = request->parameterDic.value(key);
            EXPECT_EQ(stored, value);
            // Needed beside the comparison above because QVariant treats numbers of different
            // width as equal: a qint32 5 equals a qint64 5, but their type ids differ.
            EXPECT_EQ(stored.typeId(), value.typeId()); // the argument's own width and kind
        }
        // Waiting inside the loop keeps the rows apart. Without it last() could be another row's
        // answer, and a late engine call could land after the next clearCalls().
        ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == expected + 1; }));
        ++expected;
        EXPECT_EQ(answers->last()->requestCommand, row.code);
        // The name is the simulator's own, odd spellings included, so a mismatch shows up as 0
        // calls.
        if (row.engineOperation) {
            EXPECT_EQ(sim->callCount(QString::fromLatin1(row.engineOperation)), 1);
        }
    }
    EXPECT_TRUE(answers->allOnMainThread);
}

TEST_F(CommandRowsTest, CallersRecordsKeepTheirValues)
{
    auto answers = std::make_shared<Answers>();
    const auto device = deviceWithIp(QStringLiteral(""));
    // Neither name nor password is set, yet the login below is accepted: the required argument is
    // the record, not its fields.
    const auto user = account(QString(), QString());
    engine.acquireAdminPasswordStatusWithDeviceInfo(device, Answers::completion(answers));
    engine.loginDeviceWithDeviceAccountInfo(user, {}, {}, {}, device, Answers::completion(answers));
    // The records are checked only after both commands have ended, so a change made while they ran
    // would be seen as well.
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 2; }));
    EXPECT_EQ(device->ip, QStringLiteral(""));
    // Checked with isNull() because comparing with an empty text would not show a null value
    // replaced by an empty one.
    EXPECT_TRUE(user->userName.isNull());
    EXPECT_TRUE(user->userPassword.isNull());
}

// Mixes accepted and refused calls. The refused ones sit between the others, so a flag used by
// either would shift the numbers that follow.
TEST_F(CommandRowsTest, TaskFlagsFollowInOrderAndRefusedCallsUseNone)
{
    auto answers = std::make_shared<Answers>();
    const auto first = engine.setUserHeadPortraitProgressHandle(Answers::progress(answers));
    // Refused because the description is null. The empty braces for the address are allowed.
    EXPECT_EQ(engine.sendDeviceLog(QString(), QStringLiteral("c"), {}, Answers::progress(answers)), nullptr);
    const auto second = engine.updateDeviceFWWithIp(QStringLiteral("i"), Answers::completion(answers));
    // Status 2 needs a disk id, so this one is refused, whereas 1000 and 3001 run without it.
    EXPECT_EQ(engine.startDiskTaskWithDeviceStatus(2, QStringLiteral("i"), QStringLiteral("dev"), QString(),
                                                   Answers::completion(answers)),
              nullptr);
    // Status 0 is accepted by the listening form, which asks only for the address and the
    // callback.
    const auto third = engine.listenAndStartTaskWithDeviceStatus(0, QStringLiteral("i"), Answers::completion(answers));
    EXPECT_EQ(first->taskFlagString, QStringLiteral("1"));
    EXPECT_EQ(second->taskFlagString, QStringLiteral("2"));
    EXPECT_EQ(third->taskFlagString, QStringLiteral("3"));
    // One closing progress call plus two completions. The two refused calls add nothing.
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 3; }));
    // The engine receives the flag as a number.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcUpdateDeviceFWWithDeviceIp")).value(0).arguments.value(1), QVariant(2));
}

// Carrying a task flag does not decide how a command answers. The portrait ends through its
// progress handler, while the firmware update and the listening task, flagged too, complete like
// plain commands.
TEST_F(CommandRowsTest, ProgressCommandsEndOnceAndFlaggedPlainCommandsCompleteOnce)
{
    auto answers = std::make_shared<Answers>();
    const auto portrait = engine.setUserHeadPortraitProgressHandle(Answers::progress(answers));
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 1; }));
    // The expected answer is already in. These two steps let any second one arrive, so the
    // repeated count really means "once".
    engine.queue().waitUntilAllOperationsAreFinished();
    kv::test::drainEvents();
    ASSERT_EQ(answers->count(), 1);
    EXPECT_EQ(answers->statuses, QList<qint64>{2});
    // The mark tells the handler that this is the final answer and not a step on the way.
    EXPECT_TRUE(answers->last()->isResponseFromDelete);
    EXPECT_EQ(answers->last()->requestCommand, 849);

    // A collector of its own, so the status recorded for the portrait cannot hide in the check for
    // empty statuses below.
    auto plain = std::make_shared<Answers>();
    engine.updateDeviceFWWithIp(QStringLiteral("i"), Answers::completion(plain));
    engine.listenAndStartTaskWithDeviceStatus(0, QStringLiteral("i"), Answers::completion(plain));
    ASSERT_TRUE(kv::test::waitUntil([&] { return plain->count() == 2; }));
    engine.queue().waitUntilAllOperationsAreFinished();
    kv::test::drainEvents();
    EXPECT_EQ(plain->count(), 2);
    // Statuses are recorded from progress calls. An empty list shows that both answers came
    // through the completion.
    EXPECT_TRUE(plain->statuses.isEmpty());
    EXPECT_FALSE(plain->last()->isResponseFromDelete);

    // The device log runs without a handler; its answer goes nowhere.
    EXPECT_NE(engine.sendDeviceLog(QStringLiteral("d"), QStringLiteral("c"), QString(), {}), nullptr);
    // With no handler there is no answer to count, so the test waits for the engine call itself.
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->callCount(QStringLiteral("ppcSendDeviceLogWithDescri")) == 1; }));
}

// Checks when the probe asks the engine. It answers on the spot if there is no address or if the
// current box has the virtual type; otherwise it runs as a queued command.
TEST_F(CommandRowsTest, SameNetworkProbeAnswersAtOnceForNoAddressOrTheVirtualBox)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // One situation: the address passed in, the type of the box connected at that moment and the
    // kind of answer expected.
    struct Case
    {
        const char *name;
        QString ip;
        QString currentType; // null: no current box
        // True when the answer must come before the call returns, with a null request and no
        // engine call.
        bool early;
    };
    // The last five cases use the same address, so the box type alone decides between them. The
    // three spellings of DIDIZIZ show that letter case does not matter.
    const Case cases[] = {
        {"no address", QString(), QString(), true},
        {"empty address", QStringLiteral(""), QString(), true},
        {"virtual box", QStringLiteral("1.1.1.1"), QStringLiteral("DIDIZIZ"), true},
        {"virtual box, lower case", QStringLiteral("1.1.1.1"), QStringLiteral("didiziz"), true},
        {"virtual box, mixed case", QStringLiteral("1.1.1.1"), QStringLiteral("DiDiZiZ"), true},
        {"another box", QStringLiteral("1.1.1.1"), QStringLiteral("S1"), false},
        {"no current box", QStringLiteral("1.1.1.1"), QString(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stays null for a case without a type, which then means that no box is connected at all.
        KVDeviceInfoPtr current;
        if (!c.currentType.isNull()) {
            current = std::make_shared<KVDeviceInfo>();
            current->device_type = c.currentType;
        }
        // The manager is shared, so the box is set for each case, null included; otherwise the box
        // of the case before would still count.
        manager->setCurrentConnectDevice(current);
        sim->clearCalls();
        // Marks the moment the call comes back. The callback reads it to tell an answer given
        // inside the call from one delivered later.
        bool returned = false;
        KVResponseInfoPtr early;
        auto answers = std::make_shared<Answers>();
        const auto request =
            engine.deviceInSameWifiWithDeviceIp(c.ip, [&returned, &early, answers](const KVResponseInfoPtr &r) {
                // Both variables are captured by reference, which requires that no callback
                // outlives this round of the loop. The wait in the queued branch below sees to
                // that.
                if (!returned)
                    early = r;
                Answers::completion(answers)(r);
            });
        returned = true;
        if (c.early) {
            // No request exists because nothing was queued; the answer has already gone to the
            // callback.
            EXPECT_EQ(request, nullptr);
            // An assertion that stops the test, because the lines below dereference the answer.
            ASSERT_TRUE(early); // answered before the call returned
            EXPECT_EQ(early->requestCommand, 1012);
            // The answer given at once is a failure, -10001 without data, even for the virtual
            // box. Callers must not read it as "same network".
            EXPECT_EQ(early->responseCode, -10001);
            EXPECT_FALSE(early->responseData.isValid());
            // Lets the queue run empty first, so that no engine call can still be on its way when
            // the list is checked.
            engine.queue().waitUntilAllOperationsAreFinished();
            EXPECT_TRUE(sim->calls().isEmpty());
        } else {
            EXPECT_NE(request, nullptr);
            // Besides checking the answer, this keeps returned and early alive until the callback
            // has used them.
            ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 1; }));
            EXPECT_EQ(sim->callCount(QStringLiteral("ppcDeviceInSameWifiWithDeviceIp")), 1);
        }
    }
    // Leaves no box behind in the shared manager, and the probe below needs a current box that is
    // not the virtual one.
    manager->setCurrentConnectDevice(nullptr);
    // Without a completion the probe still runs. The rows' probes are all done and
    // forgotten first, so only this one is counted.
    engine.queue().waitUntilAllOperationsAreFinished();
    sim->clearCalls();
    EXPECT_NE(engine.deviceInSameWifiWithDeviceIp(QStringLiteral("1.1.1.1"), {}), nullptr);
    // Nothing reports the end of this probe, so waiting for the queue is the way to know that it
    // ran.
    engine.queue().waitUntilAllOperationsAreFinished();
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDeviceInSameWifiWithDeviceIp")), 1);
}

// The synchronous forms return their answer and must not hand the work to the queue. A separate
// worker makes its thread id differ from those of the main thread and the queue.
TEST_F(CommandRowsTest, SynchronousCommandsRunOnTheCallersThread)
{
    std::thread::id caller;
    KVResponseInfoPtr probe;
    KVResponseInfoPtr timed;
    KVResponseInfoPtr address;
    KVResponseInfoPtr list;
    // Makes the simulated tunnel answer, which is where the code 10100 in the checks below comes
    // from.
    sim->setTunnelAnswers(true);
    std::thread worker([&] {
        caller = std::this_thread::get_id();
        probe = engine.detachTutkConnetState();
        timed = engine.detachTutkConnetStateWithTime(2.5);
        address = engine.sysSetDeviceIpWithIp(QStringLiteral("10.0.0.4"));
        list = engine.sysAquireLocalAreaNetworkDeviceList();
    });
    // All four results and the thread id are written by the worker, so none may be read before
    // this join.
    worker.join();
    for (const auto &call : sim->calls())
        EXPECT_EQ(call.thread, caller) << call.operation.toStdString();
    // One engine call for each of the four commands. It also keeps the loop above from passing
    // over an empty list.
    EXPECT_EQ(sim->calls().size(), 4);
    EXPECT_EQ(probe->requestCommand, 1919190);
    EXPECT_EQ(probe->responseCode, 0); // the answering tunnel's 10100 counts as 0
    // The timed form passes 10100 on as it is, unlike the untimed one, which turns it into 0.
    // Callers of the two must test for different codes.
    EXPECT_EQ(timed->responseCode, 10100);
    // The time reaches the engine unchanged, as a double and without rounding.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDetachTutkConnectStateWithTime")).value(0).arguments, QVariantList{2.5});
    EXPECT_EQ(address->requestCommand, 6);
    // Read back from the simulator, so the address was really applied and not just acknowledged.
    EXPECT_EQ(sim->deviceIp(), QStringLiteral("10.0.0.4"));
    EXPECT_EQ(list->requestCommand, 3);
    EXPECT_EQ(list->responseData.value<QList<KVDeviceInfoPtr>>().size(), 1);
}

// The three synchronous commands tried here refuse in three different ways: the gateway returns
// the standard failure answer, the address returns null and logs, and the login returns a bare
// answer. A caller has to handle each form on its own.
TEST_F(CommandRowsTest, SynchronousCommandsWithMissingArguments)
{
    kv::test::LogCapture log;
    const auto gateway = engine.sysSetGatewayWithGatewayIp(QString());
    // Unlike the address form below, a missing gateway still gives an answer that can be read.
    ASSERT_NE(gateway, nullptr);
    EXPECT_EQ(gateway->requestCommand, 5);
    EXPECT_EQ(gateway->responseCode, -10001);
    EXPECT_EQ(gateway->responseMessage, KVEnumFile::kv_errMsgFromErrCode(-10001));

    // Callers have to check for null before they read this command's answer.
    EXPECT_EQ(engine.sysSetDeviceIpWithIp(QString()), nullptr);

    // The account is complete and only the device is null, so the refusal is due to the device.
    const auto login = engine.sysLoginDeviceWithDeviceAccountInfo(account(QStringLiteral("u"), QStringLiteral("p")),
                                                                  {}, {}, {}, nullptr);
    ASSERT_NE(login, nullptr);
    EXPECT_EQ(login->responseCode, -10001);
    // The bare answer has the code -10001 but names no command and has no message, so it differs
    // from what unknowErrorWithCommand builds.
    EXPECT_EQ(login->requestCommand, 0);
    EXPECT_TRUE(login->responseMessage.isNull());
    EXPECT_FALSE(login->responseData.isValid());

    // Checked before the successful login below, which does call the engine.
    EXPECT_TRUE(sim->calls().isEmpty());
    // Looks for the one line instead of comparing the whole log, since this capture covers all
    // three refusals.
    EXPECT_TRUE(log.contains(QStringLiteral("KVDeviceCommand___6__Parameter==nil")));

    // With both records the synchronous login answers the engine's code.
    const auto done = engine.sysLoginDeviceWithDeviceAccountInfo(
        account(QStringLiteral("admin"), QStringLiteral("simadmin")), {}, {}, {}, deviceWithIp(QStringLiteral("1.2.3.4")));
    // The simulator accepts this name and password. With another pair the code need not be 0.
    EXPECT_EQ(done->responseCode, 0);
    EXPECT_EQ(done->requestCommand, 404);
    EXPECT_EQ(sim->calls(QStringLiteral("ppcLoginDeviceAccountWithDeviceIp")).value(0).arguments.value(0),
              QVariant(QStringLiteral("1.2.3.4")));
    EXPECT_EQ(engine.sysRefreshToken()->responseCode, 0);
}

// Covers calls that create no request: values go straight to the engine or come straight back,
// without code, flag or callback.
TEST_F(CommandRowsTest, PassthroughsHandOneCallToTheAdapter)
{
    // An empty or null path gives an empty text without asking the engine, which the empty call
    // list below confirms.
    EXPECT_EQ(engine.getFileURLStringWithPath(QStringLiteral("")), QStringLiteral(""));
    EXPECT_EQ(engine.getFileURLStringWithPath(QString()), QStringLiteral(""));
    EXPECT_TRUE(sim->calls().isEmpty());
    // Scripted only after the two empty cases, so their empty results cannot be mistaken for an
    // answer of the engine.
    sim->scriptText(QStringLiteral("ppcGetFileUriByPath"), QStringLiteral("/file/a"));
    EXPECT_EQ(engine.getFileURLStringWithPath(QStringLiteral("/a")), QStringLiteral("/file/a"));

    // Set as a number and read back as text. A negative value keeps its sign.
    engine.sysSrcToken(-7);
    EXPECT_EQ(engine.getSrcToken(), QStringLiteral("-7"));
    // The port has 16 bits: 0x12345 masked with 0xFFFF leaves 0x2345, the value the simulator must
    // report.
    engine.setTcpMappingPort(static_cast<quint16>(0x12345 & 0xFFFF));
    EXPECT_EQ(sim->tcpMappingPort(), 0x2345);
    engine.setDeviceSupportLongConnect(true);
    EXPECT_TRUE(sim->supportLongConnect());
    EXPECT_TRUE(engine.engineDeviceSupportModuleWithType(3));
    sim->scriptText(QStringLiteral("ppcEncryptPassword"), QStringLiteral("E"));
    EXPECT_EQ(engine.encryptPassword(QStringLiteral("p")), QStringLiteral("E"));
    // No text is scripted for this operation, so the test asks just for some result and not for a
    // particular one.
    EXPECT_FALSE(engine.encryptEfsPassword(QStringLiteral("p")).isEmpty());
    EXPECT_FALSE(engine.getIdentifyWithRemotepath(QStringLiteral("/r")).isNull());

    // What is passed is a function, not a value. The check fetches it back from the simulator and
    // calls it, so the engine holds something it can ask at any time.
    engine.autoChangeHeicToJpgFlag([] { return true; });
    EXPECT_TRUE(sim->autoChangeHEICToJpgBlock()());
}

// Has two halves: a read after a finished fetch finds the stored page, and a read asked for during
// a write waits for that write.
TEST_F(CommandRowsTest, CachedSpaceListWaitsForTheCacheWritesBeforeIt)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    // User and current box are set before the fetch and left alone until the end, so the write and
    // both reads work under the same ones.
    manager->setCloudAccountUserId(QStringLiteral("cache-user"));
    auto box = std::make_shared<KVDeviceInfo>();
    box->device_id = QStringLiteral("CACHEBOX");
    manager->setCurrentConnectDevice(box);
    // The cache is created below the test's home folder, which keeps its pages away from other
    // data. It has to exist before the fetch that stores a page.
    KVPPCEngine::createCacheModuleWithPath(QDir(kv::test::TestEnvironment::home()).filePath(QStringLiteral("rows-pages")));

    // A fetch writes the page on the cache queue; a read asked after its answer sees it.
    auto fetched = std::make_shared<Answers>();
    engine.getDeviceSpaceListComplation(Answers::completion(fetched));
    // The read is asked for only after this answer, by which time the write of the page already
    // stands in the cache queue ahead of it.
    ASSERT_TRUE(kv::test::waitUntil([&] { return fetched->count() == 1; }));
    auto cached = std::make_shared<Answers>();
    const auto request = engine.getDeviceSpaceListFromCacheComplation(Answers::completion(cached));
    EXPECT_EQ(request->requestCommand, 100);
    // The cached form uses the same code 100 as the fetch and no parameters, so the request does
    // not show which of the two was called.
    EXPECT_TRUE(request->parameterDic.isEmpty());
    ASSERT_TRUE(kv::test::waitUntil([&] { return cached->count() == 1; }));
    EXPECT_EQ(cached->last()->responseCode, 0);
    // The simulator's own disk, which shows that the page stored by the fetch was the one read.
    EXPECT_EQ(cached->last()->responseData.value<QList<KVDiskInfoPtr>>().value(0)->diskId, QStringLiteral("SIMDISK1"));
    EXPECT_TRUE(cached->allOnMainThread);

    // While the cache queue is busy with a write, the read waits behind it.
    QSemaphore writing;
    // The two semaphores steer the write by hand: writing says that it has begun, finishWrite
    // holds it open until the test allows it to end.
    QSemaphore finishWrite;
    manager->safeSaveCacheFileQueue().async([&] {
        writing.release();
        finishWrite.acquire();
    });
    // Blocks until the write occupies the cache queue. Without this step the read could get in
    // first and the wait would not be tested.
    writing.acquire();
    auto waiting = std::make_shared<Answers>();
    engine.getDeviceSpaceListFromCacheComplation(Answers::completion(waiting));
    // Returns although the read is still waiting, because the read sits in the cache queue and not
    // in the engine's. Had it run in the engine's queue, its answer would arrive with the next
    // line.
    engine.queue().waitUntilAllOperationsAreFinished();
    kv::test::drainEvents();
    EXPECT_EQ(waiting->count(), 0);
    finishWrite.release();
    // The read can answer only after the write has ended, so this wait also ensures that the block
    // no longer uses the two local semaphores when the test ends.
    ASSERT_TRUE(kv::test::waitUntil([&] { return waiting->count() == 1; }));

    // The manager outlives this test, so its box and user are cleared again for the tests that
    // follow.
    manager->setCurrentConnectDevice(nullptr);
    manager->setCloudAccountUserId({});
}

// A code from the engine, here 12, reaches the caller as it is and is not replaced by the general
// -10001.
TEST_F(CommandRowsTest, LocalNetworkListPassesTheEnginesCode)
{
    // Scripts the code together with an invalid QVariant, that is, an engine which fails and
    // delivers no list.
    sim->scriptResult(QStringLiteral("ppcAcquireLocalAreaDeviceList"), 12, QVariant());
    auto answers = std::make_shared<Answers>();
    engine.aquireLocalAreaNetworkDeviceList(Answers::completion(answers));
    ASSERT_TRUE(kv::test::waitUntil([&] { return answers->count() == 1; }));
    EXPECT_EQ(answers->last()->responseCode, 12);
    // Asking an invalid QVariant for a list also gives an empty one, so callers can loop over the
    // result without checking the code first.
    EXPECT_TRUE(answers->last()->responseData.value<QList<KVDeviceInfoPtr>>().isEmpty());
}

// A plain TEST without the fixture, because the first check needs a state with no engine
// installed. The test therefore installs and removes the simulator itself.
TEST(DeviceManagerEngineTest, OneEngineWhoseSourceTokenTheManagerAnswers)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    ASSERT_NE(manager, nullptr);
    KVConnectCommandSendEngine *engine = manager->connectEngine();
    ASSERT_NE(engine, nullptr);
    // Asking twice gives the same pointer. The manager keeps one engine, so everyone who goes
    // through it shares one task-flag sequence and one queue.
    EXPECT_EQ(manager->connectEngine(), engine);

    EXPECT_TRUE(manager->getSrcToken().isNull()); // no engine installed: no token
    auto sim = std::make_shared<kv::sim::SimPeerEngine>();
    KVPPCEngine::install(sim);
    // Far above the 32-bit range, so a token cut down to 32 bits on the way would come back as a
    // different number.
    sim->setSrcToken(123456789012345);
    EXPECT_EQ(manager->getSrcToken(), QStringLiteral("123456789012345"));
    // Set through the manager's command engine this time and not directly on the simulator; the
    // manager reads the new value, so both reach the same installed engine.
    engine->sysSrcToken(5);
    EXPECT_EQ(manager->getSrcToken(), QStringLiteral("5"));
    // Undoes the installation, since the installed engine is global and would otherwise still be
    // there for later tests.
    KVPPCEngine::install(nullptr);
}

} // namespace
