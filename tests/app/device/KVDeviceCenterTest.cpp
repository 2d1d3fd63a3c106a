// The device center: the connect flow step by step with its edge cases, the older
// capability fetch, the scan-login flow, the private service, logout and the machine
// texts, over scripted kit and cloud answers; and the older fetch against the simulated box.

#include "app/device/KVDeviceCenter.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/MainQueue.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceStatusInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "tests/support/BoxRoadsFixture.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <sys/utsname.h>

#include <functional>
#include <optional>

using namespace std::chrono_literals;

namespace {

using kv::test::waitUntil;

// Left out, `data` is an invalid QVariant, so `answer(0)` means "success, but no record". The
// failing-step table uses that for an account request that succeeds without an account.
KVResponseInfoPtr answer(qint64 code, const QVariant &data = {})
{
    auto response = std::make_shared<KVResponseInfo>();
    response->responseCode = code;
    response->responseData = data;
    return response;
}

// Text that does not parse, or whose top level is not an object, gives an empty map rather than an
// error, so a typo in a literal shows up as missing keys. Nested objects become nested
// QVariantMaps, which is why an empty `rest_api` can later be compared with an empty map.
QVariantMap json(const char *text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object().toVariantMap();
}

// The kit and the cloud as the test scripts them: every request is recorded by name and
// answered later on the main queue, as the kit answers, from `answers` (code 0 otherwise).
class ScriptedServices : public KVDeviceCenter::Services
{
public:
    // `calls` and `arguments` run in step: entry i of one belongs to entry i of the other. Any new
    // override that appends a name must append its arguments too, or `argumentsOf` returns those
    // of another request.
    QStringList calls;
    QList<QVariantList> arguments;
    // Looked up by name and not used up: a repeated request gets the same response object until a
    // test inserts another under that name.
    QHash<QString, KVResponseInfoPtr> answers;
    // Kept apart from `calls` because handing over the token is no request with an answer; the
    // expected call lists therefore have no entry for it.
    QList<qint64> tokens;
    std::function<void()> routeWillStop;

    // The name is recorded and the answer picked while the request is being made; just the
    // delivery waits for the main queue. An answer inserted after the call therefore does not
    // change one already on its way. The center cannot count on hearing back before its own call
    // returns.
    void reply(const QString &name, const QVariantList &args, KVResponseBlock done)
    {
        calls.append(name);
        arguments.append(args);
        const KVResponseInfoPtr response = answers.value(name, answer(0));
        kv::MainQueue::post([done = std::move(done), response] { done(response); });
    }
    // Gives the arguments of the first request of that name, not the latest. For a name that was
    // not requested, indexOf is -1 and value() returns an empty list, so a comparison fails
    // instead of reading out of range.
    QVariantList argumentsOf(const QString &name) const { return arguments.value(calls.indexOf(name)); }

