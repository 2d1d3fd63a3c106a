// WeChat and Apple ID sign-in calls against the simulated cloud, and their addresses.

#include "tests/sdk/account/LoginTestSupport.h"

#include "sdk/account/KVConnertRestApiHandle.h"
#include "sim/cloud/SimCloudThirdParty.h"
#include "tests/support/LogCapture.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimCloud;
using kv::sim::SimCloudThirdParty;
using kv::test::runLogin;

namespace {

// Exercises WeChat and Apple ID sign-in and binding through the connect handle, against the
// simulated third-party service. The fixture registers a WeChat application, a WeChat code and an
// Apple identity token, and the tests check the answers, the recorded requests and the service's
// bound flags. Results feed later calls: a WeChat state is used up by the token exchange, and the
// session from the Apple call goes into the bind before login. The access token set on the account
// handle also shows up in the connect handle's addresses and queries, so the two must be thought
// of together.
const QString kWechatKey = QStringLiteral("wx-test-key-9");

KVConnertRestApiHandle *connect()
{
    return KVConnertRestApiHandle::shareConnectRestHandle();
}

// Registers the known application and credentials before each test and shortens the paths the
// tests have to write.
class ThirdPartyBindingTest : public kv::test::LoginFixture
{
protected:
    void SetUp() override
    {
        // The base set-up goes first, so nothing it does to the cloud can undo the registrations
        // that follow.
        LoginFixture::SetUp();
        // The service checks the state signature with this key, so it has to be the one
        // wechatState() signs with.
        thirdParty().setWechatApp(QStringLiteral("wx-app-1"), kWechatKey);
        thirdParty().addWechatCode(QStringLiteral("wx-code-1"));
        thirdParty().addAppleIdentityToken(QStringLiteral("apple-identity-1"));
    }
    void TearDown() override
    {
        // The address test switches this on. Resetting it here works even when that test stops
        // early, and keeps the gateway route out of the next test.
        manager()->setIsSupportNetworkApi(false);
        LoginFixture::TearDown();
    }

    SimCloudThirdParty &thirdParty() { return cloud.thirdParty(); }

    // Hides the fixture's method of the same name and takes only the last part of the path:
    // "appleJWT" becomes "/user/v1/appleJWT". The call inside must name LoginFixture, or it would
    // call itself without end.
    HttpRequest lastRequest(const QString &path)
    {
        return LoginFixture::lastRequest(QStringLiteral("/user/v1/") + path);
    }
    QJsonObject lastBody(const QString &path) { return kv::test::jsonOf(lastRequest(path)); }

