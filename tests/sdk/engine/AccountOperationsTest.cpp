// The device account operations of the adapter.

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceHistoryAccountModel.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sdk/reachability/DMIPAddressManager.h"
#include "sim/box/SimBoxState.h"
#include "tests/support/Requests.h"
#include "tests/support/WorldFixture.h"

#include <QDir>
#include <QFile>

#include <thread>

namespace {

using kv::sim::SimPeerEngine;
using kv::test::requestOf;

// Drives the adapter's account calls against a simulated engine whose results can be scripted and
// whose received calls can be read back. A test sends a request through the adapter, then compares
// the arguments that reached the engine and the response the adapter made of its result. Several
// tests also watch the adapter's login flag, which decides whether a logout is passed on at all. A
// scripted result stays in force until it is replaced or cleared, so the order of scripting and
// calling matters.
const QString kLogin = QStringLiteral("ppcLoginDeviceAccountWithDeviceIp");
const QString kLogout = QStringLiteral("ppcLogoutDevice");

// A complete sign-in request for the administrator. Only the password can be varied, so a test
// that passes another one changes nothing else about the login.
KVRequestInfo loginRequest(const QString &password = QStringLiteral("simadmin"))
{
    return requestOf(404, {{QStringLiteral("deviceIp"), QStringLiteral("127.0.0.1")},
                           {QStringLiteral("userName"), QStringLiteral("admin")},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("clientModel"), QStringLiteral("model")},
                           {QStringLiteral("clientOS"), QStringLiteral("os")},
                           {QStringLiteral("clientUUID"), QStringLiteral("uuid")}});
}

// Gives each test its own world and its own adapter, so the login flag of one test does not carry
// over into the next.
class AccountOperationsTest : public kv::test::WorldFixture
{
protected:
    // Every sign-in tries the password through the box's slow digest; these cases sign in
    // hundreds of times and check what the engine and the flag do, not the digest's cost.
    kv::sim::SimBoxState::FewerRoundsForTests fewerRounds{1000};

    void SetUp() override
    {
        // The world has to stand before the adapter is created, since the adapter's calls are
        // answered by the world's engine.
        WorldFixture::SetUp();
        adapter = KVConnectImplementation::create();
    }

    std::shared_ptr<KVConnectImplementation> adapter;
};

TEST_F(AccountOperationsTest, LoginPassesItsArgumentsWithTheClientAddressInOrder)
{
    const auto response = adapter->loginDeviceUseDeviceAccountInfo(loginRequest());
    EXPECT_EQ(response->responseCode, 0);
    // The fourth argument has no key in the request: the adapter puts it in from
    // DMIPAddressManager, between the password and the client model. If no call was recorded,
    // value(0) gives an empty entry, and the comparison fails instead of reading past the end.
    EXPECT_EQ(sim->calls(kLogin).value(0).arguments,
              (QVariantList{QStringLiteral("127.0.0.1"), QStringLiteral("admin"), QStringLiteral("simadmin"),
                            DMIPAddressManager::getGatewayIPAddress(), QStringLiteral("model"), QStringLiteral("os"),
                            QStringLiteral("uuid")}));
    EXPECT_TRUE(adapter->isLoginDeviceUseRestApi());
}

TEST_F(AccountOperationsTest, BusyLoginHasNoMessageAndLeavesTheFlag)
{
    // The scripted code stands in for the engine's own verdict, so the login fails although its
    // password is right.
    sim->scriptCode(kLogin, 15000);
    const auto response = adapter->loginDeviceUseDeviceAccountInfo(loginRequest());
    EXPECT_EQ(response->responseCode, 15000);
    // Null is stricter than empty: the adapter must not set a message at all.
    EXPECT_TRUE(response->responseMessage.isNull());
    EXPECT_FALSE(adapter->isLoginDeviceUseRestApi());

    // A refused password leaves an open login open.
    sim->clearScript(kLogin);
    // With the script cleared this login succeeds and raises the flag. The bad password after it
    // is refused but does not lower the flag, so the flag does not simply mirror the last login's
    // result.
    adapter->loginDeviceUseDeviceAccountInfo(loginRequest());
    EXPECT_EQ(adapter->loginDeviceUseDeviceAccountInfo(loginRequest(QStringLiteral("bad")))->responseCode,
              SimPeerEngine::kUnauthorized);
    EXPECT_TRUE(adapter->isLoginDeviceUseRestApi());
}

