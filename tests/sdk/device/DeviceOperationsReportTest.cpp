// Head portrait upload, the device log report with its progress and cancel, and the
// scan-code and QR-code login of the device manager.

#include "platform/core/NotificationCenter.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "tests/support/Wait.h"
#include "tests/sdk/device/DeviceOperationsFixture.h"

namespace {

using kv::test::Outcome;
using kv::test::runOnce;

// Adds nothing to the shared fixture; the name gives these tests a gtest suite of their own. A
// test picks its route with enterTunnel() or enterUnreachable() before it calls the manager,
// because the same call ends in a different reply on each.
class DeviceOperationsReportTest : public kv::test::DeviceOperationsFixture
{
};

// What a progress handle was told. The handle shares what it writes into, so a handle the
// shared manager still keeps after the test (or the loop round) that made it never writes
// into a finished test's locals.
struct Progress
{
    struct Seen
    {
        QList<qint64> statuses;
        QList<KVResponseInfoPtr> replies;
        // Starts true and is only and-ed with the thread check, so one call off the main thread
        // leaves it false for good. It also stays true when no call came, so read it next to a
        // check that a status arrived.
        bool onMainThread = true;
    };
    // Must stay declared before the three references: members are initialised in declaration
    // order, and the references bind into the object made here.
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    QList<qint64> &statuses = seen->statuses;
    QList<KVResponseInfoPtr> &replies = seen->replies;
    bool &onMainThread = seen->onMainThread;

