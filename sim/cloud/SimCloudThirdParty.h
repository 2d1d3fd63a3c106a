#pragma once

#include "sim/common/SimHttpServer.h"

#include <QMutex>
#include <QSet>
#include <QString>

namespace kv::sim {

class SimCloud;

// The cloud's WeChat and Apple ID sign-in services for the simulated account. The WeChat
// state is signed in its body with HMAC-SHA256 keyed by the WeChat application key, which
// the test gives; the Apple ID calls are header-signed; the calls after sign-in name the
// account by the access token in the query.
class SimCloudThirdParty
{
public:
    explicit SimCloudThirdParty(SimCloud &cloud);

    // The WeChat application the state service knows.
    void setWechatApp(const QString &appId, const QString &appKey);
    // A WeChat authorisation code the service accepts.
    void addWechatCode(const QString &code);
    // An Apple identity token the service accepts.
    void addAppleIdentityToken(const QString &token);
    bool isWechatBound() const;
    bool isAppleBound() const;
    // Requests of the WeChat state refused for their signature or shape.
    int rejectedStates() const;

    static constexpr int kErrorState = 28201;
    static constexpr int kErrorCode = 28202;

private:
    HttpResponse wechatState(const HttpRequest &request);

    SimCloud &m_cloud;
    mutable QMutex m_mutex;
    QString m_wechatAppId;
    QString m_wechatKey;
    QSet<QString> m_wechatCodes;
    QSet<QString> m_states;
    QSet<QString> m_appleTokens;
    bool m_wechatBound = false;
    bool m_appleBound = false;
    int m_rejectedStates = 0;
    quint64 m_serial = 0;
};

} // namespace kv::sim