// The flag is lowered even when the engine reports a failure, and with the flag down a logout is
// answered by the adapter alone.
TEST_F(AccountOperationsTest, LogoutReachesTheEngineOnlyForAnOpenLogin)
{
    ASSERT_EQ(adapter->loginDeviceUseDeviceAccountInfo(loginRequest())->responseCode, 0);
    sim->scriptCode(kLogout, 5);
    auto response = adapter->logoutDevice(requestOf(14));
    EXPECT_EQ(response->responseCode, 5);
    EXPECT_TRUE(response->responseMessage.isNull());
    EXPECT_FALSE(adapter->isLoginDeviceUseRestApi()); // whatever the engine answered
    // The script would still answer 5, so the 0 shows that the engine was not asked, and the call
    // count of 1 confirms it.
    response = adapter->logoutDevice(requestOf(14));
    EXPECT_EQ(response->responseCode, 0);
    EXPECT_EQ(sim->callCount(kLogout), 1);
}

// Four threads make 50 rounds each, 200 logins and 200 logouts in all. How many logouts reach the
// engine depends on how the threads interleave, so the test compares the two final states and not
// the number of calls.
TEST_F(AccountOperationsTest, LoginsAndLogoutsFromManyThreadsKeepTheFlagInStepWithTheEngine)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                adapter->loginDeviceUseDeviceAccountInfo(loginRequest());
                adapter->logoutDevice(requestOf(14));
            }
        });
    }
    // Both states may be read only after all threads have ended; before that, one could change
    // between the two reads.
    for (auto &thread : threads)
        thread.join();
    // Each logout that reached the engine closed a login the engine had opened.
    EXPECT_EQ(adapter->isLoginDeviceUseRestApi(), sim->loggedInUserId().has_value());
}

TEST_F(AccountOperationsTest, CurrentAccountIsARecordOnlyOnSuccess)
{
    adapter->loginDeviceUseDeviceAccountInfo(loginRequest());
    auto response = adapter->currentLoginDeviceAccountInfo(requestOf(428));
    EXPECT_EQ(response->responseCode, 0);
    const auto account = response->responseData.value<KVDeviceAccountModelPtr>();
    ASSERT_TRUE(account);
    EXPECT_EQ(account->userName, QStringLiteral("admin"));
    EXPECT_EQ(account->userNickname, QStringLiteral("Administrator"));
    EXPECT_EQ(account->userId, 1);

    // The engine's code and its value are scripted separately, so a row can combine a failure with
    // a usable value or a success with a useless one.
    struct Case
    {
        const char *name;
        qint32 result;
        QVariant value;
        qint64 code;
    };
    // An engine failure keeps its own code, and its value is dropped. A success whose value is
    // missing or is not a map becomes -10001.
    const Case cases[] = {
        {"engine failure", 10010, QVariantMap{{QStringLiteral("userName"), QStringLiteral("x")}}, 10010},
        {"success without an account", 0, QVariant(), -10001},
        {"a text where the account belongs", 0, QStringLiteral("admin"), -10001},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        sim->scriptResult(QStringLiteral("ppcAcquireCurrentLoginDeviceAccountInfo"), c.result, c.value);
        response = adapter->currentLoginDeviceAccountInfo(requestOf(428));
        EXPECT_EQ(response->responseCode, c.code);
        EXPECT_FALSE(response->responseMessage.isNull());
        // The data must be unset, so that a caller cannot take a half-filled account for a real
        // one.
        EXPECT_FALSE(response->responseData.isValid());
    }
}

TEST_F(AccountOperationsTest, LoginHistoryRowsReadTheirFieldsWhateverTheirForm)
{
    // Three entries that should give two records. The first mixes numbers with numbers written as
    // text, the second is no map and is left out, and the third has a list as its user id, which
    // reads as 0.
    const QVariantList rows{
        QVariantMap{{QStringLiteral("userName"), QStringLiteral("ann")},
                    {QStringLiteral("userNickname"), QStringLiteral("Ann")},
                    {QStringLiteral("clientModel"), QStringLiteral("laptop")},
                    {QStringLiteral("clientIp"), QStringLiteral("10.0.0.8")},
                    {QStringLiteral("loginType"), 2},
                    {QStringLiteral("userId"), QStringLiteral("42")},
                    {QStringLiteral("loginTime"), QStringLiteral("1700000000")},
                    {QStringLiteral("headerPath"), QStringLiteral("/h.png")}},
        QStringLiteral("not a row"),
        QVariantMap{{QStringLiteral("userName"), QStringLiteral("bob")}, {QStringLiteral("userId"), QVariantList()}},
    };
    sim->scriptResult(QStringLiteral("ppcAcquireLoginDeviceAcccountHistoryWithStartIndex"), 0, rows);
    // The count is given as the text "20" and the start as a number; the engine has to receive
    // both as integers.
    const auto response = adapter->adminGetDeviceAllLoginAccountHistory(
        requestOf(426, {{QStringLiteral("startIndex"), 0}, {QStringLiteral("count"), QStringLiteral("20")}}));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcAcquireLoginDeviceAcccountHistoryWithStartIndex")).value(0).arguments,
              (QVariantList{0, 20}));
    const auto history = response->responseData.value<QList<KVDeviceHistoryAccountModelPtr>>();
    ASSERT_EQ(history.size(), 2);
    EXPECT_EQ(history[0]->userId, 42);
    EXPECT_EQ(history[0]->loginTime, 1700000000u);
    EXPECT_EQ(history[0]->loginType, 2u);
    EXPECT_EQ(history[0]->clientIp, QStringLiteral("10.0.0.8"));
    EXPECT_EQ(history[0]->headerPath, QStringLiteral("/h.png"));
    EXPECT_EQ(history[1]->userName, QStringLiteral("bob"));
    EXPECT_EQ(history[1]->userId, 0);

    // A success without a value means an empty history here, whereas for the current account it is
    // an error. A value of the wrong type is still refused with -10001.
    sim->scriptResult(QStringLiteral("ppcAcquireLoginDeviceAcccountHistoryWithStartIndex"), 0, QVariant());
    EXPECT_TRUE(adapter->adminGetDeviceAllLoginAccountHistory(requestOf(426))
                    ->responseData.value<QList<KVDeviceHistoryAccountModelPtr>>()
                    .isEmpty());
    sim->scriptResult(QStringLiteral("ppcAcquireLoginDeviceAcccountHistoryWithStartIndex"), 0, QStringLiteral("x"));
    EXPECT_EQ(adapter->adminGetDeviceAllLoginAccountHistory(requestOf(426))->responseCode, -10001);
}

