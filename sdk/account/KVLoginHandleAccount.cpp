// Token exchange, token refresh, account information and profile, and the calls about the
// boxes bound to the account.

#include "sdk/account/KVLoginHandle.h"

#include "platform/core/ObjCValue.h"
#include "platform/core/PictureCodec.h"
#include "sdk/account/LoginCallSupport.h"
#include "sdk/core/KVSDKTools.h"

#include <QDateTime>

#include <cmath>

using kv::login::failLocally;
using kv::login::orEmpty;

// Null and empty tokens both count as signed out. Some calls test this before sending and fail
// locally; others send the token through orEmpty and leave the verdict to the server.
bool KVLoginHandle::hasAccessToken() const
{
    return !accessToken().isEmpty();
}

// Puts the app id and a fresh nonce in the query and signs them together with the address and the
// verb. The verb is part of the signed text, so it must match the method number given to
// startRequestURL: sendQuerySigned pairs "POST" with 0, logoutWithComplation pairs "GET" with 1.
// The body is not handed to the signing call, so a change there does not alter the signature.
QUrl KVLoginHandle::querySigned(const QString &address, const QString &method) const
{
    const std::shared_ptr<KVLoginURL> urls = loginURL();
    const QString appId = urls->appID();
    // Drawn once and kept, because the same nonce must stand both in the signed resource and in
    // the final URL; a second draw could differ from what was signed.
    const QString nonce = urls->sixNumberRandomStr();
    const QVariantMap query{{QStringLiteral("AppId"), appId}, {QStringLiteral("nonceStr"), nonce}};
    const QString resource = urls->canonicalizedResourceWithURLParameter(query, address);
    const QString ssig = urls->acquireSignFromRequestType(method, QString(), contentType(), QString(),
                                                          QString(), resource);
    // The signature comes percent-encoded; the other two are plain letters and digits.
    return QUrl(address + QStringLiteral("?AppId=") + appId + QStringLiteral("&ssig=") + ssig
                    + QStringLiteral("&nonceStr=") + nonce,
                QUrl::StrictMode);
}

// The usual way out for calls whose signature travels in the URL. The cookie is handed on
// separately, and the body goes along unsigned.
void KVLoginHandle::sendQuerySigned(const QString &address, const QVariantMap &body, KVResponseBlock responseBlock,
                                    const QString &cookie)
{
    startRequestURL(querySigned(address, QStringLiteral("POST")), 0, body, QString(), QString(), cookie,
                    std::move(responseBlock));
}

// The second signing scheme: the signature covers the app key, the body text and the time, and is
// handed to startRequestURL as an argument of its own instead of joining the query. Unlike
// querySigned it depends on the body, so the body must be complete before this is called.
void KVLoginHandle::sendHeaderSigned(const QString &address, qint64 method, const QVariantMap &body,
                                     KVResponseBlock responseBlock)
{
    const std::shared_ptr<KVLoginURL> urls = loginURL();
    // Read once, in whole seconds, since the number signed and the number in the URL have to be
    // equal for the signature to be recomputed.
    const qint64 timestamp = QDateTime::currentSecsSinceEpoch();
    // The signature covers exactly the bytes sent: an empty body is sent as nothing and
    // signed as the empty text.
    const QByteArray bytes = body.isEmpty() ? QByteArray() : KVSDKTools::jsonDictionaryToData(body).value_or(QByteArray());
    // The map, not these bytes, is passed on below, so the send core has to serialise it exactly
    // as jsonDictionaryToData does or the signature will not fit what is sent.
    const QString sign = KVSDKTools::signRequestParaWithAppSecret(urls->appKey(), QString::fromUtf8(bytes), timestamp);
    // The query key is "appId" here but "AppId" in querySigned; the two schemes are not
    // interchangeable.
    const QUrl url(address + QStringLiteral("?appId=") + kv::login::queryValue(urls->appID())
                   + QStringLiteral("&timestamp=") + QString::number(timestamp));
    startRequestURL(url, method, body, QString(), QString(), QString(), sign, std::move(responseBlock));
}

void KVLoginHandle::exchangeTokenByTARNToken(const QString &token, KVResponseBlock responseBlock)
{
    sendHeaderSigned(loginURL()->exchangeTokenByTARNToken(), 0, {{QStringLiteral("token"), orEmpty(token)}},
                     std::move(responseBlock));
}

// Hands the answer straight to the block. This method does not store a new token in the handle
// itself.
void KVLoginHandle::acquireAccessTokenByRefreshToken(const QString &refreshToken, KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->oauth2AccessToken(), {{QStringLiteral("refreshToken"), orEmpty(refreshToken)}},
                    std::move(responseBlock));
}

