// Binding a box to the account, invitations, nicknames and the box look-ups against the
// simulated cloud.

#include "tests/sdk/account/LoginTestSupport.h"

#include "sim/cloud/SimCloudBinding.h"

#include <QJsonDocument>
#include <QJsonObject>

using kv::sim::HttpRequest;
using kv::sim::SimCloud;
using kv::sim::SimCloudAccount;
using kv::test::bodyOf;
using kv::test::runLogin;

namespace {

// Each test starts signed out, with one box known to the simulated cloud. Tests that need a token
// call signIn() themselves. Most calls go through runLogin(), which hands over the completion and
// returns the outcome. The tests then look at the recorded request and at the cloud's own state.
class BindingCallsTest : public kv::test::LoginFixture
{
protected:
    void SetUp() override
    {
        // The base fixture comes first. The tests below rely on the three values added after it:
        // device id, MAC address and operator id.
        LoginFixture::SetUp();
        SimCloudAccount::Box box;
        box.deviceId = QStringLiteral("dev-1");
        box.mac = QStringLiteral("00:11:22:33:44:55");
        account().setBox(box);
        // The operator id is held by the cloud's binding part, not by the box record, yet looking
        // up DV-77 must lead to dev-1.
        cloud.binding().setDvid(QStringLiteral("DV-77"));
    }


