#include "tests/sdk/device/DeviceManagerTest.h"
#include "tests/support/LogCapture.h"

#include <variant>

namespace {

using namespace kv::test;
using Operation = KVDeviceListenDelegate::Operation;
using namespace std::chrono_literals;

// One step of a network story: the watcher sees new flags (and the computer a broadcast
// address), time passes, a firmware update starts, or a bare notification arrives.
struct Network
{
    bool reachable;
    const char *broadcast; // "" for none
};
struct Wait
{
    std::chrono::milliseconds by;
};
struct Updating
{
    bool updating;
};
struct BareNotification
{
    QVariant object;
};
using Step = std::variant<Network, Wait, Updating, BareNotification>;

struct NetworkCase
{
    const char *name;
    bool listenerAnswers;
    std::vector<Step> steps;
    qint64 status;                     // networkStatus at the end
    std::vector<qint64> reconnectAtMs; // clock times of deviceManagerNeedReconnectDevice
    int networkChanges;                // deviceManagerNetworkChange calls
    QString gateway;                   // nowGatewayIp at the end
    bool noNetworkLine;                // "网络变更 没有任何网络" logged
};

const Network kNone{false, ""};
const Network kNoneAgain{false, ""}; // other flags, same verdict
const Network kOnline{true, "192.168.1.255"};
const Network kOnlineNoGateway{true, ""};

class DeviceManagerNetworkTest : public DeviceManagerTest, public ::testing::WithParamInterface<NetworkCase>
{
};

TEST_P(DeviceManagerNetworkTest, EvaluatesEachChangeAndRepliesOnceToNoNetwork)
{
    const NetworkCase &row = GetParam();
    FakeClock clock;
    FakeNetworkInterfaces interfaces;
    LogCapture log;
    TestDeviceProManager manager;
    const auto settle = [&] {
        for (int i = 0; i < 2; ++i) {
            manager.drainBackground();
            drainEvents();
        }
    };
    // The watcher reports its first flags (none) once it runs, which the manager evaluates
    // as any change; the stories start after that, each with a notification that cancels
    // the reply it armed.
    settle();
    manager.setNetworkStatus(0);
    auto listener = std::make_shared<RecordingListener>(row.listenerAnswers, &clock);
    manager.setDelegate(listener);
    manager.setNowGatewayIp(QStringLiteral("192.168.1.255"));
    ASSERT_NE(manager.internetHostReach(), nullptr);

    // Time moves in small steps with the work it releases done in between, so each call is
    // seen at the time it happens.
    const auto advance = [&](std::chrono::milliseconds by) {
        for (auto done = 0ms; done < by; done += 100ms) {
            clock.advance(100ms);
            settle();
        }
    };
    int flip = 0;
    for (const Step &step : row.steps) {
        if (const auto *network = std::get_if<Network>(&step)) {
            interfaces.setBroadcast(QString::fromLatin1(network->broadcast));
            // New flags each time, so the watcher posts its notification as it does on a change.
            using namespace kv::ReachabilityFlag;
            const quint32 flags = (network->reachable ? Reachable : ConnectionRequired) | (++flip % 2 ? IsDirect : 0);
            manager.internetHostReach()->onReachabilityFlagsChanged(flags);
        } else if (const auto *wait = std::get_if<Wait>(&step)) {
            advance(wait->by);
        } else if (const auto *updating = std::get_if<Updating>(&step)) {
            manager.setUpdatingFW(updating->updating);
        } else if (const auto *bare = std::get_if<BareNotification>(&step)) {
            kv::NotificationCenter::defaultCenter().post(QStringLiteral("KVMacInternetChangedNotificationName"), bare->object);
        }
        settle();
    }
    advance(10s);

    EXPECT_EQ(manager.networkStatus(), row.status);
    std::vector<qint64> reconnects;
    for (const auto &call : listener->calls(Operation::deviceManagerNeedReconnectDevice)) {
        EXPECT_TRUE(call.onMainThread);
        reconnects.push_back(call.atMs);
    }
    EXPECT_EQ(reconnects, row.reconnectAtMs);
    const auto changes = listener->calls(Operation::deviceManagerNetworkChange);
    EXPECT_EQ(int(changes.size()), row.networkChanges);
    for (const auto &call : changes)
        EXPECT_FALSE(call.onMainThread);
    EXPECT_EQ(manager.nowGatewayIp(), row.gateway);
    EXPECT_EQ(log.contains(QStringLiteral("网络变更 没有任何网络")), row.noNetworkLine);
}

INSTANTIATE_TEST_SUITE_P(
    Stories, DeviceManagerNetworkTest,
    ::testing::Values(
        // Two notifications without a network 2 s apart: one reply, 3 s after the second.
        NetworkCase{"TwoLossesOneReply", true, {kNone, Wait{2s}, kNoneAgain}, 1, {5000}, 0, QStringLiteral(""), true},
        NetworkCase{"LossThenReplyThenLossAgain", true, {kNone, Wait{4s}, kNoneAgain}, 1, {3000, 7000}, 0,
                    QStringLiteral(""), true},
        // While the firmware updates nothing is evaluated, but a pending reply is cancelled.
        NetworkCase{"UpdatingCancelsThePendingReply", true, {kNone, Wait{1s}, Updating{true}, kOnline}, 1, {}, 0,
                    QStringLiteral("192.168.1.255"), false},
        NetworkCase{"UpdatingChangesNothing", true, {Updating{true}, kOnline}, 0, {}, 0, QStringLiteral("192.168.1.255"),
                    false},
        // Reachable without a gateway counts as no network but schedules no reply.
        NetworkCase{"ReachableWithoutGateway", true, {kOnlineNoGateway}, 3, {}, 0, QStringLiteral("192.168.1.255"), false},
        // A change to reachable with a gateway is told once; the same status again is not.
        NetworkCase{"ChangeToOnlineToldOnce", true, {kOnline, Wait{1s}, kOnline}, 3, {}, 1, QStringLiteral("192.168.1.255"),
                    false},
        NetworkCase{"OnlineCancelsAnEarlierLoss", true, {kNone, Wait{1s}, kOnline}, 3, {}, 1,
                    QStringLiteral("192.168.1.255"), false},
        // A listener that answers nothing is neither called nor logged about; the gateway
        // is still forgotten.
        NetworkCase{"SilentListener", false, {kNone, kOnline, kNoneAgain}, 1, {}, 0, QStringLiteral(""), false},
        // Notifications of any shape only start an evaluation.
        NetworkCase{"BareNotifications", true, {BareNotification{}, Wait{1s}, BareNotification{QStringLiteral("x")}}, 1,
                    {4000}, 0, QStringLiteral(""), true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeviceManagerTest, TheBaseManagerIgnoresNetworkChanges)
{
    FakeClock clock;
    FakeNetworkInterfaces interfaces;
    TestDeviceManager manager;
    auto listener = std::make_shared<RecordingListener>(true, &clock);
    manager.setDelegate(listener);
    manager.internetHostReach()->onReachabilityFlagsChanged(kv::ReachabilityFlag::ConnectionRequired);
    manager.drainBackground();
    clock.advance(10s);
    manager.drainBackground();
    drainEvents();
    EXPECT_EQ(manager.networkStatus(), 0);
    EXPECT_TRUE(listener->calls().isEmpty());
}

} // namespace