// Identifies the account by the token in the body and uses the plain address, without either
// signing scheme.
void KVLoginHandle::acquireDeviceAccountInfoWithUserId(const QString &userId, KVResponseBlock responseBlock)
{
    if (!hasAccessToken())
        return failLocally(responseBlock);
    QVariantMap body{{QStringLiteral("ak"), accessToken()}};
    // Null and empty differ here: a null id leaves the key out of the body, while an empty one is
    // sent as an empty value.
    if (!userId.isNull())
        body.insert(QStringLiteral("userId"), userId);
    startRequestURL(QUrl(loginURL()->acquireDeviceAccountInfoFromUserid()), 0, body, QString(), QString(), QString(),
                    std::move(responseBlock));
}

// Sends just the fields the caller supplied. A null argument is left out of the body, whereas an
// empty string goes out as an empty value, so callers must pass null for a field they do not mean
// to touch.
void KVLoginHandle::upDateDeviceAccountInfoWithNickName(const QString &nickName, const QString &iconPath,
                                                        KVResponseBlock responseBlock)
{
    if (!hasAccessToken())
        return failLocally(responseBlock);
    QVariantMap body{{QStringLiteral("ak"), accessToken()}};
    if (!nickName.isNull())
        body.insert(QStringLiteral("nickname"), nickName);
    if (!iconPath.isNull())
        body.insert(QStringLiteral("uesrImage"), iconPath);
    startRequestURL(QUrl(loginURL()->upDateDeviceAccountInfo()), 0, body, QString(), QString(), QString(),
                    std::move(responseBlock));
}

// Encodes the picture as JPEG at its own size, then shrinks its pixel size step by step until the
// bytes fit. The last codec argument stays 100 throughout, so the dimensions alone bring the size
// down. The result is empty without a codec or for a picture whose size cannot be read. The limit
// is a goal rather than a guarantee: when no further step is possible, the last good encoding is
// returned even if it is larger.
QByteArray KVLoginHandle::avatarUploadBytes(const QByteArray &picture, qint64 limitBytes)
{
    const std::shared_ptr<kv::PictureCodec> codec = kv::PictureCodec::installed();
    if (!codec)
        return {};
    const std::optional<QSize> size = codec->pictureSize(picture);
    if (!size || size->isEmpty())
        return {};
    // Always JPEG: the upload names its part ".jpg" and "image/jpg".
    QByteArray bytes = codec->scaledJpeg(picture, *size, 100);
    QSize current = *size;
    // No byte count is -1, so the equality test cannot end the loop before its first pass.
    qint64 previous = -1;
    // A pass that leaves the byte count unchanged also ends the loop; without that test a picture
    // that stops shrinking would keep it running forever.
    while (bytes.size() > limitBytes && bytes.size() != previous) {
        previous = bytes.size();
        // Byte size grows roughly with the pixel area, so each side is scaled by the square root
        // of the byte ratio. With a limit of 500000 and 2000000 bytes now, the ratio is 0.25 and
        // the factor 0.5, which turns 1600x1200 into 800x600.
        const float factor = std::sqrt(static_cast<float>(static_cast<double>(limitBytes) / static_cast<double>(previous)));
        // The casts cut off the fraction, so a side of 1001 at factor 0.5 becomes 500.
        const QSize next(static_cast<int>(static_cast<float>(current.width()) * factor),
                         static_cast<int>(static_cast<float>(current.height()) * factor));
        // A thin picture can lose a side altogether: 1000x1 at factor 0.5 gives 500x0, which
        // counts as empty and must not reach the codec.
        if (next.isEmpty())
            break;
        // Works from the previous JPEG, not from the original picture. The result is kept apart
        // until it is known to be non-empty, so a failed pass does not destroy the last good
        // bytes.
        QByteArray smaller = codec->scaledJpeg(bytes, next, 100);
        if (smaller.isEmpty())
            break;
        // Bytes and dimensions must advance together, because the next factor is derived from the
        // one and applied to the other.
        bytes = std::move(smaller);
        current = next;
    }
    return bytes;
}

void KVLoginHandle::upDateDeviceAccountIconWithIcon(const QByteArray &icon, KVResponseBlock responseBlock)
{
    if (!hasAccessToken())
        return failLocally(responseBlock);
    // Empty bytes stand for every way the conversion can fail, so one test below keeps an unusable
    // picture from being sent.
    const QByteArray bytes = avatarUploadBytes(icon);
    if (bytes.isEmpty())
        return failLocally(responseBlock);
    // The body is the picture itself and has no room for an "ak" field, so the token goes into the
    // query and has to be encoded for it.
    const QUrl url(loginURL()->upDateDeviceAccountIcon() + QStringLiteral("?ak=") + kv::login::queryValue(accessToken()));
    startRequestURL(url, 0, bytes, QString(), QString(), QString(), std::move(responseBlock));
}

