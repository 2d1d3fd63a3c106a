// The device web connection's sign-in against the simulated world: the whole chain on the
// real device center and transfer manager, then each step's failure, the access-token
// renewal and its bound, the last used box, an offline box, overlapping sign-ins, the box
// list of the Flutter side and sign-out. The page is a recording host.

#include "DeviceServerTestSupport.h"

#include "app/flutter/CustomRegistrant.h"
#include "app/device/KVDeviceCenter.h"
#include "app/transfer/KVNetWorkTransmitManager.h"
#include "config/KVConfig.h"
#include "platform/flutter/StandardMethodCodec.h"
#include "platform/gui/RecordingInputInjector.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/cloud/SimCloudAccount.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"
#include "tests/support/WorldFixture.h"
#include "tests/support/media/FakeMediaWindows.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace {

using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimCloud;

// The same token is put in the host for sign-in and passed by hand to the box list calls. The
// paths below it serve two ends: scripting the simulated cloud's answer to one step and counting
// the requests that step made.
const QString kTarnToken = kv::test::kSignInTarnToken;
const QString kGetToken = QStringLiteral("/user/v1/tarn/getToken");
const QString kUserInfo = QStringLiteral("/account/app/korvi/v1/getUserInfo");
const QString kBindList = QStringLiteral("/app/api/korvi/v2/accountBindList");
const QString kOnline = QStringLiteral("/app/api/korvi/v3/devOnlineStatus");
const QString kRefresh = QStringLiteral("/OAuth/api/korvi/v1/getAccessToken");

// A cloud failure reaches the host as the kit's text for its code.
QString kitText(qint64 code)
{
    return KVEnumFile::kv_errMsgFromErrCodeWithoutCallDelegate(code);
}

// With the default of -1 the scripted answer stays until the scripts are cleared, so each retry
// meets it again. With 1 it is used up by the first request, and the next one gets the simulated
// cloud's ordinary answer.
RouteScript answerWith(const QByteArray &body, int times = -1)
{
    RouteScript script;
    script.response = HttpResponse::json(body);
    script.times = times;
    return script;
}

class DeviceServerSignIn : public kv::test::WorldFixture
{
protected:
    // The base set-up comes first because the sign-in world is prepared on the world it creates.
    // The host gets its token and page before the server is given the host and the services.
    void SetUp() override
    {
        WorldFixture::SetUp();
        kv::test::prepareSignInWorld(world());
        host.token = kTarnToken;
        host.page = std::make_shared<kv::test::RecordingScriptHost>();
        server.setDelegate(&host);
        // The device center and the transfer manager stand in for the box connection, unless
        // a test asks for the real ones: the private service is always the real one.
        services->realOperations.insert(QStringLiteral("startPrivateService"));
        // A scripted connection has to leave behind what a real one would: the current device and
        // its numeric token. That number, 7340021, is the kid value that expectedAddress looks
        // for.
        services->onConnect = [](const KVDeviceInfoPtr &device) {
            KVDeviceManager *manager = KVFunctionTools::singleDeviceManager();
            manager->setCurrentConnectDevice(device);
            manager->sysSrcToken(7340021);
        };
        server.setServices(services);
    }

    // The socket is closed and the kit signed out while the simulated world still exists. The base
    // class takes the world down last.
    void TearDown() override
    {
        server.deconnectWebsocket();
        kv::test::signOutEverything();
        WorldFixture::TearDown();
    }

    // Signs in and waits until the chain has ended, one way or the other.
    void signIn(const QString &deviceId)
    {
        // Successes and failures are counted together, so the wait ends on either outcome.
        // Measuring from the count before the call lets a test sign in repeatedly without clearing
        // the host: after one loaded page the baseline is 1 and the wait is for 2.
        const qsizetype before = host.urls.size() + host.failures.size();
        server.loginDeviceWithDeviceId(deviceId);
        // A failed ASSERT here leaves this helper but not the calling test, so the tests check the
        // host's lists themselves afterwards.
        ASSERT_TRUE(kv::test::waitUntil([&] { return host.urls.size() + host.failures.size() > before; }, 20000));
        kv::test::waitUntil([] { return false; }, 50); // anything that would follow by mistake
    }

