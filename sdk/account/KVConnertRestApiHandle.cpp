/*
 * Builds the requests that sign in with, bind or unbind a WeChat or Apple ID account and hands
 * them to the senders inherited from KVHttpHandle. The WeChat and text message calls fill in a
 * body or an access token and go straight to requestURL. The Apple ID calls all pass through
 * sendAppleSigned, which adds the application id, timestamp and signature and then uses
 * proRequestURL. Endpoint addresses, and the id and key for signing, come from one replaceable
 * KVConnertRestApiURL object guarded by the mutex. Completions are moved along to the sender and
 * are not called here.
 */
#include "sdk/account/KVConnertRestApiHandle.h"

#include "sdk/account/KVLoginHandle.h"
#include "sdk/account/LoginCallSupport.h"
#include "sdk/core/KVSDKTools.h"

#include <QDateTime>

using kv::login::orEmpty;
using kv::login::queryValue;

namespace {

// Seconds since 1970, rounded up to the next whole second.
qint64 roundedUpSeconds()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch();
    // The remainder decides: 1700000000000 ms gives 1700000000, while 1700000000001 ms already
    // gives 1700000001.
    return ms / 1000 + (ms % 1000 > 0 ? 1 : 0);
}

// Appends the first query parameter, so the address must not contain a "?" yet. The token goes
// through queryValue before it joins the text, and strict parsing then yields an invalid QUrl for
// a malformed address instead of letting Qt repair it.
QUrl withAccessToken(const QString &address, const QString &accessToken)
{
    return QUrl(address + QStringLiteral("?accessToken=") + queryValue(accessToken), QUrl::StrictMode);
}

// Shared by the sign-in and the bind after login, so both send the same three keys. Note that the
// user id travels as "appleId".
QVariantMap appleIdentity(const QString &identityToken, const QString &authorizationCode, const QString &appleUserId)
{
    return {{QStringLiteral("identityToken"), orEmpty(identityToken)},
            {QStringLiteral("authorizationCode"), orEmpty(authorizationCode)},
            {QStringLiteral("appleId"), orEmpty(appleUserId)}};
}

} // namespace

KVConnertRestApiHandle::KVConnertRestApiHandle()
    : m_connertRestApiURL(std::make_shared<KVConnertRestApiURL>())
{
}

KVConnertRestApiHandle *KVConnertRestApiHandle::shareConnectRestHandle()
{
    // Initialisation of a local static is thread-safe in C++, so simultaneous first callers get
    // the same handle.
    static KVConnertRestApiHandle *handle = new KVConnertRestApiHandle; // lives for the whole process
    return handle;
}

std::shared_ptr<KVConnertRestApiURL> KVConnertRestApiHandle::connertRestApiURL() const
{
    // The lock covers only the copying of the pointer. The caller's copy keeps the object alive
    // while its address is read, even if setConnertRestApiURL replaces it meanwhile.
    QMutexLocker locker(&m_mutex);
    return m_connertRestApiURL;
}

// The calls below use the pointer without a null check, so url must not be null. Requests already
// built keep the old addresses; later ones take the new.
void KVConnertRestApiHandle::setConnertRestApiURL(std::shared_ptr<KVConnertRestApiURL> url)
{
    QMutexLocker locker(&m_mutex);
    m_connertRestApiURL = std::move(url);
}

QString KVConnertRestApiHandle::weiXinStateSignature(const QString &wxAppKey, const QString &nonce, qint64 timestamp)
{
    // Nonce and timestamp are joined without a separator: nonce "abc" with timestamp 1700000001 is
    // signed as "abc1700000001". The key is the HMAC secret and is not part of the signed text.
    return KVSDKTools::base64EncodeWithData(
        KVSDKTools::hmacSHA256DataWithSecret(orEmpty(wxAppKey), nonce + QString::number(timestamp)));
}

