// The automatic re-login after the token expired, against the simulated world with a box
// signed in on the real device center and transfer manager: which stored account it takes,
// the token refresh and its bound, and the failure exit (two sign-outs, then "重连失败")
// against the failure report alone.

#include "CloudScriptSupport.h"
#include "AccountWorldFixture.h"

#include "platform/core/UserDefaults.h"
#include "sdk/core/KVEnumFile.h"
#include "sim/cloud/SimCloudAccount.h"

#include <QUrlQuery>

namespace {

using kv::test::localizedText;
using kv::test::scriptedAnswer;
using kv::test::runFacade;
using kv::test::waitUntil;

// The same paths serve two ends: they pick the requests that get a scripted answer, and they pick
// the recorded requests a test counts or reads tokens from.
const QString kOnline = QStringLiteral("/app/api/korvi/v3/devOnlineStatus");
const QString kRefresh = QStringLiteral("/OAuth/api/korvi/v1/getAccessToken");
const QString kUserInfo = QStringLiteral("/account/app/korvi/v1/getUserInfo");

// Expected messages are looked up from the code, so the msg text in a scripted answer is not what
// a case compares with.
QString codeText(qint64 code)
{
    return KVEnumFile::kv_errMsgFromErrCode(code);
}

// Adds to the signed-in world a reload that returns only once things have settled, and a view of
// the tokens sent. The request log keeps growing, so tests note a starting count and look only at
// what came after it.
class KVApiToolsRelogin : public kv::test::AccountWorldFixture
{
protected:
    kv::test::FacadeReply reload()
    {
        // The facade answers through a block; runFacade turns that into a returned reply, with
        // 30000 as its limit.
        const kv::test::FacadeReply reply = runFacade(
            [&](KVApiTools::ComplateBlock done) { tools.reloadCurrentAccountAndCollectDeviceWithComplateBlock(done); },
            30000);
        // Whatever follows a reply (the sign-in, the failure exit) ends before the checks.
        waitUntil([&] { return !server.loading(); }, 20000);
        kv::test::drainEvents();
        return reply;
    }

    // The box's sign-in after a re-login is only recorded, so the tokens stay the re-login's.
    void recordSignInsOnly()
    {
        // The replaced handler only notes the device id, and the account services are then handed
        // to the facade again with it in place.
        account->loginDevice = [this](const QString &deviceId) { logins.append(deviceId); };
        tools.setAccountServices(account);
    }