    // The count is cumulative over the test until clearRequests is called, so a later sign-in adds
    // to the earlier ones.
    qsizetype requestsTo(const QString &path) { return world().cloud().http().requests(path).size(); }

    QString expectedAddress(const QString &deviceId) const
    {
        // The access token is read at the time of this call, so it must be called after the
        // sign-in whose address it checks. The token is percent-encoded as it may hold characters
        // with a meaning in a query; the device id is inserted as it is.
        return const_cast<DeviceServerSignIn *>(this)->world().cloud().http().baseUrl()
            + QStringLiteral("/pcweb/web/myspace?kid=7340021&port=0&ak=")
            + QString::fromLatin1(QUrl::toPercentEncoding(KVLoginHandle::loginHandle()->accessToken()))
            + QStringLiteral("&deviceId=") + deviceId + QStringLiteral("&userId=10001&userName=13800000000&deviceType=Q7&isDeskApp=3");
    }

    // Members are destroyed in reverse order, so the server goes before the host it points to, and
    // the stored accounts scope goes last.
    kv::test::StoredAccountsScope accounts;
    kv::test::RecordingDeviceHost host;
    std::shared_ptr<kv::test::ScriptedDeviceServices> services = std::make_shared<kv::test::ScriptedDeviceServices>();
    KVDeviceServer server;
};

TEST_F(DeviceServerSignIn, TheWholeChainOnTheRealCenterAndManagerLoadsThePage)
{
    services->real = true;
    const QString box = world().box().deviceId();
    signIn(box);
    ASSERT_EQ(host.failures, QStringList());
    ASSERT_EQ(host.urls.size(), 1);
    EXPECT_EQ(host.urls.first(), expectedAddress(box));
    EXPECT_FALSE(server.loading());
    EXPECT_EQ(KVFunctionTools::singleDeviceManager()->cloudAccountUserId(), QStringLiteral("10001"));
    EXPECT_TRUE(KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart());

    // The account is stored with the answer's fields and both tokens.
    const auto stored = KVFunctionTools::lastLoginAccountInList(KVFunctionTools::shareFunctionTools()->acquireCloudAccountList());
    // The account is read back through the kit's stored list rather than from the server, which
    // shows that it was really saved and is the one found as last signed in.
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->userId, QStringLiteral("10001"));
    EXPECT_EQ(stored->accountName, QStringLiteral("13800000000"));
    EXPECT_EQ(stored->areaCode, QStringLiteral("86"));
    EXPECT_EQ(stored->nickName, QStringLiteral("simulated"));
    EXPECT_EQ(stored->accessToken, KVLoginHandle::loginHandle()->accessToken());
    EXPECT_EQ(stored->refreshToken, world().cloud().account().lastRefreshToken());

    // The transfer service heard who is signed in.
    EXPECT_TRUE(kv::test::waitUntil([&] { return sim->transfer().socket().identifiedClients() == 1; }));

    bool loggedOut = false;
    // The socket must already be gone when this call returns, while the completion may come later,
    // so the first is checked at once and the second is waited for.
    server.logoutDeviceWithComplate([&] { loggedOut = true; });
    EXPECT_EQ(server.socket(), nullptr) << "the WebSocket closes first";
    ASSERT_TRUE(kv::test::waitUntil([&] { return loggedOut; }, 10000));
    EXPECT_FALSE(KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart());
}