void KVConnertRestApiHandle::acquireWeiXinLoginStateWithWXAppid(const QString &wxAppid, const QString &wxAppKey,
                                                                KVResponseBlock completion)
{
    // Nonce and timestamp are taken once and used both in the body and in the signature.
    // Generating either a second time would send values that the signature does not cover.
    const QString nonce = KVSDKTools::randomLarge20Less40LengthString();
    const qint64 timestamp = roundedUpSeconds();
    const QVariantMap body{{QStringLiteral("appid"), orEmpty(wxAppid)},
                           {QStringLiteral("nonce"), nonce},
                           {QStringLiteral("timestamp"), timestamp},
                           {QStringLiteral("ssig"), weiXinStateSignature(wxAppKey, nonce, timestamp)}};
    requestURL(QUrl(connertRestApiURL()->acquireWeiXinLoginStateValue()), 0, body, std::move(completion));
}

// Only the code and the state go out; unlike the state request above, this call carries no
// signature of its own.
void KVConnertRestApiHandle::acquireCloudAccountRefreshTokenUseWeiXinCode(const QString &code, const QString &state,
                                                                          KVResponseBlock completion)
{
    requestURL(QUrl(connertRestApiURL()->acquireCloudAccountRefreshTokenUseWeiXin()), 0,
               {{QStringLiteral("code"), orEmpty(code)}, {QStringLiteral("state"), orEmpty(state)}},
               std::move(completion));
}

void KVConnertRestApiHandle::sendSmsVerifyCodeWithAreaCode(const QString &areaCode, const QString &phoneNumber,
                                                           qint64 operateType, KVResponseBlock completion)
{
    requestURL(QUrl(connertRestApiURL()->sendSmsVerifyCode()), 0,
               {{QStringLiteral("areaCode"), orEmpty(areaCode)},
                {QStringLiteral("phone"), orEmpty(phoneNumber)},
                {QStringLiteral("operateType"), operateType}},
               std::move(completion));
}

// No access token exists at this stage, so the body itself ties the parts together: phone and area
// code name the account, verifyCode backs the claim, and wxOpenId, sent as "openId", names the
// WeChat side.
void KVConnertRestApiHandle::bindWxBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone,
                                                                   qint64 operateType, const QString &verifyCode,
                                                                   const QString &wxOpenId, KVResponseBlock completion)
{
    requestURL(QUrl(connertRestApiURL()->bindWxBeforeLoginCloudAccount()), 0,
               {{QStringLiteral("areaCode"), orEmpty(area)},
                {QStringLiteral("phone"), orEmpty(phone)},
                {QStringLiteral("operateType"), operateType},
                {QStringLiteral("verifyCode"), orEmpty(verifyCode)},
                {QStringLiteral("openId"), orEmpty(wxOpenId)}},
               std::move(completion));
}

void KVConnertRestApiHandle::acquireCloudAccountBindWxStateWithAccessToken(const QString &accessToken,
                                                                           KVResponseBlock completion)
{
    // The token in the address is the only input, so the body map stays empty. The caller supplies
    // this token, whereas the Apple ID calls after sign-in take the one held by KVLoginHandle.
    requestURL(withAccessToken(connertRestApiURL()->acquireCloudAccountBindWxState(), accessToken), 1, QVariantMap(),
               std::move(completion));
}

void KVConnertRestApiHandle::cloudAccountUnbindWxWithAccessToken(const QString &accessToken,
                                                                 KVResponseBlock completion)
{
    requestURL(withAccessToken(connertRestApiURL()->cloudAccountUnbindWx(), accessToken), 1, QVariantMap(),
               std::move(completion));
}

void KVConnertRestApiHandle::cloudAccountBindWxAfterLoginWithAccessToken(const QString &accessToken,
                                                                         const QString &wxCode,
                                                                         KVResponseBlock completion)
{
    // Account and WeChat identity travel apart: the token in the query names the account, and the
    // code in the body stands for the WeChat sign-in.
    requestURL(withAccessToken(connertRestApiURL()->bindWxAfterLoginCloudAccount(), accessToken), 0,
               {{QStringLiteral("code"), orEmpty(wxCode)}}, std::move(completion));
}

