// The sign-in flows against the simulated cloud: bodies, signatures, sessions carried by
// cookie, token effects and the calls refused before anything is sent.

#include "tests/sdk/account/LoginTestSupport.h"

#include "sim/cloud/SimCloudSignIn.h"

#include <QJsonDocument>
#include <QJsonObject>

using kv::sim::HttpRequest;
using kv::sim::HttpResponse;
using kv::sim::RouteScript;
using kv::sim::SimCloud;
using kv::sim::SimCloudSignIn;
using kv::test::jsonOf;
using kv::test::runLogin;

namespace {

// Drives the account sign-in calls against a simulated cloud and checks both what goes over the
// wire and what the calls leave behind in the form and the handle. A test fills a login model,
// starts a handle call through runLogin, then reads the response, the last request recorded for a
// path, or the state of the simulated service. Sessions travel in the model: sending a code
// returns a cookie, openSession copies it into the form, and later calls on that form rely on it.
// Tokens live in the shared handle, which the tests read and set directly. Each test also checks
// that the cloud rejected no signature.
KVCloudAccountLoginModelPtr form(const QString &area = QStringLiteral("86"))
{
    // A new model each time matters because some calls write into the form they are given, so a
    // shared one would carry changes from one case into the next.
    auto model = std::make_shared<KVCloudAccountLoginModel>();
    model->areaCode = area;
    model->userName = QStringLiteral("13800000000");
    model->password = QStringLiteral("pass-word-1");
    // The simulated service accepts this code: the session test succeeds with it and gets
    // kErrorVerifyCode for "000000" and "111111".
    model->pin = QStringLiteral("246810");
    // Held as text in the form but sent as a number: "12" here must arrive as "operType" 12.
    model->pinType = QStringLiteral("12");
    // Empty but not null. The test for absent texts starts from a bare model instead, because it
    // has to tell the two apart.
    model->imageCode = QStringLiteral("");
    return model;
}

// Adds the session step to the shared login fixture. The session test and the reset test need it
// before the service will look at a code.
class SignInFlowsTest : public kv::test::LoginFixture
{
protected:
    SimCloudSignIn &signInService() { return cloud.signIn(); }

