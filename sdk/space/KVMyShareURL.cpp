/*
 * Builds each address as text from a base, a path and a query, then wraps it in a QUrl. Box
 * operations share deviceAddress and cloud operations share cloudAddress, while the two WeChat
 * addresses read their base from the settings. Bases and the account's token are asked for at
 * every call, so build an address for each request and do not keep it.
 */
#include "sdk/space/KVMyShareURL.h"

#include "config/KVConfig.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/device/DeviceRestSupport.h"

using kv::devicerest::encoded;

// The operation follows optionString() directly, so any separator between them has to come from
// there.
QUrl KVMyShareURL::deviceAddress(const QString &operation) const
{
    return QUrl(restApiProtocalAndDomain() + QStringLiteral("/v1/basic/file") + optionString() + operation
                + pathQueryString());
}

// The path must bring its leading slash and no query of its own, because the question mark is
// added here.
QUrl KVMyShareURL::cloudAddress(const QString &path) const
{
    return QUrl(proServersDomen() + path + QStringLiteral("?accessToken=")
                + encoded(KVLoginHandle::loginHandle()->accessToken()));
}

QUrl KVMyShareURL::createShare() const { return deviceAddress(QStringLiteral("create_share")); }
QUrl KVMyShareURL::getShare() const { return deviceAddress(QStringLiteral("get_share")); }
QUrl KVMyShareURL::getSharePro() const { return deviceAddress(QStringLiteral("get_share_pro")); }
QUrl KVMyShareURL::cancelShare() const { return deviceAddress(QStringLiteral("cancel_share")); }

QUrl KVMyShareURL::createShareV2() const { return cloudAddress(QStringLiteral("/share/api/v2/createShare")); }
QUrl KVMyShareURL::deleteShareV2() const { return cloudAddress(QStringLiteral("/share/api/v2/deleteShare")); }
// The capital in "/Share/" is deliberate to keep: URL paths are case-sensitive.
QUrl KVMyShareURL::deleteShare() const { return cloudAddress(QStringLiteral("/Share/api/korvi/v1/deleteShare")); }
QUrl KVMyShareURL::getFriends() const { return cloudAddress(QStringLiteral("/pshare/api/v1/getFriends")); }
QUrl KVMyShareURL::addFriend() const { return cloudAddress(QStringLiteral("/pshare/api/v1/addFriend")); }
QUrl KVMyShareURL::delFriend() const { return cloudAddress(QStringLiteral("/pshare/api/v1/delFriend")); }
QUrl KVMyShareURL::searchUserByPhone() const { return cloudAddress(QStringLiteral("/user/v1/searchUserByPhone")); }
QUrl KVMyShareURL::createParticularShare() const
{
    return cloudAddress(QStringLiteral("/pshare/api/v1/createParticularShare"));
}
QUrl KVMyShareURL::getParticularShareUsers() const
{
    return cloudAddress(QStringLiteral("/pshare/api/v1/getParticularShareUsers"));
}

// One arg() call fills both places. Chained calls would go wrong when the encoded appId contains
// "%2F", as its "%2" would be taken for the second placeholder.
QUrl KVMyShareURL::wechatToken(const QString &appId, const QString &secret) const
{
    return QUrl(KVConfig::instance().string(QStringLiteral("servers/wechat.api"))
                + QStringLiteral("/cgi-bin/token?grant_type=client_credential&appid=%1&secret=%2")
                      .arg(encoded(appId), encoded(secret)));
}

// This is the caller's WeChat token, not the account's, and the parameter is spelled access_token
// here.
QUrl KVMyShareURL::wechatCode(const QString &accessToken) const
{
    return QUrl(KVConfig::instance().string(QStringLiteral("servers/wechat.api"))
                + QStringLiteral("/wxa/getwxacodeunlimit?access_token=") + encoded(accessToken));
}
