// The private service, the boxes on the local network, connecting, login and logout.

#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/reachability/DMRealReachabilityMac.h"
#include "sim/cloud/SimCloudAccount.h"
#include "tests/sdk/device/DeviceManagerWorld.h"
#include "tests/support/Completions.h"

namespace {

using namespace kv::test;
using Tunnel = kv::sim::SimTutkEngine::Tunnel;
using namespace std::chrono_literals;

// The reachability object carries this name while the private service runs and an empty one after
// it stops, so the tests read the name as a second sign of the service's state.
const QString kInternetChanged = QStringLiteral("KVMacInternetChangedNotificationName");
// The cloud request that turns a box's bc_code into its tunnel identifier; the tests count its
// requests and script its answers.
const QString kLookup = QStringLiteral("/app/api/korvi/v1/getDeviceInfoByBC");

// Runs the connection methods of the manager against a simulated engine, tunnel and cloud.
// Completions arrive later through queues, so tests go through answerOf() or okOf(), which wait
// for the answer and hand it back as a plain value.
class DeviceConnectionTest : public DeviceManagerWorldTest
{
protected:
    void SetUp() override
    {
        DeviceManagerWorldTest::SetUp();
        manager->setUpdatingFW(true); // no renewal ticks from connecting tunnels
        // Each test starts without a current box, so the refusals for a missing box can be checked
        // and a test that needs one sets it itself.
        manager->setCurrentConnectDevice(nullptr);
    }

    // Runs one operation answering a response record and checks it answered once, on the
    // main thread.
    KVResponseInfoPtr answerOf(const std::function<void(KVResponseBlock)> &start)
    {
        const auto outcome = runOnce(start);
        settle();
        return outcome.response;
    }

    // Runs one operation answering a bool.
    bool okOf(const std::function<void(std::function<void(bool)>)> &start)
    {
        // The counters are shared and captured by value. If the wait below times out and the
        // completion comes later, it still writes to live memory.
        auto calls = std::make_shared<int>(0);
        auto ok = std::make_shared<bool>(false);
        auto onMain = std::make_shared<bool>(true);
        start([calls, ok, onMain](bool result) {
            ++*calls;
            *ok = result;
            *onMain = *onMain && kv::MainQueue::isMainThread();
        });
        // EXPECT is used because ASSERT returns without a value and cannot stand in a function
        // that returns a bool.
        EXPECT_TRUE(waitUntil([&] { return *calls > 0; }, 15000));
        // A second answer would come after the first. Without this pause the count of 1 below
        // would be checked too early to notice it.
        settle();
        EXPECT_EQ(*calls, 1);
        EXPECT_TRUE(*onMain);
        return *ok;
    }

    // A refusal is made by the manager itself: code -10001 together with the number of the command
    // that was not sent. In these tests start is 1, stop 2, the local list 3, logout 14, login 404
    // and the listen state 859.
    static void expectRefusal(const KVResponseInfoPtr &response, qint64 command)
    {
        ASSERT_TRUE(response);
        EXPECT_EQ(response->requestCommand, command);
        EXPECT_EQ(response->responseCode, -10001);
    }

    // Waiting for queues and threads needs real time here. The one test that measures a delay
    // creates its own FakeClock.
    bool wantsFakeClock() const override { return false; }