    // Captures the shared pointer and not this, so the handler stays valid after the Progress is
    // gone. Handlers taken from one Progress all write into the same lists.
    KVProgressHandler handle() const
    {
        return [seen = seen](qint64 status, const KVResponseInfoPtr &reply) {
            seen->onMainThread = seen->onMainThread && kv::MainQueue::isMainThread();
            // Both lists grow by one entry per call, so statuses[i] and replies[i] belong to the
            // same call.
            seen->statuses.append(status);
            seen->replies.append(reply);
        };
    }
};

TEST_F(DeviceOperationsReportTest, APortraitUploadWithoutABoxFailsAtOnceAndOtherwiseKeepsItsHandle)
{
    Progress progress;
    EXPECT_EQ(manager()->setUserHeadPortraitProgressHandle(progress.handle()), nullptr);
    // There is no wait before this check, so the handler must have run inside the call itself. It
    // is an ASSERT because replies[0] is read next and an empty list has no such entry.
    ASSERT_EQ(progress.statuses, QList<qint64>{2});
    EXPECT_EQ(progress.replies[0]->requestCommand, 849);
    EXPECT_EQ(progress.replies[0]->responseCode, -10001);
    EXPECT_EQ(manager()->setUserHeadPortraitProgressHandle({}), nullptr); // no handle: nothing to call

    enterTunnel();
    Progress sent;
    const KVRequestInfoPtr request = manager()->setUserHeadPortraitProgressHandle(sent.handle());
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(request->requestCommand, 849);
    // The flag string of the returned request is the key the handle is kept under. The lookup
    // comes before the wait, so it does not depend on how the upload ends.
    EXPECT_TRUE(manager()->taskProgressHandler(request->taskFlagString));
    ASSERT_TRUE(kv::test::waitUntil([&] { return !sent.statuses.isEmpty(); }));
    // The closing status must be 2 whatever the upload's result was; the response code is left
    // unchecked here.
    EXPECT_EQ(sent.statuses.last(), 2);
    EXPECT_TRUE(sent.onMainThread);
}

TEST_F(DeviceOperationsReportTest, ALogReportHandsOutItsFlagBeforeItsProgressCarriesIt)
{
    enterTunnel();
    // Holds the planned events back until deliverEvents(), so the test can look at the stored
    // handle and at the engine's own answer before the report's events mix in.
    sim->setEventDelivery(kv::sim::SimTestControl::EventDelivery::Manual);
    for (bool withAddress : {true, false}) {
        SCOPED_TRACE(withAddress ? "box address" : "no address");
        Progress progress;
        QStringList flags;
        // Starts true so that the false expected below can come only from the block having run and
        // found no handle.
        bool storedWhenToldFlag = true;
        manager()->sendDeviceLog(QStringLiteral("it hums"), QStringLiteral("me@example"), withAddress,
                                 [&](const QString &flag) {
                                     flags.append(flag);
                                     // bool() reduces the handler that was looked up to whether
                                     // there is one; it is not called here.
                                     storedWhenToldFlag = bool(manager()->taskProgressHandler(flag));
                                 },
                                 progress.handle());
        ASSERT_TRUE(kv::test::waitUntil([&] { return !flags.isEmpty(); }));
        EXPECT_FALSE(storedWhenToldFlag); // the block runs before the handle is kept
        // The lookup that failed inside the block succeeds here, so a caller may use the flag to
        // find its handle once the block has returned, but not from within it.
        EXPECT_TRUE(manager()->taskProgressHandler(flags[0]));
        const QString op = QStringLiteral("ppcSendDeviceLogWithDescri");
        // Both rounds use one simulator and its call record adds up: 1 call after the round with
        // the address, 2 after the round without it.
        ASSERT_TRUE(kv::test::waitUntil([&] { return sim->callCount(op) == (withAddress ? 1 : 2); }));
        const auto call = sim->calls(op).last();
        // Argument 2 is the address given to the engine: the tunnel's end when asked for,
        // otherwise empty. QString compares a null string equal to an empty one, so either form
        // passes.
        EXPECT_EQ(call.arguments.value(2).toString(),
                  withAddress ? kTunnelEnd : QStringLiteral(""));
        // The flag told to the block and the one handed to the engine are the same text, which is
        // what lets later events be matched to this report.
        EXPECT_EQ(call.arguments.value(3).toString(), flags[0]);

        // The engine's own last answer comes once the report is under way, its events planned.
        ASSERT_TRUE(kv::test::waitUntil([&] { return progress.statuses.contains(2); }));
        sim->deliverEvents();
        // The first status 2 is the engine's own answer and is already in the list, so waiting for
        // mere presence would return at once. A count of two shows that the delivered events have
        // closed the report as well.
        ASSERT_TRUE(kv::test::waitUntil([&] { return progress.statuses.count(2) >= 2; }));
        kv::test::drainEvents();
        int carried = 0;
        for (const KVResponseInfoPtr &reply : progress.replies) {
            // Replies without a reportStatus entry are passed over. toMap() gives an empty map
            // when the data is no map, so such replies drop out here too.
            if (!reply->responseData.toMap().contains(QStringLiteral("reportStatus")))
                continue;
            ++carried;
            EXPECT_EQ(reply->requestCommand, 861);
            EXPECT_EQ(reply->taskFlagString, flags[0]);
        }
        // Compared exactly, after the drain, so that a late extra event would be counted and fail
        // the test.
        EXPECT_EQ(carried, 2);
        EXPECT_TRUE(progress.onMainThread);
        EXPECT_FALSE(manager()->taskProgressHandler(flags[0])); // forgotten after status 2
    }
}

TEST_F(DeviceOperationsReportTest, ALogReportThatCannotBeRoutedGetsStatusZeroAndTheFailureReply)
{
    enterUnreachable();
    Progress progress;
    // Shared by both halves of the test and never reset, so the last check on it covers the
    // unrouted report and the refused one together.
    bool toldFlag = false;
    manager()->sendDeviceLog(QStringLiteral("it hums"), QStringLiteral("me"), true,
                             [&](const QString &) { toldFlag = true; }, progress.handle());
    ASSERT_TRUE(kv::test::waitUntil([&] { return !progress.statuses.isEmpty(); }));
    // Gives a second status the chance to arrive before the list is compared as a whole.
    kv::test::drainEvents();
    // Status 0, not the last call 2: no task was started that could end.
    EXPECT_EQ(progress.statuses, QList<qint64>{0});
    EXPECT_EQ(progress.replies[0]->requestCommand, 861);
    EXPECT_EQ(progress.replies[0]->responseCode, -10001);
    EXPECT_FALSE(toldFlag);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcSendDeviceLogWithDescri")), 0);

    // A report the engine refuses (no description) tells nobody anything.
    enterTunnel();
    Progress refused;
    manager()->sendDeviceLog(QString(), QStringLiteral("me"), false, [&](const QString &) { toldFlag = true; },
                             refused.handle());
    // Has a description but passes empty callables for both the flag block and the handle, so the
    // manager has to test each before it calls it.
    manager()->sendDeviceLog(QStringLiteral("no handles"), QStringLiteral("me"), false, {}, {});
    // Silence proves little while nothing has run. Waiting for a call to be recorded at the
    // engine, then draining, gives an unwanted flag or status time to show up.
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->callCount(QStringLiteral("ppcSendDeviceLogWithDescri")) == 1; }));
    kv::test::drainEvents();
    EXPECT_FALSE(toldFlag);
    EXPECT_TRUE(refused.statuses.isEmpty());
}