TEST_F(DeviceServerSignIn, EachFailureReportsItsTextOnceAndEndsTheSignIn)
{
    // Each case spoils one step through arrange, which runs after the loop has restored a working
    // world. The name labels a failing case in the test output, and text is the one message the
    // host should receive.
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        QString text;
    };
    const QString box = world().box().deviceId();
    const std::vector<Case> cases = {
        {"private service", [this] {
             // Taking the private service out of the real operations lets the scripted refusal
             // apply; the other cases keep the real one.
             services->realOperations.clear();
             services->privateServiceStarts = false;
         }, KVDeviceServer::kServiceStartFailed},
        {"no host", [this] { server.setDelegate(nullptr); }, KVDeviceServer::kNoTokenDelegate},
        {"empty service token", [this] { host.token = QStringLiteral(""); }, KVDeviceServer::kEmptyTarnToken},
        {"unknown service token", [this] { host.token = QStringLiteral("other"); },
         kitText(kv::sim::SimCloudAccount::kErrorServiceToken)},
        {"token answer without refreshToken", [this] {
             world().cloud().http().script(kGetToken, answerWith(R"({"code":0,"msg":"ok","data":{"token":"a"}})"));
         }, KVDeviceServer::kBadAnswer},
        {"token answer with a number for a token", [this] {
             // The token here is an empty array: valid JSON, but not text, so the answer counts as
             // bad although both keys are present.
             world().cloud().http().script(kGetToken, answerWith(R"({"code":0,"msg":"ok","data":{"token":[],"refreshToken":"r"}})"));
         }, KVDeviceServer::kBadAnswer},
        {"account information refused", [this] {
             // The expected text is looked up from the code 28030; the message in the cloud's own
             // answer is not what the host sees.
             world().cloud().http().script(kUserInfo, answerWith(R"({"code":28030,"msg":"no account"})"));
         }, kitText(28030)},
        {"box not bound", [this] {
             // Only the id changes, so the bound list is well formed but lacks the box asked for.
             // The loop puts the right id back before the next case.
             auto other = world().cloud().account().box();
             other.deviceId = QStringLiteral("ANOTHERBOX");
             world().cloud().account().setBox(other);
         }, KVDeviceServer::kNoSuchDevice},
        {"devices not an array", [this] {
             // A list of the wrong shape ends like a list without the box, not as a bad answer.
             world().cloud().http().script(kBindList, answerWith(R"({"code":0,"msg":"ok","data":{"devices":{"deviceId":"x"}}})"));
         }, KVDeviceServer::kNoSuchDevice},
        {"entries of the wrong types", [this] {
             // A number, a string, a null and an object whose id is an array must all be passed
             // over without a match, so the search ends with no such device.
             world().cloud().http().script(kBindList, answerWith(R"({"code":0,"msg":"ok","data":{"devices":[7,"x",null,{"deviceId":[1]}]}})"));
         }, KVDeviceServer::kNoSuchDevice},
        {"online check refused", [this] {
             // A refused online check ends the sign-in, unlike a box merely listed as offline,
             // with which the chain goes on.
             world().cloud().http().script(kOnline, answerWith(R"({"code":28020,"msg":"device offline"})"));
         }, kitText(28020)},
        {"connection failed", [this] { services->connects = false; },
         KVFunctionTools::shareFunctionTools()->localizedStringFromKeyString(QStringLiteral("DL_Toast_Device_Connect_Fail"))},
        {"transfer module did not start", [this] { services->port = QString(); },
         KVDeviceServer::kTransmitStartFailed},
    };
    // All cases share one server and one world, so whatever a case may have changed is restored at
    // the top of each round.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.failures.clear();
        host.urls.clear();
        host.token = kTarnToken;
        server.setDelegate(&host);
        *services = kv::test::ScriptedDeviceServices();
        // The fresh services object was assigned into the existing one, so the server keeps the
        // pointer it was given. That also wiped the fixture's settings, so the real private
        // service and the connect callback are set again.
        services->realOperations.insert(QStringLiteral("startPrivateService"));
        services->onConnect = [](const KVDeviceInfoPtr &device) { KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(device); };
        // Scripts made with the default count do not run out, so one left from an earlier case
        // would break this one at the wrong step.
        world().cloud().http().clearScripts();
        kv::sim::SimCloudAccount::Box bound = world().cloud().account().box();
        bound.deviceId = box;
        world().cloud().account().setBox(bound);
        // A stored last used box makes the sign-in skip the bound list, and the cases that spoil
        // that list would then not be reached.
        kv::test::forgetStoredAccounts(); // no last used box
        c.arrange();
        // Without a host nothing is recorded, so signIn would wait in vain for its full 20
        // seconds. The end of loading is the sign to wait for instead.
        if (!server.delegate()) {
            server.loginDeviceWithDeviceId(box);
            ASSERT_TRUE(kv::test::waitUntil([&] { return !server.loading(); }, 20000));
            EXPECT_TRUE(host.failures.isEmpty());
            continue;
        }
        signIn(box);
        // Comparing the whole list checks the count as well as the text: a second report within
        // the helper's short extra wait would make it two entries.
        EXPECT_EQ(host.failures, QStringList{c.text});
        EXPECT_TRUE(host.urls.isEmpty());
        EXPECT_FALSE(server.loading());
    }
}

