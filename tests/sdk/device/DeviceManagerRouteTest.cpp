// The route switch against the simulated tunnels, peer engine, box and cloud.

#include "sdk/core/KVHttpURL.h"
#include "sdk/device/KVDeviceRestApiHandle.h"
#include "sim/cloud/SimCloudAccount.h"
#include "tests/sdk/device/DeviceManagerWorld.h"
#include "tests/support/Completions.h"
#include "tests/support/LogCapture.h"

#include <QTcpServer>

namespace {

using namespace kv::test;
using Tunnel = kv::sim::SimTutkEngine::Tunnel;

// Builds the complete map a route is expected to leave in dataTransmitInfo, so comparing with it
// also catches a surplus or absent key. The texts are compared exactly: "普通通道OK " ends in a space
// that has to stay.
QVariantMap record(bool supportNetworkApi, const char *deviceType, const char *transmitType, const char *status,
                   const char *type)
{
    return {{QStringLiteral("supportNetworkApi"), supportNetworkApi},
            {QStringLiteral("deviceType"), QString::fromUtf8(deviceType)},
            {QStringLiteral("dataTransmitType"), QString::fromUtf8(transmitType)},
            {QStringLiteral("tutkStatus"), QString::fromUtf8(status)},
            {QStringLiteral("tutkType"), QString::fromUtf8(type)}};
}

class RouteSwitchTest : public DeviceManagerWorldTest
{
protected:
    void SetUp() override
    {
        // The base SetUp creates the manager, so it has to run before a flag can be set on it.
        DeviceManagerWorldTest::SetUp();
        // The refresh a first route fires runs switches of its own: kept out of the counts
        // here, and tested on its own.
        manager->setUpdatingFW(true);
    }
};

// The device is an S1, which takes the single-tunnel strategy. One route has to open the normal
// tunnel, map its port and probe it once; the last part sends a REST request to show that the
// forwarded port leads to the box.
TEST_F(RouteSwitchTest, SingleTunnelIsOpenedMappedProbedAndCarriesRestCalls)
{
    const Route first = route();
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.willStops, 0);
    EXPECT_EQ(tunnel->callCount(kStartNormal), 1);
    EXPECT_EQ(tunnel->callCount(kStartFast), 0);
    EXPECT_EQ(sim->callCount(kProbe), 1);
    EXPECT_EQ(sim->deviceIp(), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(sim->tcpMappingPort(), tunnel->state(Tunnel::Normal).tcpPort);
    EXPECT_EQ(manager->dataTransmitInfo(), record(false, "非Q7设备", "tutk单通道策略", "普通通道OK ", "普通通道_P2P"));

    // The kit's REST base follows the open tunnel's port, and a real call through it reaches
    // the box. (SDK version 0 here: version 1 would make the kit's other manager, which then
    // answers every engine notification of later tests a second time.)
    EXPECT_EQ(manager->deviceNormalPort_2(), tunnel->state(Tunnel::Normal).devicePort_2);
    const QString base = QStringLiteral("http://127.0.0.1:%1/cloud").arg(tunnel->state(Tunnel::Normal).devicePort);
    EXPECT_EQ(KVHttpURL::shareInstance()->restApiProtocalAndDomain(), base);
    // Requests the box has already received could satisfy the search below, so the list is emptied
    // right before the call.
    world().box().http().clearRequests();
    runOnce([](KVResponseBlock done) { KVDeviceRestApiHandle::shareDeviceRestHandle()->refreshTokenComplation(done); });
    bool reached = false;
    for (const auto &request : world().box().http().requests())
        reached = reached || request.target.contains(QStringLiteral("refresh_token"));
    EXPECT_TRUE(reached);
}

// The command number must not change the outcome: the values below, zero and negatives included,
// run against the same open tunnel and have to give the same counts, port and record.
TEST_F(RouteSwitchTest, SwitchesWithDifferentCommandsAndOneStateBehaveAlike)
{
    ASSERT_TRUE(route().ok); // opens the tunnel
    for (qint64 command : {61, 121212, -112, 0, -1111}) {
        SCOPED_TRACE(command);
        // Cleared in each turn so that the counts belong to one switch. Otherwise the probe count
        // would already be 2 in the first turn, after the opening route's own probe.
        tunnel->clearCalls();
        sim->clearCalls();
        const Route again = route(command);
        EXPECT_TRUE(again.ok);
        EXPECT_EQ(again.willStops, 0);
        EXPECT_EQ(tunnel->callCount(kStartNormal), 0); // an open tunnel is reused
        EXPECT_EQ(sim->callCount(kProbe), 1);          // healthy tunnels cost one probe
        EXPECT_EQ(sim->tcpMappingPort(), tunnel->state(Tunnel::Normal).tcpPort);
        EXPECT_EQ(manager->dataTransmitInfo(), record(false, "非Q7设备", "tutk单通道策略", "普通通道OK ", "普通通道_P2P"));
    }
}

TEST_F(RouteSwitchTest, FirstTunnelYesArmsOneTimerAndFiresOneRefresh)
{
    const QString renew = QStringLiteral("ppcRefreshDeviceToken");
    // SetUp holds the refresh back through this flag, and here the refresh is the subject.
    manager->setUpdatingFW(false);
    sim->scriptCode(renew, 0);
    // The failed open gives a NO first, so the test can tell a timer armed by a YES from one armed
    // by just any result.
    tunnel->failOpens(kStartNormal, QStringLiteral("offline"));
    EXPECT_FALSE(route().ok);
    EXPECT_FALSE(manager->hasRefreshTokenTimer()); // NO never arms it
    EXPECT_EQ(sim->callCount(renew), 0);
    tunnel->clearScript(kStartNormal);

    EXPECT_TRUE(route().ok);
    // The renewal can be counted some time after the route completes, so it is waited for. This
    // wait ends at the first renewal; the count is compared again after the second route, where
    // another one would show.
    EXPECT_TRUE(waitUntil([&] { return sim->callCount(renew) == 1; }));
    settle();
    EXPECT_TRUE(manager->hasRefreshTokenTimer());
    // Kept as a baseline, since what matters is that the number of pending timers stays the same,
    // not how large it is.
    const int pending = clock->pendingCount();

    EXPECT_TRUE(route().ok);
    settle();
    EXPECT_EQ(clock->pendingCount(), pending); // later YES results arm nothing
    EXPECT_EQ(sim->callCount(renew), 1);

    // One repeating timer: each 900 s brings exactly one renewal.
    for (int tick = 2; tick <= 3; ++tick) {
        // With tick 2 the count is still 1 at 899 s and becomes 2 at 900 s; with tick 3 it is 2 at
        // 1799 s and 3 at 1800 s. The loop starts at 2 because the first YES has already brought
        // one renewal.
        clock->advance(std::chrono::seconds(899));
        settle();
        EXPECT_EQ(sim->callCount(renew), tick - 1);
        clock->advance(std::chrono::seconds(1));
        EXPECT_TRUE(waitUntil([&] { return sim->callCount(renew) == tick; }));
        settle();
        EXPECT_EQ(sim->callCount(renew), tick);
    }
}

TEST_F(RouteSwitchTest, FailedProbeStopsAndRestartsTheTunnelWithoutProbingAgain)
{
    ASSERT_TRUE(route().ok);
    const quint16 mapped = sim->tcpMappingPort();
    tunnel->clearCalls();
    sim->clearCalls();
    // Probes fail from here on, and this stays in force after the restart. A YES with a single
    // probe therefore shows that the result rests on the restart alone.
    sim->setTunnelAnswers(false);
    // Made before the route so that the line written on the failed probe is captured.
    LogCapture log;
    const Route failed = route();
    EXPECT_TRUE(failed.ok); // the restarted tunnel is trusted
    EXPECT_EQ(failed.willStops, 1);
    EXPECT_EQ(tunnel->callCount(kStopNormal), 1);
    EXPECT_EQ(tunnel->callCount(kStartNormal), 1);
    EXPECT_EQ(sim->callCount(kProbe), 1);
    EXPECT_EQ(sim->tcpMappingPort(), mapped); // not mapped again to the new tunnel
    EXPECT_TRUE(failed.tunnelOpenAtWillStop); // told before the tunnel goes
    EXPECT_TRUE(log.containsText(QStringLiteral("___tutk检测不通过__-1")));
}

TEST_F(RouteSwitchTest, TunnelThatBreaksOrHangsDuringTheProbeIsReplaced)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
    };
    // A private port that accepts connections and never answers.
    QTcpServer silent;
    // Port 0 lets the system pick a free port, which the second case gives the tunnel as the box's
    // private port. Connections are accepted, but nothing here reads from them or answers.
    ASSERT_TRUE(silent.listen(QHostAddress(QStringLiteral("127.0.0.2")), 0));
    const std::vector<Case> cases{
        {"breaks after a few bytes", [this] { tunnel->breakAfter(Tunnel::Normal, 4); }},
        {"hangs past the limit",
         [this, &silent] {
             tunnel->addBox(kTunnelId, {kv::sim::SimWorld::kBoxAddress, world().box().http().port(), silent.serverPort()});
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a closed tunnel, so that the route opens it under the arranged trouble.
        // That gives the counts below: a start, a failed probe, a stop and a second start.
        tunnel->dmKalayStopNormalTunnel();
        c.arrange();
        // Far below the 2000 set by the fixture, so the hanging case gives up soon.
        sim->setTunnelProbeTimeLimit(300);
        // Cleared after the explicit stop above, so the one stop counted later is the route's own.
        tunnel->clearCalls();
        // route() waits a bounded time for the completion: a probe that outlived its limit
        // would fail there rather than hang.
        const Route result = route();
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.willStops, 1);
        EXPECT_EQ(tunnel->callCount(kStartNormal), 2); // opened, then opened again
        EXPECT_EQ(tunnel->callCount(kStopNormal), 1);
        // Lifts the break and gives the box its real private port back, so that neither trouble
        // reaches the next case.
        tunnel->breakAfter(Tunnel::Normal, -1);
        tunnel->addBox(kTunnelId, {kv::sim::SimWorld::kBoxAddress, world().box().http().port(),
                                   world().box().privateProtocolPort()});
    }
}