    // Sends a code for the model and keeps the session cookie in it, as a caller does.
    void openSession(const KVCloudAccountLoginModelPtr &model)
    {
        // The outcome is read straight after runLogin returns, so the helper must have waited for
        // the completion by then.
        const auto sent = runLogin([model](KVResponseBlock done) {
            handle()->acquirePhonePinWithAccountInfo(model, std::move(done));
        });
        // An ASSERT leaves only this helper, not the test that called it. After a failed send the
        // failure is recorded, the form keeps its old cookie, and the test goes on.
        ASSERT_EQ(sent.response->responseCode, 0);
        ASSERT_TRUE(sent.response->cookie.startsWith(QStringLiteral("SESSION=")));
        // The pointer is const but the model behind it is not, so the caller's own form receives
        // the cookie and its next call goes out in this session.
        model->cookie = sent.response->cookie;
    }
};

// One row of the body table: which call to make, where its request must arrive and what the body
// must hold.
struct AreaCase
{
    const char *name;
    const char *path;
    // A std::function gives all rows one shape, although the registration check takes the phone
    // and area as separate texts and the other calls take the whole model.
    std::function<void(const KVCloudAccountLoginModelPtr &, KVResponseBlock)> call;
    // The key differs by service: "area" for the "/account/" paths and "areaCode" for
    // "/user/v2/checkSMSVerifyCode".
    const char *areaKey;
    const char *expectedArea;
    const char *keys; // sorted, joined by ","
};

// Runs one form through seven calls and compares the path, the area, the phone and the complete
// set of keys for each.
TEST_F(SignInFlowsTest, BodiesOfTheLoginCalls)
{
    // The form always holds "+86". The first four rows expect "86", so those calls must drop the
    // plus sign; the last three expect "+86" untouched. A change to how one call treats the area
    // shows up in its own row only.
    const QList<AreaCase> cases = {
        {"registration check", "/account/api/korvi/v1/registeredByPhone",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) {
             // Both arguments are strings, so swapping them would still compile. The area and
             // phone checks in the loop are what would catch it.
             handle()->judgePhoneNumberHaveRegisted(m->userName, m->areaCode, std::move(done));
         },
         "area", "86", "area,phone"},
        {"phone login", "/account/api/korvi/v2/loginByPhone",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) { handle()->loginByPhoneNumber(m, std::move(done)); },
         "area", "86", "area,logintype,password,phone"},
        {"code sending", "/account/api/korvi/v1/sendVerifyCodeSMS",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) {
             handle()->acquirePhonePinWithAccountInfo(m, std::move(done));
         },
         "area", "86", "area,operType,phone,verifyCodeImage"},
        {"reset", "/account/api/korvi/v1/resetByPhone",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) {
             // The code goes as "verifyCode" here, while the code check sends it as
             // "verifyCodeSMS".
             handle()->resetPasswordByPhoneNumber(m, std::move(done));
         },
         "area", "86", "area,password,phone,verifyCode"},
        {"code check", "/account/api/korvi/v1/checkVerifyCodeSMS",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) {
             handle()->virifyPhonePinWithAccountInfo(m, std::move(done));
         },
         "area", "+86", "area,operType,phone,verifyCodeSMS"},
        {"password login", "/account/api/korvi/v1/loginByPwd",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) { handle()->loginByPwd(m, std::move(done)); },
         "area", "+86", "area,enType,password,phone,terminalInfo"},
        {"code check and login", "/user/v2/checkSMSVerifyCode",
         [](const KVCloudAccountLoginModelPtr &m, KVResponseBlock done) { handle()->checkSMSVerifyCode(m, std::move(done)); },
         "areaCode", "+86", "areaCode,operateType,phone,terminalInfo,verifyCode"},
    };
    for (const AreaCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each row, so that an area already rewritten by an earlier call cannot
        // make a later row pass or fail.
        const auto model = form(QStringLiteral("+86"));
        // The answer is not examined. The form holds no session cookie, so a call that needs one
        // may well be refused, yet its body has still been recorded.
        runLogin([&](KVResponseBlock done) { c.call(model, std::move(done)); });
        const QJsonObject body = jsonOf(lastRequest(QString::fromLatin1(c.path)));
        EXPECT_EQ(body.value(QString::fromLatin1(c.areaKey)).toString(), QString::fromLatin1(c.expectedArea));
        QStringList keys = body.keys();
        keys.sort();
        // Comparing the joined list catches an extra field as well as a missing one. Sorting first
        // makes the result independent of the order in which the keys come back.
        EXPECT_EQ(keys.join(u','), QString::fromLatin1(c.keys));
        EXPECT_EQ(body.value(QStringLiteral("phone")).toString(), QStringLiteral("13800000000"));
    }
    // Counted once after the loop, so it covers all seven calls.
    EXPECT_EQ(cloud.rejectedSignatures(), 0);

    // Numbers go as numbers: the operation types, the login type and "enType" 1.
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/account/api/korvi/v1/loginByPwd"))).value(QStringLiteral("enType")),
              QJsonValue(1));
    // QJsonValue compares type as well as content: the text "12" would not equal the number 12.
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/account/api/korvi/v1/sendVerifyCodeSMS"))).value(QStringLiteral("operType")),
              QJsonValue(12));
    // The form never sets a login type, so this is also the value a new model starts with.
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/account/api/korvi/v2/loginByPhone"))).value(QStringLiteral("logintype")),
              QJsonValue(0));
}

