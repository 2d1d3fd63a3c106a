/*
 * Forwards client info, SMS code, third-party sign-in and account binding calls of the device
 * manager to the shared connect REST handle. A call goes from a manager method through
 * connectHandle() to the handle's method of the same name, and the answer comes back through the
 * completion, which is moved along rather than copied. Nothing is checked, stored or parsed on the
 * way, so argument rules and failures are for the handle to settle. The one value added here is
 * the source token that goes with the plug path request.
 */
#include "sdk/device/KVDeviceManager.h"

#include "sdk/account/KVConnertRestApiHandle.h"

namespace {

// Fetches the shared handle anew on each call, so no pointer is cached in this file. The result is
// used without a null check, so shareConnectRestHandle() has to return a live object.
KVConnertRestApiHandle *connectHandle()
{
    return KVConnertRestApiHandle::shareConnectRestHandle();
}

} // namespace

void KVDeviceProManager::uploadClientInfoToDeviceWithDeviceIp(const QString &deviceIp, const QVariantMap &clientInfo,
                                                              KVResponseBlock completion)
{
    // The completion arrives by value, so it can be moved on without touching the caller's copy;
    // it must not be used after this line.
    connectHandle()->uploadClientInfoToDeviceWithDeviceIp(deviceIp, clientInfo, std::move(completion));
}

void KVDeviceProManager::acquireWeiXinLoginStateWithWXAppid(const QString &wxAppid, const QString &wxAppKey,
                                                            KVResponseBlock completion)
{
    connectHandle()->acquireWeiXinLoginStateWithWXAppid(wxAppid, wxAppKey, std::move(completion));
}

void KVDeviceProManager::acquireCloudAccountRefreshTokenUseWeiXinCode(const QString &code, const QString &state,
                                                                      KVResponseBlock completion)
{
    connectHandle()->acquireCloudAccountRefreshTokenUseWeiXinCode(code, state, std::move(completion));
}

// operateType goes through as given, with no range check here. The two bind-before-login methods
// take one as well, next to the verify code.
void KVDeviceProManager::sendSmsVerifyCodeWithAreaCode(const QString &areaCode, const QString &phoneNumber,
                                                       qint64 operateType, KVResponseBlock completion)
{
    connectHandle()->sendSmsVerifyCodeWithAreaCode(areaCode, phoneNumber, operateType, std::move(completion));
}

void KVDeviceProManager::bindWxBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone,
                                                               qint64 operateType, const QString &verifyCode,
                                                               const QString &wxOpenId, KVResponseBlock completion)
{
    connectHandle()->bindWxBeforeLoginCloudAccountWithArea(area, phone, operateType, verifyCode, wxOpenId,
                                                           std::move(completion));
}

// The caller supplies the access token; it is not read from the login state here.
void KVDeviceProManager::acquireCloudAccountBindWxStateWithAccessToken(const QString &accessToken,
                                                                       KVResponseBlock completion)
{
    connectHandle()->acquireCloudAccountBindWxStateWithAccessToken(accessToken, std::move(completion));
}

void KVDeviceProManager::cloudAccountUnbindWxWithAccessToken(const QString &accessToken, KVResponseBlock completion)
{
    connectHandle()->cloudAccountUnbindWxWithAccessToken(accessToken, std::move(completion));
}

void KVDeviceProManager::cloudAccountBindWxAfterLoginWithAccessToken(const QString &accessToken, const QString &wxCode,
                                                                     KVResponseBlock completion)
{
    connectHandle()->cloudAccountBindWxAfterLoginWithAccessToken(accessToken, wxCode, std::move(completion));
}

void KVDeviceProManager::acquireXunleiPlugHttpsPathWithOriginPath(const QString &originPath,
                                                                  KVResponseBlock completion)
{
    // getSrcToken() is read at the moment of the call and placed between the path and the
    // completion, so callers do not pass it themselves.
    connectHandle()->acquireXunleiPlugHttpsPathWithOriginPath(originPath, getSrcToken(), std::move(completion));
}

void KVDeviceProManager::appleJWTWithIdentifyToken(const QString &identityToken, const QString &authorizationCode,
                                                   const QString &appleUserId, KVResponseBlock completion)
{
    connectHandle()->appleJWTWithIdentifyToken(identityToken, authorizationCode, appleUserId, std::move(completion));
}

// Parallel to bindWxBeforeLoginCloudAccountWithArea, with a session id in place of the open id.
// verifyCode and sessionId are neighbours of the same type, so the compiler does not notice if
// they are swapped.
void KVDeviceProManager::bindAppleBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone,
                                                                  qint64 operateType, const QString &verifyCode,
                                                                  const QString &sessionId,
                                                                  KVResponseBlock completion)
{
    connectHandle()->bindAppleBeforeLoginCloudAccountWithArea(area, phone, operateType, verifyCode, sessionId,
                                                              std::move(completion));
}

void KVDeviceProManager::acquireThirdLoginStatusWithType(qint64 type, KVResponseBlock completion)
{
    connectHandle()->acquireThirdLoginStatusWithType(type, std::move(completion));
}

// Unlike cloudAccountUnbindWxWithAccessToken, this takes no access token; which account is meant
// is left to the handle.
void KVDeviceProManager::cloudAccountUnbindAppleCompletion(KVResponseBlock completion)
{
    connectHandle()->cloudAccountUnbindAppleCompletion(std::move(completion));
}

void KVDeviceProManager::bindAppleAfterLoginCloudAccountWithIdentifyToken(const QString &identityToken,
                                                                          const QString &authorizationCode,
                                                                          const QString &appleUserId,
                                                                          KVResponseBlock completion)
{
    connectHandle()->bindAppleAfterLoginCloudAccountWithIdentifyToken(identityToken, authorizationCode, appleUserId,
                                                                      std::move(completion));
}
