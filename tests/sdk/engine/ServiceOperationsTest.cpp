// The service and network operations of the adapter.

#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"

namespace {

using kv::test::requestOf;

QVariantMap lanBox(const QString &ip, const QString &type)
{
    // The QString() around each sum makes it a plain string. With QT_USE_STRINGBUILDER the sum
    // would be a builder object, which does not fit into a QVariant here.
    return {{QStringLiteral("ip"), ip},
            {QStringLiteral("mac"), QString(QStringLiteral("m-") + ip)},
            {QStringLiteral("devName"), QString(QStringLiteral("n-") + ip)},
            {QStringLiteral("devUUID"), QString(QStringLiteral("u-") + ip)},
            {QStringLiteral("deviceType"), type},
            {QStringLiteral("tutkUUID"), QString(QStringLiteral("t-") + ip)},
            {QStringLiteral("devNickname"), QString(QStringLiteral("nick-") + ip)},
            {QStringLiteral("bcCode"), QString(QStringLiteral("bc-") + ip)}};
}

// Reduces a response to its addresses in list order, so one comparison checks both which boxes are
// left and their order. Data of another type gives an empty list.
QStringList ips(const KVResponseInfoPtr &response)
{
    QStringList result;
    const auto boxes = response->responseData.value<QList<KVDeviceInfoPtr>>();
    for (const auto &box : boxes)
        result.append(box->ip);
    return result;
}

// The tests script the simulated engine's answers or read back the state it keeps. The tear-down
// matters too, because one test changes a setting on a shared instance.
class ServiceOperationsTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
    }
    void TearDown() override
    {
        // KVHttpURL is shared by the whole process, so a type of 0 set in one test would otherwise
        // reach the tests that run after it.
        KVHttpURL::shareInstance()->setDomanType(1);
        WorldFixture::TearDown();
    }

    std::shared_ptr<KVConnectImplementation> adapter;
};