// Keeps null and empty texts apart. On the wire both must become "", while in the form only some
// of the calls may replace null with "".
TEST_F(SignInFlowsTest, AbsentTextsAndTerminalDefaults)
{
    // A bare form: every text absent, no terminal.
    auto bare = std::make_shared<KVCloudAccountLoginModel>();
    // With no terminal in the model the call must still build a complete "terminalInfo" object
    // from defaults.
    runLogin([bare](KVResponseBlock done) { handle()->loginByPwd(bare, std::move(done)); });
    const QJsonObject pwd = jsonOf(lastRequest(QStringLiteral("/account/api/korvi/v1/loginByPwd")));
    EXPECT_EQ(pwd.value(QStringLiteral("terminalInfo")).toObject(),
              (QJsonObject{{QStringLiteral("terminalId"), QStringLiteral("")},
                           {QStringLiteral("terminalType"), 0},
                           {QStringLiteral("terminalTypeName"), QStringLiteral("")},
                           {QStringLiteral("terminalName"), QStringLiteral("")}}));
    // A missing key would read as undefined and a JSON null as null. Neither equals "", so this
    // proves the field is present and is a text.
    EXPECT_EQ(pwd.value(QStringLiteral("password")), QJsonValue(QStringLiteral("")));
    // The password login leaves the form as it was.
    EXPECT_TRUE(bare->areaCode.isNull());

    // A terminal goes as given, its type a number.
    auto withTerminal = form();
    // The initialiser is positional: id, type, type name, name. Three of the four are strings, so
    // a mix-up would only show in the object compared below.
    withTerminal->terminalInfo = std::make_shared<KVTerminalInfo>(
        KVTerminalInfo{QStringLiteral("t-1"), 7, QStringLiteral("desktop"), QStringLiteral("my pc")});
    runLogin([withTerminal](KVResponseBlock done) { handle()->checkSMSVerifyCode(withTerminal, std::move(done)); });
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/user/v2/checkSMSVerifyCode"))).value(QStringLiteral("terminalInfo")).toObject(),
              (QJsonObject{{QStringLiteral("terminalId"), QStringLiteral("t-1")},
                           {QStringLiteral("terminalType"), 7},
                           {QStringLiteral("terminalTypeName"), QStringLiteral("desktop")},
                           {QStringLiteral("terminalName"), QStringLiteral("my pc")}}));

    // Code sending without a picture answer still sends "verifyCodeImage", and the calls
    // that fill the form leave "" in its absent fields.
    using Call = std::function<void(const KVCloudAccountLoginModelPtr &, KVResponseBlock)>;
    // Pairs each call with the model fields it must fill, given as pointers to members so that one
    // loop can check different fields per call. The password login is not in the list because it
    // must leave the form alone.
    const QList<QPair<Call, QList<QString KVCloudAccountLoginModel::*>>> filling = {
        {[](const KVCloudAccountLoginModelPtr &m, KVResponseBlock d) { handle()->acquirePhonePinWithAccountInfo(m, std::move(d)); },
         {&KVCloudAccountLoginModel::areaCode, &KVCloudAccountLoginModel::userName, &KVCloudAccountLoginModel::imageCode,
          &KVCloudAccountLoginModel::pinType}},
        {[](const KVCloudAccountLoginModelPtr &m, KVResponseBlock d) { handle()->virifyPhonePinWithAccountInfo(m, std::move(d)); },
         {&KVCloudAccountLoginModel::areaCode, &KVCloudAccountLoginModel::userName, &KVCloudAccountLoginModel::pinType,
          &KVCloudAccountLoginModel::pin}},
        {[](const KVCloudAccountLoginModelPtr &m, KVResponseBlock d) { handle()->resetPasswordByPhoneNumber(m, std::move(d)); },
         {&KVCloudAccountLoginModel::areaCode, &KVCloudAccountLoginModel::userName, &KVCloudAccountLoginModel::pin,
          &KVCloudAccountLoginModel::password}},
        {[](const KVCloudAccountLoginModelPtr &m, KVResponseBlock d) { handle()->loginByPhoneNumber(m, std::move(d)); },
         {&KVCloudAccountLoginModel::areaCode, &KVCloudAccountLoginModel::userName, &KVCloudAccountLoginModel::password,
          &KVCloudAccountLoginModel::pin}},
    };
    for (const auto &[call, fields] : filling) {
        // A fresh model is essential here: with a shared one, fields filled by the first call
        // would hide a later call that fills nothing.
        auto model = std::make_shared<KVCloudAccountLoginModel>();
        runLogin([&](KVResponseBlock done) { call(model, std::move(done)); });
        for (QString KVCloudAccountLoginModel::*field : fields) {
            // Both checks are needed, since isEmpty() is also true for a null string. Not null and
            // empty together mean that the call really wrote "".
            EXPECT_FALSE(((*model).*field).isNull());
            EXPECT_TRUE(((*model).*field).isEmpty());
        }
    }
    // The latest code sending is the one from the loop's first row, whose model had a null picture
    // answer.
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/account/api/korvi/v1/sendVerifyCodeSMS"))).value(QStringLiteral("verifyCodeImage")),
              QJsonValue(QStringLiteral("")));

    // One-tap login and the QR scan without their texts send them empty.
    runLogin([](KVResponseBlock done) { handle()->mobileLoginWithToken(QString(), std::move(done)); });
    // Comparing the whole object also shows that nothing besides the access code is sent.
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/user/quicklogin/v3/getMobileLogin"))),
              (QJsonObject{{QStringLiteral("accessCode"), QStringLiteral("")}}));
    // No one signs in during this test, so "ak" goes out empty next to the empty client id, and
    // the request is still sent.
    runLogin([](KVResponseBlock done) { handle()->submitScanQrStatuWithStatus(1, QString(), std::move(done)); });
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/sl/api/korvi/v2/submitAccountScan"))),
              (QJsonObject{{QStringLiteral("ak"), QStringLiteral("")},
                           {QStringLiteral("ClientID"), QStringLiteral("")},
                           {QStringLiteral("status"), 1}}));
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