// An invalid QVariant as body means that nothing is sent. An empty QVariantMap is still a valid
// variant and would be signed as JSON, so pass QVariant() for a call without a body. Inside this
// method withAccessToken is the flag and hides the helper function of the same name.
void KVConnertRestApiHandle::sendAppleSigned(const QString &address, const QVariant &body, bool withAccessToken,
                                             KVResponseBlock completion)
{
    // Held for the whole method so that the application id in the address and the key used for
    // signing come from the same object, even if another thread replaces it in between.
    const std::shared_ptr<KVConnertRestApiURL> urls = connertRestApiURL();
    // One reading serves both the address and the signature; two readings could fall on different
    // seconds and disagree.
    const qint64 timestamp = roundedUpSeconds();
    QString url = address + QStringLiteral("?appId=") + queryValue(urls->appID()) + QStringLiteral("&timestamp=")
        + QString::number(timestamp);
    // The token is read at the moment of sending, so the call uses whichever one the login handle
    // then holds. It is added to the address only and is not among the inputs passed to the
    // signing call.
    if (withAccessToken)
        url += QStringLiteral("&accessToken=") + queryValue(KVLoginHandle::loginHandle()->accessToken());
    // Signed over exactly the JSON that is sent: "" when nothing is.
    const QString sign = KVSDKTools::signRequestParaWithAppSecret(
        urls->appKey(), body.isValid() ? KVSDKTools::convertToJSONData(body) : QStringLiteral(""), timestamp);
    proRequestURL(QUrl(url, QUrl::StrictMode), 0, body, sign, std::move(completion));
}

void KVConnertRestApiHandle::appleJWTWithIdentifyToken(const QString &identityToken, const QString &authorizationCode,
                                                       const QString &appleUserId, KVResponseBlock completion)
{
    sendAppleSigned(connertRestApiURL()->appleJWT(), appleIdentity(identityToken, authorizationCode, appleUserId), false,
                    std::move(completion));
}

void KVConnertRestApiHandle::bindAppleBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone,
                                                                      qint64 operateType, const QString &verifyCode,
                                                                      const QString &sessionId,
                                                                      KVResponseBlock completion)
{
    // Sent without the access token, since the account is not signed in yet; the sessionId links
    // this request to the Apple ID sign-in. The order of the pairs here is irrelevant, as
    // QVariantMap sorts by key.
    sendAppleSigned(connertRestApiURL()->appleBindKorviAccountBeforeLogin(),
                    QVariantMap{{QStringLiteral("phone"), orEmpty(phone)},
                                {QStringLiteral("operateType"), operateType},
                                {QStringLiteral("areaCode"), orEmpty(area)},
                                {QStringLiteral("sessionId"), orEmpty(sessionId)},
                                {QStringLiteral("verifyCode"), orEmpty(verifyCode)}},
                    false, std::move(completion));
}

void KVConnertRestApiHandle::acquireThirdLoginStatusWithType(qint64 type, KVResponseBlock completion)
{
    // The type stays a number in the body, and the account is named only by the token that the
    // true flag adds.
    sendAppleSigned(connertRestApiURL()->thirdLoginBindStatus(), QVariantMap{{QStringLiteral("userType"), type}}, true,
                    std::move(completion));
}

void KVConnertRestApiHandle::cloudAccountUnbindAppleCompletion(KVResponseBlock completion)
{
    sendAppleSigned(connertRestApiURL()->unbindApple(), QVariant(), true, std::move(completion));
}

void KVConnertRestApiHandle::bindAppleAfterLoginCloudAccountWithIdentifyToken(const QString &identityToken,
                                                                              const QString &authorizationCode,
                                                                              const QString &appleUserId,
                                                                              KVResponseBlock completion)
{
    // Has the same body as appleJWTWithIdentifyToken; the different address and the added access
    // token make it a binding to the signed-in account.
    sendAppleSigned(connertRestApiURL()->appleBindKorviAccountAfterLogin(),
                    appleIdentity(identityToken, authorizationCode, appleUserId), true, std::move(completion));
}