TEST_F(DeviceServerSignIn, AnExpiredTokenIsRenewedAndTheFourthRoundIsRefused)
{
    const QString box = world().box().deviceId();
    // The expiry is answered once. The first online check fails, the token is renewed, the chain
    // restarts and its second check succeeds, which gives one renewal and two online checks.
    world().cloud().http().script(kOnline, answerWith(R"({"code":28015,"msg":"token expired"})", 1));
    signIn(box);
    ASSERT_EQ(host.failures, QStringList());
    ASSERT_EQ(host.urls.size(), 1);
    EXPECT_EQ(requestsTo(kRefresh), 1);
    EXPECT_EQ(requestsTo(kUserInfo), 3) << "the first, the renewal's and the restarted chain's";
    EXPECT_EQ(requestsTo(kOnline), 2);
    // The page gets the renewed token.
    EXPECT_EQ(host.urls.first(), expectedAddress(box));
    EXPECT_EQ(KVLoginHandle::loginHandle()->accessToken(), world().cloud().account().lastAccessToken());

    // The counts start again from zero, so the figures below belong to the second sign-in alone.
    world().cloud().http().clearRequests();
    // This refusal stays in force, so renewing cannot help. The chain goes check, renew, check,
    // renew, check, renew, check and then gives up: four online checks, three renewals and one
    // reported failure.
    world().cloud().http().script(kOnline, answerWith(R"({"code":28012,"msg":"token refused"})"));
    signIn(box);
    EXPECT_EQ(host.failures, QStringList{kitText(28012)});
    EXPECT_EQ(requestsTo(kRefresh), 3);
    EXPECT_EQ(requestsTo(kOnline), 4);
    EXPECT_FALSE(server.loading());
}

TEST_F(DeviceServerSignIn, TheLastUsedBoxSkipsTheBoundListAndAnOfflineBoxStillGoesOn)
{
    const QString box = world().box().deviceId();
    auto bound = world().cloud().account().box();
    bound.status = 2;
    world().cloud().account().setBox(bound);
    KVDeviceInfoPtr connected;
    // The callback keeps the device handed to the connection, so the fields taken from the bound
    // list can be examined after the sign-in.
    services->onConnect = [&](const KVDeviceInfoPtr &device) {
        connected = device;
        KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(device);
    };
    signIn(box);
    ASSERT_EQ(host.urls.size(), 1);
    ASSERT_TRUE(connected);
    EXPECT_FALSE(connected->online) << "status 2 is not online";
    EXPECT_EQ(connected->device_nick_name, QString()) << "an empty nickname is none";
    // In Qt a null string equals an empty one, so the comparison above cannot tell them apart.
    // This line requires the nickname to be null.
    EXPECT_TRUE(connected->device_nick_name.isNull());
    EXPECT_EQ(requestsTo(kOnline), 1) << "the online check is still made";
    EXPECT_EQ(requestsTo(kBindList), 1);

    // The first sign-in stored the box as last used. This one therefore leaves the bound list
    // count at 1, yet still connects, which brings the connect calls for this box to two.
    signIn(box);
    ASSERT_EQ(host.urls.size(), 2);
    EXPECT_EQ(requestsTo(kBindList), 1) << "the stored last box is the one asked for";
    EXPECT_EQ(services->calls.count(QStringLiteral("connectDevice ") + box), 2);
}

TEST_F(DeviceServerSignIn, ASecondSignInWhileOneRunsChangesNothing)
{
    const QString box = world().box().deviceId();
    server.loginDeviceWithDeviceId(box);
    EXPECT_TRUE(server.loading());
    // One call names another box and the next the same one; both must be ignored while loading is
    // true, whatever box they ask for.
    server.loginDeviceWithDeviceId(QStringLiteral("OTHER"));
    server.loginDeviceWithDeviceId(box);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !host.urls.isEmpty() || !host.failures.isEmpty(); }, 20000));
    // A second chain would need time to show itself, so the test waits a little longer before it
    // counts the calls.
    kv::test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(services->calls.count(QStringLiteral("startPrivateService")), 1);
    EXPECT_EQ(host.urls.size(), 1);
    EXPECT_EQ(host.tokenAsked, 1);
    EXPECT_EQ(requestsTo(kGetToken), 1);
}

