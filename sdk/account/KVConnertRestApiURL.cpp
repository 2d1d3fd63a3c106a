/*
 * Builds request addresses as text by joining a base inherited from KVHttpURL to a fixed service
 * path. Box services go through deviceAddress, which sets the path between pieces taken from the
 * current route, while cloud services append theirs to proServersDomen(). No address is stored
 * here, so a result kept across a route change can go stale and should be asked for again.
 */
#include "sdk/account/KVConnertRestApiURL.h"

// The route's query has to come last: the direct client-information upload appends "&ssig="
// straight to the result, which works only if the address already ends inside a query string.
QString KVConnertRestApiURL::deviceAddress(const QString &head, const QString &operation) const
{
    return restApiProtocalAndDomain() + head + optionString() + operation + pathQueryString();
}

QString KVConnertRestApiURL::uploadClientInfoToDevice() const
{
    return deviceAddress(QStringLiteral("/v1/users/user"), QStringLiteral("sync_client_info"));
}

QString KVConnertRestApiURL::acquireXunleiPlugHttpsPath() const
{
    return deviceAddress(QStringLiteral("/v1/plugin/xunlei"), QStringLiteral("switch"));
}

// clientInfoSignature signs over this address, so altering the path changes the signature of the
// sync, although that request goes to uploadClientInfoToDevice().
QString KVConnertRestApiURL::oauth2authorize() const
{
    return proServersDomen() + QStringLiteral("/OAuth/api/Korvi/v1/authorize");
}

QString KVConnertRestApiURL::acquireWeiXinLoginStateValue() const
{
    return proServersDomen() + QStringLiteral("/user/v1/getWechatState");
}

QString KVConnertRestApiURL::acquireCloudAccountRefreshTokenUseWeiXin() const
{
    return proServersDomen() + QStringLiteral("/user/v1/getRefreshToken");
}

QString KVConnertRestApiURL::sendSmsVerifyCode() const
{
    return proServersDomen() + QStringLiteral("/user/v1/sendSMSVerifyCode");
}

QString KVConnertRestApiURL::bindWxBeforeLoginCloudAccount() const
{
    return proServersDomen() + QStringLiteral("/user/v1/bindWechatBeforeLogin");
}

QString KVConnertRestApiURL::acquireCloudAccountBindWxState() const
{
    return proServersDomen() + QStringLiteral("/user/v1/hasBindWechat");
}

QString KVConnertRestApiURL::cloudAccountUnbindWx() const
{
    return proServersDomen() + QStringLiteral("/user/v1/unbindWechat");
}

QString KVConnertRestApiURL::bindWxAfterLoginCloudAccount() const
{
    return proServersDomen() + QStringLiteral("/user/v1/bindWechatAfterLogin");
}

QString KVConnertRestApiURL::appleJWT() const
{
    return proServersDomen() + QStringLiteral("/user/v1/appleJWT");
}

QString KVConnertRestApiURL::appleBindKorviAccountBeforeLogin() const
{
    return proServersDomen() + QStringLiteral("/user/v1/bindAppleId");
}

QString KVConnertRestApiURL::thirdLoginBindStatus() const
{
    return proServersDomen() + QStringLiteral("/user/v1/getUserBindStatus");
}

QString KVConnertRestApiURL::unbindApple() const
{
    return proServersDomen() + QStringLiteral("/user/v1/unbindAppleId");
}

QString KVConnertRestApiURL::appleBindKorviAccountAfterLogin() const
{
    return proServersDomen() + QStringLiteral("/user/v1/appleJWTAfterLogin");
}
