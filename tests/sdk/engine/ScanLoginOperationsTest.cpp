// The scan-code login operations of the adapter and the engine forwards.

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"

#include <limits>

namespace {

using kv::test::requestOf;

// Listeners are tested by pushing events in with sim->sendEvent() and collecting what the
// notification center posts; the other operations by the arguments the simulated engine recorded
// or by the value handed back.
class ScanLoginOperationsTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
    }

    std::shared_ptr<KVConnectImplementation> adapter;
};

// The two listeners pass on different things: the state listener posts just the value under
// "status", the login listener the whole dictionary.
TEST_F(ScanLoginOperationsTest, StateListenerPostsTheStatusAndLoginListenerTheDictionary)
{
    QList<QVariant> states;
    QList<QVariant> logins;
    // Both callbacks append to the lists above by reference; the tokens are declared later and so
    // are destroyed first.
    auto stateToken = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_ScanMac_QR_StateNotifi"), [&](const kv::Notification &n) { states.append(n.object); });
    auto loginToken = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_ScanMac_QR_loginStateNotifi"),
        [&](const kv::Notification &n) { logins.append(n.object); });

    const QVariantMap unique{{QStringLiteral("uniqueString"), QStringLiteral("U")},
                             {QStringLiteral("cachePath"), QStringLiteral("/c")}};
    EXPECT_EQ(adapter->startMacScanQRcodeModule(requestOf(465, unique))->responseCode, 0);
    // Listening has to start before the events are sent below, or there would be nothing to
    // receive them.
    EXPECT_EQ(adapter->listenMacScanQRcodeStatus(requestOf(466, unique))->responseCode, 0);
    EXPECT_EQ(adapter->listenMacScanQRcodeLogin(requestOf(467, unique))->responseCode, 0);

    // The doubled "Listen" belongs to the operation's name; the simulated engine finds the
    // listener by this exact text.
    const QString stateOp = QStringLiteral("ppcListenListenMacScanQRcodeStatusWithUniqueString");
    const QString loginOp = QStringLiteral("ppcListenMacScanQRcodeLoginStateWithUniqueString");
    ASSERT_TRUE(sim->sendEvent(stateOp, {{QStringLiteral("status"), 3}, {QStringLiteral("other"), 1}}));
    // An event without a status is not dropped. It is still posted, with an invalid object, which
    // is why two states are expected.
    ASSERT_TRUE(sim->sendEvent(stateOp, {{QStringLiteral("other"), 1}}));
    const QVariantMap login{{QStringLiteral("is_connect_network"), true},
                            {QStringLiteral("infoString"), QStringLiteral("10.0.0.3")}};
    ASSERT_TRUE(sim->sendEvent(loginOp, login));

    // The lists are read straight after sending, so this relies on the notifications having been
    // posted by the time sendEvent() returns.
    ASSERT_EQ(states.size(), 2);
    EXPECT_EQ(states[0], QVariant(3));
    EXPECT_FALSE(states[1].isValid()); // no status, no object
    ASSERT_EQ(logins.size(), 1);
    EXPECT_EQ(logins[0].toMap(), login);
}

TEST_F(ScanLoginOperationsTest, ScanCallsPassTheirArgumentsInTextForm)
{
    adapter->scanCodeInit(requestOf(332, {{QStringLiteral("clientID"), QStringLiteral("C")},
                                          {QStringLiteral("deviceType"), 5}}));
    // deviceType went in as the number 5 and arrives as text. The last two arguments are not in
    // the request; they come from KVHttpURL. value(0) yields an empty call if none was recorded,
    // so a missing call fails the comparison instead of reading past the end.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcScanCodeInitWithClientID")).value(0).arguments,
              (QVariantList{QStringLiteral("C"), QStringLiteral("5"), KVHttpURL::shareInstance()->appID(),
                            KVHttpURL::shareInstance()->appKey()}));

    adapter->scanCodeLogin(requestOf(829, {{QStringLiteral("clientModel"), 1234},
                                           {QStringLiteral("clientType"), QStringLiteral("2")},
                                           {QStringLiteral("clientIP"), QStringLiteral("ip")},
                                           {QStringLiteral("clientID"), QStringLiteral("C")},
                                           {QStringLiteral("deviceIP"), QStringLiteral("dev")},
                                           {QStringLiteral("mac"), QStringLiteral("")},
                                           {QStringLiteral("os"), QStringLiteral("linux")}}));
    // The conversions go both ways: clientModel turns from the number 1234 into text, and
    // clientType from the text "2" into a number.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcScanCodeLoginWithClientModel")).value(0).arguments,
              (QVariantList{QStringLiteral("1234"), 2, QStringLiteral("ip"), QStringLiteral("C"),
                            QStringLiteral("dev"), QStringLiteral(""), QStringLiteral("linux")}));

    // 4294967298 is 2^32 + 2, so the engine sees 2.
    adapter->scanCodeSendStatus(requestOf(842, {{QStringLiteral("clientIP"), QStringLiteral("ip")},
                                                {QStringLiteral("clientID"), QStringLiteral("C")},
                                                {QStringLiteral("status"), Q_INT64_C(4294967298)}}));
    // The status goes over as a 32-bit integer: its low 32 bits.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcScanCodeSendStatusWithClientIP")).value(0).arguments.value(2), QVariant(2));
}

// The token is kept by the engine as a signed 64-bit number and read back as text, starting at 0.
TEST_F(ScanLoginOperationsTest, SourceTokenIsTheEnginesInDecimal)
{
    EXPECT_EQ(adapter->getSrcToken(), QStringLiteral("0"));
    adapter->sysSrcToken(-42);
    EXPECT_EQ(sim->srcToken(), -42);
    EXPECT_EQ(adapter->getSrcToken(), QStringLiteral("-42"));
    // The largest 64-bit value would lose digits if it passed through a double or a 32-bit integer
    // on its way.
    adapter->sysSrcToken(std::numeric_limits<qint64>::max());
    EXPECT_EQ(adapter->getSrcToken(), QStringLiteral("9223372036854775807"));
}

TEST_F(ScanLoginOperationsTest, ForwardsAnswerTheEngine)
{
    sim->scriptBool(QStringLiteral("ppcDeviceIsSupportModuleWithType"), false);
    EXPECT_FALSE(adapter->deviceIsSupportModuleWithType(9));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcDeviceIsSupportModuleWithType")).value(0).arguments,
              QVariantList{Q_INT64_C(9)});
    // This text comes back unchanged, unlike the path scripted next.
    sim->scriptText(QStringLiteral("ppcGetFileUriByPath"), QStringLiteral("/file/x"));
    EXPECT_EQ(adapter->dmGetFileUriByPath(QStringLiteral("/x")), QStringLiteral("/file/x"));
    sim->scriptText(QStringLiteral("ppcAcquireTransferIdentifyWithRemotepath"), QStringLiteral("/a/b"));
    // The expected value is worked out from the engine's answer "/a/b", not from the path passed
    // in: the adapter runs that answer through srcPathToIdentify().
    EXPECT_EQ(adapter->getIdentifyWithRemotepath(QStringLiteral("/r")), KVSDKTools::srcPathToIdentify(QStringLiteral("/a/b")));
    adapter->distoryMacScanQRcodeModule();
    EXPECT_EQ(sim->callCount(QStringLiteral("ppcDistoryMacScanQRcodeModule")), 1);
}

} // namespace