TEST_F(DeviceServerSignIn, SignOutGoesInItsOrder)
{
    services->moduleRuns = true;
    server.realConnectWebsocket();
    // The wait ends at once if the simulated socket service has no port; otherwise it lasts until
    // the server holds a socket.
    ASSERT_TRUE(kv::test::waitUntil([&] { return sim->transfer().socket().port() == 0 || server.socket() != nullptr; }));
    QStringList seen;
    // Calls made before this point are dropped, so the list compared below holds the sign-out
    // alone.
    services->calls.clear();
    // The calls are copied inside the completion, so the list shows what had been done by the time
    // it was called. Nothing waits afterwards: with scripted services the completion must run
    // before this call returns.
    server.logoutDeviceWithComplate([&] { seen = services->calls; });
    ASSERT_EQ(seen, (QStringList{QStringLiteral("destoryTransmitModule"), QStringLiteral("logoutDevice")}));
    EXPECT_EQ(server.socket(), nullptr);
    EXPECT_FALSE(server.loading());
}

// The media windows belong to the box they were opened from: signing in to another box, or
// signing out, closes them; the same box signed in again keeps them.
TEST_F(DeviceServerSignIn, AnotherBoxOrASignOutClosesTheMediaWindows)
{
    kv::test::MediaCallLog log;
    KVFunctionTools *tools = KVFunctionTools::shareFunctionTools();
    // The log is cleared after the windows are set, so entries caused by setting them do not
    // count, and each use starts the close counts from zero.
    const auto openWindows = [&] {
        tools->setMusicWindowController(std::make_shared<kv::test::FakeMusicWindow>(log));
        tools->setMovieWindowController(std::make_shared<kv::test::FakeMovieWindow>(log));
        log.clear();
    };
    // Exactly one close per window is required, so closing one twice fails as well as not closing
    // it.
    const auto closed = [&] {
        return log.count(QStringLiteral("music.close")) == 1 && log.count(QStringLiteral("movie.close")) == 1;
    };
    const QString box = world().box().deviceId();
    signIn(box);
    ASSERT_EQ(KVFunctionTools::singleDeviceManager()->currentConnectDevice()->device_id, box);

    openWindows();
    // The same box is signed in again, so no window may be touched: the log must stay empty and
    // the music window must still be held.
    signIn(box);
    EXPECT_TRUE(log.lines().isEmpty()) << log.lines().join(u'\n').toStdString();
    EXPECT_TRUE(tools->musicWindowController());

    // The helper accepts success or failure, and the test does not ask which it was. What matters
    // is that asking for a different box has closed the windows by the end of the sign-in.
    signIn(QStringLiteral("SIMBOX9999"));
    EXPECT_TRUE(closed()) << log.lines().join(u'\n').toStdString();
    // The close calls are already logged, but the controllers may be let go later, so their
    // release is waited for.
    EXPECT_TRUE(kv::test::waitUntil([&] { return !tools->musicWindowController() && !tools->movieWindowController(); }));

    openWindows();
    bool loggedOut = false;
    server.logoutDeviceWithComplate([&] { loggedOut = true; });
    // This is checked before waiting for the completion, so the windows must close within the
    // sign-out call itself.
    EXPECT_TRUE(closed()) << log.lines().join(u'\n').toStdString();
    ASSERT_TRUE(kv::test::waitUntil([&] { return loggedOut; }, 10000));
    EXPECT_TRUE(kv::test::waitUntil([&] { return !tools->musicWindowController() && !tools->movieWindowController(); }));
}

