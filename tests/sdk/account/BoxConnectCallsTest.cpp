// The two box calls of the WeChat and Apple ID family (the client-information sync and the
// download plug-in switch) over the local network, through the cloud gateway and with a
// route that cannot be opened; and the device manager's forwards of the whole family.

#include "config/KVConfig.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVConnertRestApiHandle.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/box/SimBoxThirdParty.h"
#include "sim/cloud/SimCloudThirdParty.h"
#include "sim/common/SimSigning.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/sdk/core/HttpTestState.h"
#include "tests/support/Completions.h"
#include "tests/support/TestApplication.h"
#include "tests/support/Wait.h"
#include "tests/support/BoxRoadsFixture.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <optional>

namespace {

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimBoxThirdParty;
using kv::test::Road;
using kv::test::roadName;
using kv::test::runOnce;

// Text expected under "ssig" in the body: for the client-information sync on the gateway road, for
// the plug-in switch on all three roads.
const QString kPlaceholder = QStringLiteral("57064");

KVConnertRestApiHandle *connect()
{
    return KVConnertRestApiHandle::shareConnectRestHandle();
}

KVDeviceProManager *pro()
{
    return KVDeviceProManager::shareDeviceManager();
}

QVariantMap bodyOf(const HttpRequest &request)
{
    // A body that is empty, not JSON or not an object ends up as an empty map, so a comparison
    // fails instead of the parsing.
    return QJsonDocument::fromJson(request.body).object().toVariantMap();
}

// The raw values of a query item, as sent.
QStringList rawValues(const HttpRequest &request, const QString &name)
{
    QStringList values;
    // Nothing is percent-decoded, and the value runs from the first "=" to the end of the item:
    // "ssig=ab==" gives "ab==". An item without "=" counts with an empty value, and a repeated
    // name gives several entries.
    for (const QString &pair : request.rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        if (pair.section(u'=', 0, 0) == name)
            values.append(pair.section(u'=', 1));
    }
    return values;
}

// Tests choose a way to the box with enter(), make a call through runOnce() and fetch what was
// sent with recorded(). The counters and request lists of the simulated box, cloud and peer engine
// grow during a test, so most checks compare with a count taken just before the call.
class BoxConnectCallsTest : public kv::test::BoxRoadsFixture
{
protected:
    // The application's variant: the device manager is the one with the forwards.
    BoxConnectCallsTest() { sdkVersion = 1; }

    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }

    // A box that no route reaches: no address on the local network, no tunnel identifier,
    // and a tunnel engine that knows no box and fails every open.
    void makeRoutesFail()
    {
        // The current device is copied and replaced, not edited in place, so other holders of the
        // old object see no change. A current device must exist, because it is dereferenced here.
        auto device = std::make_shared<KVDeviceInfo>(*manager()->currentConnectDevice());
        device->ip.clear();
        device->device_tutk_uuid.clear();
        manager()->setCurrentConnectDevice(device);
        m_tunnels = std::make_shared<kv::sim::SimTutkEngine>();
        // Both the normal and the fast opening fail, so falling back from one to the other does
        // not help either.
        for (const char *open : {"dmKalayStartNormalTunnelWithP2PUUID", "dmKalayStartFastTunnelWithP2PUUID"})
            m_tunnels->failOpens(QString::fromLatin1(open), QStringLiteral("no such device"));
        // The failing engine replaces the one installed for each of the two versions, so the
        // choice of version makes no difference.
        for (qint32 version : {0, 1})
            KVTutkEngine::install(version, m_tunnels);
    }

    QList<HttpRequest> allRequests()
    {
        // The box's requests come first and the cloud's after them, not in order of time. That is
        // enough for counting matches.
        return world().box().http().requests() + world().cloud().http().requests();
    }

    // The texts the peer engine signed for the kit's query signatures so far.
    QStringList signedTexts() const
    {
        QStringList texts;
        // The first argument of each recorded engine call is the text that was signed. A list that
        // has not grown means that a call was sent unsigned.
        for (const auto &call : sim->calls(QStringLiteral("getServiceSsigWithRequestHeader")))
            texts.append(call.arguments.value(0).toString());
        return texts;
    }

};

