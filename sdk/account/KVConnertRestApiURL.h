#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>

// Addresses of the WeChat and Apple ID sign-in services of the cloud, and of the two box
// services that go with them (the client-information sync and the download plug-in
// switch). Each is built at the call: the cloud ones from the cloud server, the box ones
// from the current route's base, separator and query.
class KVConnertRestApiURL : public KVHttpURL
{
public:
    KVConnertRestApiURL() = default;

    // The resource the client-information sync is signed over; nothing is sent to it.
    QString oauth2authorize() const;
    QString uploadClientInfoToDevice() const;
    QString acquireXunleiPlugHttpsPath() const;

    QString acquireWeiXinLoginStateValue() const;
    QString acquireCloudAccountRefreshTokenUseWeiXin() const;
    QString sendSmsVerifyCode() const;
    QString bindWxBeforeLoginCloudAccount() const;
    QString acquireCloudAccountBindWxState() const;
    QString cloudAccountUnbindWx() const;
    QString bindWxAfterLoginCloudAccount() const;
    QString appleJWT() const;
    QString appleBindKorviAccountBeforeLogin() const;
    QString thirdLoginBindStatus() const;
    QString unbindApple() const;
    QString appleBindKorviAccountAfterLogin() const;

private:
    QString deviceAddress(const QString &head, const QString &operation) const;
};