TEST_F(DeviceOperationsReportTest, ACancelSendsOnlyADecimalTaskFlag)
{
    enterTunnel();
    const QString op = QStringLiteral("ppcCancelSendDeviceLogWithTaskFlag");
    runOnce([&](KVResponseBlock done) { manager()->cancelSendDeviceLogWithTaskId(QStringLiteral("12"), done); });
    ASSERT_EQ(sim->callCount(op), 1);
    // The flag goes in as the text "12" and reaches the engine as the number 12.
    EXPECT_EQ(sim->calls(op)[0].arguments.value(0), QVariant(12));

    // A null text, an empty one, one without digits, one with a letter after its digits, and one
    // too large for a 32-bit int, whose limit is 2147483647. The whole text has to convert:
    // reading only the leading digits of "12x" would cancel task 12.
    for (const QString &bad : {QString(), QStringLiteral(""), QStringLiteral("abc"), QStringLiteral("12x"),
                               QStringLiteral("99999999999")}) {
        SCOPED_TRACE(bad.toStdString());
        const Outcome outcome = runOnce([&](KVResponseBlock done) { manager()->cancelSendDeviceLogWithTaskId(bad, done); });
        EXPECT_EQ(outcome.response->requestCommand, 129384);
        EXPECT_EQ(outcome.response->responseCode, -10001);
        // The same bad flag with nobody to answer. It must not reach the engine either; the count
        // after the loop covers these calls too.
        manager()->cancelSendDeviceLogWithTaskId(bad, {});
    }
    kv::test::drainEvents();
    // Still the one call made for "12": ten calls with bad flags, five with a completion and five
    // without, have added none.
    EXPECT_EQ(sim->callCount(op), 1);

    enterUnreachable();
    // The flag is the good one from the start of the test, so what stops this call is the missing
    // route and not the parsing.
    const Outcome unrouted = runOnce([&](KVResponseBlock done) { manager()->cancelSendDeviceLogWithTaskId(QStringLiteral("12"), done); });
    EXPECT_EQ(unrouted.response->requestCommand, 129384);
    EXPECT_EQ(sim->callCount(op), 1);
}

// ---- Scan-code and QR-code login