    // The "ak" here is deliberately not the held token, so a test can tell whether the handle
    // replaced it. The method is static, so lambdas without captures can call it.
    static QVariantMap bindParams()
    {
        return {{QStringLiteral("deviceId"), QStringLiteral("dev-1")},
                {QStringLiteral("deviceType"), QStringLiteral("Q7")},
                {QStringLiteral("ak"), QStringLiteral("caller-ak")}};
    }
};

TEST_F(BindingCallsTest, BindAndUnbind)
{
    // Binding needs a held token; without one the call is refused with -10001 and this test would
    // not reach the cloud.
    signIn();
    struct Case
    {
        qint32 versionType;
        const char *path;
        int boundVersion;
    };
    // Version type 5 goes to the v1 path and 0 to v3. There is no unbinding between the rounds, so
    // the second bind also shows the recorded version moving from 1 to 3.
    for (const Case &c : {Case{5, "/app/api/korvi/v1/accountBind", 1}, Case{0, "/app/api/korvi/v3/accountBind", 3}}) {
        SCOPED_TRACE(c.versionType);
        auto bound = runLogin([&](KVResponseBlock done) {
            handle()->cloudAccountBindWithParams(bindParams(), c.versionType, std::move(done));
        });
        EXPECT_EQ(bound.response->responseCode, 0);
        EXPECT_EQ(cloud.binding().boundVersion(QStringLiteral("dev-1")), c.boundVersion);
        // The caller's own "ak" is replaced by the held token; the rest goes as given.
        QVariantMap expected = bindParams();
        // insert() overwrites the existing key, so comparing whole maps also catches a field that
        // was added or lost.
        expected.insert(QStringLiteral("ak"), handle()->accessToken());
        EXPECT_EQ(bodyOf(lastRequest(QString::fromLatin1(c.path))), expected);
    }
    // The box is still bound with version 3 from the last round; 0 afterwards stands for not
    // bound.
    auto unbound = runLogin([](KVResponseBlock done) { handle()->cloudAccountUnbindWithParams(bindParams(), std::move(done)); });
    EXPECT_EQ(unbound.response->responseCode, 0);
    EXPECT_EQ(cloud.binding().boundVersion(QStringLiteral("dev-1")), 0);
    // With nothing left to unbind, the second call has to report the cloud's kUnbound code instead
    // of success.
    auto again = runLogin([](KVResponseBlock done) { handle()->cloudAccountUnbindWithParams(bindParams(), std::move(done)); });
    EXPECT_EQ(again.response->responseCode, SimCloudAccount::kUnbound);
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

TEST_F(BindingCallsTest, RefusedBeforeSending)
{
    // These run before signIn(). The bind has complete parameters, so the missing token is what
    // refuses it. The look-ups need no token, as LookUpsByMacAndOperatorId shows, so there the
    // null or empty text is the reason.
    const QList<std::function<void(KVResponseBlock)>> refused = {
        // no token held yet
        [](KVResponseBlock done) { handle()->cloudAccountBindWithParams(bindParams(), 0, std::move(done)); },
        [](KVResponseBlock done) { handle()->acquireDeviceInfoWithMAC(QString(), std::move(done)); },
        [](KVResponseBlock done) { handle()->acquireDeviceInfoWithMAC(QStringLiteral(""), std::move(done)); },
        [](KVResponseBlock done) { handle()->acquireDeviceInfoWithDVID(QStringLiteral(""), std::move(done)); },
    };
    // These run after signIn(), which rules out the missing token as the cause. A null variant and
    // a list are both refused because neither is a map.
    const QList<std::function<void(KVResponseBlock)>> withoutDictionary = {
        [](KVResponseBlock done) { handle()->cloudAccountBindWithParams(QVariant(), 0, std::move(done)); },
        [](KVResponseBlock done) { handle()->cloudAccountBindWithParams(QVariantList(), 1, std::move(done)); },
        [](KVResponseBlock done) { handle()->cloudAccountUnbindWithParams(QVariant(), std::move(done)); },
    };
    const auto check = [](const QList<std::function<void(KVResponseBlock)>> &calls) {
        for (qsizetype i = 0; i < calls.size(); ++i) {
            SCOPED_TRACE(i);
            KVResponseInfoPtr answer;
            // The completion writes to a local of this loop, so it has to run before the call
            // returns. ASSERT_TRUE also keeps a missing answer from being dereferenced.
            calls[i]([&](const KVResponseInfoPtr &response) { answer = response; });
            ASSERT_TRUE(answer) << "answered before the call returned";
            EXPECT_EQ(answer->responseCode, -10001);
        }
    };
    check(refused);
    signIn();
    // Signing in sends requests of its own. They are dropped here so that the final check counts
    // just what follows.
    cloud.http().clearRequests();
    check(withoutDictionary);
    // A call without a completion is refused quietly.
    handle()->acquireDeviceInfoWithDVID(QString(), {});
    // Events are processed first, so a request that was merely queued would still show up in the
    // check.
    kv::test::drainEvents();
    EXPECT_TRUE(cloud.http().requests().isEmpty());
}

TEST_F(BindingCallsTest, InvitationsAndNicknames)
{
    signIn();
    auto invited = runLogin([](KVResponseBlock done) {
        handle()->sendInviteBindDeviceMsgWithDeviceId(QStringLiteral("dev-1"), QStringLiteral("Q7"),
                                                      QStringLiteral("13900000000"), std::move(done));
    });
    EXPECT_EQ(invited.response->responseCode, 0);
    EXPECT_EQ(cloud.binding().invitations(), QStringList{QStringLiteral("13900000000")});

    auto renamed = runLogin([](KVResponseBlock done) {
        handle()->modifyDeviceNicknameWithDeviceId(QStringLiteral("dev-1"), QStringLiteral("Q7"), QStringLiteral("书房"),
                                                   std::move(done));
    });
    EXPECT_EQ(renamed.response->responseCode, 0);
    auto read = runLogin([](KVResponseBlock done) {
        handle()->acquireDeviceNicknameWithDeviceId(QStringLiteral("dev-1"), QStringLiteral("Q7"), std::move(done));
    });
    EXPECT_EQ(read.response->responseData.toMap().value(QStringLiteral("deviceNickName")), QVariant(QStringLiteral("书房")));
    // QVariantMap::keys() is sorted, so the expected names are in alphabetical order; the check
    // also rules out further fields.
    EXPECT_EQ(bodyOf(lastRequest(QStringLiteral("/app/api/korvi/v3/getDeviceNickName"))).keys(),
              (QStringList{QStringLiteral("ak"), QStringLiteral("deviceId"), QStringLiteral("deviceType")}));

    // No name clears it: "deviceNickName" goes as "".
    auto cleared = runLogin([](KVResponseBlock done) {
        handle()->modifyDeviceNicknameWithDeviceId(QStringLiteral("dev-1"), QString(), QString(), std::move(done));
    });
    EXPECT_EQ(cleared.response->responseCode, 0);
    const QVariantMap body = bodyOf(lastRequest(QStringLiteral("/app/api/korvi/v3/updateDeviceNickName")));
    // A missing key would give an invalid QVariant, which differs from one holding "". The check
    // therefore proves that the field was sent.
    EXPECT_EQ(body.value(QStringLiteral("deviceNickName")), QVariant(QStringLiteral("")));
    EXPECT_EQ(body.value(QStringLiteral("deviceType")), QVariant(QStringLiteral("")));
    EXPECT_TRUE(account().box().deviceNickName.isEmpty());

    // Without a token the calls still go, with an empty "ak", and the cloud refuses them.
    handle()->setAccessToken({});
    auto anonymous = runLogin([](KVResponseBlock done) {
        handle()->acquireDeviceNicknameWithDeviceId(QStringLiteral("dev-1"), QStringLiteral("Q7"), std::move(done));
    });
    // Unlike binding, which answers -10001 locally without a token, this call returns the cloud's
    // own error code.
    EXPECT_EQ(anonymous.response->responseCode, SimCloud::kErrorAccessToken);
    EXPECT_EQ(bodyOf(lastRequest(QStringLiteral("/app/api/korvi/v3/getDeviceNickName"))).value(QStringLiteral("ak")),
              QVariant(QStringLiteral("")));
    // This includes the anonymous call: its signature was accepted, so the refusal came from the
    // empty token.
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

// There is no signIn() here: both look-ups work without a token. Each is tried with a known and an
// unknown value.
TEST_F(BindingCallsTest, LookUpsByMacAndOperatorId)
{
    struct Case
    {
        const char *name;
        std::function<void(KVResponseBlock)> call;
        const char *path;
        qint64 code;
    };
    const QList<Case> cases = {
        {"known MAC",
         [](KVResponseBlock done) { handle()->acquireDeviceInfoWithMAC(QStringLiteral("00:11:22:33:44:55"), std::move(done)); },
         "/app/api/korvi/v1/getDeviceInfoByMac", 0},
        {"unknown MAC",
         [](KVResponseBlock done) { handle()->acquireDeviceInfoWithMAC(QStringLiteral("66:11:22:33:44:55"), std::move(done)); },
         "/app/api/korvi/v1/getDeviceInfoByMac", SimCloud::kErrorNoSuchDevice},
        {"known operator id", [](KVResponseBlock done) { handle()->acquireDeviceInfoWithDVID(QStringLiteral("DV-77"), std::move(done)); },
         "/app/api/korvi/v1/getDeviceInfoByDvid", 0},
        {"unknown operator id", [](KVResponseBlock done) { handle()->acquireDeviceInfoWithDVID(QStringLiteral("DV-1"), std::move(done)); },
         "/app/api/korvi/v1/getDeviceInfoByDvid", SimCloud::kErrorNoSuchDevice},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = runLogin(c.call);
        EXPECT_EQ(outcome.response->responseCode, c.code);
        // Only a found box has data to compare; the MAC address and the operator id both lead to
        // dev-1.
        if (c.code == 0) {
            EXPECT_EQ(outcome.response->responseData.toMap().value(QStringLiteral("deviceId")), QVariant(QStringLiteral("dev-1")));
        }
        const HttpRequest request = lastRequest(QString::fromLatin1(c.path));
        EXPECT_FALSE(request.header("X-API-SIGN").isEmpty());
        // The body holds a single field, so neither a token nor other parameters travel along.
        EXPECT_EQ(bodyOf(request).size(), 1);
    }
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

} // namespace
