// REST sending and answer mapping against the simulated box and cloud.

#include "tests/support/SimTunnelState.h"
#include "tests/sdk/core/HttpTestState.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/files/KVNormaDataURL.h"
#include "sim/peer/SimPeerEngine.h"
#include "tests/support/Completions.h"
#include "tests/support/PortForward.h"
#include "tests/support/Wait.h"
#include "tests/support/WorldFixture.h"

#include <QDateTime>
#include <QFile>
#include <QMutex>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimBox;
using kv::sim::SimCloud;
using kv::sim::SimHttpServer;

namespace {

const QString kAccessToken = QStringLiteral("tok-1");

using kv::test::Outcome;

Outcome run(const std::function<void(KVResponseBlock)> &start, int timeoutMs = 15000)
{
    return kv::test::runOnce(start, timeoutMs);
}

Outcome post(const QString &address, const QVariantMap &params, qint64 method = 0)
{
    return run([&](KVResponseBlock done) {
        KVHttpHandle::shareInstance()->requestURL(QUrl(address), method, params, std::move(done));
    });
}

Outcome signedPost(const QString &address, const QVariant &params, const QString &sign)
{
    return run([&](KVResponseBlock done) {
        KVHttpHandle::shareInstance()->proRequestURL(QUrl(address), 0, params, sign, std::move(done));
    });
}

QByteArray jsonBody(const QVariantMap &map)
{
    return *KVSDKTools::jsonDictionaryToData(map);
}

class HttpHandleTest : public kv::test::WorldFixture
{
protected:
    void SetUp() override
    {
        kv::test::resetRestState();
        KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
        WorldFixture::SetUp();
        ASSERT_TRUE(other.start());

        KVConfig &config = KVConfig::instance();
        config.setValue(QStringLiteral("servers/wechat.api"), other.baseUrl() + QStringLiteral("/wechat"));

        auto device = std::make_shared<KVDeviceInfo>();
        device->ip = kv::sim::SimWorld::kBoxAddress.toString();
        device->device_id = box().deviceId();
        manager()->setCurrentConnectDevice(device);
        kv::test::setSourceToken(box().sourceToken());
        manager()->setNetworkStatus(3);
        KVLoginHandle::loginHandle()->setAccessToken(kAccessToken);
        cloud().addAccessToken(kAccessToken);

        // The box echoes what it was sent; the other server answers every path.
        box().restRoute(QStringLiteral("/v1/test/echo"), [](const SimBox::RestRequest &request) {
            QVariantMap answer{{QStringLiteral("error_code"), 0}, {QStringLiteral("data"), request.body}};
            return HttpResponse::json(jsonBody(answer));
        });
        box().restRoute(QStringLiteral("/v1/file/downloadUrls"), [](const SimBox::RestRequest &) {
            return HttpResponse::json(R"({"error_code":0,"data":{"pathMap":{}}})");
        }, SimBox::Access::Open);
        other.route({}, QStringLiteral("/*"), [](const HttpRequest &) { return HttpResponse::json(R"({"code":0})"); });
    }

    void TearDown() override
    {
        other.stop();
        WorldFixture::TearDown();
        KVSDKTools::setFreeDiskSpaceProvider({});
        kv::SystemLog::setSink({});
        kv::test::resetRestState();
    }

    static KVDeviceManager *manager() { return KVSDKTools::singleDeviceManager(); }
    SimBox &box() { return world().box(); }
    SimCloud &cloud() { return world().cloud(); }
    QString cloudBase() { return cloud().http().baseUrl(); }

    void clearRequests()
    {
        box().http().clearRequests();
        cloud().http().clearRequests();
        other.clearRequests();
    }
    QList<HttpRequest> allRequests()
    {
        return box().http().requests() + cloud().http().requests() + other.requests();
    }

    void setTunnels(bool normalOpen, quint16 normalPort, bool fastOpen, quint16 fastPort, bool secondPorts = false)
    {
        kv::test::TunnelState state;
        state.isOpenNormalTutk = normalOpen;
        state.isOpenFastTutk = fastOpen;
        (secondPorts ? state.deviceNormalPort_2 : state.deviceNormalPort) = normalPort;
        (secondPorts ? state.deviceFastPort_2 : state.deviceFastPort) = fastPort;
        // The other set points nowhere, so reading the wrong one fails.
        (secondPorts ? state.deviceNormalPort : state.deviceNormalPort_2) = 1;
        (secondPorts ? state.deviceFastPort : state.deviceFastPort_2) = 1;
        kv::test::setTunnelState(state);
    }