TEST_F(RouteSwitchTest, UpperCaseQ7UsesBothTunnelsLowerCaseOnlyTheNormalOne)
{
    // The match on Q7 is case-sensitive and looks inside the name: "q7" gets the single-tunnel
    // strategy, "KQ7-Pro" the dual one.
    device->device_type = QStringLiteral("q7");
    EXPECT_TRUE(route().ok);
    EXPECT_EQ(tunnel->callCount(kStartFast), 0);
    EXPECT_EQ(tunnel->callCount(kStartNormal), 1);
    EXPECT_EQ(manager->dataTransmitInfo().value(QStringLiteral("dataTransmitType")), QStringLiteral("tutk单通道策略"));

    // The first half left the normal tunnel open; closing it makes the dual strategy start with no
    // tunnel at all.
    tunnel->dmKalayStopNormalTunnel();
    tunnel->clearCalls();
    device->device_type = QStringLiteral("KQ7-Pro");
    EXPECT_TRUE(route().ok);
    EXPECT_EQ(tunnel->callCount(kStartFast), 1);
    EXPECT_TRUE(waitUntil([&] { return tunnel->isOpenNormalTutk(); }));
    EXPECT_TRUE(tunnel->isOpenFastTutk());
    EXPECT_EQ(manager->dataTransmitInfo().value(QStringLiteral("dataTransmitType")), QStringLiteral("tutk双通道策略"));

    // Both open: nothing is started, the normal tunnel is probed and named.
    settle();
    tunnel->clearCalls();
    sim->clearCalls();
    EXPECT_TRUE(route().ok);
    EXPECT_EQ(tunnel->callCount(kStartFast) + tunnel->callCount(kStartNormal), 0);
    EXPECT_EQ(sim->callCount(kProbe), 1);
    EXPECT_EQ(sim->tcpMappingPort(), tunnel->state(Tunnel::Normal).tcpPort);
    EXPECT_EQ(manager->dataTransmitInfo(), record(false, "Q7设备", "tutk双通道策略", "快速通道OK,普通通道OK ", "普通通道_P2P"));
}

