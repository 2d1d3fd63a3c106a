// The simulated peer engine: answers from the box state, records, scripts, holds callers,
// sends events from its own thread when told, keeps its page cache in a folder.

#include "sim/box/SimBoxState.h"
#include "sim/peer/SimPeerEngine.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>

namespace {

using kv::sim::SimBoxState;
using kv::sim::SimPeerEngine;

// Calls are kept in order, with the operation's name, its arguments as variants and the calling
// thread. The first call also changes the simulated state, so recording does not replace the
// operation.
TEST(SimPeerEngineTest, RecordsEveryCallWithItsArgumentsAndThread)
{
    SimPeerEngine sim;
    sim.ppcSetGatewayWithWayIp(QStringLiteral("192.168.1.1"));
    sim.ppcAcquireLoginDeviceAcccountHistoryWithStartIndex(3, 7);
    const auto calls = sim.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].operation, QStringLiteral("ppcSetGatewayWithWayIp"));
    EXPECT_EQ(calls[0].arguments, QVariantList{QStringLiteral("192.168.1.1")});
    EXPECT_EQ(calls[1].arguments, (QVariantList{3, 7}));
    EXPECT_EQ(calls[1].thread, std::this_thread::get_id());
    EXPECT_EQ(sim.gatewayIp(), QStringLiteral("192.168.1.1"));
}

TEST(SimPeerEngineTest, ScriptsReplaceTheSimulationPerOperation)
{
    SimPeerEngine sim;
    // Each kind of script fits the return type of its operation: a result with a value, a code, a
    // truth value or a text.
    sim.scriptResult(QStringLiteral("ppcAcquireFwVersion"), 15000, QStringLiteral("x"));
    sim.scriptCode(QStringLiteral("ppcRestartDevice"), 7);
    sim.scriptBool(QStringLiteral("ppcDeviceInSameWifiWithDeviceIp"), true);
    sim.scriptText(QStringLiteral("ppcEncryptPassword"), QStringLiteral("enc"));
    EXPECT_EQ(sim.ppcAcquireFwVersion().result, 15000);
    EXPECT_EQ(sim.ppcRestartDevice(), 7);
    EXPECT_TRUE(sim.ppcDeviceInSameWifiWithDeviceIp(QStringLiteral("nowhere")));
    EXPECT_EQ(sim.ppcEncryptPassword(QStringLiteral("p")), QStringLiteral("enc"));
    // A function script works its answer out from the recorded arguments at the time of the call;
    // "four" has four characters, hence 4.
    sim.script<qint32>(QStringLiteral("ppcModifyDeviceNickname"),
                       [](const QVariantList &arguments) { return arguments.value(0).toString().size(); });
    EXPECT_EQ(sim.ppcModifyDeviceNickname(QStringLiteral("four")), 4);
    // With the script gone the operation falls back to the simulation, whose restart succeeds with
    // 0.
    sim.clearScript(QStringLiteral("ppcRestartDevice"));
    EXPECT_EQ(sim.ppcRestartDevice(), 0);
}

TEST(SimPeerEngineTest, BlockedCallersWaitUntilReleasedOneByOneOrAllTogether)
{
    SimPeerEngine sim;
    const QString op = QStringLiteral("ppcRestartDevice");
    // Blocking comes before the threads start, so that none of them can slip through. Waiting for
    // three blocked callers is what gives the check of done its meaning: without it, zero could
    // just mean that they had not called yet.
    sim.block(op);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i)
        callers.emplace_back([&] {
            sim.ppcRestartDevice();
            ++done;
        });
    ASSERT_TRUE(sim.waitForBlocked(op, 3));
    EXPECT_EQ(done.load(), 0);
    sim.release(op, 1);
    // The counter rises after the call has returned, so the released caller has surely left the
    // block before the remaining ones are counted.
    while (done.load() < 1)
        std::this_thread::yield();
    EXPECT_EQ(sim.blockedCount(op), 2);
    // This has to come before the joins, which would otherwise wait forever for the two callers
    // still held.
    sim.unblock(op);
    for (auto &caller : callers)
        caller.join();
    EXPECT_EQ(done.load(), 3);
}

TEST(SimPeerEngineTest, EventsWaitForTheTestAndComeFromTheEngineThread)
{
    auto box = std::make_shared<SimBoxState>();
    SimBoxState::Firmware firmware = box->firmware();
    // A latest version of its own gives the update something to install; the box must report it as
    // its version afterwards.
    firmware.latestVersion = QStringLiteral("2.0.0");
    box->setFirmware(firmware);
    SimPeerEngine sim(box);

    // Neither list has a lock. The engine's thread fills them while deliverEvents() runs and the
    // test reads them once it has returned, so that call must not come back before its callbacks
    // are done.
    QList<QVariantMap> events;
    std::vector<std::thread::id> threads;
    const auto result = sim.ppcUpdateDeviceFWWithDeviceIp(QStringLiteral("127.0.0.1"), 9, [&](const QVariantMap &e) {
        events.append(e);
        threads.push_back(std::this_thread::get_id());
    });
    EXPECT_EQ(result.result, 0);
    EXPECT_TRUE(events.isEmpty());
    // The call returned 0 and queued three events without running the callback. That lets a test
    // look at the state in between and choose when they arrive.
    EXPECT_EQ(sim.pendingEventCount(), 3);

    sim.deliverEvents();
    ASSERT_EQ(events.size(), 3);
    for (const QVariantMap &event : events)
        EXPECT_EQ(event.value(QStringLiteral("taskFlag")).toInt(), 9);
    EXPECT_EQ(events.last().value(QStringLiteral("taskStatus")).toInt(), 2);
    for (const auto thread : threads)
        EXPECT_EQ(thread, sim.eventThreadId());
    EXPECT_NE(sim.eventThreadId(), std::this_thread::get_id());
    // The update reached the box state that the box's REST side serves.
    EXPECT_EQ(box->firmware().version, QStringLiteral("2.0.0"));

    // Any event, even one that lacks what a real one carries, can be sent by hand.
    EXPECT_TRUE(sim.sendEvent(QStringLiteral("ppcUpdateDeviceFWWithDeviceIp"), {{QStringLiteral("odd"), 1}}));
    // The hand-made event is passed on as given, without a taskFlag being added. The next line
    // names an operation that was not called here, so there is no callback to send to and the
    // answer is false.
    EXPECT_FALSE(events.last().contains(QStringLiteral("taskFlag")));
    EXPECT_FALSE(sim.sendEvent(QStringLiteral("ppcSendDeviceLogWithDescri"), {}));
}