    // The access tokens the online checks carried, in order.
    QStringList onlineTokens()
    {
        QStringList tokens;
        // A check without an accessToken adds an empty string, so the list keeps one entry for
        // each check and its size can serve as an offset.
        for (const auto &request : world().cloud().http().requests(kOnline))
            tokens.append(QUrlQuery(request.rawQuery).queryItemValue(QStringLiteral("accessToken")));
        return tokens;
    }
};

TEST_F(KVApiToolsRelogin, TheLastLoginAccountOfTheListIsSignedInAgainAndItsBoxConnected)
{
    // A second account stored before the signed-in one: only the signed-in one is last login.
    auto other = std::make_shared<KVCloudAccountModel>();
    other->accountName = QStringLiteral("13900000000");
    other->accessToken = QStringLiteral("stale");
    other->refreshToken = QStringLiteral("stale");
    const KVCloudAccountModelPtr signedIn = lastLoginAccount();
    ASSERT_TRUE(signedIn);
    // The other account is stored first, so a lookup that simply took the head of the list would
    // pick the stale tokens and fail the checks below.
    KVFunctionTools::shareFunctionTools()->upDataCloudAccount(other);
    KVFunctionTools::shareFunctionTools()->upDataCloudAccount(signedIn);
    const auto list = KVFunctionTools::shareFunctionTools()->acquireCloudAccountList();
    ASSERT_EQ(list.size(), 2);
    ASSERT_FALSE(list.first()->isLastLoginAccount);

    recordSignInsOnly();
    // A value neither account holds: finding the signed-in account's token afterwards shows that
    // the reload put it there.
    KVLoginHandle::loginHandle()->setAccessToken(QStringLiteral("forgotten"));
    const qsizetype checksBefore = onlineTokens().size();
    const kv::test::FacadeReply reply = reload();
    ASSERT_FALSE(reply.error) << reply.message().toStdString();
    EXPECT_EQ(reply.data, QByteArray(R"({"error_code":0})"));
    EXPECT_EQ(KVLoginHandle::loginHandle()->accessToken(), signedIn->accessToken);
    // Comparing the whole tail of the list also proves that there was exactly one check, with no
    // retry.
    EXPECT_EQ(onlineTokens().mid(checksBefore), QStringList{signedIn->accessToken});
    EXPECT_EQ(logins, QStringList{world().box().deviceId()});
    EXPECT_TRUE(failures.isEmpty());
    EXPECT_EQ(logouts, 0);
}

TEST_F(KVApiToolsRelogin, AnExpiredTokenIsRefreshedSavedAndCheckedAgain)
{
    recordSignInsOnly();
    const KVCloudAccountModelPtr before = lastLoginAccount();
    // Only the first check is told that the token expired; the check after the refresh gets the
    // simulated cloud's normal answer.
    world().cloud().http().script(kOnline, scriptedAnswer(R"({"code":28012,"msg":"token expired"})"));
    const qsizetype checksBefore = onlineTokens().size();
    const kv::test::FacadeReply reply = reload();
    ASSERT_FALSE(reply.error) << reply.message().toStdString();
    EXPECT_EQ(reply.data, QByteArray(R"({"error_code":0})"));
    EXPECT_EQ(cloudRequests(kRefresh), 1);

    // Saving goes through the storage queue, so the stored account is read only after its writes
    // are done.
    KVFunctionTools::shareFunctionTools()->safeStorageQueue().waitForWrites();
    const KVCloudAccountModelPtr after = lastLoginAccount();
    ASSERT_TRUE(after);
    const QString fresh = world().cloud().account().lastAccessToken();
    EXPECT_EQ(after->accessToken, fresh);
    EXPECT_NE(after->accessToken, before->accessToken);
    EXPECT_EQ(after->refreshToken, before->refreshToken);
    EXPECT_EQ(after->userId, QStringLiteral("10001"));
    EXPECT_EQ(after->accountName, QStringLiteral("13800000000"));
    // Two checks in order: the old token is turned down, then the refreshed one is accepted.
    EXPECT_EQ(onlineTokens().mid(checksBefore), (QStringList{before->accessToken, fresh}));
    EXPECT_EQ(logins.size(), 1);
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(KVApiToolsRelogin, FailuresReportReconnectionFailedWithOrWithoutSigningOut)
{
    struct Case
    {
        const char *name;
        std::function<void()> arrange;
        // A null string means the text is not compared. The test is isNull, so an empty but
        // non-null string would still be compared.
        QString message;
        int logouts;       // 2: the failure exit; 0: the failure report alone
        qsizetype refreshes;
    };
    const std::vector<Case> cases = {
        {"box answers another code", [this] {
             // This code does not count as an expired token: no refresh is tried and the user
             // stays signed in.
             world().cloud().http().script(kOnline, scriptedAnswer(R"({"code":28020,"msg":"offline"})"));
         }, codeText(28020), 0, 0},
        {"no last-login account", [] {
             kv::test::forgetStoredAccounts();
         }, KVApiTools::kStoreAccountNotFind, 2, 0},
        {"refresh refused", [this] {
             // 28015 leads to a refresh just as 28012 does; here the refresh request itself is
             // refused, so it is counted once.
             world().cloud().http().script(kOnline, scriptedAnswer(R"({"code":28015,"msg":"expired"})"));
             world().cloud().http().script(kRefresh, scriptedAnswer(R"({"code":28015,"msg":"refresh token invalid"})"));
         }, codeText(28015), 2, 1},
        {"account information refused", [this] {
             // The refresh succeeds and the step after it fails, hence one refresh and the message
             // of the account answer.
             world().cloud().http().script(kOnline, scriptedAnswer(R"({"code":28012,"msg":"expired"})"));
             world().cloud().http().script(kUserInfo, scriptedAnswer(R"({"code":28030,"msg":"no account"})"));
         }, codeText(28030), 2, 1},
        {"account information without data", [this] {
             // Code 0 alone is not enough: an answer without data ends in the same sign-out.
             world().cloud().http().script(kOnline, scriptedAnswer(R"({"code":28012,"msg":"expired"})"));
             world().cloud().http().script(kUserInfo, scriptedAnswer(R"({"code":0,"msg":"ok"})"));
         }, QString(), 2, 1},
        {"28012 four times", [this] {
             // Checks one to three each lead to a refresh; the fourth 28012 ends the attempts.
             // That makes four checks but three refreshes.
             world().cloud().http().script(kOnline, scriptedAnswer(R"({"code":28012,"msg":"expired"})", 4));
         }, codeText(28012), 2, 3},
    };
    // Kept outside the loop because a case may empty the store, and the next one needs this
    // account back.
    const KVCloudAccountModelPtr signedIn = lastLoginAccount();
    ASSERT_TRUE(signedIn);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // An answer the previous case left unused would otherwise be served to this one, or to the
        // sign-in below.
        world().cloud().http().clearScripts();
        if (!lastLoginAccount()) {
            KVFunctionTools::shareFunctionTools()->upDataCloudAccount(signedIn);
            // The connected box is stored again with the account, since an account without a last
            // box fails earlier, as the last test shows.
            KVFunctionTools::shareFunctionTools()->updateDevice(manager()->currentConnectDevice());
        }
        // Each case starts signed in, as the page would be.
        if (!KVNetWorkTransmitManager::shareNetWorkTransmitManager()->transmitModuleIsStart())
            signIn();
        // Cleared after the sign-in above, so that only what the reload causes is counted.
        failures.clear();
        logins.clear();
        logouts = 0;
        c.arrange();
        const qsizetype refreshesBefore = cloudRequests(kRefresh);
        const kv::test::FacadeReply reply = reload();
        ASSERT_TRUE(reply.error);
        EXPECT_EQ(reply.code(), -1);
        if (!c.message.isNull()) {
            EXPECT_EQ(reply.message(), c.message);
        }
        // The failure report may arrive after the reply, so it is waited for before the lists and
        // counters are compared.
        EXPECT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, 10000));
        EXPECT_EQ(failures, QStringList{KVApiTools::kReconnectFailed});
        EXPECT_EQ(logouts, c.logouts);
        EXPECT_EQ(cloudRequests(kRefresh) - refreshesBefore, c.refreshes);
        EXPECT_TRUE(logins.isEmpty());
        // A refused account answer leaves the stored account as it was.
        if (const KVCloudAccountModelPtr stored = lastLoginAccount()) {
            EXPECT_EQ(stored->userId, QStringLiteral("10001"));
        }
    }
    world().cloud().http().clearScripts();
}

TEST_F(KVApiToolsRelogin, AnAccountWithoutALastBoxGetsTheFailureReport)
{
    // This local hides the fixture's account services of the same name.
    KVCloudAccountModelPtr account = lastLoginAccount();
    ASSERT_TRUE(account);
    account->deviceList.clear();
    // The reload works from the stored account, so the emptied device list has to be written back
    // first.
    KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
    const kv::test::FacadeReply reply = reload();
    ASSERT_TRUE(reply.error);
    EXPECT_TRUE(waitUntil([&] { return !failures.isEmpty(); }, 10000));
    EXPECT_EQ(failures, QStringList{KVApiTools::kReconnectFailed});
    // The account itself is still valid, so the failure is reported without signing the user out.
    EXPECT_EQ(logouts, 0);
    EXPECT_TRUE(logins.isEmpty());
}

} // namespace