    // Replaces the machine's network interfaces for the life of the fixture, so the results do not
    // depend on the host. An empty broadcast address means there is no local network.
    FakeNetworkInterfaces interfaces;
};

TEST_F(DeviceConnectionTest, StartingThePrivateService)
{
    const QString start = QStringLiteral("ppcStartServiceWithLogPath");
    interfaces.setBroadcast(QString());
    expectRefusal(answerOf([&](KVResponseBlock done) { manager->startPrivateService(done); }), 1);
    EXPECT_EQ(sim->callCount(start), 0); // no local network: command 1 is never sent
    EXPECT_FALSE(manager->privateServiceIsStart());

    interfaces.setBroadcast(QStringLiteral("192.168.1.255"));
    // The second reason to refuse: with this flag set, both the start and the listen state are
    // turned down, although a network is now present.
    manager->setPrivateProtocolIsStart(true);
    expectRefusal(answerOf([&](KVResponseBlock done) { manager->startPrivateService(done); }), 1);
    expectRefusal(answerOf([&](KVResponseBlock done) { manager->setPrivateServiceListenState(true, done); }), 859);
    EXPECT_EQ(sim->callCount(start), 0);
    manager->setPrivateProtocolIsStart(false);

    // A code from the engine reaches the caller unchanged, and the service does not count as
    // started. The gateway address is recorded even so, as the last check of this group shows.
    sim->scriptCode(start, 7);
    EXPECT_EQ(answerOf([&](KVResponseBlock done) { manager->startPrivateService(done); })->responseCode, 7);
    EXPECT_FALSE(manager->privateServiceIsStart());
    EXPECT_EQ(manager->internetHostReach()->notificationName(), QString());
    EXPECT_EQ(manager->nowGatewayIp(), QStringLiteral("192.168.1.255"));

    sim->clearScript(start);
    EXPECT_EQ(answerOf([&](KVResponseBlock done) { manager->startPrivateService(done); })->responseCode, 0);
    EXPECT_TRUE(manager->privateServiceIsStart());
    // The name is set by a successful start; after the failed one above it was still empty.
    EXPECT_EQ(manager->internetHostReach()->notificationName(), kInternetChanged);

    // The listen state goes to the engine with the caller's completion, and only with one.
    EXPECT_EQ(answerOf([&](KVResponseBlock done) { manager->setPrivateServiceListenState(true, done); })->requestCommand, 859);
    // The count is taken first because a call without a completion must add nothing to it. The
    // engine is not asked to change the listen state in that case.
    const int calls = int(sim->calls().size());
    manager->setPrivateServiceListenState(false, {});
    settle();
    EXPECT_EQ(sim->calls().size(), calls);
}

TEST_F(DeviceConnectionTest, StoppingThePrivateService)
{
    const QString stop = QStringLiteral("ppcStopService");
    expectRefusal(answerOf([&](KVResponseBlock done) { manager->stopPrivateService(done); }), 2);
    EXPECT_EQ(sim->callCount(stop), 0);

    // The flag and the notification name together stand for a running service, which spares the
    // test a real start. A successful stop has to clear both.
    manager->setPrivateServiceIsStart(true);
    manager->internetHostReach()->setNotificationName(kInternetChanged);
    sim->scriptCode(stop, 9);
    EXPECT_EQ(answerOf([&](KVResponseBlock done) { manager->stopPrivateService(done); })->responseCode, 9);
    EXPECT_TRUE(manager->privateServiceIsStart()); // a failed stop leaves it running
    EXPECT_EQ(manager->internetHostReach()->notificationName(), kInternetChanged);

    sim->clearScript(stop);
    EXPECT_EQ(answerOf([&](KVResponseBlock done) { manager->stopPrivateService(done); })->responseCode, 0);
    EXPECT_FALSE(manager->privateServiceIsStart());
    EXPECT_EQ(manager->internetHostReach()->notificationName(), QString());
}

TEST_F(DeviceConnectionTest, LocalNetworkListCompletesHalfASecondAfterItsReply)
{
    expectRefusal(answerOf([&](KVResponseBlock done) { manager->aquireLocalAreaNetworkDeviceList(done); }), 3);

    manager->setPrivateServiceIsStart(true);
    // Created after the refusal was checked. From here on the half second passes only when the
    // test advances the clock.
    FakeClock clock;
    Answers answers;
    manager->aquireLocalAreaNetworkDeviceList(answers.completion());
    // The engine's reply comes through its queue and the main queue.
    ASSERT_TRUE(manager->connectEngine()->queue().waitUntilAllOperationsAreFinished(5000));
    // The delay counts from the handling of the reply, so the reply must be delivered before the
    // clock moves; otherwise the 499 ms would pass before the timer exists.
    drainEvents();
    ASSERT_EQ(sim->callCount(QStringLiteral("ppcAcquireLocalAreaDeviceList")), 1);
    clock.advance(499ms);
    drainEvents();
    EXPECT_EQ(answers.count(), 0);
    // 499 ms + 1 ms is exactly the 500 ms of the delay, so the pair of checks catches a timer that
    // is too short as well as one that is too long.
    clock.advance(1ms);
    EXPECT_EQ(answers.count(), 1);
    EXPECT_TRUE(answers.allOnMainThread);
    EXPECT_EQ(answers.last()->requestCommand, 3);
    EXPECT_EQ(answers.last()->responseCode, 0);
}

TEST_F(DeviceConnectionTest, ConnectOpensTheNormalTunnelAfterACloudLookup)
{
    auto box = std::make_shared<KVDeviceInfo>();
    box->device_tutk_uuid = kTunnelId;
    box->bc_code = QStringLiteral("BC-1");
    EXPECT_FALSE(okOf([&](auto done) { manager->connectDeviceWithDeviceInfo(box, done); }));
    EXPECT_EQ(manager->currentConnectDevice(), nullptr); // refused while the service is down

    manager->setPrivateServiceIsStart(true);
    // Forgets earlier tunnel calls, so that the list read below holds those of this connect alone.
    tunnel->clearCalls();
    EXPECT_TRUE(okOf([&](auto done) { manager->connectDeviceWithDeviceInfo(box, done); }));
    EXPECT_EQ(manager->currentConnectDevice(), box);
    EXPECT_TRUE(world().cloud().http().requests(kLookup).isEmpty()); // the identifier was known
    const auto calls = tunnel->calls();
    ASSERT_EQ(calls.size(), 3);
    EXPECT_EQ(calls[0].operation, kStopNormal); // stopped first, then started
    EXPECT_EQ(calls[1].operation, QStringLiteral("setIsVirtualNas"));
    EXPECT_EQ(calls[2].operation, kStartNormal);

    // An empty identifier and a lookup answer without "uuid": the start is still tried.
    world().cloud().http().script(kLookup, {kv::sim::RouteScript::Action::Respond,
                                            kv::sim::HttpResponse::json(R"({"code":0,"msg":"success","data":{}})")});
    auto bare = std::make_shared<KVDeviceInfo>();
    bare->bc_code = QStringLiteral("BC-2");
    tunnel->clearCalls();
    EXPECT_FALSE(okOf([&](auto done) { manager->connectDeviceWithDeviceInfo(bare, done); }));
    // value(0) gives an empty record when no start was made, so a missing call fails the
    // comparison instead of reading past the end of the list.
    EXPECT_EQ(tunnel->calls(kStartNormal).value(0).arguments, QVariantList{QString()});
    EXPECT_EQ(manager->currentConnectDevice(), bare); // current even though the start failed

    // A failed lookup: NO and no tunnel touched.
    world().cloud().http().clearScripts();
    tunnel->clearCalls();
    auto unknown = std::make_shared<KVDeviceInfo>();
    unknown->bc_code = QStringLiteral("NO-SUCH-BOX");
    EXPECT_FALSE(okOf([&](auto done) { manager->connectDeviceWithDeviceInfo(unknown, done); }));
    // Not even the stop was sent. A running tunnel is therefore left as it was when the lookup
    // fails, while a lookup that answers without an identifier still leads to a start.
    EXPECT_TRUE(tunnel->calls().isEmpty());
    // The record becomes the current box before the outcome is known, so a non-null current box
    // does not mean that a tunnel is open.
    EXPECT_EQ(manager->currentConnectDevice(), unknown);

    // A lookup that names the identifier stores it in the record.
    kv::sim::SimCloudAccount::Box cloudBox;
    cloudBox.bc = QStringLiteral("BC-3");
    cloudBox.uuid = kTunnelId;
    world().cloud().account().setBox(cloudBox);
    auto fetched = std::make_shared<KVDeviceInfo>();
    fetched->bc_code = QStringLiteral("BC-3");
    EXPECT_TRUE(okOf([&](auto done) { manager->connectDeviceWithDeviceInfo(fetched, done); }));
    // The identifier is written into the caller's own record. A later connect with the same record
    // has it at hand, as the first box in this test did.
    EXPECT_EQ(fetched->device_tutk_uuid, kTunnelId);
}

TEST_F(DeviceConnectionTest, ConnectWithAChosenTunnelOrRefusedByTheCloud)
{
    // One row for each choice of tunnel. A null start marks a row that must be refused without
    // touching anything, and virtualBox is the flag the tunnel should hold afterwards.
    struct Case
    {
        const char *name;
        qint64 kind;
        const char *type;
        bool ok;
        const QString *start; // the start expected, or none
        bool virtualBox;
    };
    // Kind 0 picks the fast tunnel and 1 the normal one; 7 stands for any other number. The mixed
    // case of "DiDiZiz" shows that the type is recognised without regard to the case of its
    // letters.
    const std::vector<Case> cases{
        {"fast", 0, "S1", true, &kStartFast, false},
        {"normal", 1, "S1", true, &kStartNormal, false},
        {"fast to a virtual box", 0, "DiDiZiz", true, &kStartFast, true},
        {"unknown kind", 7, "S1", false, nullptr, false},
    };
    manager->setPrivateServiceIsStart(true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may have left its tunnel open. Both are stopped first and the calls
        // cleared after that, so these stops are not counted.
        tunnel->dmKalayStopNormalTunnel();
        tunnel->dmKalayStopFastTunnel();
        tunnel->clearCalls();
        // The box being replaced is of another kind: the record connected decides the flag.
        auto previous = std::make_shared<KVDeviceInfo>();
        // The type is the opposite of the one being connected: S1 before a virtual box, DIDIZIZ
        // before an S1. A flag taken from the old box would come out wrong in each row.
        previous->device_type = c.virtualBox ? QStringLiteral("S1") : QStringLiteral("DIDIZIZ");
        manager->setCurrentConnectDevice(previous);
        auto box = std::make_shared<KVDeviceInfo>();
        box->device_type = QString::fromUtf8(c.type);
        box->device_tutk_uuid = kTunnelId;
        EXPECT_EQ(okOf([&](auto done) { manager->connectDeviceWithTutkModel(c.kind, box, done); }), c.ok);
        if (!c.start) {
            EXPECT_TRUE(tunnel->calls().isEmpty());
            // An unknown kind is refused before the current box is replaced.
            EXPECT_EQ(manager->currentConnectDevice(), previous);
            continue;
        }
        EXPECT_EQ(tunnel->callCount(*c.start), 1);
        EXPECT_EQ(tunnel->isVirtualNas(), c.virtualBox);
        EXPECT_EQ(manager->currentConnectDevice(), box);
        // The engine must send its traffic to the port of the tunnel just opened, so the expected
        // port follows the kind: fast for 0, normal for 1.
        EXPECT_EQ(sim->tcpMappingPort(),
                  c.kind == 0 ? tunnel->state(Tunnel::Fast).tcpPort : tunnel->state(Tunnel::Normal).tcpPort);
    }

    // Refusals: no service, no record, a failed lookup.
    auto box = std::make_shared<KVDeviceInfo>();
    box->bc_code = QStringLiteral("NO-SUCH-BOX");
    tunnel->clearCalls();
    EXPECT_FALSE(okOf([&](auto done) { manager->connectDeviceWithTutkModel(1, nullptr, done); }));
    EXPECT_FALSE(okOf([&](auto done) { manager->connectDeviceWithTutkModel(1, box, done); }));
    manager->setPrivateServiceIsStart(false);
    // With the identifier filled in, the stopped service is the one reason left to refuse.
    box->device_tutk_uuid = kTunnelId;
    EXPECT_FALSE(okOf([&](auto done) { manager->connectDeviceWithTutkModel(1, box, done); }));
    EXPECT_TRUE(tunnel->calls().isEmpty());
}

TEST_F(DeviceConnectionTest, LongConnectionNeedsTheServiceAndABox)
{
    // Called first with the service down, then with the service up but no box. Neither call
    // reaches the engine, whose flag is still off after both; the third, with both in place, sets
    // it.
    manager->setDeviceSupportLongConnect(true);
    manager->setPrivateServiceIsStart(true);
    manager->setDeviceSupportLongConnect(true);
    EXPECT_FALSE(sim->supportLongConnect());
    manager->setCurrentConnectDevice(device);
    manager->setDeviceSupportLongConnect(true);
    EXPECT_TRUE(sim->supportLongConnect());
}

TEST_F(DeviceConnectionTest, LoginKeepsTheAccountOfTheLastSuccess)
{
    auto admin = std::make_shared<KVDeviceAccountModel>();
    admin->userName = QStringLiteral("admin");
    admin->userPassword = QStringLiteral("simadmin");
    // The client model differs from call to call, so the value the manager keeps tells which login
    // it came from.
    const auto login = [&](const std::shared_ptr<KVDeviceAccountModel> &account, const char *model) {
        return answerOf([&](KVResponseBlock done) {
            manager->loginDeviceWithDeviceAccountInfo(account, QString::fromUtf8(model), QStringLiteral("Linux"),
                                                      QStringLiteral("client-1"), done);
        });
    };
    expectRefusal(login(admin, "m1"), 404); // service down
    manager->setPrivateServiceIsStart(true);
    expectRefusal(login(admin, "m1"), 404); // no box
    // Neither refusal got as far as the engine.
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcLoginDeviceAccountWithDeviceIp")), 0);

    manager->setCurrentConnectDevice(device);
    ASSERT_EQ(login(admin, "m1")->responseCode, 0);
    // This compares pointers: the manager keeps the caller's record, not a copy of it.
    EXPECT_EQ(manager->currentConnectAccount(), admin);
    EXPECT_EQ(manager->clientModel(), QStringLiteral("m1"));
    EXPECT_EQ(manager->clientOS(), QStringLiteral("Linux"));
    EXPECT_EQ(manager->clientUUID(), QStringLiteral("client-1"));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcLoginDeviceAccountWithDeviceIp")).value(0).arguments.value(0),
              QStringLiteral("127.0.0.1"));

