// The secrets the sign-in bodies add stay out of the request log.

#include "tests/sdk/account/LoginTestSupport.h"

#include "sdk/account/KVConnertRestApiHandle.h"
#include "sim/cloud/SimCloudSignIn.h"
#include "sim/cloud/SimCloudThirdParty.h"
#include "tests/support/LogCapture.h"

#include <QFile>

using kv::test::runLogin;

namespace {

// Sends three sign-in requests that each carry a secret, then searches the captured system log and
// the user's log file for them. The field names must appear and the values must not. Cloud, handle
// and clean-up come from the login fixture.
class RequestLogRedactionTest : public kv::test::LoginFixture
{
};

TEST_F(RequestLogRedactionTest, SignInSecretsAreHidden)
{
    const QString code = QStringLiteral("975312");
    const QString accessCode = QStringLiteral("one-tap-secret-41");
    const QString authorizationCode = QStringLiteral("apple-authorization-secret-42");
    cloud.signIn().addAccessCode(accessCode);
    cloud.thirdParty().addAppleIdentityToken(QStringLiteral("apple-identity-1"));

    KVSDKTools::deleteFileToDownloadDir();
    // Has to exist before the first request, so that the lines logged by all three calls are
    // captured.
    kv::test::LogCapture log;
    auto model = std::make_shared<KVCloudAccountLoginModel>();
    model->areaCode = QStringLiteral("86");
    model->userName = QStringLiteral("13800000000");
    model->pin = code;
    runLogin([model](KVResponseBlock done) { handle()->virifyPhonePinWithAccountInfo(model, std::move(done)); });
    runLogin([&](KVResponseBlock done) { handle()->mobileLoginWithToken(accessCode, std::move(done)); });
    runLogin([&](KVResponseBlock done) {
        KVConnertRestApiHandle::shareConnectRestHandle()->appleJWTWithIdentifyToken(
            QStringLiteral("apple-identity-1"), authorizationCode, QStringLiteral("apple-user"), std::move(done));
    });

    // The system log and the user's request log file.
    QStringList lines = log.lines();
    QFile userLog(KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt"));
    ASSERT_TRUE(userLog.open(QIODevice::ReadOnly));
    // The whole file joins the list as one entry, so the loop below searches it in one go.
    lines.append(QString::fromUtf8(userLog.readAll()));
    // Without this check an empty log would pass, since it holds no secrets either.
    for (const char *key : {"verifyCodeSMS", "accessCode", "authorizationCode"})
        EXPECT_TRUE(lines.join(u'\n').contains(QString::fromLatin1(key))) << key << " was logged as a name";
    for (const QString &line : lines) {
        // Each entry is searched for all three values, whichever request wrote it.
        for (const QString &secret : {code, accessCode, authorizationCode})
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
    }
}

} // namespace