TEST_F(DeviceServerSignIn, TheBoxListAnswersTheFlutterSideAndTouchesNoSignInState)
{
    struct Result
    {
        bool done = false;
        qint64 code = 0;
        QString msg;
        // The optional keeps two outcomes apart: no list at all after a failure, and an empty list
        // after a successful answer.
        std::optional<QVariantList> devices;
    };
    const auto list = [&](const QString &token) {
        Result result;
        server.acquireDeviceListWithTarnToken(token, [&](qint64 code, const QString &msg, const std::optional<QVariantList> &devices) {
            result = {true, code, msg, devices};
        });
        // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
        // returns a result.
        EXPECT_TRUE(kv::test::waitUntil([&] { return result.done; }, 10000));
        return result;
    };
    Result empty = list(QString());
    EXPECT_EQ(empty.code, -1);
    EXPECT_EQ(empty.msg, KVDeviceServer::kNoTarnToken);
    EXPECT_FALSE(empty.devices);

    // The incomplete answer is served once, so the later calls in this test reach the cloud's
    // ordinary token step again.
    world().cloud().http().script(kGetToken, answerWith(R"({"code":0,"msg":"ok","data":{"token":"a"}})", 1));
    Result lacking = list(kTarnToken);
    EXPECT_EQ(lacking.code, -2);
    EXPECT_EQ(lacking.msg, KVDeviceServer::kBadAnswer);

    Result refused = list(QStringLiteral("unknown"));
    // The cloud's own code is passed on here, while the two failures found by the server itself
    // carry -1 and -2.
    EXPECT_EQ(refused.code, kv::sim::SimCloudAccount::kErrorServiceToken);
    EXPECT_EQ(refused.msg, kitText(kv::sim::SimCloudAccount::kErrorServiceToken));

    Result listed = list(kTarnToken);
    EXPECT_EQ(listed.code, 0);
    ASSERT_TRUE(listed.devices);
    ASSERT_EQ(listed.devices->size(), 1);
    EXPECT_EQ(listed.devices->first().toMap().value(QStringLiteral("deviceId")).toString(), world().box().deviceId());

    world().cloud().http().script(kBindList, answerWith(R"({"code":0,"msg":"ok","data":{"devices":"none"}})", 1));
    Result notArray = list(kTarnToken);
    EXPECT_EQ(notArray.code, 0);
    // A devices value that is not an array counts as success with no boxes. The comparison also
    // fails for an absent list, since an empty optional does not equal an empty QVariantList.
    EXPECT_EQ(notArray.devices, QVariantList());

    // After successful and failed calls alike, the server is not loading, no account has been
    // stored and no device service has been called.
    EXPECT_FALSE(server.loading());
    EXPECT_TRUE(KVFunctionTools::shareFunctionTools()->acquireCloudAccountList().isEmpty());
    EXPECT_TRUE(services->calls.isEmpty());
}

TEST_F(DeviceServerSignIn, TheFlutterChannelsBoxListReachesTheServer)
{
    // This connects the Flutter side's device calls to the server. The installation outlives this
    // test's objects, so the last line takes it out again.
    KVDeviceServer::installFlutterDevices();
    auto registrant = CustomRegistrant::create(std::make_shared<kv::RecordingInputInjector>(), nullptr);
    auto messenger = kv::flutter::BinaryMessenger::create();
    // The messenger gets an interface that ignores what is sent to it; the test plays the Flutter
    // side only through receive.
    messenger->attachInterface([](const QString &, const QByteArray &, kv::flutter::BinaryReply) {});
    registrant->registerWith(messenger);
    // A call takes the same path as one from Flutter: it is encoded, received on the method
    // channel, answered in bytes and decoded. A missing, unreadable or error answer becomes an
    // empty map, which fails the checks that follow.
    const auto call = [&](const QVariantMap &arguments) {
        std::optional<QByteArray> answer;
        messenger->receive(CustomRegistrant::kMethodChannelName,
                           kv::flutter::StandardMethodCodec::encodeMethodCall({QStringLiteral("nas_list"), arguments}),
                           [&](const QByteArray &bytes) { answer = bytes; });
        EXPECT_TRUE(kv::test::waitUntil([&] { return answer.has_value(); }, 10000));
        const auto envelope = kv::flutter::StandardMethodCodec::decodeEnvelope(answer.value_or(QByteArray()));
        return envelope && envelope->success ? envelope->result.toMap() : QVariantMap();
    };
    const QVariantMap listed = call({{QStringLiteral("token"), kTarnToken}});
    EXPECT_EQ(listed.value(QStringLiteral("msg")).toString(), QStringLiteral(""));
    ASSERT_EQ(listed.value(QStringLiteral("deviceList")).toList().size(), 1);
    EXPECT_EQ(listed.value(QStringLiteral("deviceList")).toList().first().toMap().value(QStringLiteral("deviceId")).toString(),
              world().box().deviceId());

    world().cloud().http().script(kGetToken, answerWith(R"({"code":0,"msg":"ok","data":{"token":"a"}})", 1));
    const QVariantMap lacking = call({{QStringLiteral("token"), kTarnToken}});
    // A failure still comes back as a successful envelope, with an empty list and the text.
    // Comparing whole maps also shows that the numeric code is not passed on.
    EXPECT_EQ(lacking, (QVariantMap{{QStringLiteral("deviceList"), QVariantList()}, {QStringLiteral("msg"), KVDeviceServer::kBadAnswer}}));
    CustomRegistrantDevices::install(nullptr);
}