class DeviceOperationsQRLoginTest : public kv::test::DeviceOperationsFixture
{
protected:
    // The base set-up comes first, because the manager and the simulator are used right after it.
    // The module is started and the login listener registered under the same name, "U1". If the
    // start fails, ASSERT leaves SetUp before the registration and gtest does not run the test
    // body.
    void SetUp() override
    {
        DeviceOperationsFixture::SetUp();
        ASSERT_EQ(runOnce([&](KVResponseBlock done) {
                      manager()->startScanQRcodeModuleWithCertCachePath(scratchPath(), QStringLiteral("U1"), done);
                  }).response->responseCode,
                  0);
        registerLogin();
    }
    void registerLogin()
    {
        runOnce([&](KVResponseBlock done) {
            manager()->addScanQRcodeLoginListenerWithClientUnique(QStringLiteral("U1"), [this](qint32 status) {
                // The current box is read while the block runs and stored with the status. A test
                // can then tell that the box was switched before the block was called, which a
                // later look at the manager could not show.
                const auto device = manager()->currentConnectDevice();
                logins.append({status, kv::MainQueue::isMainThread(), device});
            }, done);
        });
    }
    void sendLogin(const QVariantMap &event)
    {
        // A failing ASSERT leaves just this helper; the test goes on and then fails in
        // nextLogin(), where no login arrives.
        ASSERT_TRUE(sim->sendEvent(QStringLiteral("ppcListenMacScanQRcodeLoginStateWithUniqueString"), event));
    }
    // One login block call: its status, its thread and the box it saw.
    struct Login
    {
        qint32 status;
        bool onMainThread;
        std::shared_ptr<KVDeviceInfo> device;
    };
    // Takes one login off the list and leaves it empty for the next event. The drain after the
    // wait lets a second call arrive, so the size check catches a block that ran twice. If none
    // came it returns status -1 with no box, since takeFirst() must not be used on an empty list.
    Login nextLogin()
    {
        EXPECT_TRUE(kv::test::waitUntil([&] { return !logins.isEmpty(); }));
        kv::test::drainEvents();
        EXPECT_EQ(logins.size(), 1);
        return logins.isEmpty() ? Login{-1, false, nullptr} : logins.takeFirst();
    }
    QList<Login> logins;
};

TEST_F(DeviceOperationsQRLoginTest, StatusEventsReachTheLastRegisteredBlockOnTheMainThread)
{
    QList<std::pair<QString, qint32>> seen;
    bool onMain = true;
    const auto listen = [&](const QString &who) {
        runOnce([&](KVResponseBlock done) {
            // who is captured by value because the parameter is gone when the event arrives; the
            // list and the thread flag outlive the listener calls made here.
            manager()->addScanQRcodeStatusListenerWithClientUnique(QStringLiteral("U1"), [&, who](qint32 status) {
                onMain = onMain && kv::MainQueue::isMainThread();
                seen.append({who, status});
            }, done);
        });
    };
    listen(QStringLiteral("first"));
    listen(QStringLiteral("second"));
    // A registration without a block keeps the block there is.
    runOnce([&](KVResponseBlock done) { manager()->addScanQRcodeStatusListenerWithClientUnique(QStringLiteral("U1"), {}, done); });
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcListenListenMacScanQRcodeStatusWithUniqueString")), 3);

    ASSERT_TRUE(sim->sendEvent(QStringLiteral("ppcListenListenMacScanQRcodeStatusWithUniqueString"), {{QStringLiteral("status"), 3}}));
    ASSERT_TRUE(kv::test::waitUntil([&] { return !seen.isEmpty(); }));
    kv::test::drainEvents();
    // The engine was asked to listen three times, yet one event gives one block call.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_EQ(seen[0], std::make_pair(QStringLiteral("second"), 3));
    EXPECT_TRUE(onMain);

    // With the service stopped nothing is registered.
    manager()->setPrivateServiceIsStart(false);
    listen(QStringLiteral("third"));
    // The two entries are the login block from SetUp and the status block.
    EXPECT_EQ(manager()->macScanQRCallbackDic().size(), 2);
}

