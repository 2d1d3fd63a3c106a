/*
 * Drives the reachability state machine through its events and checks the state it reaches, the
 * messages it logs and the mappings it relies on. An event is a map with an id and an optional
 * parameter; the engine hands it to the current state, which either names the next one or reports
 * an error. Ping events also depend on the flags of the shared local connection watcher, which a
 * fake replaces here. The fake source has to be installed before that shared watcher is first
 * created.
 */
#include "platform/core/ObjCValue.h"
#include "sdk/reachability/DMFSMEngine.h"
#include "sdk/reachability/DMFSMStateUtil.h"
#include "sdk/reachability/DMLocalConnection.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

using kv::test::FakeReachabilitySource;
using kv::test::FakeReachabilityTarget;

namespace {

QVariantMap event(int id, const QVariant &param = {})
{
    QVariantMap map{{QStringLiteral("event_id"), id}};
    // An absent parameter leaves the key out altogether, so event(2) tests a missing value and not
    // an invalid one.
    if (param.isValid())
        map.insert(QStringLiteral("event_param"), param);
    return map;
}

// Puts a fresh engine into `state` through its own events.
void driveTo(DMFSMEngine &engine, qint32 state)
{
    engine.start();
    if (state == 0)
        return;
    // State 0 refuses value events, so the load has to come first on the way to states 2, 3 and 4.
    engine.receiveInput(event(0));
    // Indexed by the wanted state, for example 3 for "ParamValueWIFI". The first two entries are
    // never read, because states 0 and 1 are reached without a value event.
    static const char *values[] = {nullptr, nullptr, "ParamValueUnReachable", "ParamValueWIFI", "ParamValueWWAN"};
    if (state >= 2)
        engine.receiveInput(event(2, QString::fromLatin1(values[state])));
}

class ReachabilityStateMachineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        FakeReachabilitySource::install();
        // The watcher is shared by the whole process, so an earlier use could have created it with
        // another source. The cast then gives null and the assertion below stops the test.
        target = std::dynamic_pointer_cast<FakeReachabilityTarget>(DMLocalConnection::sharedInstance()->reachabilityRef());
        ASSERT_TRUE(target) << "the shared local connection watcher was made without the fake source";
    }
    void TearDown() override
    {
        // The target belongs to the shared watcher and outlives the test, so its flags would
        // otherwise carry over into the next one.
        target->currentFlags = 0;
        FakeReachabilitySource::uninstall();
    }
    std::shared_ptr<FakeReachabilityTarget> target;
};

