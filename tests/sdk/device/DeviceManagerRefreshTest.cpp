// The ticks of the box's access-token renewal.

#include "tests/sdk/device/DeviceManagerWorld.h"
#include "tests/support/LogCapture.h"

#include <deque>

namespace {

using namespace kv::test;
using Operation = KVDeviceListenDelegate::Operation;

const QString kRenew = QStringLiteral("ppcRefreshDeviceToken");

class TokenRefreshTest : public DeviceManagerWorldTest
{
protected:
    void SetUp() override
    {
        DeviceManagerWorldTest::SetUp();
        // The kit's REST handle reaches the box through the kit's own manager.
        auto lanBox = std::make_shared<KVDeviceInfo>();
        lanBox->ip = kv::sim::SimWorld::kBoxAddress.toString();
        KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(lanBox);
        listener = std::make_shared<RecordingListener>(true);
        manager->setDelegate(listener);
        // A first route arms the timer (its immediate tick finds an update running and does
        // nothing), so the ticks below are the only ones.
        manager->setUpdatingFW(true);
        EXPECT_TRUE(route().ok);
        EXPECT_TRUE(manager->hasRefreshTokenTimer());
        manager->setUpdatingFW(false);
        // The failure count belongs to the process. Another test's manager may have left a
        // series open (its first route renews at once, and the engine refuses a box nobody
        // signed in to); one renewal that succeeds closes it, so every case counts from nothing.
        if (KVDeviceManager::refreshTokenFailureCount() != 0) {
            sim->scriptCode(kRenew, 0);
            manager->refreshTokenAction();
            settleWithEngine();
            sim->clearScript(kRenew);
        }
        ASSERT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
        sim->clearCalls();
        tunnel->clearCalls();
        world().box().http().clearRequests();
    }
    void TearDown() override
    {
        settle();
        KVSDKTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
        DeviceManagerWorldTest::TearDown();
    }

    // The engine's renewal answers these codes in turn, then 0.
    void renewalAnswers(std::deque<qint32> codes)
    {
        auto queue = std::make_shared<std::deque<qint32>>(std::move(codes));
        auto mutex = std::make_shared<QMutex>();
        sim->script<qint32>(kRenew, [queue, mutex](const QVariantList &) {
            QMutexLocker locker(mutex.get());
            if (queue->empty())
                return 0;
            const qint32 code = queue->front();
            queue->pop_front();
            return code;
        });
    }

    // One tick, run until the renewals it starts have all been answered.
    void tick(int renewalsExpected)
    {
        manager->refreshTokenAction();
        EXPECT_TRUE(waitUntil([&] { return sim->callCount(kRenew) >= renewalsExpected; }));
        // The last answer reaches the manager after the engine counted the call.
        settleWithEngine();
        EXPECT_EQ(sim->callCount(kRenew), renewalsExpected);
    }

    int restRenewals() const
    {
        int count = 0;
        for (const auto &request : const_cast<TokenRefreshTest *>(this)->world().box().http().requests())
            count += request.target.contains(QStringLiteral("refresh_token")) ? 1 : 0;
        return count;
    }

    std::shared_ptr<RecordingListener> listener;
};

TEST_F(TokenRefreshTest, TicksThatSendNothing)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
    };
    const std::vector<Case> cases{
        {"a firmware update runs", [this] { manager->setUpdatingFW(true); }},
        {"no current box", [this] { manager->setCurrentConnectDevice(nullptr); }},
        {"a gateway box while updating", [this] {
             manager->setIsSupportNetworkApi(true);
             manager->setUpdatingFW(true);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        sim->clearCalls();
        tunnel->clearCalls();
        world().box().http().clearRequests();
        manager->refreshTokenAction();
        settle();
        EXPECT_TRUE(sim->calls().isEmpty());
        EXPECT_TRUE(tunnel->calls().isEmpty());
        EXPECT_EQ(restRenewals(), 0);
        manager->setUpdatingFW(false);
        manager->setIsSupportNetworkApi(false);
        manager->setCurrentConnectDevice(device);
    }
}

TEST_F(TokenRefreshTest, RestBoxesRenewOverRestAndNeverCount)
{
    renewalAnswers({10010, 10010, 10010, 10010, 10010});
    // A gateway box: no route switch at all.
    manager->setIsSupportNetworkApi(true);
    manager->refreshTokenAction();
    EXPECT_TRUE(waitUntil([&] { return restRenewals() == 1; }));
    settle();
    EXPECT_EQ(sim->callCount(kSameLan), 0);
    EXPECT_TRUE(tunnel->calls().isEmpty());

    // A box with a REST interface: the route first, then REST.
    manager->setIsSupportNetworkApi(false);
    manager->setIsResetApi(true);
    manager->refreshTokenAction();
    EXPECT_TRUE(waitUntil([&] { return restRenewals() == 2; }));
    settle();
    EXPECT_EQ(sim->callCount(kProbe), 1);
    EXPECT_EQ(sim->callCount(kRenew), 0);
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
    EXPECT_TRUE(listener->calls().isEmpty());
}

TEST_F(TokenRefreshTest, FourEngineFailuresAskForAReconnectAndStartCountingAfresh)
{
    LogCapture log;
    renewalAnswers({10010, 10010, 10010, 10010});
    tick(4); // the failure and three immediate retries, each with its own route
    EXPECT_EQ(sim->callCount(kProbe), 4);
    const auto reconnects = listener->calls(Operation::deviceManagerNeedReconnectDevice);
    ASSERT_EQ(reconnects.size(), 1);
    EXPECT_TRUE(reconnects[0].onMainThread);
    EXPECT_TRUE(log.containsText(QStringLiteral("刷新token 连续失败 4 次 回调")));
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
}

TEST_F(TokenRefreshTest, ASuccessBetweenFailuresResetsTheSeries)
{
    renewalAnswers({10010, 10010, 0, 10010, 10010, 10010, 10010});
    tick(3);
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
    EXPECT_TRUE(listener->calls().isEmpty());
    tick(7);
    EXPECT_EQ(listener->calls(Operation::deviceManagerNeedReconnectDevice).size(), 1);
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
}

TEST_F(TokenRefreshTest, ListenerThatDoesNotAnswerOnlyResetsTheCounter)
{
    auto silent = std::make_shared<RecordingListener>(false);
    manager->setDelegate(silent);
    renewalAnswers({10010, 10010, 10010, 10010, 10010, 10010, 10010, 10010});
    tick(4);
    EXPECT_TRUE(silent->calls().isEmpty());
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
    // The series starts afresh: one more failure counts as the first.
    tick(8);
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
}

TEST_F(TokenRefreshTest, FailingRouteEndsTheTickWithoutCounting)
{
    renewalAnswers({10010});
    tunnel->dmKalayStopNormalTunnel();
    tunnel->clearCalls();
    tunnel->failOpens(kStartNormal, QStringLiteral("offline"));
    manager->refreshTokenAction();
    EXPECT_TRUE(waitUntil([&] { return tunnel->callCount(kStartNormal) == 1; }));
    settle();
    EXPECT_EQ(sim->callCount(kRenew), 0);
    EXPECT_EQ(KVDeviceManager::refreshTokenFailureCount(), 0);
    EXPECT_TRUE(listener->calls().isEmpty());
}

} // namespace