TEST_F(AccountOperationsTest, HeadPortraitUploadsTheKitsPortraitFileAndPostsItsProgress)
{
    const QString path =
        QDir(KVSDKTools::cacheDirPathForHeadPortraitFile()).filePath(QStringLiteral("headportrait.png"));
    // A picture left by an earlier run would let the first upload succeed, so it is removed before
    // the missing file is tested.
    QFile::remove(path);
    adapter->loginDeviceUseDeviceAccountInfo(loginRequest());

    // Without the picture the engine's own code comes back.
    auto response = adapter->setUserHeadPortrait(requestOf(849, {}, QStringLiteral("3")));
    EXPECT_EQ(response->responseCode, SimPeerEngine::kNoSuchFile);

    QFile picture(path);
    ASSERT_TRUE(picture.open(QIODevice::WriteOnly));
    picture.write("png!");
    // Closing writes the buffered bytes out, so the file is complete before the engine opens it.
    picture.close();

    // Both lists are declared before the observer's token and so are destroyed after it, since the
    // observer writes to them by reference.
    QList<QVariantMap> events;
    std::vector<std::thread::id> threads;
    auto token = kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_UploadHeadImgProgressNotifi"), [&](const kv::Notification &n) {
            events.append(n.object.toMap());
            threads.push_back(std::this_thread::get_id());
        });
    response = adapter->setUserHeadPortrait(requestOf(849, {}, QStringLiteral("4")));
    EXPECT_EQ(response->responseCode, 0);
    // The failed attempt was recorded as well, hence last(). The path comes from the adapter and
    // not from the request, and the text "4" arrives as the number 4.
    EXPECT_EQ(sim->calls(QStringLiteral("ppcSetUserHeadPortraitWithCache")).last().arguments,
              (QVariantList{path, 4, true}));
    sim->deliverEvents();
    // Exactly two events are expected, and the assertion also guards the index below. The observer
    // was added after the failed upload, so both belong to the second one.
    ASSERT_EQ(events.size(), 2);
    EXPECT_EQ(events[1].value(QStringLiteral("taskFlag")).toInt(), 4);
    EXPECT_EQ(events[1].value(QStringLiteral("status")).toInt(), 2);
    for (const auto thread : threads)
        EXPECT_EQ(thread, sim->eventThreadId());
    QFile::remove(path);
}

// Two different scripted texts show that each call goes to its own engine function: if they were
// swapped, E1 and E2 would come back the wrong way round.
TEST_F(AccountOperationsTest, PasswordTransformsAreTheEngines)
{
    sim->scriptText(QStringLiteral("ppcEncryptPassword"), QStringLiteral("E1"));
    sim->scriptText(QStringLiteral("ppcEncryptEfsPassword"), QStringLiteral("E2"));
    EXPECT_EQ(adapter->encryptPassword(QStringLiteral("p")), QStringLiteral("E1"));
    EXPECT_EQ(adapter->encryptEfsPassword(QStringLiteral("p")), QStringLiteral("E2"));
    EXPECT_EQ(sim->calls(QStringLiteral("ppcEncryptEfsPassword")).value(0).arguments, QVariantList{QStringLiteral("p")});
}

} // namespace
