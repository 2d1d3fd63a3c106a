/*
 * Joins fixed service paths to the server address that proServersDomen() gives, asking for it on
 * each call and caching nothing. The first path segment (/user, /account, /OAuth, /app or /sl)
 * groups the services, and each path carries its own version number, so one service can move to a
 * new version without touching the others. Several services appear here in two versions side by
 * side, and the method name does not always say which one it gives. The getters add no query or
 * parameters, so a caller that needs some appends them to the returned text.
 */
#include "sdk/account/KVLoginURL.h"

#include "config/KVConfig.h"

QString KVLoginURL::versionChecking() const
{
    // The setting is returned as it stands, with neither server nor path joined to it, so it has
    // to hold the complete address.
    return KVConfig::instance().string(QStringLiteral("servers/versionCheck"));
}

QString KVLoginURL::getMobileLogin() const
{
    // Nothing is inserted between the two parts: the path brings its own leading slash, so the
    // server address must end without one. The same holds for the getters below.
    return proServersDomen() + QStringLiteral("/user/quicklogin/v3/getMobileLogin");
}

QString KVLoginURL::weimobOffNotify() const
{
    return proServersDomen() + QStringLiteral("/user/other/v1/weimobOffNotify");
}

QString KVLoginURL::latestErrCodeVersion() const
{
    return proServersDomen() + QStringLiteral("/user/other/v1/latestErrCodeVersion");
}

QString KVLoginURL::latestErrCodeDetail() const
{
    return proServersDomen() + QStringLiteral("/user/other/v1/latestErrCodeDetail");
}

QString KVLoginURL::phoneNumberHaveRegisted() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v1/registeredByPhone");
}

// Uses v2 of the phone login, while loginByPwd() in the same /account/api/korvi group uses v1; the
// numbers are set per service and need not match.
QString KVLoginURL::loginByUserPhoneNumber() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v2/loginByPhone");
}

QString KVLoginURL::logout() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v1/logout");
}

QString KVLoginURL::resetPasswordByPhoneNumber() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v1/resetByPhone");
}

QString KVLoginURL::acquirePhonePin() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v1/sendVerifyCodeSMS");
}

// Not interchangeable with checkSMSVerifyCode(), which leads to a different service under
// /user/v2.
QString KVLoginURL::virifyPhonePin() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v1/checkVerifyCodeSMS");
}

// One of three token addresses: this one is under /OAuth, getAccessToken() is under /user/v2, and
// acquireDeviceAccessToken() is under /app.
QString KVLoginURL::oauth2AccessToken() const
{
    return proServersDomen() + QStringLiteral("/OAuth/api/korvi/v1/getAccessToken");
}

// This address and the next three lie under /account/app, not the /account/api used by the login
// and PIN calls above.
QString KVLoginURL::acquireDeviceAccountInfoFromUserid() const
{
    return proServersDomen() + QStringLiteral("/account/app/korvi/v1/getUserInfo");
}

QString KVLoginURL::upDateDeviceAccountInfo() const
{
    return proServersDomen() + QStringLiteral("/account/app/korvi/v1/updateUserInfo");
}

QString KVLoginURL::upDateDeviceAccountIcon() const
{
    return proServersDomen() + QStringLiteral("/account/app/korvi/v1/uploadImage");
}

QString KVLoginURL::upDateDeviceAccountBidPhoneNumber() const
{
    return proServersDomen() + QStringLiteral("/account/app/korvi/v1/updateUserPhone");
}

QString KVLoginURL::acquireDeviceInfoFromBcCode() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v1/getDeviceInfoByBC");
}

QString KVLoginURL::deviceOnlineStatus() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v1/deviceOnlineStatus");
}

QString KVLoginURL::acquireBindDeviceList() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v2/accountBindList");
}

