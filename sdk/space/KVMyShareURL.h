#pragma once

#include "sdk/core/KVHttpURL.h"

#include <QString>
#include <QUrl>

// Addresses of the share services. The box's own share links ("/v1/basic/file") take the
// route of the moment (gateway, tunnel or local network); the cloud's share, friend and user
// services take the cloud base and the signed-in account's access token. The WeChat public
// interface's two addresses live here too, on the configured WeChat base.
class KVMyShareURL : public KVHttpURL
{
public:
    KVMyShareURL() = default;

    // Device shares.
    QUrl createShare() const;
    QUrl getShare() const;
    QUrl getSharePro() const;
    QUrl cancelShare() const;

    // Cloud shares, friends and users.
    QUrl createShareV2() const;
    QUrl deleteShareV2() const;
    QUrl deleteShare() const;
    QUrl getFriends() const;
    QUrl addFriend() const;
    QUrl delFriend() const;
    QUrl searchUserByPhone() const;
    QUrl createParticularShare() const;
    QUrl getParticularShareUsers() const;

    // The WeChat access token of an application, and the mini-program code for a token.
    QUrl wechatToken(const QString &appId, const QString &secret) const;
    QUrl wechatCode(const QString &accessToken) const;

private:
    QUrl deviceAddress(const QString &operation) const;
    QUrl cloudAddress(const QString &path) const;
};