void KVLoginHandle::upDateDeviceAccountBidPhoneNumber(const QString &phoneNumber, const QString &area,
                                                      const QString &pinStr, KVResponseBlock responseBlock)
{
    if (!hasAccessToken())
        return failLocally(responseBlock);
    // The area is sent without its plus sign: "+86" goes out as "86".
    const QVariantMap body{{QStringLiteral("ak"), accessToken()},
                           {QStringLiteral("area"), orEmpty(area).remove(u'+')},
                           {QStringLiteral("phone"), orEmpty(phoneNumber)},
                           {QStringLiteral("verifyCode"), orEmpty(pinStr)}};
    // Sends the handle's own cookie, where the sign-in flows send the one kept in their form.
    startRequestURL(QUrl(loginURL()->upDateDeviceAccountBidPhoneNumber()), 0, body, QString(), QString(), cookie(),
                    std::move(responseBlock));
}

void KVLoginHandle::acquireDeviceInfoWithBcCode(const QString &bcCode, KVResponseBlock responseBlock)
{
    if (bcCode.isEmpty())
        return failLocally(responseBlock);
    sendQuerySigned(loginURL()->acquireDeviceInfoFromBcCode(), {{QStringLiteral("bc"), bcCode}},
                    std::move(responseBlock));
}

// Checks only that the value is an array; its elements are passed on unexamined.
void KVLoginHandle::getDeviceOnlineWithDeviceList(const QVariant &deviceList, KVResponseBlock responseBlock)
{
    if (!kv::objc::isArray(deviceList))
        return failLocally(responseBlock);
    sendQuerySigned(loginURL()->deviceOnlineStatus(), {{QStringLiteral("device_list"), deviceList}},
                    std::move(responseBlock));
}

// Not stopped locally when signed out: the token then goes out as an empty text and the answer
// comes from the server.
void KVLoginHandle::proGetCloudAccountBindDeviceListComplation(KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->acquireBindDeviceList(), {{QStringLiteral("ak"), orEmpty(accessToken())}},
                    std::move(responseBlock));
}

void KVLoginHandle::deviceBindCloudAccountStatuWithUserId(const QString &userId, const QString &deviceId,
                                                          const QString &deviceType, qint32 bindType,
                                                          KVResponseBlock responseBlock)
{
    QVariantMap body{{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("userId"), orEmpty(userId)},
                     {QStringLiteral("deviceId"), orEmpty(deviceId)},
                     {QStringLiteral("deviceType"), orEmpty(deviceType)}};
    const std::shared_ptr<KVLoginURL> urls = loginURL();
    // A negative bindType means no particular type was asked for: the V2 address is used with a
    // fixed user name. Zero and above are real values, so 0 goes to the other address as bindType
    // 0.
    if (bindType < 0) {
        body.insert(QStringLiteral("userName"), QStringLiteral("admin"));
        sendQuerySigned(urls->deviceBindCloudAccountStatuV2(), body, std::move(responseBlock));
    } else {
        body.insert(QStringLiteral("bindType"), bindType);
        sendQuerySigned(urls->deviceBindCloudAccountStatu(), body, std::move(responseBlock));
    }
}

void KVLoginHandle::currentDeviceBindCloudAccountList(const QString &deviceId, const QString &deviceType,
                                                      KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->deviceBindCloudAccountList(),
                    {{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("deviceId"), orEmpty(deviceId)},
                     {QStringLiteral("deviceType"), orEmpty(deviceType)}},
                    std::move(responseBlock));
}

// Needs no local token either; each missing argument is sent as an empty text, so the body has the
// same four keys on every call.
void KVLoginHandle::acquireDeviceAccessToken(const QString &deviceId, const QString &deviceType,
                                             const QString &uniqueKey, KVResponseBlock responseBlock)
{
    sendQuerySigned(loginURL()->acquireDeviceAccessToken(),
                    {{QStringLiteral("ak"), orEmpty(accessToken())},
                     {QStringLiteral("deviceId"), orEmpty(deviceId)},
                     {QStringLiteral("deviceType"), orEmpty(deviceType)},
                     {QStringLiteral("client_unique_key"), orEmpty(uniqueKey)}},
                    std::move(responseBlock));
}