    void getDeviceJsonFileWithCloudAccountAccessToken(const QString &token, const QString &id, KVResponseBlock c) override
    {
        reply(QStringLiteral("cloud json"), {token, id}, std::move(c));
    }
    void oldGetDeviceJsonFileCompletion(KVResponseBlock c) override { reply(QStringLiteral("box json"), {}, std::move(c)); }
    QString cloudAccessToken() override { return QStringLiteral("cloud-token"); }
    void deviceBindCloudAccountStatuWithUserId(const QString &user, const QString &id, const QString &type,
                                               qint32 bindType, KVResponseBlock c) override
    {
        reply(QStringLiteral("bind"), {user, id, type, bindType}, std::move(c));
    }
    void acquireDeviceAccessToken(const QString &id, const QString &type, const QString &key, KVResponseBlock c) override
    {
        reply(QStringLiteral("token"), {id, type, key}, std::move(c));
    }
    QString macAddress() override { return QStringLiteral("A0B1C2D3E4F5"); }
    QString lastLoginUserId() override { return QStringLiteral("uid-7"); }
    QString lastLoginAccessToken() override { return QStringLiteral("account-token"); }
    void startPrivateService(KVResponseBlock c) override { reply(QStringLiteral("start service"), {}, std::move(c)); }
    void stopPrivateService(KVResponseBlock c) override { reply(QStringLiteral("stop service"), {}, std::move(c)); }
    void logoutDeviceComplation(KVResponseBlock c) override { reply(QStringLiteral("logout"), {}, std::move(c)); }
    void sysSrcToken(qint64 token) override { tokens.append(token); }
    void adminGetDeviceInfoComplation(KVResponseBlock c) override { reply(QStringLiteral("detail"), {}, std::move(c)); }
    void getCurrentLoginAccountInfoComplation(KVResponseBlock c) override
    {
        reply(QStringLiteral("account"), {}, std::move(c));
    }
    void getDeviceStatusWithCloudAccessToken(const QString &token, const QString &id, KVResponseBlock c) override
    {
        reply(QStringLiteral("status"), {token, id}, std::move(c));
    }
    void getMySpacePathComplation(KVResponseBlock c) override { reply(QStringLiteral("my space"), {}, std::move(c)); }
    // The route is reported as not changed (false), yet the older fetch is expected to go on to
    // "box json" all the same. The command is recorded so a test can check which one the route was
    // asked for.
    void changeTutkModelWithRequstCommand(qint64 command, std::function<void()> willStop,
                                          std::function<void(bool)> done) override
    {
        calls.append(QStringLiteral("route"));
        arguments.append(QVariantList{command});
        routeWillStop = std::move(willStop);
        kv::MainQueue::post([done = std::move(done)] { done(false); });
    }
    // Both texts carry their input, so a test can tell which key or code the center chose without
    // depending on a translation: code 7 becomes "error 7".
    QString localizedString(const QString &key) override { return QStringLiteral("text of ") + key; }
    QString errorMessage(qint64 code) override { return QStringLiteral("error %1").arg(code); }
};

// The center, services and box are new for each test, but the device manager is one object for the
// whole process. Its current box, account and flags would leak from test to test, so they are
// cleared on both sides.
class DeviceCenter : public ::testing::Test
{
protected:
    // Must stay repeatable: the failing-step test calls it again for each row. It therefore
    // replaces the center, the services and the box instead of adding to them.
    void SetUp() override
    {
        // Whatever a test before this one left on the shared manager.
        resetManager();
        center = std::make_shared<KVDeviceCenter>();
        services = std::make_shared<ScriptedServices>();
        center->setServices(services);
        dm()->setCurrentConnectDevice(nullptr);
        device = std::make_shared<KVDeviceInfo>();
        device->device_id = QStringLiteral("BOX-9");
        device->device_type = QStringLiteral("S1");
        // A filled address lets the connect flow go on without asking the box for its details, so
        // "detail" is absent from the expected calls. Tests that want that request empty this
        // field first.
        device->ip = QStringLiteral("10.0.0.9");
        // A box that passes every step.
        services->answers.insert(QStringLiteral("cloud json"),
                                 answer(0, json(R"({"rest_api":{},"pub_net_api":{"opt=phase_2":0,"opt=phase_4":0}})")));
        // For this request 28009 is an answer that lets the flow continue, while code 0 ends it,
        // as the "bind 0" row shows.
        services->answers.insert(QStringLiteral("bind"), answer(28009));
        services->answers.insert(QStringLiteral("token"), answer(0, json(R"({"kid":4711})")));
        auto account = std::make_shared<KVDeviceAccountModel>();
        account->userName = QStringLiteral("ann");
        services->answers.insert(QStringLiteral("account"), answer(0, QVariant::fromValue(account)));
        services->answers.insert(QStringLiteral("status"), answer(0, QVariant::fromValue(status(0))));
        services->answers.insert(QStringLiteral("my space"), answer(0, QStringLiteral("/home/ann")));
    }
    // Drained before the reset: a completion still queued could otherwise write to the shared
    // manager after it was cleared and change the next test's starting point.
    void TearDown() override
    {
        kv::test::drainEvents();
        resetManager();
    }
    // The setters share one signature, so a list of member pointers can switch them all off. A new
    // flag that the flow writes belongs in this list too.
    static void resetManager()
    {
        KVDeviceManager *manager = dm();
        manager->setCurrentConnectDevice(nullptr);
        manager->setCurrentConnectDetailDevice(nullptr);
        manager->setCurrentDeviceAccountInfo(nullptr);
        for (auto setter : {&KVDeviceManager::setIsResetApi, &KVDeviceManager::setIsSupportNetworkApi,
                            &KVDeviceManager::setIsSupportNetworkApi_Two, &KVDeviceManager::setIsSupportNetworkApi_Three,
                            &KVDeviceManager::setIsSupportUploadDownload_networkApi})
            (manager->*setter)(false);
    }
    static KVDeviceManager *dm() { return KVFunctionTools::singleDeviceManager(); }
    static std::shared_ptr<KVDeviceStatusInfo> status(qint64 value)
    {
        auto record = std::make_shared<KVDeviceStatusInfo>();
        record->deviceStatus = value;
        return record;
    }
    // The result lives on the heap and the callback holds its own reference, so an answer arriving
    // after the wait has timed out does not write into a dead stack frame. Without an answer the
    // return is nullopt, which equals neither true nor false, so either expectation fails. The
    // final drain lets work queued behind the answer run before a test reads `calls`.
    std::optional<bool> connect()
    {
        auto result = std::make_shared<std::optional<bool>>();
        center->connectDevice(device, [result](bool ok) { *result = ok; });
        EXPECT_TRUE(waitUntil([&] { return result->has_value(); }));
        kv::test::drainEvents();
        return *result;
    }
    // Waits for a yes, so a refused start ends as a timeout here. Tests of a refusal call the
    // center directly.
    void startService()
    {
        bool started = false;
        center->startPrivateService([&](bool ok) { started = ok; });
        ASSERT_TRUE(waitUntil([&] { return started; }));
    }