// Covers forms and null models that the handle turns down by itself, then shows that the refused
// scan form is sent once it has its client id.
TEST_F(SignInFlowsTest, CallsRefusedBeforeSending)
{
    auto otherType = form();
    // Types 0 and 1 are sent in the other tests; 2 is answered locally.
    otherType->loginType = 2;
    auto scanWithoutClient = form();
    // Type 13 needs a client id, and form() sets none.
    scanWithoutClient->pinType = QStringLiteral("13");
    // Entries 0 and 1 are unusable forms and entries 2 to 7 are null models. The trace in the loop
    // prints this index, so keep the order in mind when reading a failure.
    const QList<std::function<void(KVResponseBlock)>> refused = {
        [otherType](KVResponseBlock done) { handle()->loginByPhoneNumber(otherType, std::move(done)); },
        [scanWithoutClient](KVResponseBlock done) { handle()->checkSMSVerifyCode(scanWithoutClient, std::move(done)); },
        [](KVResponseBlock done) { handle()->loginByPhoneNumber(nullptr, std::move(done)); },
        [](KVResponseBlock done) { handle()->loginByPwd(nullptr, std::move(done)); },
        [](KVResponseBlock done) { handle()->acquirePhonePinWithAccountInfo(nullptr, std::move(done)); },
        [](KVResponseBlock done) { handle()->virifyPhonePinWithAccountInfo(nullptr, std::move(done)); },
        [](KVResponseBlock done) { handle()->checkSMSVerifyCode(nullptr, std::move(done)); },
        [](KVResponseBlock done) { handle()->resetPasswordByPhoneNumber(nullptr, std::move(done)); },
    };
    for (qsizetype i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(i);
        KVResponseInfoPtr answer;
        // Called directly instead of through runLogin, because the completion has to run inside
        // the call. Capturing the local by reference relies on that too.
        refused[i]([&](const KVResponseInfoPtr &response) { answer = response; });
        ASSERT_TRUE(answer) << "answered before the call returned";
        // The logout test expects this same code for a closed connection, so the code alone does
        // not prove that nothing was sent. The empty request list below does.
        EXPECT_EQ(answer->responseCode, -10001);
    }
    // Gives a send that was merely queued the chance to reach the cloud. Without this, the list
    // could be empty only because it was read too early.
    kv::test::drainEvents();
    EXPECT_TRUE(cloud.http().requests().isEmpty());
    EXPECT_TRUE(otherType->areaCode == QStringLiteral("86"));

    // Type 13 with a client id carries it; other types never do, whatever the form holds.
    scanWithoutClient->clientId = QStringLiteral("client-x");
    // The very form refused above now goes through; the client id is the only thing that changed.
    runLogin([&](KVResponseBlock done) { handle()->checkSMSVerifyCode(scanWithoutClient, std::move(done)); });
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/user/v2/checkSMSVerifyCode"))).value(QStringLiteral("clientId")),
              QJsonValue(QStringLiteral("client-x")));
    auto twelve = form();
    twelve->clientId = QStringLiteral("client-x");
    runLogin([&](KVResponseBlock done) { handle()->checkSMSVerifyCode(twelve, std::move(done)); });
    // Checks for the key itself, because an empty "clientId" would also be wrong for type 12.
    EXPECT_FALSE(jsonOf(lastRequest(QStringLiteral("/user/v2/checkSMSVerifyCode"))).contains(QStringLiteral("clientId")));
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