TEST_F(DeviceOperationsQRLoginTest, ANetworkLoginOpensTheFastTunnelAndMakesTheBoxCurrentBeforeTheBlockRuns)
{
    tunnels->addBox(QStringLiteral("QRTUNNEL"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), 0});
    tunnels->addBox(QStringLiteral("OLDTUNNEL"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), 0});
    // Opened beforehand so that the closed normal tunnel checked at the end is the login's doing
    // and not the starting state.
    ASSERT_TRUE(tunnels->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("OLDTUNNEL")));
    sendLogin({{QStringLiteral("is_connect_network"), true}, {QStringLiteral("infoString"), QStringLiteral("QRTUNNEL")}});
    const Login login = nextLogin();
    EXPECT_EQ(login.status, 0);
    EXPECT_TRUE(login.onMainThread);
    ASSERT_TRUE(login.device);
    EXPECT_EQ(login.device->device_tutk_uuid, QStringLiteral("QRTUNNEL"));
    EXPECT_TRUE(login.device->isScanLogin);
    // login.device was recorded inside the block, so the same pointer here shows that the box was
    // current by then and has not been replaced since.
    EXPECT_EQ(manager()->currentConnectDevice(), login.device);
    EXPECT_TRUE(tunnels->isOpenFastTutk());
    EXPECT_FALSE(tunnels->isOpenNormalTutk());
    // The tunnel work ran on the tunnel queues, not on the engine's event thread.
    const auto start = tunnels->calls(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID"));
    // The test itself opened just a normal tunnel, so this single fast start belongs to the login.
    ASSERT_EQ(start.size(), 1);
    EXPECT_NE(start[0].thread, sim->eventThreadId());
    EXPECT_EQ(start[0].arguments.value(0).toString(), QStringLiteral("QRTUNNEL"));
}

TEST_F(DeviceOperationsQRLoginTest, ATunnelThatDoesNotStartKeepsTheBoxWithBothTunnelsStopped)
{
    enterTunnel();
    const auto before = manager()->currentConnectDevice();
    tunnels->addBox(QStringLiteral("OLDTUNNEL"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), 0});
    // Both kinds are open before the event, so finding both closed afterwards shows that the
    // failed login stopped them.
    ASSERT_TRUE(tunnels->dmKalayStartNormalTunnelWithP2PUUID(QStringLiteral("OLDTUNNEL")));
    ASSERT_TRUE(tunnels->dmKalayStartFastTunnelWithP2PUUID(QStringLiteral("OLDTUNNEL")));
    // "1" as text reads as true: the network road, to a tunnel no box answers.
    sendLogin({{QStringLiteral("is_connect_network"), QStringLiteral("1")}, {QStringLiteral("infoString"), QStringLiteral("NOBOX")}});
    const Login login = nextLogin();
    // A failed start still calls the block, with status 1. The box is compared by pointer, so a
    // new object with equal data would not pass as the old one.
    EXPECT_EQ(login.status, 1);
    EXPECT_EQ(login.device, before);
    EXPECT_EQ(manager()->currentConnectDevice(), before);
    EXPECT_FALSE(tunnels->isOpenFastTutk());
    EXPECT_FALSE(tunnels->isOpenNormalTutk());
}

TEST_F(DeviceOperationsQRLoginTest, ALocalNetworkLoginMakesABoxAtTheReportedAddress)
{
    // What infoString means depends on the flag beside it: a tunnel's UUID when is_connect_network
    // is true, an IP address when it is false.
    sendLogin({{QStringLiteral("is_connect_network"), false}, {QStringLiteral("infoString"), QStringLiteral("192.168.1.20")}});
    Login login = nextLogin();
    EXPECT_EQ(login.status, 0);
    ASSERT_TRUE(login.device);
    EXPECT_EQ(login.device->ip, QStringLiteral("192.168.1.20"));
    EXPECT_TRUE(login.device->isScanLogin);
    EXPECT_TRUE(login.device->device_tutk_uuid.isEmpty());
    // The local road needs no tunnel, so the record must be empty, with set-up included.
    EXPECT_EQ(tunnels->calls().size(), 0);

    // "0" as text reads as false: the local network.
    sendLogin({{QStringLiteral("is_connect_network"), QStringLiteral("0")}, {QStringLiteral("infoString"), QStringLiteral("10.0.0.7")}});
    login = nextLogin();
    ASSERT_TRUE(login.device);
    EXPECT_EQ(login.device->ip, QStringLiteral("10.0.0.7"));

    // Events that name no box keep the box in use and report a failed login.
    const auto kept = manager()->currentConnectDevice();
    // Each fails at a different step: no payload, a payload that is no map, a map without
    // infoString, and a map whose infoString is empty.
    const QList<QVariant> unusable{QVariant(), QVariant(QStringLiteral("garbage")),
                                   QVariant(QVariantMap{{QStringLiteral("is_connect_network"), false}}),
                                   QVariant(QVariantMap{{QStringLiteral("is_connect_network"), false},
                                                        {QStringLiteral("infoString"), QStringLiteral("")}})};
    for (const QVariant &event : unusable) {
        SCOPED_TRACE(kv::objc::description(event).toStdString());
        // Posted by name because sendLogin() takes a map and could not carry the first two
        // payloads. The post comes from a thread other than the main one, and join() ends that
        // thread before the captured event goes out of scope.
        std::thread([&] {
            kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVFramework_ScanMac_QR_loginStateNotifi"), event);
        }).join();
        const Login refused = nextLogin();
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(manager()->currentConnectDevice(), kept);
    }
}