    // Makes a complete request for each state, which also becomes the last "getWechatState"
    // request on record.
    QString wechatState()
    {
        auto outcome = runLogin([](KVResponseBlock done) {
            connect()->acquireWeiXinLoginStateWithWXAppid(QStringLiteral("wx-app-1"), kWechatKey, std::move(done));
        });
        // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
        EXPECT_EQ(outcome.response->responseCode, 0);
        return outcome.response->responseData.toMap().value(QStringLiteral("state")).toString();
    }
};

TEST_F(ThirdPartyBindingTest, Addresses)
{
    const std::shared_ptr<KVConnertRestApiURL> urls = connect()->connertRestApiURL();
    const QString cloudBase = cloud.http().baseUrl();
    // Complete addresses are compared, so a query added to one of these would fail. All but the
    // authorize address lie under "/user/v1/".
    const QList<QPair<QString, const char *>> table = {
        {urls->oauth2authorize(), "/OAuth/api/Korvi/v1/authorize"},
        {urls->acquireWeiXinLoginStateValue(), "/user/v1/getWechatState"},
        {urls->acquireCloudAccountRefreshTokenUseWeiXin(), "/user/v1/getRefreshToken"},
        {urls->sendSmsVerifyCode(), "/user/v1/sendSMSVerifyCode"},
        {urls->bindWxBeforeLoginCloudAccount(), "/user/v1/bindWechatBeforeLogin"},
        {urls->acquireCloudAccountBindWxState(), "/user/v1/hasBindWechat"},
        {urls->cloudAccountUnbindWx(), "/user/v1/unbindWechat"},
        {urls->bindWxAfterLoginCloudAccount(), "/user/v1/bindWechatAfterLogin"},
        {urls->appleJWT(), "/user/v1/appleJWT"},
        {urls->appleBindKorviAccountBeforeLogin(), "/user/v1/bindAppleId"},
        {urls->thirdLoginBindStatus(), "/user/v1/getUserBindStatus"},
        {urls->unbindApple(), "/user/v1/unbindAppleId"},
        {urls->appleBindKorviAccountAfterLogin(), "/user/v1/appleJWTAfterLogin"},
    };
    for (const auto &[address, path] : table)
        EXPECT_EQ(address, cloudBase + QString::fromLatin1(path));

    // The box services follow the route: through the gateway the operation is a path
    // segment and the account and box go in the query.
    handle()->setAccessToken(QStringLiteral("ak-1"));
    // The address object was fetched before this switch and must still give gateway addresses with
    // the new token, so it has to work them out when asked.
    manager()->setIsSupportNetworkApi(true);
    // Only the start is compared: whatever the query holds after the token is left open here.
    EXPECT_TRUE(urls->uploadClientInfoToDevice().startsWith(cloudBase + QStringLiteral("/gateway/api/v1/users/user/sync_client_info?accessToken=ak-1")));
    EXPECT_TRUE(urls->acquireXunleiPlugHttpsPath().startsWith(cloudBase + QStringLiteral("/gateway/api/v1/plugin/xunlei/switch?accessToken=ak-1")));
}

// Follows the signing key and the state it earns: the signed request, the refusals, the search for
// leaks and the single use of the state.
TEST_F(ThirdPartyBindingTest, WechatStateSignature)
{
    // Created before the first call, so that what is logged during signing is captured as well.
    kv::test::LogCapture log;
    // Taken before the request so that the timestamp can be bracketed. With 100 here and 101 at
    // the check, values from 100 to 102 pass.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QString state = wechatState();
    EXPECT_FALSE(state.isEmpty());
    const QJsonObject body = lastBody(QStringLiteral("getWechatState"));
    // QJsonObject returns its keys sorted, so the expected list must be in alphabetical order.
    EXPECT_EQ(body.keys(), (QStringList{QStringLiteral("appid"), QStringLiteral("nonce"), QStringLiteral("ssig"),
                                        QStringLiteral("timestamp")}));
    // The timestamp must be a number and not a text. Seconds fit a double exactly, so the cast
    // below loses nothing.
    ASSERT_TRUE(body.value(QStringLiteral("timestamp")).isDouble());
    const qint64 timestamp = static_cast<qint64>(body.value(QStringLiteral("timestamp")).toDouble());
    EXPECT_GE(timestamp, before);
    EXPECT_LE(timestamp, QDateTime::currentSecsSinceEpoch() + 1);
    // Signs again with the nonce and timestamp taken from the body, so the signature must belong
    // to the very values that were sent.
    EXPECT_EQ(body.value(QStringLiteral("ssig")).toString(),
              KVConnertRestApiHandle::weiXinStateSignature(kWechatKey, body.value(QStringLiteral("nonce")).toString(), timestamp));
    EXPECT_EQ(thirdParty().rejectedStates(), 0);

    // A wrong key or a missing application id is refused by the service.
    auto wrongKey = runLogin([](KVResponseBlock done) {
        connect()->acquireWeiXinLoginStateWithWXAppid(QStringLiteral("wx-app-1"), QStringLiteral("other"), std::move(done));
    });
    EXPECT_EQ(wrongKey.response->responseCode, SimCloudThirdParty::kErrorState);
    auto noApp = runLogin([](KVResponseBlock done) { connect()->acquireWeiXinLoginStateWithWXAppid(QString(), kWechatKey, std::move(done)); });
    // A null application id is sent as "" and refused by the service, not by the handle, which is
    // why it counts as a rejected state.
    EXPECT_EQ(noApp.response->responseCode, SimCloudThirdParty::kErrorState);
    EXPECT_EQ(lastBody(QStringLiteral("getWechatState")).value(QStringLiteral("appid")), QJsonValue(QStringLiteral("")));
    // The wrong key and the missing application id make two; the accepted request before them
    // added none.
    EXPECT_EQ(thirdParty().rejectedStates(), 2);
    // The key is the caller's: it goes nowhere but into the signature.
    for (const QString &line : log.lines())
        EXPECT_FALSE(line.contains(kWechatKey));
    // Looks through the bodies and the targets of all requests so far, including the refused ones.
    for (const HttpRequest &request : cloud.http().requests())
        EXPECT_FALSE(request.body.contains(kWechatKey.toUtf8()) || request.target.contains(kWechatKey));

    // The state and a WeChat code give the account's tokens.
    auto tokens = runLogin([&](KVResponseBlock done) {
        connect()->acquireCloudAccountRefreshTokenUseWeiXinCode(QStringLiteral("wx-code-1"), state, std::move(done));
    });
    EXPECT_EQ(tokens.response->responseCode, 0);
    EXPECT_TRUE(cloud.isAccessToken(tokens.response->responseData.toMap().value(QStringLiteral("accessToken")).toString()));
    // Repeats the exchange with the same code and state. The answer is kErrorState, so the first
    // exchange has used the state up.
    auto stale = runLogin([&](KVResponseBlock done) {
        connect()->acquireCloudAccountRefreshTokenUseWeiXinCode(QStringLiteral("wx-code-1"), state, std::move(done));
    });
    EXPECT_EQ(stale.response->responseCode, SimCloudThirdParty::kErrorState);
    auto badCode = runLogin([&](KVResponseBlock done) {
        // A fresh state is fetched while the arguments are built, before this call starts. That
        // leaves the missing code as the only thing wrong, hence kErrorCode and not kErrorState.
        connect()->acquireCloudAccountRefreshTokenUseWeiXinCode(QString(), wechatState(), std::move(done));
    });
    EXPECT_EQ(badCode.response->responseCode, SimCloudThirdParty::kErrorCode);
    EXPECT_EQ(lastBody(QStringLiteral("getRefreshToken")).value(QStringLiteral("code")), QJsonValue(QStringLiteral("")));
}

// Walks the binding through its states: bound before login, reported, unbound, and bound again
// after login. Each step relies on the one before.
TEST_F(ThirdPartyBindingTest, WechatBinding)
{
    auto sms = runLogin([](KVResponseBlock done) {
        connect()->sendSmsVerifyCodeWithAreaCode(QStringLiteral("+86"), QStringLiteral("13800000000"), 4, std::move(done));
    });
    EXPECT_EQ(sms.response->responseCode, 0);
    EXPECT_EQ(lastBody(QStringLiteral("sendSMSVerifyCode")),
              (QJsonObject{{QStringLiteral("areaCode"), QStringLiteral("+86")},
                           {QStringLiteral("phone"), QStringLiteral("13800000000")},
                           {QStringLiteral("operateType"), 4}}));
    // Uses the same phone, area and operation type as the code just sent.
    auto before = runLogin([](KVResponseBlock done) {
        connect()->bindWxBeforeLoginCloudAccountWithArea(QStringLiteral("+86"), QStringLiteral("13800000000"), 4,
                                                         QStringLiteral("246810"), QStringLiteral("open-1"), std::move(done));
    });
    EXPECT_EQ(before.response->responseCode, 0);
    EXPECT_TRUE(thirdParty().isWechatBound());

    signIn();
    // These calls take the token as an argument, so it is read from the account handle once and
    // passed on.
    const QString token = handle()->accessToken();
    auto state = runLogin([&](KVResponseBlock done) { connect()->acquireCloudAccountBindWxStateWithAccessToken(token, std::move(done)); });
    EXPECT_EQ(state.response->responseData.toMap().value(QStringLiteral("bind")), QVariant(true));
    EXPECT_EQ(lastRequest(QStringLiteral("hasBindWechat")).method, "GET");
    // The binding must be removed first, or the check after the second bind would prove nothing.
    auto unbound = runLogin([&](KVResponseBlock done) { connect()->cloudAccountUnbindWxWithAccessToken(token, std::move(done)); });
    EXPECT_EQ(unbound.response->responseCode, 0);
    EXPECT_FALSE(thirdParty().isWechatBound());
    auto after = runLogin([&](KVResponseBlock done) {
        connect()->cloudAccountBindWxAfterLoginWithAccessToken(token, QStringLiteral("wx-code-1"), std::move(done));
    });
    EXPECT_EQ(after.response->responseCode, 0);
    EXPECT_TRUE(thirdParty().isWechatBound());
    // The "/user/" services get no box fields.
    EXPECT_EQ(lastBody(QStringLiteral("bindWechatAfterLogin")), (QJsonObject{{QStringLiteral("code"), QStringLiteral("wx-code-1")}}));

    // A token the caller passes goes encoded; an unknown one is refused.
    auto foreign = runLogin([](KVResponseBlock done) {
        // The characters "&" and "=" have a meaning in a query. Unencoded, this token would be
        // read as "accessToken=a" followed by a separate "b=c".
        connect()->acquireCloudAccountBindWxStateWithAccessToken(QStringLiteral("a&b=c"), std::move(done));
    });
    EXPECT_EQ(foreign.response->responseCode, SimCloud::kErrorAccessToken);
    EXPECT_EQ(lastRequest(QStringLiteral("hasBindWechat")).query().queryItemValue(QStringLiteral("accessToken"), QUrl::FullyDecoded),
              QStringLiteral("a&b=c"));
}

// Goes from the identity token to a session, a bind before login, an unbind and a bind after
// login, checking where the account is carried each time.
TEST_F(ThirdPartyBindingTest, AppleIdCalls)
{
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    auto jwt = runLogin([](KVResponseBlock done) {
        connect()->appleJWTWithIdentifyToken(QStringLiteral("apple-identity-1"), QStringLiteral("auth-code"),
                                             QStringLiteral("apple-user"), std::move(done));
    });
    // Stops the test here on failure, because the bind below needs the session from this answer.
    ASSERT_EQ(jwt.response->responseCode, 0);
    const QString session = jwt.response->responseData.toMap().value(QStringLiteral("sessionId")).toString();
    HttpRequest request = lastRequest(QStringLiteral("appleJWT"));
    // No one has signed in yet, so the parameter must be left out altogether, not sent empty.
    EXPECT_FALSE(request.query().hasQueryItem(QStringLiteral("accessToken")));
    // The timestamp travels in the query here, while the WeChat state request has it in the body.
    EXPECT_GE(request.query().queryItemValue(QStringLiteral("timestamp")).toLongLong(), before);

    auto bind = runLogin([&](KVResponseBlock done) {
        connect()->bindAppleBeforeLoginCloudAccountWithArea(QStringLiteral("86"), QStringLiteral("13800000000"), 3,
                                                            QStringLiteral("246810"), session, std::move(done));
    });
    EXPECT_EQ(bind.response->responseCode, 0);
    EXPECT_TRUE(thirdParty().isAppleBound());

    // After sign-in the account goes in the query.
    signIn();
    auto status = runLogin([](KVResponseBlock done) { connect()->acquireThirdLoginStatusWithType(2, std::move(done)); });
    EXPECT_EQ(status.response->responseData.toMap().value(QStringLiteral("apple")), QVariant(true));
    EXPECT_EQ(lastBody(QStringLiteral("getUserBindStatus")), (QJsonObject{{QStringLiteral("userType"), 2}}));
    // Takes no token argument: the account is the one the account handle holds, as the query check
    // below shows.
    auto unbind = runLogin([](KVResponseBlock done) { connect()->cloudAccountUnbindAppleCompletion(std::move(done)); });
    EXPECT_EQ(unbind.response->responseCode, 0);
    request = lastRequest(QStringLiteral("unbindAppleId"));
    EXPECT_EQ(request.method, "POST");
    // A POST without a body: the account in the query is all that says whom to unbind.
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_EQ(request.query().queryItemValue(QStringLiteral("accessToken")), handle()->accessToken());
    EXPECT_FALSE(thirdParty().isAppleBound());
    // The service is unbound at this point, so the flag checked below can only come from this
    // bind. The two null texts test that they are sent as "".
    auto again = runLogin([](KVResponseBlock done) {
        connect()->bindAppleAfterLoginCloudAccountWithIdentifyToken(QStringLiteral("apple-identity-1"), QString(),
                                                                   QString(), std::move(done));
    });
    EXPECT_EQ(again.response->responseCode, 0);
    EXPECT_EQ(lastBody(QStringLiteral("appleJWTAfterLogin")).value(QStringLiteral("appleId")), QJsonValue(QStringLiteral("")));
    EXPECT_TRUE(thirdParty().isAppleBound());
    // Covers all five Apple calls, with and without an account, and names the path if one lacks
    // its signature header.
    for (const char *path : {"appleJWT", "bindAppleId", "getUserBindStatus", "unbindAppleId", "appleJWTAfterLogin"})
        EXPECT_FALSE(lastRequest(QString::fromLatin1(path)).header("X-API-SIGN").isEmpty()) << path;
    EXPECT_EQ(cloud.rejectedSignatures(), 0);

    // Signed over what is sent: a session of another call's body would not pass.
    handle()->setAccessToken(QStringLiteral("unknown"));
    // The handle does not judge the token itself: it sends the unknown one, and the refusal comes
    // from the cloud.
    auto refused = runLogin([](KVResponseBlock done) { connect()->cloudAccountUnbindAppleCompletion(std::move(done)); });
    EXPECT_EQ(refused.response->responseCode, SimCloud::kErrorAccessToken);
}

// Separates two kinds of failure: a body that cannot be parsed gives -2, and an HTTP error status
// gives -10001.
TEST_F(ThirdPartyBindingTest, AppleAnswersThatAreNotJsonOrNotOk)
{
    struct Case
    {
        const char *name;
        HttpResponse answer;
        qint64 code;
        const char *message; // null: not checked
    };
    // The third row matters most: its body says code 0, but the HTTP status 500 must win, so the
    // result is -10001 and not success.
    const QList<Case> cases = {
        {"not JSON", HttpResponse::text("<html>busy</html>"), -2, "data数据解析失败"},
        {"empty", HttpResponse::text(""), -2, "data数据解析失败"},
        {"HTTP 500 with JSON", HttpResponse::json(R"({"code":0,"data":{}})", 500), -10001, nullptr},
        {"HTTP 404", HttpResponse::text("no", 404), -10001, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the answer scripted for the previous row, so that this row gets its own.
        cloud.http().clearScripts();
        cloud.http().script(QStringLiteral("/user/v1/appleJWT"), RouteScript{RouteScript::Action::Respond, c.answer, 0, -1});
        auto outcome = runLogin([](KVResponseBlock done) {
            connect()->appleJWTWithIdentifyToken(QStringLiteral("apple-identity-1"), QString(), QString(), std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, c.code);
        // Only the two parse failures fix a message; the HTTP errors are checked by code alone.
        if (c.message) {
            EXPECT_EQ(outcome.response->responseMessage, QString::fromUtf8(c.message));
        }
    }
}

} // namespace