TEST_F(ReachabilityStateMachineTest, TransitionTable)
{
    const QString fsmError = QStringLiteral("onEvent error:Error Domain=FSM Code=13");
    struct Case
    {
        qint32 from;
        QVariantMap input;
        quint32 localFlags; // the local connection watcher's flags: 0 status 0, 0xA status 1, 0x2 status 2
        qint32 to;
        bool error;
        // Null when no message beyond the general error is expected.
        const char *logged = nullptr;
    };
    // The parameter is a valid one, so only the missing id can explain the outcome: it reads as 0,
    // the load event.
    const QVariantMap noId{{QStringLiteral("event_param"), QStringLiteral("ParamValueWIFI")}};
    // For a true ping event the local flags decide the target: from state 3, 0xA leads to 4, while
    // 0x0 leads to 2 with a mismatch message but no machine error. The text "YES" counts as true.
    // In each row that expects the error, the state stays where it was.
    const std::vector<Case> cases = {
        // Unloaded accepts only a load; an event without an id counts as a load.
        {0, event(0), 0x2, 1, false},
        {0, noId, 0x2, 1, false},
        {0, event(1), 0x2, 0, true},
        {0, event(2, QStringLiteral("ParamValueWIFI")), 0x2, 0, true},
        {0, event(3, true), 0x2, 0, true},
        {0, event(9), 0x2, 0, true},
        // Loading.
        {1, event(0), 0x2, 1, true},
        {1, noId, 0x2, 1, true},
        {1, event(1), 0x2, 0, false},
        {1, event(2, QStringLiteral("ParamValueWWAN")), 0x2, 4, false},
        {1, event(2, QStringLiteral("ParamValueWIFI")), 0x2, 3, false},
        {1, event(2, QStringLiteral("ParamValueUnReachable")), 0x2, 2, false},
        {1, event(3, true), 0xA, 4, false},
        {1, event(-1), 0x2, 1, true},
        // An unmatched value keeps the state and answers the machine's error.
        {1, event(2, QStringLiteral("ParamValueLTE")), 0x2, 1, true, "Error! no matching LCEventValue!"},
        {1, event(2), 0x2, 1, true, "Error! no matching LCEventValue!"},
        // UnReachable, WIFI and WWAN.
        {2, event(0), 0x2, 2, true},
        {2, event(3, true), 0x2, 3, false},
        {2, event(1), 0x2, 0, false},
        {3, event(3, false), 0x2, 2, false},
        {3, event(3, true), 0x0, 2, false, "MisMatch! RRStateFromPingFlag success, but LC_UnReachable!"},
        {3, event(3, QStringLiteral("YES")), 0xA, 4, false},
        {3, event(2, QStringLiteral("ParamValueWWAN")), 0x2, 4, false},
        {3, event(5), 0x2, 3, true},
        {4, event(2, QStringLiteral("ParamValueUnReachable")), 0x2, 2, false},
        {4, event(2, 42), 0x2, 4, true, "Error! no matching LCEventValue!"},
        {4, event(1), 0x2, 0, false},
        {4, event(0), 0x2, 4, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "from " << c.from << " on " << kv::objc::description(c.input).toStdString());
        DMFSMEngine engine;
        // The flags are fixed while the engine is brought to its starting state, and the row's own
        // flags apply only to the event under test.
        target->currentFlags = 0x2;
        driveTo(engine, c.from);
        ASSERT_EQ(engine.currentStateID(), c.from);
        target->currentFlags = c.localFlags;

        // Created after the set-up, so messages from driveTo cannot satisfy the checks below.
        kv::test::LogCapture log;
        // The result is 0 even for a refused event. A caller learns of the refusal from the log
        // and the unchanged state, not from this value.
        EXPECT_EQ(engine.receiveInput(c.input), 0);
        EXPECT_EQ(engine.currentStateID(), c.to);
        EXPECT_EQ(log.containsText(fsmError), c.error) << log.lines().join(u'|').toStdString();
        if (c.logged) {
            EXPECT_TRUE(log.containsText(QString::fromLatin1(c.logged)));
        }
        // State 2 counts as available although it stands for an unreachable network, so the answer
        // tells that the machine is loaded, not that there is a connection.
        EXPECT_EQ(engine.isCurrentStateAvailable(), c.to >= 2);
    }
}

TEST_F(ReachabilityStateMachineTest, StatesAndMappings)
{
    DMFSMEngine engine;
    ASSERT_EQ(engine.allStates().size(), 5u);
    EXPECT_EQ(engine.currentStateID(), 0);
    // The base state handles no event and answers -1, unlike the concrete state asked below.
    EXPECT_EQ(DMReachState::state()->onEvent(event(0), nullptr), -1);
    // The error slot is optional.
    EXPECT_EQ(engine.allStates()[0]->onEvent(event(3, true), nullptr), 0);
    std::optional<kv::Error> error;
    EXPECT_EQ(engine.allStates()[0]->onEvent(event(3, true), &error), 0);
    // Domain and code are the same pair that the transition test looks for in the log text.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, QStringLiteral("FSM"));
    EXPECT_EQ(error->code, 13);
    EXPECT_TRUE(error->userInfo.isEmpty());

    // A null value has no matching state. This is the case in which the table expects event(2) to
    // keep the state and log an error.
    EXPECT_EQ(DMFSMStateUtil::RRStateFromValue(QString()), -1);
    target->currentFlags = 0x2;
    EXPECT_EQ(DMFSMStateUtil::RRStateFromPingFlag(true), 3);
    target->currentFlags = 0xA;
    EXPECT_EQ(DMFSMStateUtil::RRStateFromPingFlag(true), 4);
    // A failed ping gives 2 even though the flags still hold 0xA, for which a successful one gave
    // 4.
    EXPECT_EQ(DMFSMStateUtil::RRStateFromPingFlag(false), 2);
}

} // namespace