    auto wrong = std::make_shared<KVDeviceAccountModel>();
    wrong->userName = QStringLiteral("admin");
    wrong->userPassword = QStringLiteral("nope");
    // The test asks for any code but 0; the exact one is the simulator's own choice.
    EXPECT_NE(login(wrong, "m2")->responseCode, 0);
    // A failed login changes neither the account nor the client data, so both still describe the
    // last login that worked.
    EXPECT_EQ(manager->currentConnectAccount(), admin);
    EXPECT_EQ(manager->clientModel(), QStringLiteral("m1"));
    // No account at all: refused once, nothing kept.
    expectRefusal(login(nullptr, "m3"), 404);
    EXPECT_EQ(manager->currentConnectAccount(), admin);
}

TEST_F(DeviceConnectionTest, LogoutAnswersZeroAfterBothTunnelsStopped)
{
    expectRefusal(answerOf([&](KVResponseBlock done) { manager->logoutDeviceComplation(done); }), 14);

    manager->setPrivateServiceIsStart(true);
    manager->setCurrentConnectDevice(device);
    // Account and client model are put in by hand, since logout must clear them no matter how they
    // were set.
    manager->setCurrentConnectAccount(std::make_shared<KVDeviceAccountModel>());
    manager->setClientModel(QStringLiteral("m"));
    ASSERT_TRUE(tunnel->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
    ASSERT_TRUE(tunnel->dmKalayStartFastTunnelWithP2PUUID(kTunnelId));
    tunnel->clearCalls();
    // The engine's logout is made to fail, yet the caller gets 0 below: the answer does not carry
    // the engine's code, and the cleaning up goes on regardless.
    sim->scriptCode(QStringLiteral("ppcLogoutDevice"), 10010);
    QList<kv::sim::SimCall> atCompletion;
    const auto outcome = runOnce([&](KVResponseBlock done) {
        manager->logoutDeviceComplation([&, done](const KVResponseInfoPtr &response) {
            // The calls are copied inside the completion. A list read after runOnce() could
            // include stops that came later and would not prove that both were done before the
            // answer.
            atCompletion = tunnel->calls();
            done(response);
        });
    });
    EXPECT_EQ(outcome.response->responseCode, 0);
    QStringList order;
    for (const auto &call : atCompletion)
        order.append(call.operation);
    EXPECT_EQ(order, (QStringList{kStopNormal, kStopFast, QStringLiteral("destoryTutkAgent")}));
    EXPECT_FALSE(tunnel->isOpenNormalTutk());
    EXPECT_FALSE(tunnel->isOpenFastTutk());
    EXPECT_EQ(manager->currentConnectDevice(), nullptr);
    EXPECT_EQ(manager->currentConnectAccount(), nullptr);
    EXPECT_TRUE(manager->clientModel().isNull());
    EXPECT_TRUE(manager->privateServiceIsStart()); // logout leaves the service running
}

} // namespace

