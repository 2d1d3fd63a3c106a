#pragma once

#include "sim/common/SimHttpServer.h"

#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace kv::sim {

class SimCloudAccount;
class SimCloudBinding;
class SimCloudMessages;
class SimCloudServices;
class SimCloudSignIn;
class SimCloudThirdParty;
class SimCloudTransfer;

// The simulated cloud: account, binding, message, share and update services and the
// gateway to the box, all on one HTTP server.
//
// Its services check the two request signatures of the client:
//  - in the query: "?AppId=…&ssig=…&nonceStr=…", where ssig is Base64 of HMAC-SHA256, keyed
//    with the application key, of "METHOD\n\napplication/json;charset=UTF-8\n\n" followed by
//    the request's path (and any other query) and "?AppId=…&nonceStr=…";
//  - in the header "X-API-SIGN", with "?appId=…&timestamp=…": PBKDF2-HMAC-SHA256 of
//    prefix + body bytes + application key + timestamp, salted with the key,
//    (timestamp mod 99) + 1 rounds, 64 bytes, Base64 with "-" for "+" and "_" for "/".
class SimCloud
{
public:
    SimCloud();
    ~SimCloud();

    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void stop();

    SimHttpServer &http() { return m_http; }
    // The account and binding services.
    SimCloudAccount &account() { return *m_account; }
    // The sign-in, binding, client-service, message-centre and WeChat/Apple ID services.
    SimCloudSignIn &signIn() { return *m_signIn; }
    SimCloudBinding &binding() { return *m_binding; }
    SimCloudServices &services() { return *m_services; }
    SimCloudMessages &messages() { return *m_messages; }
    SimCloudThirdParty &thirdParty() { return *m_thirdParty; }
    // The signed download address of shared files and the PC-NAS device identity.
    SimCloudTransfer &transfer() { return *m_transfer; }

    struct Credentials
    {
        QString appId;
        QString appKey;
        QString signPrefix;
        // Applications of the signed download address of shared files: id to signing key.
        QHash<QString, QString> downloadKeys = {};
    };
    // The application the cloud knows; until one is set, every signed request is refused.
    void setCredentials(const Credentials &credentials);
    Credentials credentials() const;

    // Access tokens the account service has given out.
    void addAccessToken(const QString &token);
    void removeAccessToken(const QString &token);
    bool isAccessToken(const QString &token) const;

    // A box the gateway and the function-list service can reach.
    struct GatewayBox
    {
        std::function<HttpResponse(const QString &operation, const HttpRequest &request)> rest;
        std::function<QVariantMap()> functionList;
    };
    void attachBox(const QString &deviceId, GatewayBox box);
    void detachBox(const QString &deviceId);

    enum class Signing {
        None,
        Query,  // "AppId", "ssig" and "nonceStr" in the query
        Header, // "X-API-SIGN" with "appId" and "timestamp" in the query
    };
    // A cloud service route; a request whose signature fails its check is answered
    // kErrorSignature and never reaches the handler.
    void route(const QByteArray &method, const QString &path, Signing signing, SimHttpServer::Handler handler);

    // The checks themselves; `reason` tells why a request failed.
    bool verifyQuerySignature(const HttpRequest &request, QString *reason = nullptr) const;
    bool verifyHeaderSignature(const HttpRequest &request, QString *reason = nullptr) const;
    // Requests refused for their signature so far.
    int rejectedSignatures() const { return m_rejected.load(); }

    // Answer codes ("code" of the JSON answer).
    static constexpr int kErrorSignature = 28001;
    static constexpr int kErrorAccessToken = 28012; // the access token is not (or no longer) accepted
    static constexpr int kErrorNoSuchDevice = 28020;

    static HttpResponse answer(int code, const QString &message, const QVariant &data = {});

private:
    std::optional<GatewayBox> box(const QString &deviceId) const;
    HttpResponse gateway(const HttpRequest &request) const;
    HttpResponse deviceFunctions(const HttpRequest &request) const;

    SimHttpServer m_http;

    mutable QMutex m_mutex; // guards the state below
    Credentials m_credentials;
    QSet<QString> m_accessTokens;
    QHash<QString, GatewayBox> m_boxes;

    mutable std::atomic<int> m_rejected{0};
    std::unique_ptr<SimCloudAccount> m_account; // routes on m_http, made last
    std::unique_ptr<SimCloudSignIn> m_signIn;
    std::unique_ptr<SimCloudBinding> m_binding;
    std::unique_ptr<SimCloudServices> m_services;
    std::unique_ptr<SimCloudMessages> m_messages;
    std::unique_ptr<SimCloudThirdParty> m_thirdParty;
    std::unique_ptr<SimCloudTransfer> m_transfer;
};

} // namespace kv::sim