// However many managers exist, one login event starts one tunnel and calls one block: that of
// the manager the kit reaches for its SDK version, or of a manager a subclass made for itself
// while it lives. Two that both heard would start the fast tunnel twice, and one of them
// could stop the tunnel the other had just told its caller about.
TEST_F(DeviceOperationsQRLoginTest, OneLoginEventReachesOneManagerWhicheverAreMade)
{
    // The public constructor lets the test make and destroy a manager beside the two shared ones.
    class OwnManager : public KVDeviceManager
    {
    public:
        OwnManager() = default;
    };
    KVDeviceManager *const plain = KVDeviceManager::shareDeviceManager();
    KVDeviceManager *const variant = KVDeviceProManager::shareDeviceManager();
    ASSERT_NE(plain, variant);
    tunnels->addBox(QStringLiteral("QRTUNNEL"), {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), 0});
    // The rounds change the current box of managers that outlive this test, so both are noted here
    // and put back at the end.
    const auto devicesBefore = std::make_pair(plain->currentConnectDevice(), variant->currentConnectDevice());

    struct Case
    {
        const char *name;
        quint32 sdkVersion;
        bool ownManager;
    };
    // The order matters. The fourth case repeats the first after the third round's own manager is
    // destroyed, which shows that hearing goes back to the plain one. Version 0 leads to the plain
    // manager, 1 to the variant and 2 to none.
    const Case cases[] = {{"the plain manager", 0, false},
                          {"the application's variant", 1, false},
                          {"a manager of its own", 0, true},
                          {"the plain manager once that is gone", 0, false},
                          {"no manager for an unknown version", 2, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        KVSDKTools::setSdkVersion(c.sdkVersion);
        // Lives for one round; its destruction at the end of the round is what the next case
        // relies on.
        std::unique_ptr<OwnManager> own = c.ownManager ? std::make_unique<OwnManager>() : nullptr;
        QList<KVDeviceManager *> managers{plain, variant};
        if (own)
            managers.append(own.get());
        QHash<const KVDeviceManager *, int> heard;
        // Every manager gets a counting block, including those that should stay silent, so a wrong
        // listener shows up in the count. insert replaces a block already kept under this key.
        for (KVDeviceManager *m : managers)
            m->macScanQRCallbackDic().insert(QStringLiteral("listenLogin"), [&heard, m](qint32) { ++heard[m]; });
        // A manager of its own comes before the one chosen by version. For version 2 this is null,
        // so the loop below expects no manager to hear.
        const KVDeviceManager *expected = own ? own.get() : KVSDKTools::singleDeviceManager();
        for (KVDeviceManager *m : managers)
            EXPECT_EQ(m->hearsEngineEvents(), m == expected);
        // The tunnel record adds up over the rounds, so each round compares the growth and not the
        // total.
        const qsizetype startsBefore = tunnels->calls(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID")).size();

        sendLogin({{QStringLiteral("is_connect_network"), true}, {QStringLiteral("infoString"), QStringLiteral("QRTUNNEL")}});
        if (expected) {
            EXPECT_TRUE(kv::test::waitUntil([&] { return !heard.isEmpty(); }));
        }
        // Whatever any manager queued has run before the count is read.
        EXPECT_TRUE(kv::test::waitUntil([&] {
            for (KVDeviceManager *m : managers) {
                // A wait of 0 asks without blocking, so waitUntil can keep the main thread's
                // events moving while the queues finish.
                if (!m->deviceNormalConnectQueue().waitUntilAllOperationsAreFinished(0)
                    || !m->deviceFastConnectQueue().waitUntilAllOperationsAreFinished(0))
                    return false;
            }
            return true;
        }));
        kv::test::drainEvents();

        // Comparing the whole hash catches both a second manager that heard and one manager that
        // was called twice.
        const QHash<const KVDeviceManager *, int> once = expected ? QHash<const KVDeviceManager *, int>{{expected, 1}}
                                                                  : QHash<const KVDeviceManager *, int>{};
        EXPECT_EQ(heard, once);
        EXPECT_EQ(tunnels->calls(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID")).size() - startsBefore,
                  expected ? 1 : 0);
        if (expected) {
            EXPECT_TRUE(tunnels->isOpenFastTutk());
            ASSERT_TRUE(expected->currentConnectDevice());
            EXPECT_EQ(expected->currentConnectDevice()->device_tutk_uuid, QStringLiteral("QRTUNNEL"));
        }
        // The blocks hold a reference to heard, which ends with this round, so they have to go
        // before it does.
        for (KVDeviceManager *m : managers)
            m->macScanQRCallbackDic().remove(QStringLiteral("listenLogin"));
    }
    KVSDKTools::setSdkVersion(0);
    plain->setCurrentConnectDevice(devicesBefore.first);
    variant->setCurrentConnectDevice(devicesBefore.second);
}

TEST_F(DeviceOperationsQRLoginTest, ScanCodeCallsCarryTheRouteAndTheBoxOfTheMoment)
{
    enterTunnel();
    auto device = manager()->currentConnectDevice();
    // Set on the object the manager itself holds, so the login call below picks it up without the
    // box being set again.
    device->mac = QStringLiteral("AA:BB:CC:00:11:22");
    runOnce([&](KVResponseBlock done) { manager()->scanCodeInitWithClientID(QStringLiteral("C1"), QStringLiteral("5"), done); });
    runOnce([&](KVResponseBlock done) {
        manager()->scanCodeLoginWithClientModel(QStringLiteral("PC"), 2, QStringLiteral("10.0.0.9"), QStringLiteral("C1"),
                                                QStringLiteral("linux"), done);
    });
    const auto login = sim->calls(QStringLiteral("ppcScanCodeLoginWithClientModel"));
    ASSERT_EQ(login.size(), 1);
    // The caller passed neither of these two values: the manager adds the address and the MAC of
    // the current box as arguments 4 and 5.
    EXPECT_EQ(login[0].arguments.value(4).toString(), kv::sim::SimWorld::kBoxAddress.toString());
    EXPECT_EQ(login[0].arguments.value(5).toString(), QStringLiteral("AA:BB:CC:00:11:22"));

    EXPECT_TRUE(manager()->deviceSupportModuleWithType(3));
    // value(0) gives an empty record if no call was made, so the comparison fails instead of
    // reading past the end of the list.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDeviceIsSupportModuleWithType")).value(0).arguments.value(0), QVariant(qint64(3)));
    manager()->distoryScanQRcodeModule();
    // This operation takes no completion, so the engine's record is what there is to wait for.
    EXPECT_TRUE(kv::test::waitUntil([&] { return sim->callCount(QStringLiteral("ppcDistoryMacScanQRcodeModule")) == 1; }));
    EXPECT_TRUE(sim->qrModuleUniqueString().isEmpty());
    // The blocks stay after the module is gone.
    EXPECT_TRUE(manager()->macScanQRCallbackDic().contains(QStringLiteral("listenLogin")));
}

} // namespace
