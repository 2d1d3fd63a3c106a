// The cloud account server's address table.

#include "config/KVConfig.h"
#include "sdk/account/KVLoginURL.h"
#include "sdk/core/KVSDKTools.h"

#include <gtest/gtest.h>

namespace {

// Pairs address getters with the paths they must return, then runs the whole table while the SDK
// environment goes from test to production and back. Two made-up hosts in the shared KVConfig tell
// the environments apart, so an address built from the wrong base fails. The version check stands
// outside the table because its configured value is a complete address. The configuration and
// environment are process-wide and no fixture restores them, so the test puts them back itself,
// and the last check relies on that.
TEST(LoginURL, EveryAddressFollowsTheEnvironmentButTheVersionCheck)
{
    KVConfig &config = KVConfig::instance();
    // The operator entries hold only scheme and host, and the getters append the path. The version
    // check entry below already includes its path, so nothing may be added to it.
    config.setValue(QStringLiteral("servers/operator.stream.test"), QStringLiteral("https://test.example"));
    config.setValue(QStringLiteral("servers/operator.stream.production"), QStringLiteral("https://prod.example"));
    config.setValue(QStringLiteral("servers/versionCheck"), QStringLiteral("http://fixed.example/user/v1/versionIsCheking"));
    struct Row
    {
        // A pointer to a const member function lets one loop call getters of different names on
        // the same const object. A getter added to the table must therefore be const, take no
        // arguments and return a QString.
        QString (KVLoginURL::*getter)() const;
        const char *path;
    };
    // Several rows differ only in the version part: acquireQRCodeInfo expects v2 of
    // getAccountClientId, while the getter named getAccountClientId expects v3. Copy the version
    // along with the path when adding a row.
    const Row rows[] = {
        {&KVLoginURL::getMobileLogin, "/user/quicklogin/v3/getMobileLogin"},
        {&KVLoginURL::weimobOffNotify, "/user/other/v1/weimobOffNotify"},
        {&KVLoginURL::latestErrCodeVersion, "/user/other/v1/latestErrCodeVersion"},
        {&KVLoginURL::latestErrCodeDetail, "/user/other/v1/latestErrCodeDetail"},
        {&KVLoginURL::phoneNumberHaveRegisted, "/account/api/korvi/v1/registeredByPhone"},
        {&KVLoginURL::loginByUserPhoneNumber, "/account/api/korvi/v2/loginByPhone"},
        {&KVLoginURL::logout, "/account/api/korvi/v1/logout"},
        {&KVLoginURL::resetPasswordByPhoneNumber, "/account/api/korvi/v1/resetByPhone"},
        {&KVLoginURL::acquirePhonePin, "/account/api/korvi/v1/sendVerifyCodeSMS"},
        {&KVLoginURL::virifyPhonePin, "/account/api/korvi/v1/checkVerifyCodeSMS"},
        {&KVLoginURL::oauth2AccessToken, "/OAuth/api/korvi/v1/getAccessToken"},
        {&KVLoginURL::acquireDeviceAccountInfoFromUserid, "/account/app/korvi/v1/getUserInfo"},
        {&KVLoginURL::upDateDeviceAccountInfo, "/account/app/korvi/v1/updateUserInfo"},
        {&KVLoginURL::upDateDeviceAccountIcon, "/account/app/korvi/v1/uploadImage"},
        {&KVLoginURL::upDateDeviceAccountBidPhoneNumber, "/account/app/korvi/v1/updateUserPhone"},
        {&KVLoginURL::acquireDeviceInfoFromBcCode, "/app/api/korvi/v1/getDeviceInfoByBC"},
        {&KVLoginURL::deviceOnlineStatus, "/app/api/korvi/v1/deviceOnlineStatus"},
        {&KVLoginURL::acquireBindDeviceList, "/app/api/korvi/v2/accountBindList"},
        {&KVLoginURL::submitScanQRCodeStatu, "/sl/api/korvi/v2/submitAccountScan"},
        {&KVLoginURL::acquireQRCodeInfo, "/sl/api/korvi/v2/getAccountClientId"},
        {&KVLoginURL::acquireScanQRCodeStatu, "/sl/api/korvi/v2/getAccountAuthCode"},
        {&KVLoginURL::cloudAccountBindV1, "/app/api/korvi/v1/accountBind"},
        {&KVLoginURL::cloudAccountBind, "/app/api/korvi/v3/accountBind"},
        {&KVLoginURL::cloudAccountUnBind, "/app/api/korvi/v3/accountUnBind"},
        {&KVLoginURL::sendInviteBindDeviceMsg, "/app/api/korvi/v3/submitInviteBindMsg"},
        {&KVLoginURL::deviceBindCloudAccountStatuV2, "/app/api/korvi/v2/accountIsBind"},
        {&KVLoginURL::deviceBindCloudAccountStatu, "/app/api/korvi/v3/accountIsBind"},
        {&KVLoginURL::deviceBindCloudAccountList, "/app/api/korvi/v3/devBindList"},
        {&KVLoginURL::acquireDeviceAccessToken, "/app/api/korvi/v3/devAccessToken"},
        {&KVLoginURL::modifyDeviceNickname, "/app/api/korvi/v3/updateDeviceNickName"},
        {&KVLoginURL::acquireDeviceNickname, "/app/api/korvi/v3/getDeviceNickName"},
        {&KVLoginURL::loginByPwd, "/account/api/korvi/v1/loginByPwd"},
        {&KVLoginURL::checkSMSVerifyCode, "/user/v2/checkSMSVerifyCode"},
        {&KVLoginURL::getAccessToken, "/user/v2/getAccessToken"},
        {&KVLoginURL::loginList, "/user/terminal/api/v1/loginList"},
        {&KVLoginURL::loginHistory, "/user/terminal/api/v1/loginHistory"},
        {&KVLoginURL::deleteLogin, "/user/terminal/api/v1/deleteLogin"},
        {&KVLoginURL::getAccountClientId, "/sl/api/korvi/v3/getAccountClientId"},
        {&KVLoginURL::submitAccountScan, "/sl/api/korvi/v3/submitAccountScan"},
        {&KVLoginURL::getAccountAuthCode, "/sl/api/korvi/v3/getAccountAuthCode"},
        {&KVLoginURL::exchangeTokenByTARNToken, "/user/v1/tarn/getToken"},
        {&KVLoginURL::deviceInfoByMAC, "/app/api/korvi/v1/getDeviceInfoByMac"},
        {&KVLoginURL::deviceInfoByDVID, "/app/api/korvi/v1/getDeviceInfoByDvid"},
    };
    // The table has 43 rows, and the one added is versionChecking, which is checked separately
    // below. Adding or removing a row means changing the 44 as well.
    ASSERT_EQ(std::size(rows) + 1, 44u);
    const KVLoginURL urls; // one object: nothing may be cached between the two environments
    // The second pass with 0 catches an address that was kept from the production pass, which a
    // single switch from 0 to 1 would not show.
    for (const quint32 environment : {0u, 1u, 0u}) {
        KVSDKTools::setEnvironment(environment);
        const QString base = environment == 0 ? QStringLiteral("https://test.example") : QStringLiteral("https://prod.example");
        for (const Row &row : rows)
            EXPECT_EQ((urls.*row.getter)(), base + QString::fromLatin1(row.path)) << row.path;
        EXPECT_EQ(urls.versionChecking(), QStringLiteral("http://fixed.example/user/v1/versionIsCheking"));
    }
    KVSDKTools::setEnvironment(0);
    config.reset();
    // The shipped version check is a full address of its own.
    EXPECT_TRUE(urls.versionChecking().endsWith(QStringLiteral("/user/v1/versionIsCheking")));
}

} // namespace