// On the local network and through the tunnel the sync carries a real signature in the query.
// Through the gateway it carries the access token there instead, and a fixed text in the body. The
// "kid" token is in the body on all three roads.
TEST_F(BoxConnectCallsTest, ClientInfoSyncIsSignedOnTheBoxsOwnInterfaceOnly)
{
    const QVariantMap info{{QStringLiteral("clientName"), QStringLiteral("desk & co")},
                           {QStringLiteral("clientOS"), QStringLiteral("Linux")},
                           {QStringLiteral("clientType"), 3}};
    const QString token = world().box().sourceToken();

    for (const Road road : {Road::Lan, Road::Tunnel, Road::Gateway}) {
        SCOPED_TRACE(roadName(road));
        enter(road);
        // The three counts are taken before the call, since earlier rounds have already raised
        // them. Each round must add exactly one sync.
        const int syncs = world().box().thirdParty().syncs();
        const qsizetype signatures = signedTexts().size();
        const qsizetype switches = sim->calls(QStringLiteral("ppcUpdateDeviceIp")).size();

        // The device address argument is not where the call goes.
        auto outcome = runOnce([&](KVResponseBlock done) {
            connect()->uploadClientInfoToDeviceWithDeviceIp(QStringLiteral("10.255.0.9"), info, std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, 0);
        EXPECT_EQ(world().box().thirdParty().syncs(), syncs + 1);
        // The box's stored information has to equal the input, without the "kid" and "ssig" that
        // travelled beside it.
        EXPECT_EQ(world().box().thirdParty().clientInfo(), info);

        const auto request = recorded(QStringLiteral("sync_client_info"));
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, "POST");
        QVariantMap expected = info;
        expected.insert(QStringLiteral("kid"), token);
        // On this road the operation name is the last part of the path and not an "opt" item in
        // the query.
        if (road == Road::Gateway) {
            EXPECT_EQ(request->path, QStringLiteral("/gateway/api/v1/users/user/sync_client_info"));
            EXPECT_TRUE(rawValues(*request, QStringLiteral("ssig")).isEmpty()) << request->target.toStdString();
            // The query holds the token percent-encoded where needed, so it is fully decoded
            // before the comparison.
            EXPECT_EQ(request->query().queryItemValue(QStringLiteral("accessToken"), QUrl::FullyDecoded), accessToken);
            expected.insert(QStringLiteral("ssig"), kPlaceholder);
            EXPECT_EQ(bodyOf(*request), expected);
            // Unsigned, and without asking for a route.
            EXPECT_EQ(signedTexts().size(), signatures);
            EXPECT_EQ(sim->calls(QStringLiteral("ppcUpdateDeviceIp")).size(), switches);
            continue;
        }

        // On the box: the route was opened, the signature follows the operation, and the
        // body holds "kid" but no "ssig".
        EXPECT_GT(sim->calls(QStringLiteral("ppcUpdateDeviceIp")).size(), switches);
        EXPECT_EQ(request->path, QStringLiteral("/cloud/v1/users/user"));
        // Checking the start of the raw query fixes the order of the items too: "opt" first,
        // "ssig" directly after it.
        EXPECT_TRUE(request->rawQuery.startsWith(QStringLiteral("opt=sync_client_info&ssig="))) << request->target.toStdString();
        EXPECT_EQ(bodyOf(*request), expected);

        // Signed over the cloud's authorisation resource, with the application's key.
        const QStringList texts = signedTexts();
        // Exactly one text was signed for this call. The assertion also makes sure that
        // constLast() below belongs to it.
        ASSERT_EQ(texts.size(), signatures + 1);
        // The signed text has the method, an empty line, the content type, another empty line and
        // the resource. The nonce has eight digits and no leading zero, so it lies between
        // 10000000 and 99999999. The application id is escaped so that its characters match
        // literally.
        const QRegularExpression shape(QStringLiteral("^POST\n\napplication/json;charset=UTF-8\n\n"
                                                      "/OAuth/api/Korvi/v1/authorize\\?AppId=%1&nonceStr=[1-9][0-9]{7}$")
                                           .arg(QRegularExpression::escape(kv::test::testApplication().appId)));
        EXPECT_TRUE(shape.match(texts.constLast()).hasMatch()) << texts.constLast().toStdString();
        const QStringList sent = rawValues(*request, QStringLiteral("ssig"));
        ASSERT_EQ(sent.size(), 1);
        // The nonce changes with each call, so no fixed signature can be expected. It is computed
        // again from the recorded text and the application's key, then compared with the sent
        // value after percent-decoding, which turns "%2B" back into "+".
        EXPECT_EQ(QUrl::fromPercentEncoding(sent.constFirst().toLatin1()),
                  kv::sim::SimSigning::querySignature(texts.constLast(), kv::test::testApplication().appKey));
    }

    // Nothing to tell: the box still gets the token.
    enter(Road::Lan);
    // The gateway round left a sync request in the cloud's list. It is removed so that recorded()
    // cannot pick it up in place of the one sent now.
    world().cloud().http().clearRequests();
    auto empty = runOnce([](KVResponseBlock done) {
        connect()->uploadClientInfoToDeviceWithDeviceIp(QString(), QVariantMap(), std::move(done));
    });
    EXPECT_EQ(empty.response->responseCode, 0);
    // With an empty map the body holds "kid" alone; no empty client fields are made up.
    EXPECT_EQ(bodyOf(*recorded(QStringLiteral("sync_client_info"))), (QVariantMap{{QStringLiteral("kid"), token}}));
}

// In contrast to the client-information sync, this call gets no signature on the box's own
// interface either, and its body is the same on all three roads. The caller passes the token here.
TEST_F(BoxConnectCallsTest, PluginSwitchIsNeverSignedInTheQuery)
{
    const QString token = world().box().sourceToken();
    // The path has non-ASCII letters, a space and an "&", any of which would be changed by a wrong
    // encoding on the way. The box has to report exactly this text.
    const QString path = QStringLiteral("/下载/a b&c.torrent");
    for (const Road road : {Road::Lan, Road::Tunnel, Road::Gateway}) {
        SCOPED_TRACE(roadName(road));
        enter(road);
        const qsizetype signatures = signedTexts().size();
        auto outcome = runOnce([&](KVResponseBlock done) {
            connect()->acquireXunleiPlugHttpsPathWithOriginPath(path, token, std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, 0);
        EXPECT_TRUE(outcome.response->responseData.toMap().value(QStringLiteral("url")).toString().startsWith(QStringLiteral("https://")));
        // The box keeps a list over all rounds, so the last entry belongs to this call.
        EXPECT_EQ(world().box().thirdParty().switchedPaths().constLast(), path);

        // The gateway has the operation in the path, the box's interface in the query, so each
        // needs its own text to find the request.
        const auto request = recorded(road == Road::Gateway ? QStringLiteral("xunlei/switch") : QStringLiteral("opt=switch"));
        ASSERT_TRUE(request);
        EXPECT_TRUE(rawValues(*request, QStringLiteral("ssig")).isEmpty()) << request->target.toStdString();
        EXPECT_EQ(signedTexts().size(), signatures);
        EXPECT_EQ(bodyOf(*request), (QVariantMap{{QStringLiteral("kid"), token},
                                                 {QStringLiteral("url"), path},
                                                 {QStringLiteral("ssig"), kPlaceholder}}));
    }

    // Missing texts are sent empty, and the box refuses an empty source path.
    enter(Road::Lan);
    auto missing = runOnce([](KVResponseBlock done) {
        connect()->acquireXunleiPlugHttpsPathWithOriginPath(QString(), QString(), std::move(done));
    });
    // The code is the box's own and not -10001, which shows that the request was sent despite the
    // null texts.
    EXPECT_EQ(missing.response->responseCode, SimBoxThirdParty::kErrorParameter);
    EXPECT_EQ(bodyOf(*recorded(QStringLiteral("opt=switch"))).value(QStringLiteral("url")), QVariant(QStringLiteral("")));
}

// Answers without a usable code must all end as -10001, whatever the HTTP status. Both calls get
// the same answer in each round.
TEST_F(BoxConnectCallsTest, BoxAnswersThatAreNotJsonOrNotOk)
{
    struct Case
    {
        const char *name;
        HttpResponse answer;
        qint64 code;
    };
    // The third answer is a valid JSON object but has no code, and its HTTP status 500 is not
    // passed on as one. The second parses as JSON, yet an array has no fields to read.
    const QList<Case> cases = {
        {"not JSON", HttpResponse::text("<html>busy</html>"), -10001},
        {"JSON but no object", HttpResponse::json("[1,2]"), -10001},
        {"HTTP 500 without a code", HttpResponse::json(R"({"msg":"down"})", 500), -10001},
        {"HTTP 502 empty", HttpResponse::text("", 502), -10001},
    };
    enter(Road::Lan);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world().box().http().clearScripts();
        // The two calls use different paths on the box, so the answer is scripted for both.
        // Scripts of the previous case were cleared just before.
        world().box().http().script(QStringLiteral("/cloud/v1/plugin/xunlei"),
                                    RouteScript{RouteScript::Action::Respond, c.answer, 0, -1});
        world().box().http().script(QStringLiteral("/cloud/v1/users/user"),
                                    RouteScript{RouteScript::Action::Respond, c.answer, 0, -1});
        auto plugin = runOnce([](KVResponseBlock done) {
            connect()->acquireXunleiPlugHttpsPathWithOriginPath(QStringLiteral("/a"), QString(), std::move(done));
        });
        EXPECT_EQ(plugin.response->responseCode, c.code);
        auto sync = runOnce([](KVResponseBlock done) {
            connect()->uploadClientInfoToDeviceWithDeviceIp(QString(), QVariantMap(), std::move(done));
        });
        EXPECT_EQ(sync.response->responseCode, c.code);
    }
    world().box().http().clearScripts();
}

// With no route to open, a call must fail with the number of its own command: 12128 for the client
// information, 12129 for the plug-in switch. The device manager's forward has to report the same
// number as the handle.
TEST_F(BoxConnectCallsTest, FailedRouteAnswersTheCommandAndSendsNothing)
{
    makeRoutesFail();
    struct Case
    {
        const char *name;
        qint64 command;
        std::function<void(KVResponseBlock)> call;
    };
    // The first case passes an address and fails all the same, so that argument does not stand in
    // for a route.
    const QList<Case> cases = {
        {"client information", 12128,
         [](KVResponseBlock done) {
             connect()->uploadClientInfoToDeviceWithDeviceIp(QStringLiteral("127.0.0.2"),
                                                             {{QStringLiteral("clientName"), QStringLiteral("x")}},
                                                             std::move(done));
         }},
        {"plug-in switch", 12129,
         [](KVResponseBlock done) {
             connect()->acquireXunleiPlugHttpsPathWithOriginPath(QStringLiteral("/a"), QStringLiteral("1"), std::move(done));
         }},
        {"plug-in switch forward", 12129,
         [](KVResponseBlock done) { pro()->acquireXunleiPlugHttpsPathWithOriginPath(QStringLiteral("/a"), std::move(done)); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = runOnce(c.call);
        EXPECT_EQ(outcome.response->responseCode, -10001);
        EXPECT_EQ(outcome.response->requestCommand, c.command);
        EXPECT_TRUE(outcome.response->responseMessage.isEmpty());
        // Without a completion the failure is simply not told.
        c.call({});
        // The events are processed so that the failure of this silent call falls into its own case
        // and not into the next one.
        kv::test::drainEvents();
    }
    // Nothing reached the box, on any road.
    EXPECT_TRUE(world().box().http().requests().isEmpty());
    // The cloud may have received other requests, so just those with a gateway path count as an
    // attempt to reach the box.
    for (const HttpRequest &request : world().cloud().http().requests())
        EXPECT_FALSE(request.path.contains(QStringLiteral("/gateway/"))) << request.target.toStdString();
}

TEST_F(BoxConnectCallsTest, AddressIsTakenOnceTheRouteIsReady)
{
    // The route switch answers from the event loop; until then the box's REST port is one
    // where nothing listens, as if the way there were still being opened.
    const QString boxPort = QString::number(world().box().http().port());
    const QList<std::pair<const char *, std::function<void(KVResponseBlock)>>> calls = {
        {"client information",
         [](KVResponseBlock done) { connect()->uploadClientInfoToDeviceWithDeviceIp(QString(), {}, std::move(done)); }},
        {"plug-in switch",
         [](KVResponseBlock done) {
             connect()->acquireXunleiPlugHttpsPathWithOriginPath(QStringLiteral("/a"), QString(), std::move(done));
         }},
    };
    enter(Road::Lan);
    for (const auto &[name, call] : calls) {
        SCOPED_TRACE(name);
        // Port 1 is in place while the call is made. An address built at that moment would lead
        // nowhere, and the call would fail.
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("1"));
        // The call returns before the route is ready, and the right port is set straight after it.
        // An address read later, when the route answers, has the right port and the result is 0.
        // The name from the structured binding is copied into the capture, as C++17 does not allow
        // capturing it directly.
        auto outcome = runOnce([&, call = call](KVResponseBlock done) {
            call(std::move(done));
            KVConfig::instance().setValue(QStringLiteral("box/restPort"), boxPort);
        });
        EXPECT_EQ(outcome.response->responseCode, 0);
    }
}

// Each forward of the device manager sends what the handle sends for the same arguments.
TEST_F(BoxConnectCallsTest, ProManagerForwardsEveryCallUnchanged)
{
    // All cases use the local network, where the plug-in switch can be found by "opt=switch".
    enter(Road::Lan);
    // The simulated cloud gets the same WeChat application id and key that the "getWechatState"
    // case passes.
    world().cloud().thirdParty().setWechatApp(QStringLiteral("wx-app-2"), QStringLiteral("wx-key-2"));
    using Call = std::function<void(KVResponseBlock)>;
    struct Case
    {
        // Part of the request target, used both to count and to find the request. In "appleJWT?"
        // the question mark keeps "appleJWTAfterLogin" from matching.
        const char *marker;
        Call forward;
        Call direct;
    };
    const QString info = QStringLiteral("i");
    const QVariantMap client{{QStringLiteral("k1"), QStringLiteral("v1")}, {QStringLiteral("k2"), 2}};
    // Arguments within a call differ, so a forward that swaps two of them shows up. 5000000000 and
    // 6000000000 do not fit into 32 bits: cut down, the first would arrive as 705032704. The
    // forward of the plug-in switch takes no token and adds getSrcToken() itself, so the direct
    // call passes that value.
    const QList<Case> cases = {
        {"sync_client_info",
         [&](KVResponseBlock d) { pro()->uploadClientInfoToDeviceWithDeviceIp(info, client, std::move(d)); },
         [&](KVResponseBlock d) { connect()->uploadClientInfoToDeviceWithDeviceIp(info, client, std::move(d)); }},
        {"getWechatState",
         [](KVResponseBlock d) { pro()->acquireWeiXinLoginStateWithWXAppid(QStringLiteral("wx-app-2"), QStringLiteral("wx-key-2"), std::move(d)); },
         [](KVResponseBlock d) { connect()->acquireWeiXinLoginStateWithWXAppid(QStringLiteral("wx-app-2"), QStringLiteral("wx-key-2"), std::move(d)); }},
        {"getRefreshToken",
         [](KVResponseBlock d) { pro()->acquireCloudAccountRefreshTokenUseWeiXinCode(QStringLiteral("c1"), QStringLiteral("s2"), std::move(d)); },
         [](KVResponseBlock d) { connect()->acquireCloudAccountRefreshTokenUseWeiXinCode(QStringLiteral("c1"), QStringLiteral("s2"), std::move(d)); }},
        {"sendSMSVerifyCode",
         [](KVResponseBlock d) { pro()->sendSmsVerifyCodeWithAreaCode(QStringLiteral("+86"), QStringLiteral("p2"), 5000000000LL, std::move(d)); },
         [](KVResponseBlock d) { connect()->sendSmsVerifyCodeWithAreaCode(QStringLiteral("+86"), QStringLiteral("p2"), 5000000000LL, std::move(d)); }},
        {"bindWechatBeforeLogin",
         [](KVResponseBlock d) { pro()->bindWxBeforeLoginCloudAccountWithArea(QStringLiteral("a1"), QStringLiteral("p2"), 3, QStringLiteral("v4"), QStringLiteral("o5"), std::move(d)); },
         [](KVResponseBlock d) { connect()->bindWxBeforeLoginCloudAccountWithArea(QStringLiteral("a1"), QStringLiteral("p2"), 3, QStringLiteral("v4"), QStringLiteral("o5"), std::move(d)); }},
        {"hasBindWechat",
         [](KVResponseBlock d) { pro()->acquireCloudAccountBindWxStateWithAccessToken(QStringLiteral("t&1"), std::move(d)); },
         [](KVResponseBlock d) { connect()->acquireCloudAccountBindWxStateWithAccessToken(QStringLiteral("t&1"), std::move(d)); }},
        {"unbindWechat",
         [](KVResponseBlock d) { pro()->cloudAccountUnbindWxWithAccessToken(QStringLiteral("t2"), std::move(d)); },
         [](KVResponseBlock d) { connect()->cloudAccountUnbindWxWithAccessToken(QStringLiteral("t2"), std::move(d)); }},
        {"bindWechatAfterLogin",
         [](KVResponseBlock d) { pro()->cloudAccountBindWxAfterLoginWithAccessToken(QStringLiteral("t3"), QStringLiteral("w4"), std::move(d)); },
         [](KVResponseBlock d) { connect()->cloudAccountBindWxAfterLoginWithAccessToken(QStringLiteral("t3"), QStringLiteral("w4"), std::move(d)); }},
        {"opt=switch",
         [](KVResponseBlock d) { pro()->acquireXunleiPlugHttpsPathWithOriginPath(QStringLiteral("/p"), std::move(d)); },
         [](KVResponseBlock d) { connect()->acquireXunleiPlugHttpsPathWithOriginPath(QStringLiteral("/p"), pro()->getSrcToken(), std::move(d)); }},
        {"appleJWT?",
         [](KVResponseBlock d) { pro()->appleJWTWithIdentifyToken(QStringLiteral("i1"), QStringLiteral("c2"), QStringLiteral("u3"), std::move(d)); },
         [](KVResponseBlock d) { connect()->appleJWTWithIdentifyToken(QStringLiteral("i1"), QStringLiteral("c2"), QStringLiteral("u3"), std::move(d)); }},
        {"bindAppleId",
         [](KVResponseBlock d) { pro()->bindAppleBeforeLoginCloudAccountWithArea(QStringLiteral("a1"), QStringLiteral("p2"), -7, QStringLiteral("v4"), QStringLiteral("s5"), std::move(d)); },
         [](KVResponseBlock d) { connect()->bindAppleBeforeLoginCloudAccountWithArea(QStringLiteral("a1"), QStringLiteral("p2"), -7, QStringLiteral("v4"), QStringLiteral("s5"), std::move(d)); }},
        {"getUserBindStatus",
         [](KVResponseBlock d) { pro()->acquireThirdLoginStatusWithType(6000000000LL, std::move(d)); },
         [](KVResponseBlock d) { connect()->acquireThirdLoginStatusWithType(6000000000LL, std::move(d)); }},
        {"unbindAppleId",
         [](KVResponseBlock d) { pro()->cloudAccountUnbindAppleCompletion(std::move(d)); },
         [](KVResponseBlock d) { connect()->cloudAccountUnbindAppleCompletion(std::move(d)); }},
        {"appleJWTAfterLogin",
         [](KVResponseBlock d) { pro()->bindAppleAfterLoginCloudAccountWithIdentifyToken(QStringLiteral("i1"), QString(), QStringLiteral("u3"), std::move(d)); },
         [](KVResponseBlock d) { connect()->bindAppleAfterLoginCloudAccountWithIdentifyToken(QStringLiteral("i1"), QString(), QStringLiteral("u3"), std::move(d)); }},
    };
    // Fails when a case is added or dropped without adjusting the number, so the list cannot
    // shrink unnoticed.
    ASSERT_EQ(cases.size(), 14);

    // What may differ between two sends of the same call: its fresh nonce, time and signatures.
    const auto comparable = [](const HttpRequest &request) {
        QVariantMap body = bodyOf(request);
        for (const char *key : {"nonce", "timestamp", "ssig"})
            body.remove(QLatin1String(key));
        QUrlQuery query(request.rawQuery);
        query.removeAllQueryItems(QStringLiteral("timestamp"));
        query.removeAllQueryItems(QStringLiteral("ssig"));
        // Signatures differ between sends, so for the header just its presence is compared.
        // Whether the body is empty is kept separately, because bodyOf() gives an empty map both
        // for no body and for "{}".
        return std::make_tuple(request.method, request.path, query.toString(), body, request.body.isEmpty(),
                               request.header("X-API-SIGN").isEmpty());
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.marker);
        const QString marker = QString::fromLatin1(c.marker);
        const auto sent = [&] {
            qsizetype n = 0;
            // The whole target is searched and not just the path, since some markers lie in the
            // query.
            for (const HttpRequest &request : allRequests())
                n += request.target.contains(marker) ? 1 : 0;
            return n;
        };
        const qsizetype before = sent();
        runOnce(c.forward);
        // The forward's request is fetched before the direct call is made, because afterwards the
        // same marker matches both.
        const auto forwarded = recorded(marker);
        ASSERT_TRUE(forwarded);
        runOnce(c.direct);
        const auto direct = recorded(marker);
        ASSERT_TRUE(direct);
        // One request from the forward and one from the direct call. A forward that sent nothing
        // or sent twice would break the sum.
        EXPECT_EQ(sent(), before + 2);
        // The requests are compared, not the answers: a call that the cloud refuses still counts
        // as forwarded correctly.
        EXPECT_TRUE(comparable(*forwarded) == comparable(*direct)) << forwarded->target.toStdString() << " "
                                                                     << forwarded->body.toStdString();
    }
}

} // namespace