TEST_F(RouteSwitchTest, DualWithFastOpenProbesTheFastTunnelWhileTheNormalStartIsHeld)
{
    device->device_type = QStringLiteral("Q7");
    ASSERT_TRUE(tunnel->dmKalayStartFastTunnelWithP2PUUID(kTunnelId));
    tunnel->clearCalls();
    tunnel->block(kStartNormal); // the normal start waits on its own queue
    // Shared with the completion, so the values stay valid even if it runs after the test body has
    // ended on a failed wait.
    auto done = std::make_shared<int>(0);
    auto ok = std::make_shared<bool>(false);
    // Called directly because route() ends by waiting for both tunnel queues to go idle, which the
    // held start prevents.
    manager->changeTutkModelWithRequstCommand(61, {}, [done, ok](bool result) {
        ++*done;
        *ok = result;
    });
    EXPECT_TRUE(waitUntil([&] { return *done == 1; }));
    EXPECT_TRUE(*ok);
    // Shows that the normal start was issued and is being held, so the completion did not depend
    // on it.
    EXPECT_TRUE(tunnel->waitForBlocked(kStartNormal, 1));
    EXPECT_EQ(tunnel->callCount(kStartFast), 0);
    EXPECT_EQ(sim->callCount(kProbe), 1);
    EXPECT_EQ(sim->tcpMappingPort(), tunnel->state(Tunnel::Fast).tcpPort);
    EXPECT_EQ(manager->dataTransmitInfo(), record(false, "Q7设备", "tutk双通道策略", "快速通道OK,普通通道NO ", "快速通道_P2P"));
    // The start has to be released before settling, since settle() waits for the normal queue to
    // become idle.
    tunnel->unblock(kStartNormal);
    settle();
    EXPECT_TRUE(tunnel->isOpenNormalTutk());
}