TEST(DeviceServerAddress, EveryValueIsEncodedAndTheFixedPartsStay)
{
    // In the token a+b/c== the plus, the slash and both equals signs must be escaped, giving
    // a%2Bb%2Fc%3D%3D. A bare plus could be read as a space.
    EXPECT_EQ(KVDeviceServer::pageAddress(QStringLiteral("http://web"), QStringLiteral("7340021"), QStringLiteral("a+b/c=="),
                                          QStringLiteral("BOX1"), QStringLiteral("10001"), QStringLiteral("13800000000"),
                                          QStringLiteral("Q7")),
              QStringLiteral("http://web/pcweb/web/myspace?kid=7340021&port=0&ak=a%2Bb%2Fc%3D%3D&deviceId=BOX1"
                             "&userId=10001&userName=13800000000&deviceType=Q7&isDeskApp=3"));
    // These values hold characters that would change the address if left bare: the ampersand in
    // k&x=1 would start another parameter, and the hash in a#b would cut off the rest as a
    // fragment.
    const QString address = KVDeviceServer::pageAddress(QStringLiteral("http://web"), QStringLiteral("k&x=1"), QStringLiteral("a#b"),
                                                        QStringLiteral("id with space"), QStringLiteral("用户"), QString(),
                                                        QStringLiteral("t?"));
    const QUrlQuery query(QUrl(address).query());
    EXPECT_EQ(query.queryItemValue(QStringLiteral("kid"), QUrl::FullyDecoded), QStringLiteral("k&x=1"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("ak"), QUrl::FullyDecoded), QStringLiteral("a#b"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("deviceId"), QUrl::FullyDecoded), QStringLiteral("id with space"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("userId"), QUrl::FullyDecoded), QStringLiteral("用户"));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("userName"), QUrl::FullyDecoded), QStringLiteral(""));
    EXPECT_EQ(query.queryItemValue(QStringLiteral("isDeskApp")), QStringLiteral("3"));
    // An empty user name must still leave its key in place. The value check alone cannot show
    // that, as a missing key also reads as empty, but the count of eight parameters does.
    EXPECT_EQ(query.queryItems().size(), 8);
    EXPECT_FALSE(QUrl(address).hasFragment());
}

TEST(DeviceServerEnvironment, OnlyZeroAndOneSwitchTheServers)
{
    // Each ignored value follows the setting it would disturb: 7 comes after 1 and must leave 1,
    // and -1 comes after 0 and must leave 0. The test ends with the environment at 0.
    KVDeviceServer::updateSDKEnvironment(1);
    EXPECT_EQ(KVSDKTools::getEnvironment(), 1u);
    KVDeviceServer::updateSDKEnvironment(7);
    EXPECT_EQ(KVSDKTools::getEnvironment(), 1u);
    KVDeviceServer::updateSDKEnvironment(0);
    EXPECT_EQ(KVSDKTools::getEnvironment(), 0u);
    KVDeviceServer::updateSDKEnvironment(-1);
    EXPECT_EQ(KVSDKTools::getEnvironment(), 0u);
}

} // namespace