namespace {

using namespace kv::test;

class DeviceConnectionBadInputTest : public DeviceManagerWorldTest
{
protected:
    bool wantsFakeClock() const override { return false; }
};

// Calling an empty std::function throws, so each method has to check its completion before using
// it. With no answer to wait for, the test follows the work through the state it changes.
TEST_F(DeviceConnectionBadInputTest, CompletionsLeftOutStillDoTheWork)
{
    manager->setUpdatingFW(true);
    FakeNetworkInterfaces interfaces;
    // Without a broadcast address the start would be refused and the wait below would run out.
    interfaces.setBroadcast(QStringLiteral("10.0.0.255"));
    manager->startPrivateService({});
    ASSERT_TRUE(waitUntil([&] { return manager->privateServiceIsStart(); }));
    // Nothing is waited for here, as the list request leaves no state this test could watch.
    manager->aquireLocalAreaNetworkDeviceList({});
    manager->connectDeviceWithDeviceInfo(device, {});
    ASSERT_TRUE(waitUntil([&] { return tunnel->isOpenNormalTutk(); }));
    manager->connectDeviceWithTutkModel(0, device, {});
    ASSERT_TRUE(waitUntil([&] { return tunnel->isOpenFastTutk(); }));
    // The account is missing along with everything else. The refusal has no one to report to and
    // must pass quietly.
    manager->loginDeviceWithDeviceAccountInfo(nullptr, {}, {}, {}, {});
    manager->logoutDeviceComplation({});
    // The current box is cleared by the logout, which makes it the sign to wait for. Both tunnels
    // must be closed by then, as the checks below do not wait.
    ASSERT_TRUE(waitUntil([&] { return !manager->currentConnectDevice(); }));
    EXPECT_FALSE(tunnel->isOpenNormalTutk());
    EXPECT_FALSE(tunnel->isOpenFastTutk());
    manager->stopPrivateService({});
    ASSERT_TRUE(waitUntil([&] { return !manager->privateServiceIsStart(); }));
    settle();
}

} // namespace