    std::shared_ptr<KVDeviceCenter> center;
    // The center gets the same object through setServices; keeping a pointer here lets a test
    // change the answers and read the record while the center is using it.
    std::shared_ptr<ScriptedServices> services;
    KVDeviceInfoPtr device;
};

TEST_F(DeviceCenter, AGoodConnectWalksEveryStep)
{
    // Without a running private service the source token is not handed on, and the check for 4711
    // further down would find an empty list.
    startService();
    EXPECT_EQ(connect(), std::optional<bool>(true));
    EXPECT_EQ(services->calls,
              (QStringList{QStringLiteral("start service"), QStringLiteral("cloud json"), QStringLiteral("bind"),
                           QStringLiteral("token"), QStringLiteral("account"), QStringLiteral("status"),
                           QStringLiteral("my space")}));
    EXPECT_EQ(services->argumentsOf(QStringLiteral("cloud json")),
              (QVariantList{QStringLiteral("cloud-token"), QStringLiteral("BOX-9")}));
    EXPECT_EQ(services->argumentsOf(QStringLiteral("bind")),
              (QVariantList{QStringLiteral("uid-7"), QStringLiteral("BOX-9"), QStringLiteral("S1"), 1}));
    EXPECT_EQ(services->argumentsOf(QStringLiteral("token")),
              (QVariantList{QStringLiteral("BOX-9"), QStringLiteral("S1"), QStringLiteral("A0B1C2D3E4F5")}));
    EXPECT_EQ(services->argumentsOf(QStringLiteral("status")),
              (QVariantList{QStringLiteral("account-token"), QStringLiteral("BOX-9")}));
    EXPECT_EQ(services->tokens, QList<qint64>{4711});
    EXPECT_EQ(dm()->currentConnectDevice(), device);
    EXPECT_EQ(dm()->currentDeviceAccountInfo()->userName, QStringLiteral("ann"));
    EXPECT_EQ(center->mySpacePath(), QStringLiteral("/home/ann"));
    EXPECT_EQ(center->deviceStatu(), 0);
    // The five flags as the list says.
    EXPECT_TRUE(dm()->isResetApi());
    EXPECT_TRUE(dm()->isSupportNetworkApi());
    // The presence of a key counts, not its value: "opt=phase_2" is 0 in the list and the flag is
    // still set. "opt=phase_3" is absent, so its flag stays off.
    EXPECT_TRUE(dm()->isSupportNetworkApi_Two());
    EXPECT_FALSE(dm()->isSupportNetworkApi_Three());
    EXPECT_TRUE(dm()->isSupportUploadDownload_networkApi());
    EXPECT_EQ(center->deviceJsonDic().value(QStringLiteral("rest_api")), QVariant(QVariantMap()));
}

// Each row spoils one step of a flow that otherwise passes, and the last request made shows where
// it ended. Two rows differ: bind code 28011 is let through to the end, and a capability answer
// that is no object sends the flow to the box's own list. That list is not scripted, so it comes
// back as code 0 without data and the flow ends there.
TEST_F(DeviceCenter, EachFailingStepEndsTheFlowWithNo)
{
    const struct Case
    {
        const char *name;
        QString step;
        KVResponseInfoPtr reply;
        bool expected;
        const char *lastCall;
    } cases[] = {
        {"no phase 4", QStringLiteral("cloud json"), answer(0, json(R"({"pub_net_api":{"opt=phase_3":1}})")), false,
         "cloud json"},
        {"network api not an object", QStringLiteral("cloud json"), answer(0, json(R"({"pub_net_api":"opt=phase_4"})")),
         false, "cloud json"},
        {"capabilities not an object", QStringLiteral("cloud json"), answer(0, QVariantList{1, 2}), false, "box json"},
        {"bind 0", QStringLiteral("bind"), answer(0), false, "bind"},
        {"bind 10001", QStringLiteral("bind"), answer(10001), false, "bind"},
        {"bind 28011", QStringLiteral("bind"), answer(28011), true, "my space"},
        {"token refused", QStringLiteral("token"), answer(28012), false, "token"},
        {"no device account", QStringLiteral("account"), answer(0), false, "account"},
        {"account refused", QStringLiteral("account"), answer(5), false, "account"},
        {"status request failed", QStringLiteral("status"), answer(-10006), false, "status"},
        {"status not a record", QStringLiteral("status"), answer(0, QStringLiteral("3")), false, "status"},
        {"status 3", QStringLiteral("status"), answer(0, QVariant::fromValue(status(3))), false, "status"},
        {"my space refused", QStringLiteral("my space"), answer(9), false, "my space"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // gtest runs SetUp once per test, not per row. Without this call the answer spoiled by one
        // row would remain for the next, and `calls` would keep growing.
        SetUp();
        services->answers.insert(c.step, c.reply);
        EXPECT_EQ(connect(), std::optional<bool>(c.expected));
        EXPECT_EQ(services->calls.constLast(), QString::fromLatin1(c.lastCall));
        TearDown();
    }
}

// The flags are written while the list is read, before the missing fourth phase ends the flow.
// With just "opt=phase_3" under `pub_net_api`, the network flag and the third-phase flag are on
// although the connect answers no.
TEST_F(DeviceCenter, FlagsStayAsTheListWroteThemWhenPhaseFourIsMissing)
{
    services->answers.insert(QStringLiteral("cloud json"), answer(0, json(R"({"pub_net_api":{"opt=phase_3":1}})")));
    EXPECT_EQ(connect(), std::optional<bool>(false));
    EXPECT_FALSE(dm()->isResetApi());
    EXPECT_TRUE(dm()->isSupportNetworkApi());
    EXPECT_TRUE(dm()->isSupportNetworkApi_Three());
    EXPECT_FALSE(dm()->isSupportNetworkApi_Two());
    // (The application's kit variant reads the fourth-phase flag as YES whenever it is
    // asked for, so only the flow's answer shows that it was missing.)
    EXPECT_EQ(services->calls, QStringList{QStringLiteral("cloud json")});
}

TEST_F(DeviceCenter, TheSourceTokenReachesTheKitOnlyWhileThePrivateServiceRuns)
{
    const struct
    {
        const char *data;
        // The number read from `kid`: a string gives its leading digits, so "981abc" becomes 981,
        // while a missing key or an array gives 0. None of these stops the connect.
        qint64 token;
    } cases[] = {{R"({"kid":4711})", 4711}, {R"({})", 0}, {R"({"kid":"981abc"})", 981}, {R"({"kid":[1]})", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.data);
        services->answers.insert(QStringLiteral("token"), answer(0, json(c.data)));
        // The services object is shared by all rows here, so the tokens of the row before must go
        // before the list is compared as a whole.
        services->tokens.clear();
        // Sets the running state directly, with no start request. Each row connects once with the
        // service off and once with it on, so the sole difference between the two is whether the
        // token is passed.
        center->setStartPrivateService(false);
        EXPECT_EQ(connect(), std::optional<bool>(true));
        EXPECT_TRUE(services->tokens.isEmpty());
        center->setStartPrivateService(true);
        EXPECT_EQ(connect(), std::optional<bool>(true));
        EXPECT_EQ(services->tokens, QList<qint64>{c.token});
    }
    // Token data that is no record at all passes 0.
    services->answers.insert(QStringLiteral("token"), answer(0, QStringLiteral("4711")));
    services->tokens.clear();
    // The service still counts as running from the last row, so this connect does reach the token
    // hand-over.
    EXPECT_EQ(connect(), std::optional<bool>(true));
    EXPECT_EQ(services->tokens, QList<qint64>{0});
}

TEST_F(DeviceCenter, AKnownAddressAnswersLaterWithoutARequest)
{
    // The address lookup takes no box as an argument; it works on the manager's current one, so
    // that has to be set first.
    dm()->setCurrentConnectDevice(device);
    bool called = false;
    bool onMain = false;
    QString ip;
    center->acquireCurrentLoginDeviceIpComplateBlock([&](const auto &detail, const QString &message) {
        called = true;
        onMain = kv::MainQueue::isMainThread();
        ip = detail ? detail->wan_wired_ip : QString();
        EXPECT_TRUE(message.isNull());
    });
    EXPECT_FALSE(called) << "answered later, not inside the call";
    ASSERT_TRUE(waitUntil([&] { return called; }));
    EXPECT_TRUE(onMain);
    EXPECT_EQ(ip, QStringLiteral("10.0.0.9"));
    EXPECT_TRUE(services->calls.isEmpty());

    // An empty address asks the box; a scan-login box takes its mac and id from the answer.
    device->ip = QString();
    // The box's own record is changed by the answer: its id goes from "BOX-9" to "BOX-10", so
    // later checks in this test must not expect the old one.
    device->isScanLogin = true;
    auto detail = std::make_shared<KVDeviceDetailInfo>();
    detail->wan_wired_ip = QStringLiteral("10.0.0.10");
    detail->mac = QStringLiteral("AA");
    detail->device_id = QStringLiteral("BOX-10");
    services->answers.insert(QStringLiteral("detail"), answer(0, QVariant::fromValue(detail)));
    called = false;
    center->acquireCurrentLoginDeviceIpComplateBlock([&](const auto &got, const QString &) {
        called = true;
        EXPECT_EQ(got, detail);
    });
    ASSERT_TRUE(waitUntil([&] { return called; }));
    EXPECT_EQ(services->calls, QStringList{QStringLiteral("detail")});
    EXPECT_EQ(dm()->currentConnectDetailDevice(), detail);
    EXPECT_EQ(device->mac, QStringLiteral("AA"));
    EXPECT_EQ(device->device_id, QStringLiteral("BOX-10"));

    // A refused or unreadable answer: no record, the code's text.
    for (const auto &reply : {answer(7), answer(0, QStringLiteral("no record"))}) {
        // The two replies fail differently: code 7 is passed on as "error 7", while code 0 with a
        // string in place of a record is turned into -10001.
        services->answers.insert(QStringLiteral("detail"), reply);
        std::optional<QString> message;
        center->acquireCurrentLoginDeviceIpComplateBlock([&](const auto &got, const QString &text) {
            EXPECT_EQ(got, nullptr);
            message = text;
        });
        ASSERT_TRUE(waitUntil([&] { return message.has_value(); }));
        EXPECT_EQ(*message, reply->responseCode ? QStringLiteral("error 7") : QStringLiteral("error -10001"));
    }

    // In the connect flow a missing record ends it.
    services->answers.insert(QStringLiteral("detail"), answer(7));
    // Emptied so that the flow has to ask for the details, which are now refused; with a known
    // address the refusal would go unnoticed.
    device->ip = QString();
    EXPECT_EQ(connect(), std::optional<bool>(false));
    EXPECT_EQ(services->calls.constLast(), QStringLiteral("detail"));
}

TEST_F(DeviceCenter, StatusThreeAnswersItsTextAndSkipsMySpace)
{
    dm()->setCurrentConnectDevice(device);
    services->answers.insert(QStringLiteral("status"), answer(0, QVariant::fromValue(status(3))));
    std::optional<std::pair<QString, qint64>> result;
    // The address passed in has no effect on the outcome; the second call below passes an empty
    // one.
    center->deviceStatuWithDeviceIp(QStringLiteral("ignored"),
                                    [&](const QString &message, qint64 value) { result = {message, value}; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_EQ(result->first, QStringLiteral("text of DL_Device_Status_Error_Tip"));
    EXPECT_EQ(result->second, 3);
    EXPECT_EQ(center->deviceStatu(), 3);
    EXPECT_FALSE(services->calls.contains(QStringLiteral("my space")));

    services->answers.insert(QStringLiteral("status"), answer(-10005));
    result.reset();
    center->deviceStatuWithDeviceIp({}, [&](const QString &message, qint64 value) { result = {message, value}; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    // When the request itself fails there is no status to report, so the value is -1 and the text
    // comes from the response code.
    EXPECT_EQ(*result, (std::pair<QString, qint64>{QStringLiteral("error -10005"), -1}));
}

TEST_F(DeviceCenter, OlderBoxesAreReadFromTheBoxAndSetOnlyTheRestFlag)
{
    // Switched on beforehand, because a flag that starts off could not show whether the older
    // fetch left it alone or cleared it. The box's list has an empty `pub_net_api` without phases,
    // and both flags must still be on afterwards.
    dm()->setIsSupportNetworkApi(true);
    dm()->setIsSupportUploadDownload_networkApi(true);
    // A refusal by the cloud is what sends the fetch to the box itself.
    services->answers.insert(QStringLiteral("cloud json"), answer(10001));
    services->answers.insert(QStringLiteral("box json"), answer(0, json(R"({"rest_api":{},"pub_net_api":{}})")));
    std::optional<qint64> code;
    center->acquireDeviceJsonDicWithDeviceInfo(device, [&](const KVResponseInfoPtr &r) { code = r->responseCode; });
    ASSERT_TRUE(waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(services->calls,
              (QStringList{QStringLiteral("cloud json"), QStringLiteral("route"), QStringLiteral("box json")}));
    EXPECT_EQ(services->argumentsOf(QStringLiteral("route")), QVariantList{1111});
    // SetUp left no current box, so it is the fetch that put this one there.
    EXPECT_EQ(dm()->currentConnectDevice(), device);
    EXPECT_TRUE(dm()->isResetApi());
    EXPECT_TRUE(dm()->isSupportNetworkApi());
    EXPECT_TRUE(dm()->isSupportUploadDownload_networkApi());
    EXPECT_FALSE(dm()->isSupportNetworkApi_Two());
    EXPECT_TRUE(center->deviceJsonDic().contains(QStringLiteral("pub_net_api")));

    // The older fetch fails too: its answer is what the caller hears, nothing is written.
    services->answers.insert(QStringLiteral("box json"), answer(-10006));
    code.reset();
    center->acquireDeviceJsonDicWithDeviceInfo(device, [&](const KVResponseInfoPtr &r) { code = r->responseCode; });
    ASSERT_TRUE(waitUntil([&] { return code.has_value(); }));
    EXPECT_EQ(*code, -10006);
    // Still on from the first half of the test: a failed fetch does not take back what an earlier
    // one wrote.
    EXPECT_TRUE(dm()->isResetApi());
}

// Binding, token, status and my space are all left out, as the exact call list shows. The second
// half succeeds by code but carries no account record, and that alone turns the answer to no.
TEST_F(DeviceCenter, ScanLoginChecksOnlyTheListAndTheAccount)
{
    dm()->setCurrentConnectDevice(device);
    std::optional<bool> result;
    center->scanLoginDeviceComplateBlock([&](bool ok) { result = ok; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_EQ(services->calls, (QStringList{QStringLiteral("cloud json"), QStringLiteral("account")}));

    services->answers.insert(QStringLiteral("account"), answer(0));
    result.reset();
    center->scanLoginDeviceComplateBlock([&](bool ok) { result = ok; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
}

TEST_F(DeviceCenter, PrivateServiceStartsOnceAndStopsASecondLater)
{
    // Made before the service is started and stopped, so the one-second delay follows this clock
    // and the test need not really wait.
    kv::test::FakeClock clock;
    int yes = 0;
    // Adding the bool counts just the yes answers; a no would leave the number unchanged.
    center->startPrivateService([&](bool ok) { yes += ok; });
    ASSERT_TRUE(waitUntil([&] { return yes == 1; }));
    center->startPrivateService([&](bool ok) { yes += ok; });
    EXPECT_EQ(yes, 2) << "the second start answers at once";
    EXPECT_EQ(services->calls.count(QStringLiteral("start service")), 1);
    EXPECT_TRUE(center->startPrivateService());

    bool stopped = false;
    center->stopPrivateService([&] { stopped = true; });
    // The running state falls before the caller is told. Waiting for that and then draining lets
    // the stop answer be dealt with before the clock moves; 999 ms must leave the caller waiting,
    // and one more makes up the full 1000 ms.
    ASSERT_TRUE(waitUntil([&] { return !center->startPrivateService(); }));
    kv::test::drainEvents();
    clock.advance(999ms);
    kv::test::drainEvents();
    EXPECT_FALSE(stopped);
    clock.advance(1ms);
    ASSERT_TRUE(waitUntil([&] { return stopped; }));

    // Not running: answered at once, nothing asked.
    bool again = false;
    center->stopPrivateService([&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(services->calls.count(QStringLiteral("stop service")), 1);

    // A refused start leaves it stopped.
    services->answers.insert(QStringLiteral("start service"), answer(-10001));
    std::optional<bool> refused;
    center->startPrivateService([&](bool ok) { refused = ok; });
    ASSERT_TRUE(waitUntil([&] { return refused.has_value(); }));
    EXPECT_FALSE(*refused);
    EXPECT_FALSE(center->startPrivateService());
}

// The completion takes no argument, so a caller learns that the logout is over but not that the
// kit answered -10001.
TEST_F(DeviceCenter, LogoutAnswersWhateverTheKitSaid)
{
    services->answers.insert(QStringLiteral("logout"), answer(-10001));
    bool done = false;
    center->logoutComplateBlock([&] { done = true; });
    ASSERT_TRUE(waitUntil([&] { return done; }));
    EXPECT_EQ(services->calls, QStringList{QStringLiteral("logout")});
}

// The shared center becomes the device manager's listener when it is first made, and stays
// it: a test of the whole world that made it first leaves it in place. It also runs in a
// process of its own, where nothing made it before.
TEST(DeviceCenterShared, IsTheDeviceManagersListenerAndNamesTheMachine)
{
    KVDeviceCenter *center = KVDeviceCenter::shareDeviceCenter();
    EXPECT_EQ(KVDeviceCenter::shareDeviceCenter(), center);
    EXPECT_EQ(KVFunctionTools::singleDeviceManager()->delegate().get(), center);
    EXPECT_TRUE(center->respondsToOperation(KVDeviceListenDelegate::Operation::deviceManagerResponseCode));
    // The center declares which listener operations it handles, so a listener can leave some out;
    // this is one it does not handle.
    EXPECT_FALSE(center->respondsToOperation(KVDeviceListenDelegate::Operation::deviceManagerNetworkChange));
    center->deviceManagerResponseCode(28012); // no reaction, no state
    kv::test::drainEvents();

    struct utsname name {};
    ASSERT_EQ(::uname(&name), 0);
    // System name and release are joined with nothing between them: "Linux" and "6.1.0" would read
    // "Linux6.1.0".
    EXPECT_EQ(center->system(), QString::fromUtf8(name.sysname) + QString::fromUtf8(name.release));
    EXPECT_EQ(KVDeviceCenter::modelName(), QString::fromUtf8(name.machine));
    EXPECT_EQ(center->userId(), 0);
    EXPECT_EQ(center->publicBuckedId(), 0);
}

// The older fetch against the simulated box: the cloud does not know the box, so the box
// is made current, the route for 1111 is prepared and the box's own list is read.
class DeviceCenterWorld : public kv::test::BoxRoadsFixture
{
protected:
    void SetUp() override
    {
        // This and the manager come before the base SetUp, so that both are in place when it runs.
        sdkVersion = 1;
        KVFunctionTools::singleDeviceManager();
        BoxRoadsFixture::SetUp();
    }
    void TearDown() override
    {
        // The manager outlives the simulated world, so flags taken from its lists are switched off
        // for the tests that follow in the same process.
        KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
        for (auto setter : {&KVDeviceManager::setIsResetApi, &KVDeviceManager::setIsSupportNetworkApi,
                            &KVDeviceManager::setIsSupportNetworkApi_Two, &KVDeviceManager::setIsSupportNetworkApi_Three,
                            &KVDeviceManager::setIsSupportUploadDownload_networkApi})
            (manager->*setter)(false);
        BoxRoadsFixture::TearDown();
    }
};

TEST_F(DeviceCenterWorld, ABoxTheCloudDoesNotListIsReadThroughItsOwnList)
{
    KVDeviceManager *manager = KVSDKTools::singleDeviceManager();
    manager->setIsSupportUploadDownload_networkApi(true);
    manager->setCurrentConnectDevice(nullptr);
    auto box = std::make_shared<KVDeviceInfo>();
    box->device_id = QStringLiteral("NOT-A-CLOUD-BOX");
    box->ip = kv::sim::SimWorld::kBoxAddress.toString();
    // No scripted services are set on this center, so its requests take the real road to the
    // simulated cloud and box.
    KVDeviceCenter center;
    // An optional around the pointer keeps "not answered yet" apart from "answered with null"; the
    // second is checked on its own before the response is read.
    std::optional<KVResponseInfoPtr> result;
    center.acquireDeviceJsonDicWithDeviceInfo(box, [&](const KVResponseInfoPtr &r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 20000));
    EXPECT_EQ(manager->currentConnectDevice(), box);
    ASSERT_TRUE(recorded(QStringLiteral("list_interface.json")).has_value());
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->responseCode, 0) << (*result)->responseMessage.toStdString();
    // Compared with the list that was received rather than with a fixed value, so the check holds
    // whatever the simulated box puts in its list.
    EXPECT_EQ(manager->isResetApi(), center.deviceJsonDic().contains(QStringLiteral("rest_api")));
    EXPECT_TRUE(manager->isSupportUploadDownload_networkApi()) << "only the REST flag is written";

    // The world's own box is known to the cloud: its list comes from there.
    world().box().http().clearRequests();
    box->device_id = world().box().deviceId();
    result.reset();
    center.acquireDeviceJsonDicWithDeviceInfo(box, [&](const KVResponseInfoPtr &r) { result = r; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 20000));
    ASSERT_TRUE(*result);
    EXPECT_EQ((*result)->responseCode, 0) << (*result)->responseMessage.toStdString();
    EXPECT_FALSE(recorded(QStringLiteral("list_interface.json")).has_value());
    EXPECT_FALSE(center.deviceJsonDic().isEmpty());
    // From the cloud's list the network flag is written as well, unlike on the older road, so here
    // it must match the list.
    EXPECT_EQ(manager->isSupportNetworkApi(), center.deviceJsonDic().contains(QStringLiteral("pub_net_api")));
}

} // namespace