TEST(SimPeerEngineTest, AccountsAndSessionComeFromTheSharedBoxState)
{
    auto box = std::make_shared<SimBoxState>();
    SimPeerEngine sim(box);
    // A refused login must leave no session behind: the token stays 0 until the right password is
    // given.
    EXPECT_EQ(sim.ppcLoginDeviceAccountWithDeviceIp(QStringLiteral("127.0.0.1"), QStringLiteral("admin"),
                                                    QStringLiteral("wrong"), {}, {}, {}, {}),
              SimPeerEngine::kUnauthorized);
    EXPECT_EQ(sim.srcToken(), 0);
    EXPECT_EQ(sim.ppcLoginDeviceAccountWithDeviceIp(QStringLiteral("127.0.0.1"), QStringLiteral("admin"),
                                                    QStringLiteral("simadmin"), QStringLiteral("10.0.0.9"),
                                                    QStringLiteral("model"), {}, {}),
              0);
    EXPECT_GT(sim.srcToken(), 0);
    // The address is the one passed with the successful login, read back from the box and not from
    // the engine: both work on the same state, as the nickname below shows too.
    EXPECT_EQ(box->loginHistory().value(0).clientIp, QStringLiteral("10.0.0.9"));
    EXPECT_EQ(sim.ppcAcquireCurrentLoginDeviceAccountInfo().value.toMap().value(QStringLiteral("userName")),
              QStringLiteral("admin"));

    EXPECT_EQ(sim.ppcModifyDeviceNickname(QStringLiteral("Living room")), 0);
    EXPECT_EQ(box->identity().nickname, QStringLiteral("Living room"));

    // Logging out takes back both parts of the session, the token and the current account, so
    // asking for the account is refused as it would be without a login.
    EXPECT_EQ(sim.ppcLogoutDevice(), 0);
    EXPECT_EQ(sim.srcToken(), 0);
    EXPECT_EQ(sim.ppcAcquireCurrentLoginDeviceAccountInfo().result, SimPeerEngine::kUnauthorized);
}

TEST(SimPeerEngineTest, CancelledLogReportSendsItsCancelInsteadOfTheRest)
{
    auto box = std::make_shared<SimBoxState>();
    SimPeerEngine sim(box);
    QList<QVariantMap> events;
    EXPECT_EQ(sim.ppcSendDeviceLogWithDescri(QStringLiteral("d"), QStringLiteral("c"), QStringLiteral("ip"), 4,
                                             [&](const QVariantMap &e) { events.append(e); }),
              0);
    // The cancel comes while the events are still waiting. Flag 4 belongs to the report just
    // started, and 5 to none, which is a bad argument.
    EXPECT_EQ(sim.ppcCancelSendDeviceLogWithTaskFlag(4), 0);
    EXPECT_EQ(sim.ppcCancelSendDeviceLogWithTaskFlag(5), SimPeerEngine::kBadArgument);
    sim.deliverEvents();
    // The waiting events are replaced by one with status 3, and no report reaches the box.
    ASSERT_EQ(events.size(), 1);
    EXPECT_EQ(events[0].value(QStringLiteral("taskStatus")).toInt(), 3);
    EXPECT_TRUE(box->logReports().isEmpty());
}

TEST(SimPeerEngineTest, PageCacheLivesInItsFolder)
{
    QTemporaryDir folder;
    auto first = std::make_shared<SimPeerEngine>();
    KVPPCEngine::install(first);
    KVPPCEngine::createCacheModuleWithPath(folder.path());
    // A key with path parts in it must still be stored and found again under the same name.
    KVPPCEngine::cachePageDataWithKey(QStringLiteral("../k"), QStringLiteral("[1]"));
    // The static calls go to whichever engine is installed. A new one has nothing in memory, so
    // the page read back below can have come only from the folder.
    KVPPCEngine::install(std::make_shared<SimPeerEngine>());
    KVPPCEngine::createCacheModuleWithPath(folder.path());
    EXPECT_EQ(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("../k")), QStringLiteral("[1]"));
    KVPPCEngine::destroyCacheModule();
    EXPECT_FALSE(KVPPCEngine::acquireCachePageDataWithKey(QStringLiteral("../k")).has_value());
    // The installed engine is shared by the whole process; taking it out keeps this one from
    // reaching later tests.
    KVPPCEngine::install(nullptr);
}

} // namespace
