#pragma once

#include "sim/common/SimHttpServer.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariantMap>

namespace kv::sim {

class SimCloud;

// The cloud's account service: the exchange of the host's service token for cloud
// tokens, the token refresh, the account's profile, avatar and phone number, and the
// binding service's view of the account's boxes (look-up by binding code, online status,
// bound lists, bind status and the box access token). Every route checks its signature
// and the account's access token as the real service does.
class SimCloudAccount
{
public:
    explicit SimCloudAccount(SimCloud &cloud);

    struct Account
    {
        QString userId = QStringLiteral("10001");
        QString phone = QStringLiteral("13800000000");
        QString area = QStringLiteral("86");
        QString nickName = QStringLiteral("simulated");
        QString userImage;
        QString verifyCode = QStringLiteral("246810"); // the SMS code the phone change expects
    };
    // One box bound to the account.
    struct Box
    {
        QString deviceId;
        QString deviceType = QStringLiteral("Q7");
        QString bc;          // binding code
        QString uuid;        // tunnel identifier
        QString deviceName = QStringLiteral("box");
        QString deviceNickName;
        QString mac;
        int status = 1;      // 1 online
        qint64 kid = 0;      // the box's source token handed out by "devAccessToken"
        int bindCode = 28011; // what "accountIsBind" answers: 28009 unbound, 28011, or 0
    };

    void setAccount(const Account &account);
    Account account() const;
    void setBox(const Box &box);
    Box box() const;

    // A service token the host may exchange; each exchange hands out a fresh access and
    // refresh token.
    void addServiceToken(const QString &token);
    // A refresh token the refresh accepts.
    void addRefreshToken(const QString &token);
    // Cookies ("name=value") every answer of the account service sets, in order; the phone
    // change requires the last of them in its Cookie field.
    void setAnswerCookies(const QList<QByteArray> &cookies);

    // The last access and refresh token handed out.
    QString lastAccessToken() const;
    QString lastRefreshToken() const;
    // The last avatar picture received.
    QByteArray lastAvatar() const;

    static constexpr int kErrorServiceToken = 28002;
    static constexpr int kErrorParameter = 28003;
    static constexpr int kErrorRefreshToken = 28015;
    static constexpr int kErrorCookie = 28016;
    static constexpr int kErrorVerifyCode = 28017;
    static constexpr int kUnbound = 28009;

private:
    HttpResponse withCookies(HttpResponse response) const;
    HttpResponse issueTokens();
    HttpResponse userInfo(const QVariantMap &body) const;
    HttpResponse updateUserInfo(const QVariantMap &body);
    HttpResponse uploadImage(const HttpRequest &request);
    HttpResponse updateUserPhone(const HttpRequest &request, const QVariantMap &body) const;
    HttpResponse accountIsBind(const QVariantMap &body, bool version2) const;
    QVariantMap boxEntry() const;

    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    Account m_account;
    Box m_box;
    QSet<QString> m_serviceTokens;
    QSet<QString> m_refreshTokens;
    QList<QByteArray> m_cookies;
    QString m_lastAccess;
    QString m_lastRefresh;
    QByteArray m_lastAvatar;
    quint64 m_issued = 0;
};

} // namespace kv::sim
