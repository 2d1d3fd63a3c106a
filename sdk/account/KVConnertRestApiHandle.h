#pragma once

#include "sdk/account/KVConnertRestApiURL.h"
#include "sdk/core/KVHttpHandle.h"

#include <QMutex>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <memory>

// The cloud calls that tie an account to a WeChat or Apple ID sign-in, and the two box calls
// that go with them. The WeChat calls go through the shared REST send (their addresses lie
// under "/user/", so no box fields are added); the Apple ID calls are header-signed
// ("X-API-SIGN") with a timestamp rounded up to the next whole second. Absent texts are
// sent as ""; every answer reaches its completion on the main queue as the sender maps it.
class KVConnertRestApiHandle : public KVHttpHandle
{
public:
    static KVConnertRestApiHandle *shareConnectRestHandle();

    std::shared_ptr<KVConnertRestApiURL> connertRestApiURL() const;
    void setConnertRestApiURL(std::shared_ptr<KVConnertRestApiURL> url);

    // The WeChat sign-in state: a fresh nonce and timestamp signed with HMAC-SHA256 keyed
    // by the caller's WeChat key, which is used for this call only.
    void acquireWeiXinLoginStateWithWXAppid(const QString &wxAppid, const QString &wxAppKey, KVResponseBlock completion);
    void acquireCloudAccountRefreshTokenUseWeiXinCode(const QString &code, const QString &state,
                                                      KVResponseBlock completion);
    void sendSmsVerifyCodeWithAreaCode(const QString &areaCode, const QString &phoneNumber, qint64 operateType,
                                       KVResponseBlock completion);
    void bindWxBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone, qint64 operateType,
                                               const QString &verifyCode, const QString &wxOpenId,
                                               KVResponseBlock completion);
    void acquireCloudAccountBindWxStateWithAccessToken(const QString &accessToken, KVResponseBlock completion);
    void cloudAccountUnbindWxWithAccessToken(const QString &accessToken, KVResponseBlock completion);
    void cloudAccountBindWxAfterLoginWithAccessToken(const QString &accessToken, const QString &wxCode,
                                                     KVResponseBlock completion);

    void appleJWTWithIdentifyToken(const QString &identityToken, const QString &authorizationCode,
                                   const QString &appleUserId, KVResponseBlock completion);
    void bindAppleBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone, qint64 operateType,
                                                  const QString &verifyCode, const QString &sessionId,
                                                  KVResponseBlock completion);
    // The three calls after sign-in name the account by the held cloud access token.
    void acquireThirdLoginStatusWithType(qint64 type, KVResponseBlock completion);
    // A POST without a body, signed over the empty text.
    void cloudAccountUnbindAppleCompletion(KVResponseBlock completion);
    void bindAppleAfterLoginCloudAccountWithIdentifyToken(const QString &identityToken,
                                                          const QString &authorizationCode,
                                                          const QString &appleUserId, KVResponseBlock completion);

    // The box calls. Outside the gateway each first asks the device manager for a route to
    // the box (commands 12128 and 12129) and builds its address once the route is ready, so
    // a tunnel the switch has just opened is the one used; a route that cannot be opened
    // answers -10001 with the command and no message, sends nothing, and is skipped without
    // a completion.
    //
    // The client's information goes to the box as given, with the box token as "kid";
    // outside the gateway the address carries a query signature made over the cloud's
    // authorisation resource. The device address argument is not used: the call goes over
    // the current route.
    void uploadClientInfoToDeviceWithDeviceIp(const QString &deviceIp, const QVariantMap &clientInfo,
                                              KVResponseBlock completion);
    // Switches the box's download plug-in to the source path; never signed in the query.
    void acquireXunleiPlugHttpsPathWithOriginPath(const QString &originPath, const QString &deviceSrcToken,
                                                  KVResponseBlock completion);

    // The WeChat state signature: Base64 of HMAC-SHA256 over nonce + timestamp text.
    static QString weiXinStateSignature(const QString &wxAppKey, const QString &nonce, qint64 timestamp);

private:
    KVConnertRestApiHandle();

    // A header-signed POST: body (nil for none), the address with appId, timestamp and,
    // after sign-in, the access token.
    void sendAppleSigned(const QString &address, const QVariant &body, bool withAccessToken,
                         KVResponseBlock completion);

    // Runs send once the route to the box is ready, or answers the route failure.
    static void sendOverRoute(qint64 command, std::function<void()> send, KVResponseBlock completion);

    mutable QMutex m_mutex;
    std::shared_ptr<KVConnertRestApiURL> m_connertRestApiURL;
};