TEST_F(ServiceOperationsTest, LocalNetworkListFiltersOperatorBoxesOnlyForTheMakersServers)
{
    // The three types that get filtered sit between two that stay, and one of them appears in both
    // upper and lower case.
    const QVariantList found{lanBox(QStringLiteral("10.0.0.1"), QStringLiteral("S1")),
                             lanBox(QStringLiteral("10.0.0.2"), QStringLiteral("DIDIZIZ")),
                             lanBox(QStringLiteral("10.0.0.3"), QStringLiteral("P8wZ")),
                             lanBox(QStringLiteral("10.0.0.4"), QStringLiteral("didiziz")),
                             lanBox(QStringLiteral("10.0.0.5"), QStringLiteral("S2"))};
    sim->scriptResult(QStringLiteral("ppcAcquireLocalAreaDeviceList"), 0, found);

    auto response = adapter->aquireLocalAreaNetworkDeviceList(requestOf(3));
    EXPECT_EQ(ips(response), (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"),
                                          QStringLiteral("10.0.0.3"), QStringLiteral("10.0.0.4"),
                                          QStringLiteral("10.0.0.5")}));
    const auto first = response->responseData.value<QList<KVDeviceInfoPtr>>().value(0);
    // value(0) gives a null pointer for an empty list, so this guards the reads below.
    ASSERT_TRUE(first);
    EXPECT_EQ(first->mac, QStringLiteral("m-10.0.0.1"));
    EXPECT_EQ(first->dev_name, QStringLiteral("n-10.0.0.1"));
    EXPECT_EQ(first->device_id, QStringLiteral("u-10.0.0.1"));
    EXPECT_EQ(first->device_tutk_uuid, QStringLiteral("t-10.0.0.1"));
    EXPECT_EQ(first->device_nick_name, QStringLiteral("nick-10.0.0.1"));
    EXPECT_EQ(first->bc_code, QStringLiteral("bc-10.0.0.1"));
    // lanBox() sets no such key: a box found on the local network counts as online.
    EXPECT_TRUE(first->online);

    // The scripted answer still stands, so the domain type is the only thing that changes. With 0
    // the boxes .2, .3 and .4 drop out, "didiziz" as well as "DIDIZIZ".
    KVHttpURL::shareInstance()->setDomanType(0);
    response = adapter->aquireLocalAreaNetworkDeviceList(requestOf(3));
    EXPECT_EQ(ips(response), (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.5")}));
}

TEST_F(ServiceOperationsTest, LocalNetworkListAnswersTheEnginesCodeAndSurvivesBadValues)
{
    // result and value are what the engine is made to answer; code and boxes are what the adapter
    // must make of it.
    struct Case
    {
        const char *name;
        qint32 result;
        QVariant value;
        qint64 code;
        int boxes;
    };
    // An engine failure keeps its code, and a list that came with it is still converted. A value
    // that is not a list gives -10001, but a bad element inside a list is merely skipped: a text
    // and a box leave one box and code 0. A box with values of the wrong type still counts.
    const Case cases[] = {
        {"engine failure with no list", 9, QVariant(), 9, 0},
        {"engine failure with a list", 9, QVariantList{lanBox(QStringLiteral("1.1.1.1"), QStringLiteral("S1"))}, 9, 1},
        {"success with no list", 0, QVariant(), 0, 0},
        {"a text where the list belongs", 0, QStringLiteral("garbage"), -10001, 0},
        {"a list holding a text and a box", 0,
         QVariantList{QStringLiteral("x"), lanBox(QStringLiteral("2.2.2.2"), QStringLiteral("S1"))}, 0, 1},
        {"a box with a number for its address", 0,
         QVariantList{QVariantMap{{QStringLiteral("ip"), 12}, {QStringLiteral("deviceType"), QVariantMap()}}}, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->scriptResult(QStringLiteral("ppcAcquireLocalAreaDeviceList"), c.result, c.value);
        const auto response = adapter->aquireLocalAreaNetworkDeviceList(requestOf(3));
        EXPECT_EQ(response->responseCode, c.code);
        EXPECT_FALSE(response->responseMessage.isNull());
        // The data is a typed list in all these cases, even after a failure. It is checked first
        // because value() would return an empty list for missing data too.
        ASSERT_TRUE(response->responseData.canConvert<QList<KVDeviceInfoPtr>>());
        EXPECT_EQ(response->responseData.value<QList<KVDeviceInfoPtr>>().size(), c.boxes);
    }
}

// Both probes ask about the same answering tunnel. The untimed one turns the engine's 10100 into
// 0, while the timed one hands 10100 back, so callers cannot test both results alike.
TEST_F(ServiceOperationsTest, OnlyTheUntimedTunnelProbeCountsAnAnsweringTunnelAsZero)
{
    sim->setTunnelAnswers(true);
    EXPECT_EQ(adapter->detachTutkConnetState(requestOf(1919190))->responseCode, 0);
    EXPECT_EQ(adapter->detachTutkConnetStateUseTime(requestOf(1919190, {{QStringLiteral("time"), 1.5}}))->responseCode,
              10100);
    // The time goes over as a fraction; 1.5 would not survive a conversion to an integer.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDetachTutkConnectStateWithTime")).value(0).arguments, QVariantList{1.5});
    sim->setTunnelAnswers(false);
    // The untimed probe changes just the answering code; a tunnel that is down keeps its own.
    EXPECT_EQ(adapter->detachTutkConnetState(requestOf(1919190))->responseCode, kv::sim::SimPeerEngine::kTunnelDown);
}

TEST_F(ServiceOperationsTest, ServiceCallsCarryTheirArguments)
{
    adapter->startServiceWithRequestInfo(requestOf(1));
    // The request has no parameters: the log folder and the environment number are supplied by
    // KVSDKTools.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcStartServiceWithLogPath")).value(0).arguments,
              (QVariantList{KVSDKTools::cacheLogDir(), static_cast<qint32>(KVSDKTools::getEnvironment())}));
    EXPECT_TRUE(sim->serviceStarted());

    adapter->dynamicSetGatewayWithRequestInfo(requestOf(5, {{QStringLiteral("gatewayIp"), QStringLiteral("10.0.0.1")}}));
    adapter->dynamicSetDeviceIpWithRequestInfo(requestOf(6, {{QStringLiteral("deviceIp"), QStringLiteral("10.0.0.7")}}));
    // Reading both values after both calls shows that neither setter overwrites the other's
    // address.
    EXPECT_EQ(sim->gatewayIp(), QStringLiteral("10.0.0.1"));
    EXPECT_EQ(sim->deviceIp(), QStringLiteral("10.0.0.7"));

    adapter->setTcpMappingPort(4321);
    EXPECT_EQ(sim->tcpMappingPort(), 4321);
    adapter->setDeviceSupportLongConnect(true);
    EXPECT_TRUE(sim->supportLongConnect());

    // The box's own network state comes back in its text form.
    sim->scriptResult(QStringLiteral("ppcAcquireDeviceNetworkStatusWithDeviceIp"), 0, 1);
    // The engine answers with the number 1, and the adapter hands on the text "1".
    EXPECT_EQ(adapter->getDeviceNetworkStatus(requestOf(864))->responseData, QVariant(QStringLiteral("1")));
}

// The adapter answers by itself, echoing command 859 with code 0 and no message; the empty call
// list shows that the listen state is not passed to the engine.
TEST_F(ServiceOperationsTest, ListenStateIsAnsweredWithoutTheEngine)
{
    const auto response =
        adapter->setPrivateServiceListenState(requestOf(859, {{QStringLiteral("listenState"), false}}));
    EXPECT_EQ(response->requestCommand, 859);
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_TRUE(response->responseMessage.isNull());
    EXPECT_TRUE(sim->calls().isEmpty());
}

} // namespace