// The v2 form of submitAccountScan(). This getter and the next two form the v2 set;
// getAccountClientId(), submitAccountScan() and getAccountAuthCode() give the same three endpoints
// in v3.
QString KVLoginURL::submitScanQRCodeStatu() const
{
    return proServersDomen() + QStringLiteral("/sl/api/korvi/v2/submitAccountScan");
}

QString KVLoginURL::acquireQRCodeInfo() const
{
    return proServersDomen() + QStringLiteral("/sl/api/korvi/v2/getAccountClientId");
}

QString KVLoginURL::acquireScanQRCodeStatu() const
{
    return proServersDomen() + QStringLiteral("/sl/api/korvi/v2/getAccountAuthCode");
}

QString KVLoginURL::cloudAccountBindV1() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v1/accountBind");
}

// The name without a suffix means v3 here; cloudAccountBindV1() keeps the v1 address of the same
// endpoint.
QString KVLoginURL::cloudAccountBind() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/accountBind");
}

QString KVLoginURL::cloudAccountUnBind() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/accountUnBind");
}

QString KVLoginURL::sendInviteBindDeviceMsg() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/submitInviteBindMsg");
}

QString KVLoginURL::deviceBindCloudAccountStatuV2() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v2/accountIsBind");
}

// As with binding, the plain name gives v3 and the suffixed deviceBindCloudAccountStatuV2() gives
// v2, so dropping the suffix at a call changes the service version.
QString KVLoginURL::deviceBindCloudAccountStatu() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/accountIsBind");
}

QString KVLoginURL::deviceBindCloudAccountList() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/devBindList");
}

QString KVLoginURL::acquireDeviceAccessToken() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/devAccessToken");
}

QString KVLoginURL::modifyDeviceNickname() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/updateDeviceNickName");
}

QString KVLoginURL::acquireDeviceNickname() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v3/getDeviceNickName");
}

QString KVLoginURL::loginByPwd() const
{
    return proServersDomen() + QStringLiteral("/account/api/korvi/v1/loginByPwd");
}

QString KVLoginURL::checkSMSVerifyCode() const
{
    return proServersDomen() + QStringLiteral("/user/v2/checkSMSVerifyCode");
}

// Differs from oauth2AccessToken() in both group and version, although both paths end in
// getAccessToken.
QString KVLoginURL::getAccessToken() const
{
    return proServersDomen() + QStringLiteral("/user/v2/getAccessToken");
}

QString KVLoginURL::loginList() const
{
    return proServersDomen() + QStringLiteral("/user/terminal/api/v1/loginList");
}

QString KVLoginURL::loginHistory() const
{
    return proServersDomen() + QStringLiteral("/user/terminal/api/v1/loginHistory");
}

QString KVLoginURL::deleteLogin() const
{
    return proServersDomen() + QStringLiteral("/user/terminal/api/v1/deleteLogin");
}

QString KVLoginURL::getAccountClientId() const
{
    return proServersDomen() + QStringLiteral("/sl/api/korvi/v3/getAccountClientId");
}

QString KVLoginURL::submitAccountScan() const
{
    return proServersDomen() + QStringLiteral("/sl/api/korvi/v3/submitAccountScan");
}

QString KVLoginURL::getAccountAuthCode() const
{
    return proServersDomen() + QStringLiteral("/sl/api/korvi/v3/getAccountAuthCode");
}

QString KVLoginURL::exchangeTokenByTARNToken() const
{
    return proServersDomen() + QStringLiteral("/user/v1/tarn/getToken");
}

// Same v1 group as acquireDeviceInfoFromBcCode() and deviceInfoByDVID(); only the ending (ByBC,
// ByMac, ByDvid) selects the lookup key.
QString KVLoginURL::deviceInfoByMAC() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v1/getDeviceInfoByMac");
}

QString KVLoginURL::deviceInfoByDVID() const
{
    return proServersDomen() + QStringLiteral("/app/api/korvi/v1/getDeviceInfoByDvid");
}