TEST_F(RouteSwitchTest, DualFallsBackToTheFastTunnelAndFailsWithNoneLeft)
{
    device->device_type = QStringLiteral("Q7");
    // The normal tunnel drops whatever crosses it; the fast one is healthy.
    tunnel->breakAfter(Tunnel::Normal, 0);
    // A limit of 0 bytes still lets the tunnel open, which this assertion relies on. The trouble
    // shows only when the probe sends something through it.
    ASSERT_TRUE(tunnel->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
    const Route fallback = route();
    EXPECT_TRUE(fallback.ok);
    EXPECT_EQ(fallback.willStops, 1);
    // Unlike the single-tunnel strategy, which restarts the failed tunnel, the dual one leaves it
    // closed and goes over to the fast tunnel.
    EXPECT_FALSE(tunnel->isOpenNormalTutk());
    EXPECT_EQ(sim->tcpMappingPort(), tunnel->state(Tunnel::Fast).tcpPort);
    EXPECT_EQ(manager->dataTransmitInfo(), record(false, "Q7设备", "tutk双通道策略", "快速通道OK,普通通道NO ", "快速通道_P2P"));

    // The normal tunnel fails its probe while the fast one cannot open: no route is left,
    // so NO and the mapping port 0.
    tunnel->dmKalayStopFastTunnel();
    // With the break lifted, the failing probe now comes from setTunnelAnswers(false) below, and
    // the refused fast opens leave nothing to fall back to.
    tunnel->breakAfter(Tunnel::Normal, -1);
    tunnel->failOpens(kStartFast, QStringLiteral("fast refused"));
    ASSERT_TRUE(tunnel->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
    sim->setTunnelAnswers(false);
    const Route none = route();
    EXPECT_FALSE(none.ok);
    EXPECT_EQ(none.willStops, 1);
    EXPECT_EQ(sim->tcpMappingPort(), 0);
    EXPECT_EQ(manager->dataTransmitInfo(), record(false, "Q7设备", "tutk双通道策略", "无可用通道", "无可用通道"));
}

TEST_F(RouteSwitchTest, GatewayBoxOnTheLocalNetworkStopsTheNormalTunnelAndMapsThePrivatePort)
{
    struct Case
    {
        const char *type;
        const char *recordType;
    };
    for (const Case &c : {Case{"S1", "非Q7设备"}, Case{"Q7", "Q7设备"}}) {
        SCOPED_TRACE(c.type);
        device->device_type = QString::fromUtf8(c.type);
        device->ip = QStringLiteral("127.0.0.2");
        // The box has to report the same address as the device record, or the same-network check
        // would not match it.
        boxAnswersAt(device->ip);
        manager->setIsSupportNetworkApi(true);
        // Undoes the flag from SetUp. While the refresh is held back, the absence of a timer below
        // would prove little.
        manager->setUpdatingFW(false);
        // Opened first so that the route has a tunnel to close, which is where the one will-stop
        // call comes from.
        ASSERT_TRUE(tunnel->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
        tunnel->clearCalls();
        const Route local = route();
        EXPECT_TRUE(local.ok);
        EXPECT_EQ(local.willStops, 1);
        EXPECT_EQ(tunnel->callCount(kStopNormal), 1);
        EXPECT_FALSE(tunnel->isOpenNormalTutk());
        EXPECT_TRUE(manager->isLocalAreaDevice());
        EXPECT_EQ(sim->deviceIp(), QStringLiteral("127.0.0.2"));
        // The private protocol goes straight to the box's own port, with no tunnel port in
        // between.
        EXPECT_EQ(sim->tcpMappingPort(), world().box().privateProtocolPort());
        EXPECT_FALSE(manager->hasRefreshTokenTimer());
        EXPECT_EQ(manager->dataTransmitInfo(), record(true, c.recordType, "局域网模式", "---", "---"));
    }
}

// The support flag, the address and a box answering there are the same as in the local-network
// test above, yet a box of type "didiziz" still has to go through the tunnel.
TEST_F(RouteSwitchTest, VirtualGatewayBoxIsNeverLocal)
{
    device->device_type = QStringLiteral("didiziz");
    device->ip = QStringLiteral("127.0.0.2");
    boxAnswersAt(device->ip);
    manager->setIsSupportNetworkApi(true);
    // The command engine asks the kit's own manager which box is current.
    KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(device);
    const Route result = route();
    // The kit's manager outlives the test, so it has to let go of this device again.
    KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
    EXPECT_TRUE(result.ok);
    EXPECT_FALSE(manager->isLocalAreaDevice());
    EXPECT_EQ(sim->callCount(kSameLan), 0); // refused before asking the box
    EXPECT_TRUE(tunnel->isOpenNormalTutk());
    EXPECT_TRUE(tunnel->isVirtualNas());
    EXPECT_EQ(sim->deviceIp(), QStringLiteral("127.0.0.1"));
    // The single-tunnel rows say NO and 非Q7设备 also for a gateway box.
    EXPECT_EQ(manager->dataTransmitInfo(), record(false, "非Q7设备", "tutk单通道策略", "普通通道OK ", "普通通道_P2P"));
}

TEST_F(RouteSwitchTest, MissingIdentifierIsLookedUpInTheCloud)
{
    // The account links the binding code BC-7 to the tunnel identifier. The device below knows
    // only the code, so an identifier found on it afterwards must come from the lookup.
    kv::sim::SimCloudAccount::Box box;
    box.bc = QStringLiteral("BC-7");
    box.uuid = kTunnelId;
    world().cloud().account().setBox(box);
    for (const char *type : {"S1", "Q7"}) {
        SCOPED_TRACE(type);
        // Both turns have to start without tunnels, and the S1 turn leaves the normal one open.
        tunnel->dmKalayStopNormalTunnel();
        tunnel->dmKalayStopFastTunnel();
        device->device_type = QString::fromUtf8(type);
        device->device_tutk_uuid.clear();
        device->bc_code = QStringLiteral("BC-7");
        // Emptied so that a record found afterwards was written by this route. For S1 the last
        // comparison reads false == false, for Q7 true == true.
        manager->setDataTransmitInfo({});
        EXPECT_TRUE(route().ok);
        EXPECT_EQ(device->device_tutk_uuid, kTunnelId);
        // The dual strategy writes no record when the identifier had to be fetched.
        EXPECT_EQ(manager->dataTransmitInfo().isEmpty(), QByteArray(type) == "Q7");
    }
}

// The cases share route(), which itself checks that there is exactly one completion and that it
// comes on the main thread. The table adds the result, whether tunnels were touched and the record
// left behind.
TEST_F(RouteSwitchTest, BadInputCompletesOnceOnTheMainThreadAfterCloudLookups)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        bool ok;
        // True when a start or stop of either tunnel is called. A refused start counts too, as
        // with the unknown identifier.
        bool tunnelsTouched;
        // An empty map means that the route must write no record.
        QVariantMap transmit;
    };
    const QVariantMap failed = record(false, "非Q7设备", "tutk单通道策略", "无可用通道", "无可用通道");
    // An arrange step runs only after the loop has made a new device. It reaches that device
    // through the fixture's member, so its changes to the device do not carry over to the next
    // case.
    const std::vector<Case> cases{
        {"no current box", [this] { manager->setCurrentConnectDevice(nullptr); }, false, false, {}},
        {"empty identifier, failing lookup, no address",
         [this] {
             device->device_tutk_uuid.clear();
             device->bc_code = QStringLiteral("UNKNOWN");
         },
         false, false, failed},
        {"dual box, empty identifier, no binding code",
         [this] {
             // The binding code is left as a new device has it, so there is nothing to look the
             // identifier up with.
             device->device_type = QStringLiteral("Q7");
             device->device_tutk_uuid.clear();
         },
         false, false, {}},
        // Without the gateway a box is reached only through its tunnels: answering on this
        // network does not make it a local one.
        {"empty identifier, failing lookup, a box on this network",
         [this] {
             device->device_tutk_uuid.clear();
             device->ip = QStringLiteral("127.0.0.2");
             boxAnswersAt(device->ip);
         },
         false, false, failed},
        {"dual box, empty identifier, failing lookup, a box on this network",
         [this] {
             device->device_type = QStringLiteral("Q7");
             device->device_tutk_uuid.clear();
             device->bc_code = QStringLiteral("UNKNOWN");
             device->ip = QStringLiteral("127.0.0.2");
             boxAnswersAt(device->ip);
         },
         false, false, {}},
        {"empty identifier, failing lookup, a box elsewhere",
         [this] {
             device->device_tutk_uuid.clear();
             device->ip = QStringLiteral("10.9.9.9");
         },
         false, false, failed},
        {"gateway box with an empty address",
         [this] { manager->setIsSupportNetworkApi(true); },
         true, true, record(false, "非Q7设备", "tutk单通道策略", "普通通道OK ", "普通通道_P2P")},
        {"tunnel identifier the engine does not know",
         [this] { device->device_tutk_uuid = QStringLiteral("NOPE"); }, false, true, failed},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        device = std::make_shared<KVDeviceInfo>();
        device->device_type = QStringLiteral("S1");
        device->device_tutk_uuid = kTunnelId;
        manager->setCurrentConnectDevice(device);
        manager->setIsSupportNetworkApi(false);
        manager->setIsLocalAreaDevice(false);
        manager->setDataTransmitInfo({});
        // The gateway case leaves the normal tunnel open. It is closed here, and the calls are
        // cleared afterwards so that this stop does not count as a touched tunnel.
        tunnel->dmKalayStopNormalTunnel();
        tunnel->clearCalls();
        sim->clearCalls();
        // Runs after the defaults so that its settings win: the gateway case, for instance, turns
        // the support flag back on.
        c.arrange();
        const Route result = route();
        EXPECT_EQ(result.ok, c.ok);
        // Only a gateway box asks whether it shares this network.
        EXPECT_FALSE(manager->isLocalAreaDevice());
        if (!manager->isSupportNetworkApi()) {
            EXPECT_EQ(sim->callCount(kSameLan), 0);
        }
        EXPECT_EQ(result.willStops, 0);
        const bool touched = tunnel->callCount(kStartNormal) + tunnel->callCount(kStartFast)
                + tunnel->callCount(kStopNormal) + tunnel->callCount(kStopFast) > 0;
        EXPECT_EQ(touched, c.tunnelsTouched);
        EXPECT_EQ(manager->dataTransmitInfo(), c.transmit);
    }

    // Completions left out: the switch still runs and nothing is called.
    manager->setCurrentConnectDevice(device);
    // The last case left the identifier at "NOPE", which the engine cannot open.
    device->device_tutk_uuid = kTunnelId;
    manager->changeTutkModelWithRequstCommand(61, {}, {});
    // With no completion to wait for, the opened tunnel is the sign that the switch ran.
    EXPECT_TRUE(waitUntil([&] { return tunnel->isOpenNormalTutk(); }));
    settle();
}

TEST_F(RouteSwitchTest, TunnelOperationsOfTheManager)
{
    // Mixed case and a suffix still count as the virtual type, just as the plain "didiziz" does in
    // the test above.
    device->device_type = QStringLiteral("DidiZiz-2");
    EXPECT_TRUE(manager->dmKalayStartFastTunnelWithP2PUUID(kTunnelId));
    EXPECT_TRUE(tunnel->isVirtualNas());
    EXPECT_EQ(manager->getDeviceIp(), QStringLiteral("127.0.0.1")); // fast tunnel alone
    EXPECT_EQ(manager->tcpFastPort(), tunnel->state(Tunnel::Fast).tcpPort);
    manager->dmKalayStopFastTunnel();
    EXPECT_FALSE(manager->isOpenFastTutk());

    // The virtual mark has to follow the device's type at the next start, not stay as the fast
    // tunnel left it.
    device->device_type = QStringLiteral("S1");
    EXPECT_TRUE(manager->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
    EXPECT_FALSE(tunnel->isVirtualNas());
    bool closed = false;
    bool closedOnMain = false;
    manager->closeNormalTutkComplate([&] {
        closed = true;
        // The thread can only be observed inside the callback, so it is noted here and checked
        // after the wait.
        closedOnMain = kv::MainQueue::isMainThread();
    });
    EXPECT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(closedOnMain);
    EXPECT_FALSE(tunnel->isOpenNormalTutk());

    manager->setEnableTutkLog(true);
    EXPECT_TRUE(tunnel->logEnabled());
    sim->setTunnelAnswers(true);
    // The 3.0 does not select the engine's timed probe: the manager answers through the other one,
    // as the count of 0 below shows.
    EXPECT_EQ(manager->detachTutkConnetStateWithTime(3.0)->responseCode, 0);
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDetachTutkConnectStateWithTime")), 0); // the untimed probe

    // The engine's open errors go to the tunnel log.
    tunnel->failOpens(kStartNormal, QStringLiteral("tunnel refused by peer"));
    // The normal tunnel was closed above, so this start has to open one and meets the scripted
    // refusal.
    EXPECT_FALSE(manager->dmKalayStartNormalTunnelWithP2PUUID(kTunnelId));
    // Searched rather than compared whole, since the log may hold other lines. A file that cannot
    // be opened reads as empty and fails the check.
    EXPECT_TRUE(readFile(KVSDKTools::cacheLogDir() + QStringLiteral("/TUTK.txt")).contains("tunnel refused by peer"));
}

} // namespace