// Follows one form through captcha, code check, code login and token refresh.
TEST_F(SignInFlowsTest, SmsCodeSessionCarriedByCookie)
{
    // The same model is used to the end and gathers the picture answer, cookie, code and login
    // type on the way, so the steps cannot be reordered freely.
    auto model = form(QStringLiteral("+86"));
    // The captcha the service asks for must be answered.
    signInService().setImageCode(QStringLiteral("w7x2"));
    // The form's picture answer is "", which does not match "w7x2". No cookie is taken from this
    // refused answer.
    auto refused = runLogin([model](KVResponseBlock done) { handle()->acquirePhonePinWithAccountInfo(model, std::move(done)); });
    EXPECT_EQ(refused.response->responseCode, SimCloudSignIn::kErrorImageCode);
    model->imageCode = QStringLiteral("w7x2");
    openSession(model);

    // Without the session's cookie the code cannot be checked.
    auto noCookie = form(QStringLiteral("+86"));
    // This form holds the right code, so the missing cookie is the only reason left for the
    // refusal.
    auto lost = runLogin([noCookie](KVResponseBlock done) { handle()->virifyPhonePinWithAccountInfo(noCookie, std::move(done)); });
    EXPECT_EQ(lost.response->responseCode, SimCloudSignIn::kErrorNoSession);
    EXPECT_TRUE(lastRequest(QStringLiteral("/account/api/korvi/v1/checkVerifyCodeSMS")).header("Cookie").isEmpty());

    model->pin = QStringLiteral("000000");
    auto wrong = runLogin([model](KVResponseBlock done) { handle()->virifyPhonePinWithAccountInfo(model, std::move(done)); });
    // A wrong code does not end the session: the right code passes next with the same cookie.
    EXPECT_EQ(wrong.response->responseCode, SimCloudSignIn::kErrorVerifyCode);
    model->pin = QStringLiteral("246810");
    auto checked = runLogin([model](KVResponseBlock done) { handle()->virifyPhonePinWithAccountInfo(model, std::move(done)); });
    EXPECT_EQ(checked.response->responseCode, 0);
    // The cookie must come back exactly as it was received, with nothing added or cut.
    EXPECT_EQ(lastRequest(QStringLiteral("/account/api/korvi/v1/checkVerifyCodeSMS")).header("Cookie"), model->cookie.toUtf8());

    // The code login in the same session gives a refresh token that the handle keeps and
    // that the token refresh then accepts.
    model->loginType = 1;
    // With login type 1 the code decides, which is why the wrong code further down fails with
    // kErrorVerifyCode.
    auto login = runLogin([model](KVResponseBlock done) { handle()->loginByPhoneNumber(model, std::move(done)); });
    ASSERT_EQ(login.response->responseCode, 0);
    const QString refreshToken = login.response->responseData.toMap().value(QStringLiteral("refreshToken")).toString();
    EXPECT_FALSE(refreshToken.isEmpty());
    EXPECT_EQ(handle()->refreshToken(), refreshToken);
    // The phone login leaves only a refresh token in the handle. An access token appears there
    // after the refresh below.
    EXPECT_TRUE(handle()->accessToken().isNull());
    auto access = runLogin([](KVResponseBlock done) {
        handle()->acquireAccessTokenByRefreshToken(handle()->refreshToken(), std::move(done));
    });
    EXPECT_EQ(access.response->responseCode, 0);
    EXPECT_FALSE(handle()->accessToken().isEmpty());

    // A failed login leaves the refresh token held.
    model->pin = QStringLiteral("111111");
    auto failed = runLogin([model](KVResponseBlock done) { handle()->loginByPhoneNumber(model, std::move(done)); });
    EXPECT_EQ(failed.response->responseCode, SimCloudSignIn::kErrorVerifyCode);
    // Compared with the token from the earlier login, so clearing it and replacing it would both
    // fail.
    EXPECT_EQ(handle()->refreshToken(), refreshToken);
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

// Covers the sign-ins that leave the handle's tokens alone, and the password reset between them.
TEST_F(SignInFlowsTest, PasswordLoginResetAndOneTap)
{
    auto model = form();
    model->password = QStringLiteral("not-it");
    auto wrong = runLogin([model](KVResponseBlock done) { handle()->loginByPwd(model, std::move(done)); });
    EXPECT_EQ(wrong.response->responseCode, SimCloudSignIn::kErrorPassword);

    // A reset needs the session of a sent code; then the new password signs in.
    model->password = QStringLiteral("new-pass-2");
    // The code in the form is right, so this refusal comes from the missing session alone.
    auto noSession = runLogin([model](KVResponseBlock done) { handle()->resetPasswordByPhoneNumber(model, std::move(done)); });
    EXPECT_EQ(noSession.response->responseCode, SimCloudSignIn::kErrorNoSession);
    // Only the cookie is written into the model, so the new password set above is still there for
    // the reset.
    openSession(model);
    auto reset = runLogin([model](KVResponseBlock done) { handle()->resetPasswordByPhoneNumber(model, std::move(done)); });
    ASSERT_EQ(reset.response->responseCode, 0);
    EXPECT_EQ(signInService().password(), QStringLiteral("new-pass-2"));
    // The form still holds "new-pass-2", which shows that the reset password is the one the
    // service now checks.
    auto login = runLogin([model](KVResponseBlock done) { handle()->loginByPwd(model, std::move(done)); });
    ASSERT_EQ(login.response->responseCode, 0);
    EXPECT_TRUE(cloud.isAccessToken(login.response->responseData.toMap().value(QStringLiteral("accessToken")).toString()));
    // Only the phone login and the refresh change the tokens held.
    EXPECT_TRUE(handle()->accessToken().isNull());

    signInService().addAccessCode(QStringLiteral("one-tap-1"));
    auto tap = runLogin([](KVResponseBlock done) { handle()->mobileLoginWithToken(QStringLiteral("one-tap-1"), std::move(done)); });
    EXPECT_EQ(tap.response->responseCode, 0);
    // An access code works once: the second use of "one-tap-1" is refused.
    auto again = runLogin([](KVResponseBlock done) { handle()->mobileLoginWithToken(QStringLiteral("one-tap-1"), std::move(done)); });
    EXPECT_EQ(again.response->responseCode, SimCloudSignIn::kErrorAccessCode);

    auto registered = runLogin([](KVResponseBlock done) {
        handle()->judgePhoneNumberHaveRegisted(QStringLiteral("13800000000"), QStringLiteral("+86"), std::move(done));
    });
    EXPECT_EQ(registered.response->responseData.toMap().value(QStringLiteral("registered")), QVariant(true));
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

// Signing out must not depend on the server: the tokens go whether the request succeeds, is cut
// off or is answered with an error.
TEST_F(SignInFlowsTest, LogoutClearsBothTokensBeforeTheCompletion)
{
    struct Case
    {
        const char *name;
        // Empty means that the simulated service answers by itself.
        std::optional<RouteScript> script;
        qint64 code;
    };
    const QList<Case> cases = {
        {"answered", std::nullopt, 0},
        {"connection closed", RouteScript{RouteScript::Action::Close, {}, 0, -1}, -10001},
        {"error answer", RouteScript{RouteScript::Action::Respond, SimCloud::answer(500, QStringLiteral("busy")), 0, -1}, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the script of the row before, which could otherwise answer in place of this
        // row's own.
        cloud.http().clearScripts();
        if (c.script)
            cloud.http().script(QStringLiteral("/account/api/korvi/v1/logout"), *c.script);
        // Set again in each round, because the round before has just cleared both tokens.
        handle()->setAccessToken(QStringLiteral("ak-held"));
        handle()->setRefreshToken(QStringLiteral("rt-held"));
        bool cleared = false;
        const auto outcome = runLogin([&](KVResponseBlock done) {
            // Wraps the completion to look at the tokens at the moment it runs. A check after
            // runLogin returned could not tell whether they were cleared before or after it.
            handle()->logoutWithComplation([&, done](const KVResponseInfoPtr &response) {
                cleared = handle()->accessToken().isNull() && handle()->refreshToken().isNull();
                done(response);
            });
        });
        EXPECT_TRUE(cleared);
        EXPECT_EQ(outcome.response->responseCode, c.code);
        const HttpRequest request = lastRequest(QStringLiteral("/account/api/korvi/v1/logout"));
        EXPECT_EQ(request.method, "GET");
        EXPECT_TRUE(request.body.isEmpty());
    }
    // A logout without a completion still signs out.
    handle()->setAccessToken(QStringLiteral("ak-held"));
    // With no completion there is nothing to wait for, so the test polls until the access token is
    // gone.
    handle()->logoutWithComplation({});
    EXPECT_TRUE(kv::test::waitUntil([] { return handle()->accessToken().isNull(); }));
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

// Plays both sides of a QR login: the one that shows the code and asks for its status, and the
// phone that scans and confirms. The status moves from 0 to 1 on the scan and to 2 on the
// confirmation.
TEST_F(SignInFlowsTest, QrCodeLogin)
{
    auto info = runLogin([](KVResponseBlock done) { handle()->acquireQrCodeInfoWithPlatformType(3, 2, std::move(done)); });
    ASSERT_EQ(info.response->responseCode, 0);
    const QString clientId = info.response->responseData.toMap().value(QStringLiteral("clientId")).toString();
    ASSERT_FALSE(clientId.isEmpty());
    EXPECT_EQ(jsonOf(lastRequest(QStringLiteral("/sl/api/korvi/v2/getAccountClientId"))),
              (QJsonObject{{QStringLiteral("platformType"), 3}, {QStringLiteral("os"), 2}}));

    // Each use sends a new request, so the same helper can read the status before the scan and
    // after the confirmation.
    const auto status = [&] {
        return runLogin([&](KVResponseBlock done) {
            handle()->acquireScanQrStatuWithPlatformType(3, 2, clientId, std::move(done));
        });
    };
    EXPECT_EQ(status().response->responseData.toMap().value(QStringLiteral("status")), QVariant(0));

    // The phone side scans with its signed-in account, then confirms with an SMS code.
    auto anonymous = runLogin([&](KVResponseBlock done) { handle()->submitScanQrStatuWithStatus(1, clientId, std::move(done)); });
    EXPECT_EQ(anonymous.response->responseCode, SimCloud::kErrorAccessToken);
    signIn();
    auto scanned = runLogin([&](KVResponseBlock done) { handle()->submitScanQrStatuWithStatus(1, clientId, std::move(done)); });
    EXPECT_EQ(scanned.response->responseCode, 0);
    EXPECT_EQ(signInService().clientStatus(clientId), QStringLiteral("1"));
    auto confirm = form();
    confirm->pinType = QStringLiteral("13");
    confirm->clientId = clientId;
    // The client id in the form ties this code check to the QR code. It passes without a session
    // cookie, unlike the check in the session test.
    auto confirmed = runLogin([confirm](KVResponseBlock done) { handle()->checkSMSVerifyCode(confirm, std::move(done)); });
    EXPECT_EQ(confirmed.response->responseCode, 0);
    const QVariantMap done = status().response->responseData.toMap();
    EXPECT_EQ(done.value(QStringLiteral("status")), QVariant(2));
    // The authorisation code is built from the client id: for an id "c1" it would be "auth-c1".
    EXPECT_EQ(done.value(QStringLiteral("authCode")), QVariant(QStringLiteral("auth-") + clientId));
    EXPECT_EQ(cloud.rejectedSignatures(), 0);
}

} // namespace