    SimHttpServer other;
};

// ---- bodies ----------------------------------------------------------------------------

TEST_F(HttpHandleTest, BodyRulesByAddress)
{
    const QString token = box().sourceToken();
    const QVariantMap caller{{QStringLiteral("a"), 1},
                             {QStringLiteral("kid"), QStringLiteral("caller")},
                             {QStringLiteral("ssig"), QStringLiteral("caller")}};
    auto with = [](QVariantMap map, const QString &key, const QVariant &value) {
        map.insert(key, value);
        return map;
    };
    auto without = [](QVariantMap map, const QString &key) {
        map.remove(key);
        return map;
    };
    struct Row
    {
        const char *name;
        std::function<QString()> address;
        QVariantMap params;
        QVariantMap expected;
        std::function<void()> prepare;
    };
    const QList<Row> rows = {
        {"wechat_interface_untouched", [&]() -> QString { return other.baseUrl() + QStringLiteral("/wechat/cgi-bin/token"); }, caller,
         caller, {}},
        {"smb_info_gets_kid_only", [&]() -> QString { return lanBase() + QStringLiteral("/v1/users/user?opt=get_smb_info"); }, caller,
         with(caller, QStringLiteral("kid"), token), {}},
        {"cloud_user_untouched", [&]() -> QString { return cloudBase() + QStringLiteral("/user/v1/info"); }, caller, caller, {}},
        {"cloud_app_untouched", [&]() -> QString { return cloudBase() + QStringLiteral("/app/api/korvi/v3/other"); }, caller, caller, {}},
        {"file_address_service_untouched", [] { return KVNormaDataURL().acquireFileHttpPaths(); }, caller, caller, {}},
        {"file_address_service_through_gateway_untouched", [] { return KVNormaDataURL().acquireFileHttpPaths(); },
         caller, caller, [] { manager()->setIsSupportNetworkApi(true); }},
        {"device_uuid_auth_untouched", [&]() -> QString { return lanBase() + QStringLiteral("/v1/device?opt=authDeviceUUIDForPCNAS"); },
         caller, caller, {}},
        {"device_uuid_recycle_untouched",
         [&]() -> QString { return lanBase() + QStringLiteral("/v1/device?opt=recycleDeviceUUIDForPCNAS"); }, caller, caller, {}},
        {"transfer_service_untouched", [&]() -> QString { return other.baseUrl() + QStringLiteral("/middleware/transfer/v1/add"); },
         caller, caller, {}},
        {"box_call_gets_kid_and_placeholder", [&]() -> QString { return lanBase() + QStringLiteral("/v1/test?opt=echo"); }, caller,
         with(with(caller, QStringLiteral("kid"), token), QStringLiteral("ssig"), QStringLiteral("57064")), {}},
        {"query_signed_box_call_drops_ssig",
         [&]() -> QString { return lanBase() + QStringLiteral("/v1/test?opt=echo&ssig=abc%2B%3D"); }, caller,
         without(with(caller, QStringLiteral("kid"), token), QStringLiteral("ssig")), {}},
        {"query_signed_smb_info_drops_caller_ssig",
         [&]() -> QString { return lanBase() + QStringLiteral("/v1/users/user?opt=get_smb_info&ssig=abc"); }, caller,
         without(with(caller, QStringLiteral("kid"), token), QStringLiteral("ssig")), {}},
        {"first_rule_wins", [&]() -> QString {
             return lanBase() + QStringLiteral("/v1/users/user?opt=get_smb_info&x=authDeviceUUIDForPCNAS");
         }, caller, with(caller, QStringLiteral("kid"), token), {}},
        {"gateway_box_call_gets_kid_and_placeholder",
         []() -> QString {
             KVHttpURL urls;
             return urls.restApiProtocalAndDomain() + QStringLiteral("/v1/test") + urls.optionString()
                 + QStringLiteral("echo") + urls.pathQueryString();
         },
         caller, with(with(caller, QStringLiteral("kid"), token), QStringLiteral("ssig"), QStringLiteral("57064")),
         [] { manager()->setIsSupportNetworkApi(true); }},
        {"no_source_token_sends_empty_kid", [&]() -> QString { return lanBase() + QStringLiteral("/v1/test?opt=echo"); }, {},
         {{QStringLiteral("kid"), QStringLiteral("")}, {QStringLiteral("ssig"), QStringLiteral("57064")}},
         [] { kv::test::setSourceToken({}); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        manager()->setIsSupportNetworkApi(false);
        kv::test::setSourceToken(token);
        if (row.prepare)
            row.prepare();
        clearRequests();
        post(row.address(), row.params);
        const QList<HttpRequest> requests = allRequests();
        ASSERT_EQ(requests.size(), 1);
        EXPECT_EQ(requests[0].method, QByteArray("POST"));
        EXPECT_EQ(requests[0].header("Content-Type"), QByteArray("application/json;charset=UTF-8"));
        EXPECT_EQ(requests[0].body, jsonBody(row.expected));
    }
}

TEST_F(HttpHandleTest, GetSendsNoBodyAndUnserialisableParametersGoWithout)
{
    post(lanBase() + QStringLiteral("/v1/test?opt=echo"), {{QStringLiteral("a"), 1}}, 1);
    ASSERT_EQ(box().http().requests().size(), 1);
    EXPECT_EQ(box().http().requests()[0].method, QByteArray("GET"));
    EXPECT_TRUE(box().http().requests()[0].body.isEmpty());

    // A value without a JSON form: the POST goes without a body, and the box's refusal maps.
    clearRequests();
    const Outcome outcome =
        post(lanBase() + QStringLiteral("/v1/test?opt=echo"), {{QStringLiteral("bytes"), QByteArray("\x01\x02")}});
    ASSERT_EQ(box().http().requests().size(), 1);
    EXPECT_TRUE(box().http().requests()[0].body.isEmpty());
    EXPECT_EQ(outcome.response->responseCode, SimBox::kErrorSourceToken);
}

// ---- routes ----------------------------------------------------------------------------

TEST_F(HttpHandleTest, TheBoxAnswersInItsThreeReachings)
{
    const QVariantMap params{{QStringLiteral("path"), QStringLiteral("/a b")}};
    auto echo = [&] {
        KVHttpURL urls;
        return post(urls.restApiProtocalAndDomain() + QStringLiteral("/v1/test") + urls.optionString()
                        + QStringLiteral("echo") + urls.pathQueryString(),
                    params);
    };
    auto expectEcho = [&](const Outcome &outcome) {
        EXPECT_EQ(outcome.response->responseCode, 0) << outcome.response->description().toStdString();
        EXPECT_EQ(outcome.response->responseData.toMap().value(QStringLiteral("path")), params.value(QStringLiteral("path")));
        EXPECT_EQ(outcome.response->responseData.toMap().value(QStringLiteral("kid")), box().sourceToken());
        EXPECT_EQ(outcome.response->requestCommand, 0);
    };

    {
        SCOPED_TRACE("lan");
        expectEcho(echo());
    }
    {
        SCOPED_TRACE("tunnel");
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QStringLiteral("1"));
        kv::test::PortForward tunnel;
        ASSERT_NE(tunnel.start(kv::sim::SimWorld::kBoxAddress, box().http().port()), 0);
        setTunnels(true, tunnel.port(), false, 0);
        expectEcho(echo());
        setTunnels(false, 0, false, 0);
        KVConfig::instance().setValue(QStringLiteral("box/restPort"), QString::number(box().http().port()));
    }
    {
        SCOPED_TRACE("gateway");
        manager()->setIsSupportNetworkApi(true);
        box().http().clearRequests();
        expectEcho(echo());
        EXPECT_TRUE(box().http().requests().isEmpty()); // it went through the cloud
        EXPECT_EQ(cloud().http().requests().constLast().path, QStringLiteral("/gateway/api/v1/test/echo"));

        // The gateway refuses a token it did not give out.
        KVLoginHandle::loginHandle()->setAccessToken(QStringLiteral("stale"));
        EXPECT_EQ(echo().response->responseCode, SimCloud::kErrorAccessToken);
        manager()->setIsSupportNetworkApi(false);
    }
    {
        SCOPED_TRACE("wrong source token");
        kv::test::setSourceToken(QStringLiteral("999"));
        const Outcome outcome = echo();
        EXPECT_EQ(outcome.response->responseCode, SimBox::kErrorSourceToken);
        EXPECT_EQ(outcome.response->responseMessage, KVEnumFile::kv_errMsgFromErrCode(SimBox::kErrorSourceToken));
    }
}

TEST_F(HttpHandleTest, FunctionListFromTheBoxTakesTheFastTunnelAndRestTheNormalOne)
{
    const QVariantMap functions = box().functionList();
    {
        SCOPED_TRACE("lan");
        const Outcome outcome = run([](KVResponseBlock done) {
            KVHttpHandle::shareInstance()->oldGetDeviceJsonFileCompletion(std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, 0);
        EXPECT_EQ(outcome.response->responseData.toMap(), functions);
        EXPECT_EQ(box().http().requests().constLast().method, QByteArray("GET"));
    }
    for (const bool variant : {false, true}) {
        SCOPED_TRACE(variant ? "variant 1" : "variant 0");
        KVSDKTools::setSdkVersion(variant ? 1 : 0);
        kv::test::setSourceToken(box().sourceToken());
        // Both tunnels open: the normal one leads to the other server, the fast one to the box.
        kv::test::PortForward tunnel;
        ASSERT_NE(tunnel.start(kv::sim::SimWorld::kBoxAddress, box().http().port()), 0);
        setTunnels(true, other.port(), true, tunnel.port(), variant);
        clearRequests();
        const Outcome list = run([](KVResponseBlock done) {
            KVHttpHandle::shareInstance()->oldGetDeviceJsonFileCompletion(std::move(done));
        });
        EXPECT_EQ(list.response->responseData.toMap(), functions);
        ASSERT_EQ(box().http().requests().size(), 1);
        EXPECT_EQ(box().http().requests()[0].path, QStringLiteral("/list_interface.json"));

        post(KVHttpURL().restApiProtocalAndDomain() + QStringLiteral("/v1/test?opt=echo"), {});
        ASSERT_EQ(other.requests().size(), 1);
        EXPECT_EQ(other.requests()[0].path, QStringLiteral("/cloud/v1/test"));
        kv::test::setTunnelState({});
    }
}

TEST_F(HttpHandleTest, FunctionListAnswersOfTheBox)
{
    struct Row
    {
        const char *name;
        int status;
        QByteArray body;
        qint64 code;
        QVariant data;
        bool message;
    };
    const Row rows[] = {
        {"bad_request_empty_is_an_empty_list", 400, {}, 0, QVariantMap(), false},
        {"bad_request_not_json_is_an_empty_list", 400, "<html>", 0, QVariantMap(), true},
        {"not_found_empty", 404, {}, -10001, QStringLiteral(""), true},
        {"not_found_text", 404, "gone", -10001, QStringLiteral("gone"), true},
        {"json_list", 200, R"({"rest_api":{}})", 0, QVariantMap{{QStringLiteral("rest_api"), QVariantMap()}}, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        box().http().script(QStringLiteral("/list_interface.json"),
                            {RouteScript::Action::Respond, HttpResponse::text(row.body, row.status), 0, 1});
        const Outcome outcome = run([](KVResponseBlock done) {
            KVHttpHandle::shareInstance()->getDeviceJsonFileWithDeviceIp(kv::sim::SimWorld::kBoxAddress.toString(), std::move(done));
        });
        EXPECT_EQ(outcome.response->responseCode, row.code);
        EXPECT_EQ(outcome.response->responseData, row.data);
        EXPECT_EQ(outcome.response->responseMessage.isNull(), !row.message);
    }

    // A box that never answers: the function list's own short time-out, then the
    // function-list failure.
    KVConfig::instance().setValue(QStringLiteral("rest/functionListTimeout"), QStringLiteral("0.2"));
    box().http().script(QStringLiteral("/list_interface.json"), {RouteScript::Action::Hang, {}, 0, 1});
    const Outcome hung = run([](KVResponseBlock done) {
        KVHttpHandle::shareInstance()->oldGetDeviceJsonFileCompletion(std::move(done));
    });
    EXPECT_EQ(hung.response->responseCode, -10001);
    EXPECT_FALSE(hung.response->responseData.isValid());
}

TEST_F(HttpHandleTest, FunctionListFromTheCloud)
{
    auto fetch = [](const QString &token, const QString &deviceId) {
        return run([&](KVResponseBlock done) {
            KVHttpHandle::shareInstance()->getDeviceJsonFileWithCloudAccountAccessToken(token, deviceId, std::move(done));
        });
    };
    const Outcome outcome = fetch(kAccessToken, box().deviceId());
    EXPECT_EQ(outcome.response->responseCode, 0);
    EXPECT_EQ(outcome.response->responseData.toMap(), box().functionList());
    const HttpRequest request = cloud().http().requests().constLast();
    EXPECT_EQ(request.target, QStringLiteral("/app/api/korvi/v3/devFunc?accessToken=tok-1"));
    EXPECT_EQ(request.body, jsonBody({{QStringLiteral("deviceId"), box().deviceId()}}));

    EXPECT_EQ(fetch(QStringLiteral("other"), box().deviceId()).response->responseCode, SimCloud::kErrorAccessToken);
    EXPECT_EQ(fetch(kAccessToken, QString()).response->responseCode, SimCloud::kErrorNoSuchDevice);
    EXPECT_EQ(cloud().http().requests().constLast().body, jsonBody({{QStringLiteral("deviceId"), QStringLiteral("")}}));

    // A token with reserved characters arrives whole.
    cloud().addAccessToken(QStringLiteral("a+b&c=d"));
    EXPECT_EQ(fetch(QStringLiteral("a+b&c=d"), box().deviceId()).response->responseCode, 0);
}

// ---- answer mapping --------------------------------------------------------------------

TEST_F(HttpHandleTest, AnswerMappingTable)
{
    KVConfig::instance().setValue(QStringLiteral("rest/postTimeout"), QStringLiteral("0.3"));
    quint16 closedPort = 0;
    {
        SimHttpServer closed;
        ASSERT_TRUE(closed.start());
        closedPort = closed.port();
    }
    const QByteArray dataNull = R"({"code":0,"data":null})";
    enum Kind { Plain, Signed };
    struct Row
    {
        const char *name;
        Kind kind;
        RouteScript script;
        qint64 networkStatus;
        qint64 code;
        std::function<void(const QVariant &)> checkData;
        bool refused = false;
    };
    auto respond = [](const QByteArray &body, int status = 200) {
        return RouteScript{RouteScript::Action::Respond, HttpResponse::json(body, status), 0, 1};
    };
    // Failures apply to every attempt, so a retry of the network layer meets them too.
    auto action = [](RouteScript::Action a) { return RouteScript{a, {}, 0, -1}; };
    auto isMap = [](const QVariantMap &expected) {
        return [expected](const QVariant &data) { EXPECT_EQ(data.toMap(), expected); };
    };
    auto isText = [](const QString &expected) {
        return [expected](const QVariant &data) {
            ASSERT_TRUE(kv::objc::isString(data));
            EXPECT_EQ(data.toString(), expected);
        };
    };
    auto isNil = [](const QVariant &data) { EXPECT_FALSE(data.isValid()); };

    const QList<Row> rows = {
        {"error_code_over_code", Plain, respond(R"({"error_code":0,"code":5})"), 3, 0,
         isMap({{QStringLiteral("error_code"), 0}, {QStringLiteral("code"), 5}})},
        {"code_only", Plain, respond(R"({"code":5})"), 3, 5, isMap({{QStringLiteral("code"), 5}})},
        {"neither_code", Plain, respond(R"({"x":1})"), 3, 0, isMap({{QStringLiteral("x"), 1}})},
        {"code_as_text", Plain, respond(R"({"error_code":"28012"})"), 3, 28012, {}},
        {"data_member", Plain, respond(R"({"code":0,"data":{"k":"v"}})"), 3, 0, isMap({{QStringLiteral("k"), QStringLiteral("v")}})},
        {"data_null", Plain, respond(dataNull), 3, 0, [](const QVariant &data) { EXPECT_TRUE(kv::objc::isNull(data)); }},
        {"json_array", Plain, respond("[1,2]"), 3, -10001, isText(QStringLiteral("[1,2]"))},
        {"plain_text", Plain, respond("plain text"), 3, -10001, isText(QStringLiteral("plain text"))},
        {"not_utf8", Plain, respond("\xff\xfe\xfd garbage"), 3, -10001, isNil},
        {"failure_status_without_code", Plain, respond(R"({"msg":"boom"})", 500), 3, -10001,
         isMap({{QStringLiteral("msg"), QStringLiteral("boom")}})},
        {"failure_status_with_code", Plain, respond(R"({"code":7})", 500), 3, 7, {}},
        {"failure_status_with_code_text", Plain, respond(R"({"code":"28012"})", 500), 3, 28012, {}},
        // A failure status whose code is no number is no success.
        {"failure_status_null_code", Plain, respond(R"({"error_code":null,"code":0})", 500), 3, -10001, {}},
        {"failure_status_object_code", Plain, respond(R"({"code":{"v":0}})", 500), 3, -10001, {}},
        {"failure_status_list_code", Plain, respond(R"({"error_code":[0]})", 500), 3, -10001, {}},
        {"failure_status_text_code", Plain, respond(R"({"code":"ok"})", 500), 3, -10001, {}},
        {"failure_status_empty_text_code", Plain, respond(R"({"code":""})", 400), 3, -10001, {}},
        // Under a failure status only a whole code other than 0 is the answer's code.
        {"failure_status_zero_code", Plain, respond(R"({"code":0})", 500), 3, -10001, {}},
        {"failure_status_fraction_code", Plain, respond(R"({"code":0.5})", 400), 3, -10001, {}},
        {"failure_status_blank_zero_text", Plain, respond(R"({"code":" 0"})", 400), 3, -10001, {}},
        {"failure_status_zero_text", Plain, respond(R"({"error_code":"0","code":7})", 503), 3, -10001, {}},
        {"failure_status_boolean_code", Plain, respond(R"({"code":true})", 400), 3, -10001, {}},
        {"failure_status_huge_code", Plain, respond(R"({"code":1e300})", 400), 3, -10001, {}},
        {"failure_status_negative_code", Plain, respond(R"({"error_code":-3})", 404), 3, -3, {}},
        {"failure_status_whole_double_code", Plain, respond(R"({"code":28012.0})", 400), 3, 28012, {}},
        {"null_code_below_400", Plain, respond(R"({"code":null})"), 3, 0, {}},
        {"empty_answer_unmeasured_network", Plain, respond({}), 0, -10006, isNil},
        {"empty_answer_no_internet", Plain, respond({}), 1, -10006, isNil},
        {"empty_answer_with_internet", Plain, respond({}), 3, -10001, isNil},
        {"timeout", Plain, action(RouteScript::Action::Hang), 0, -10005, isNil},
        {"timeout_with_internet", Plain, action(RouteScript::Action::Hang), 3, -10005, isNil},
        {"closed_connection", Plain, action(RouteScript::Action::Close), 1, -10006, isNil},
        {"closed_connection_with_internet", Plain, action(RouteScript::Action::Close), 3, -10001, isNil},
        {"garbage", Plain, action(RouteScript::Action::Garbage), 0, -10006, isNil},
        {"garbage_with_internet", Plain, action(RouteScript::Action::Garbage), 3, -10001, isNil},
        {"refused", Plain, {}, 0, -10006, isNil, true},
        {"refused_no_internet", Plain, {}, 1, -10006, isNil, true},
        {"refused_with_internet", Plain, {}, 3, -10001, isNil, true},
        {"signed_ok", Signed, respond(R"({"code":0,"data":{"k":1}})"), 3, 0, isMap({{QStringLiteral("k"), 1}})},
        {"signed_empty_200", Signed, respond({}), 3, -2, isNil},
        {"signed_text_200", Signed, respond("<html>"), 3, -2, isNil},
        {"signed_non_200", Signed, respond(R"({"code":28001})", 401), 3, -10001, isNil},
        {"signed_non_200_no_internet", Signed, respond(R"({"code":28001})", 401), 1, -10006, isNil},
        {"signed_timeout", Signed, action(RouteScript::Action::Hang), 3, -10005, isNil},
        {"signed_refused", Signed, {}, 0, -10006, isNil, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        manager()->setNetworkStatus(row.networkStatus);
        const QString address = row.refused ? QStringLiteral("http://127.0.0.1:%1/map").arg(closedPort)
                                            : other.baseUrl() + QStringLiteral("/map");
        if (!row.refused)
            other.script(QStringLiteral("/map"), row.script);
        const Outcome outcome = row.kind == Plain ? post(address, {{QStringLiteral("q"), 1}})
                                                  : signedPost(address, QVariantMap{{QStringLiteral("q"), 1}},
                                                               QStringLiteral("sig"));
        EXPECT_EQ(outcome.response->responseCode, row.code) << outcome.response->description().toStdString();
        const QString message = row.code == -2 ? QStringLiteral("data数据解析失败") : KVEnumFile::kv_errMsgFromErrCode(row.code);
        EXPECT_EQ(outcome.response->responseMessage, message);
        if (row.checkData)
            row.checkData(outcome.response->responseData);
        other.clearScripts();
    }
}

TEST_F(HttpHandleTest, RedirectsStayOnTheirOrigin)
{
    manager()->setNetworkStatus(3);
    SimHttpServer elsewhere;
    ASSERT_TRUE(elsewhere.start());
    elsewhere.script(QStringLiteral("/steal"), {RouteScript::Action::Respond, HttpResponse::json(R"({"code":0})"), 0, -1});
    kv::test::setSourceToken(QStringLiteral("7340021"));
    for (const int status : {301, 302, 303, 307, 308}) {
        SCOPED_TRACE(status);
        HttpResponse redirect = HttpResponse::json({}, status);
        redirect.headers.append({"Location", (elsewhere.baseUrl() + QStringLiteral("/steal")).toUtf8()});
        other.script(QStringLiteral("/moved"), {RouteScript::Action::Respond, redirect, 0, 1});
        const Outcome plain = post(other.baseUrl() + QStringLiteral("/moved"), {{QStringLiteral("q"), 1}});
        EXPECT_EQ(plain.response->responseCode, -10001);
        other.script(QStringLiteral("/moved"), {RouteScript::Action::Respond, redirect, 0, 1});
        const Outcome signedOne = signedPost(other.baseUrl() + QStringLiteral("/moved"),
                                             QVariantMap{{QStringLiteral("q"), 1}}, QStringLiteral("sig"));
        EXPECT_EQ(signedOne.response->responseCode, -10001);
        other.clearScripts();
    }
    EXPECT_TRUE(elsewhere.requests().isEmpty()) << "the other origin received a request";
}

TEST_F(HttpHandleTest, SignedSendCarriesTheHeaderAndOnlyPosts)
{
    signedPost(other.baseUrl() + QStringLiteral("/app/x"), QVariantMap{{QStringLiteral("k"), 1}}, QStringLiteral("S+/="));
    const HttpRequest request = other.requests().constLast();
    EXPECT_EQ(request.header("X-API-SIGN"), QByteArray("S+/="));
    EXPECT_EQ(request.body, jsonBody({{QStringLiteral("k"), 1}})); // no box fields

    other.clearRequests();
    signedPost(other.baseUrl() + QStringLiteral("/app/x"), QVariant(), QString());
    EXPECT_TRUE(other.requests().constLast().body.isEmpty());
    EXPECT_TRUE(other.requests().constLast().header("X-API-SIGN").isNull());

    // Any other method is refused before anything is sent.
    other.clearRequests();
    const Outcome refused = run([&](KVResponseBlock done) {
        KVHttpHandle::shareInstance()->proRequestURL(QUrl(other.baseUrl() + QStringLiteral("/app/x")), 1, {}, {},
                                                     std::move(done));
    });
    EXPECT_EQ(refused.response->responseCode, -10001);
    EXPECT_TRUE(other.requests().isEmpty());
}

TEST_F(HttpHandleTest, BadInputGetsAClearCodeAndOneCompletion)
{
    {
        SCOPED_TRACE("current device without an address");
        auto device = std::make_shared<KVDeviceInfo>();
        device->device_id = box().deviceId();
        manager()->setCurrentConnectDevice(device);
        for (const qint64 status : {qint64(0), qint64(3)}) {
            manager()->setNetworkStatus(status);
            const Outcome outcome = post(KVHttpURL().restApiProtocalAndDomain() + QStringLiteral("/v1/test?opt=echo"), {});
            EXPECT_EQ(outcome.response->responseCode, status == 0 ? -10006 : -10001);
        }
        const Outcome list = run([](KVResponseBlock done) {
            KVHttpHandle::shareInstance()->oldGetDeviceJsonFileCompletion(std::move(done));
        });
        EXPECT_EQ(list.response->responseCode, -10001);
    }
    {
        SCOPED_TRACE("no source token");
        kv::test::setSourceToken({});
        EXPECT_EQ(post(lanBase() + QStringLiteral("/v1/test?opt=echo"), {}).response->responseCode,
                  SimBox::kErrorSourceToken);
        kv::test::setSourceToken(box().sourceToken());
    }
    {
        SCOPED_TRACE("answers beyond the largest accepted size");
        manager()->setNetworkStatus(0);
        const QByteArray huge(50 * 1024 * 1024, 'x');
        for (const bool isSigned : {false, true}) {
            other.script(QStringLiteral("/big"), {RouteScript::Action::Respond, HttpResponse::json(huge), 0, 1});
            const QString address = other.baseUrl() + QStringLiteral("/big");
            const Outcome outcome = isSigned ? signedPost(address, {}, {}) : post(address, {});
            EXPECT_EQ(outcome.response->responseCode, -10001);
            EXPECT_FALSE(outcome.response->responseData.isValid());
        }
    }
    {
        SCOPED_TRACE("requests from many threads each complete once");
        constexpr int kCount = 16;
        auto calls = std::make_shared<std::atomic<int>>(0);
        QList<QThread *> threads;
        for (int i = 0; i < kCount; ++i) {
            threads.append(QThread::create([this, calls] {
                KVHttpHandle::shareInstance()->requestURL(QUrl(lanBase() + QStringLiteral("/v1/test?opt=echo")), 0, {},
                                                          [calls](const KVResponseInfoPtr &response) {
                                                              EXPECT_TRUE(kv::MainQueue::isMainThread());
                                                              EXPECT_EQ(response->responseCode, 0);
                                                              ++*calls;
                                                          });
            }));
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            thread->wait();
            delete thread;
        }
        EXPECT_TRUE(kv::test::waitUntil([&] { return calls->load() == kCount; }, 15000));
        kv::test::drainEvents();
        EXPECT_EQ(calls->load(), kCount);
    }
    {
        SCOPED_TRACE("an answer within a lowered bound still maps");
        KVConfig::instance().setValue(QStringLiteral("rest/maxAnswerBytes"), QStringLiteral("64"));
        other.script(QStringLiteral("/small"), {RouteScript::Action::Respond, HttpResponse::json(R"({"code":3})"), 0, 1});
        EXPECT_EQ(post(other.baseUrl() + QStringLiteral("/small"), {}).response->responseCode, 3);
        other.script(QStringLiteral("/small"),
                     {RouteScript::Action::Respond, HttpResponse::json(QByteArray(65, ' ') + "{}"), 0, 1});
        EXPECT_EQ(post(other.baseUrl() + QStringLiteral("/small"), {}).response->responseCode, -10001);
    }
}

// A self-signed certificate for 127.0.0.1 that nothing trusts.
const char kUntrustedCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBkTCCATagAwIBAgIUCcIlIUAfcHTiZA6pFrWVdjSq5NcwCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxMjE4MTMwNFoYDzIxMjYxMTE4
MTgxMzA0WjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAAR8WVdbGxlQbWBsVTyvWTzBwj2sHavntalIdvs6qRvluJ1ZswiWUtUl
pKbrQgl9EQUs4fbw5YfrCt19VI1yVKpeo2QwYjAdBgNVHQ4EFgQUuiYQ7sAgsLcd
sAvbXTa3km04CYowHwYDVR0jBBgwFoAUuiYQ7sAgsLcdsAvbXTa3km04CYowDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0kAMEYC
IQCl9LDxdnbtiGejtPQbN46IhJHmQc1ILmfw+1YX9kSHFwIhAKcLLclxDEWhpFpJ
8tDkaeR4E6XmtS3kVVM8HZAmP2O8
-----END CERTIFICATE-----
)";
const char kUntrustedKey[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgd6ccZOd9ZyeLBdWU
osHadZCL+ECnu9+nuBhvdDb95vOhRANCAAR8WVdbGxlQbWBsVTyvWTzBwj2sHavn
talIdvs6qRvluJ1ZswiWUtUlpKbrQgl9EQUs4fbw5YfrCt19VI1yVKpe
-----END PRIVATE KEY-----
)";

TEST_F(HttpHandleTest, UntrustedCertificateFailsTheRequest)
{
    ASSERT_TRUE(QSslSocket::supportsSsl());
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.setLocalCertificate(QSslCertificate(QByteArray(kUntrustedCertificate)));
    tls.setPrivateKey(QSslKey(QByteArray(kUntrustedKey), QSsl::Ec));
    QSslServer server;
    server.setSslConfiguration(tls);
    int handshakes = 0;
    QObject::connect(&server, &QSslServer::startedEncryptionHandshake, &server, [&](QSslSocket *) { ++handshakes; });
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));

    // Whatever the network status, a refused certificate is a failure, not "no network".
    manager()->setNetworkStatus(0);
    const QString address = QStringLiteral("https://127.0.0.1:%1/user/v1/info").arg(server.serverPort());
    EXPECT_EQ(post(address, {}).response->responseCode, -10001);
    EXPECT_EQ(signedPost(address, {}, {}).response->responseCode, -10001);
    EXPECT_GE(handshakes, 1);
}

// ---- logs ------------------------------------------------------------------------------

QString userLogText()
{
    QFile file(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

TEST_F(HttpHandleTest, LogsAreRedactedAndPollingAnswersStayOut)
{
    QMutex mutex;
    QStringList systemLines;
    kv::SystemLog::setSink([&](const QString &line) {
        QMutexLocker locker(&mutex);
        systemLines << line;
    });
    KVSDKTools::deleteFileToDownloadDir();
    kv::test::setSourceToken(QStringLiteral("7340021"));
    box().setSourceToken(QStringLiteral("7340021"));

    // Secrets under an authorization-like name, in HTML-escaped JSON and in JSON URL-encoded
    // twice, as a page or a forwarded address carries them.
    post(lanBase() + QStringLiteral("/v1/test?opt=echo"),
         {{QStringLiteral("password"), QStringLiteral("hunter2")},
          {QStringLiteral("auth"), QStringLiteral("kvtest-auth-6d0e2b")},
          {QStringLiteral("page"), QStringLiteral("<p>{&quot;token&quot;:&quot;kvtest-html-3f9a71&quot;}</p>")},
          {QStringLiteral("next"), QStringLiteral("%257B%2522token%2522%253A%2522kvtest-twice-c48e05%2522%257D")},
          // Quotes as "&#034;", "&apos;" and "\u0022", JSON URL-encoded three times, a query
          // inside a query, a form's "+" for blanks.
          {QStringLiteral("html034"), QStringLiteral("{&#034;token&#034;:&#034;kvtest-dec034-5e21a0&#034;}")},
          {QStringLiteral("htmlApos"), QStringLiteral("{&apos;pwd&apos;: &apos;kvtest-apos-8c14f2&apos;}")},
          {QStringLiteral("thrice"), QStringLiteral("%25257B%252522token%252522%25253A%252522kvtest-thrice-2b7e9d%252522%25257D")},
          {QStringLiteral("forward"), QStringLiteral("/p?next=%252Fq%253Fauth%253Dkvtest-query2-93af06%2526x%253D1")},
          {QStringLiteral("escaped"), QStringLiteral(R"(body {\u0022token\u0022:\u0022kvtest-u0022-61cd3b\u0022})")},
          {QStringLiteral("form"), QStringLiteral("q=%7B%0A++++password+%3D+%22kvtest-plus-4d8b17%22%3B%0A%7D")}});
    manager()->setIsSupportNetworkApi(true);
    KVHttpURL urls;
    post(urls.restApiProtocalAndDomain() + QStringLiteral("/v1/test/echo") + urls.pathQueryString(), {});
    manager()->setIsSupportNetworkApi(false);

    const QString log = userLogText();
    EXPECT_TRUE(log.contains(QStringLiteral("KVHttpHandle response.URL = ")));
    EXPECT_TRUE(log.contains(QStringLiteral("kid = \"***\";")));
    EXPECT_TRUE(log.contains(QStringLiteral("ssig = \"***\";")));
    for (const QString &secret : {QStringLiteral("7340021"), QStringLiteral("57064"), QStringLiteral("hunter2"), kAccessToken,
                                  QStringLiteral("kvtest-auth-6d0e2b"), QStringLiteral("kvtest-html-3f9a71"),
                                  QStringLiteral("kvtest-twice-c48e05"), QStringLiteral("kvtest-dec034-5e21a0"),
                                  QStringLiteral("kvtest-apos-8c14f2"), QStringLiteral("kvtest-thrice-2b7e9d"),
                                  QStringLiteral("kvtest-query2-93af06"), QStringLiteral("kvtest-u0022-61cd3b"),
                                  QStringLiteral("kvtest-plus-4d8b17")}) {
        EXPECT_FALSE(log.contains(secret)) << secret.toStdString();
        QMutexLocker locker(&mutex);
        EXPECT_FALSE(systemLines.join(u'\n').contains(secret)) << secret.toStdString();
    }
    {
        QMutexLocker locker(&mutex);
        EXPECT_TRUE(systemLines.join(u'\n').contains(QStringLiteral("responseDict - ")));
    }

    // A polling address: its answer reaches neither log.
    box().restRoute(QStringLiteral("/v1/task/get_list"), [](const SimBox::RestRequest &) {
        return HttpResponse::json(R"({"error_code":0,"data":{"list":["page-marker"]}})");
    });
    const Outcome polled = post(lanBase() + QStringLiteral("/v1/task?opt=get_list"), {});
    EXPECT_EQ(polled.response->responseCode, 0);
    EXPECT_FALSE(userLogText().contains(QStringLiteral("page-marker")));
    QMutexLocker locker(&mutex);
    EXPECT_FALSE(systemLines.join(u'\n').contains(QStringLiteral("page-marker")));
}

// ---- signatures against the cloud ------------------------------------------------------

TEST_F(HttpHandleTest, CloudAcceptsQuerySignedCallsAndRejectsAlteredOnes)
{
    cloud().route("POST", QStringLiteral("/user/v1/*"), SimCloud::Signing::Query,
                  [](const HttpRequest &) { return SimCloud::answer(0, QStringLiteral("ok")); });
    const KVHttpURL *urls = KVHttpURL::shareInstance();
    const QString pathAddress = cloudBase() + QStringLiteral("/user/v1/probe");
    const QString nonce = urls->sixNumberRandomStr();
    const QVariantMap signing{{QStringLiteral("AppId"), urls->appID()}, {QStringLiteral("nonceStr"), nonce}};
    const QString signature = urls->acquireSignFromRequestType(
        QStringLiteral("POST"), {}, QStringLiteral("application/json;charset=UTF-8"), {}, {},
        urls->canonicalizedResourceWithURLParameter(signing, pathAddress));
    auto address = [&](const QString &path, const QString &sig, const QString &n) -> QString {
        return path + QStringLiteral("?AppId=") + urls->appID() + QStringLiteral("&ssig=") + sig
            + QStringLiteral("&nonceStr=") + n;
    };

    EXPECT_EQ(post(address(pathAddress, signature, nonce), {{QStringLiteral("k"), 1}}).response->responseCode, 0);
    EXPECT_EQ(cloud().rejectedSignatures(), 0);

    QString otherNonce = nonce;
    otherNonce[7] = otherNonce[7] == u'1' ? u'2' : u'1';
    QString otherSignature = signature;
    otherSignature[0] = otherSignature[0] == u'A' ? u'B' : u'A';
    const QString otherPath = cloudBase() + QStringLiteral("/user/v1/probf");
    const QStringList altered = {address(otherPath, signature, nonce), address(pathAddress, signature, otherNonce),
                                 address(pathAddress, otherSignature, nonce)};
    for (const QString &target : altered) {
        SCOPED_TRACE(target.toStdString());
        EXPECT_EQ(post(target, {}).response->responseCode, SimCloud::kErrorSignature);
    }
    EXPECT_EQ(cloud().rejectedSignatures(), 3);
}

TEST_F(HttpHandleTest, CloudAcceptsHeaderSignedCallsAndRejectsAlteredOnes)
{
    cloud().route("POST", QStringLiteral("/app/v1/*"), SimCloud::Signing::Header,
                  [](const HttpRequest &) { return SimCloud::answer(0, QStringLiteral("ok"), QVariantMap{{QStringLiteral("k"), 1}}); });
    const KVHttpURL *urls = KVHttpURL::shareInstance();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    auto address = [&](qint64 timestamp) -> QString {
        return cloudBase() + QStringLiteral("/app/v1/thirdLogin?appId=") + urls->appID() + QStringLiteral("&timestamp=")
            + QString::number(timestamp);
    };
    const QVariantMap params{{QStringLiteral("unionId"), QStringLiteral("u1")}, {QStringLiteral("type"), 2}};
    const QString sign = urls->signWithParams(params, now);

    struct Row
    {
        const char *name;
        QVariant params;
        QString sign;
        qint64 timestamp;
        qint64 code;
    };
    QString otherSign = sign;
    otherSign[3] = otherSign[3] == u'x' ? u'y' : u'x';
    const Row rows[] = {
        {"as_signed", params, sign, now, 0},
        {"no_body", QVariant(), urls->signWithParams(QVariant(), now), now, 0},
        {"empty_dictionary", QVariantMap(), urls->signWithParams(QVariantMap(), now), now, 0},
        {"body_byte_altered", QVariantMap{{QStringLiteral("unionId"), QStringLiteral("u2")}, {QStringLiteral("type"), 2}},
         sign, now, SimCloud::kErrorSignature},
        {"timestamp_altered", params, sign, now + 1, SimCloud::kErrorSignature},
        {"signature_altered", params, otherSign, now, SimCloud::kErrorSignature},
        {"unsigned", params, QString(), now, SimCloud::kErrorSignature},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const Outcome outcome = signedPost(address(row.timestamp), row.params, row.sign);
        EXPECT_EQ(outcome.response->responseCode, row.code);
        if (row.code == 0) {
            EXPECT_EQ(outcome.response->responseData.toMap(), QVariantMap({{QStringLiteral("k"), 1}}));
        }
    }
    EXPECT_EQ(cloud().rejectedSignatures(), 4);
}

} // namespace
