#pragma once

#include "sdk/core/KVResponseInfo.h"

#include <QByteArray>
#include <QList>
#include <QNetworkCookie>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <functional>
#include <optional>

// The base of every REST handle of the kit, and the one road by which the kit talks REST
// to the box and the cloud. A send turns an address, a method and parameters into one HTTP
// request on the process-wide network session (one network thread with its own
// QNetworkAccessManager), maps whatever comes back (nothing, a failure, JSON, other text,
// a picture) to one KVResponseInfo on that thread, appends the exchange to the user log and
// hands the answer to the completion on the main queue, exactly once. There is no retry.
//
// Certificates are verified: a TLS failure fails the request. Time-outs and the largest
// accepted answer are settings ("rest/…").
class KVHttpHandle
{
public:
    static KVHttpHandle *shareInstance();
    virtual ~KVHttpHandle();

    KVHttpHandle(const KVHttpHandle &) = delete;
    KVHttpHandle &operator=(const KVHttpHandle &) = delete;

    // Method 0 sends a JSON POST of the parameters (with the box fields "kid" and "ssig"
    // where the address calls for them); any other method a GET without a body.
    void requestURL(const QUrl &url, qint64 method, const QVariantMap &params, KVResponseBlock responseBlock);

    // The send of header-signed cloud calls: a JSON POST of the parameters (nothing when
    // params is invalid), with codeSign as "X-API-SIGN" when it is not null. Only method 0
    // exists; any other method fails at once with -10001. A reply that is not HTTP 200 with
    // a JSON object fails.
    void proRequestURL(const QUrl &url, qint64 method, const QVariant &params, const QString &codeSign,
                       KVResponseBlock responseBlock);

    // The box's function list from the cloud, for the given account access token.
    void getDeviceJsonFileWithCloudAccountAccessToken(const QString &accessToken, const QString &deviceId,
                                                      KVResponseBlock completion);
    // The function list from the box itself, over the current route (the fast tunnel wins
    // when both tunnels are open).
    void oldGetDeviceJsonFileCompletion(KVResponseBlock completion);
    // The same for a given address ("127.0.0.1" means the open tunnel).
    void getDeviceJsonFileWithDeviceIp(const QString &deviceIp, KVResponseBlock completion);

    // One finished exchange as the answer mapping sees it.
    struct Exchange
    {
        enum class Failure {
            None,     // an HTTP answer arrived (any status)
            TimedOut, // nothing arrived within the time-out
            Tls,      // the server's certificate or the TLS handshake was refused
            TooLarge, // the answer passed the largest accepted size
            Redirect, // redirected to another origin (not followed) or in circles
            Other,    // refused, unreachable, closed, not HTTP, …
        };

        QUrl url;
        QVariant requestBody; // the body sent, as a dictionary, for the log; nil for none
        int httpStatus = 0;   // 0 when no HTTP answer arrived
        QByteArray data;      // the answer's body; empty when none arrived
        Failure failure = Failure::None;
        int errorCode = 0;    // the network layer's code, 0 without a failure
        QString errorText;    // its description, null without a failure
        QList<QNetworkCookie> cookies; // the answer's Set-Cookie fields, in order
    };
    // The mapping of the plain send and of the header-signed send. Both run on the network
    // thread and write the user log; they are public so their cost can be measured alone.
    static KVResponseInfoPtr responseForExchange(const Exchange &exchange);
    static KVResponseInfoPtr signedResponseForExchange(const Exchange &exchange);

protected:
    KVHttpHandle();

    // One request of a subclass's own send core on the same network thread: a POST of body
    // (an empty body when nullopt) or a GET, failing as timed out after timeoutMs of
    // silence and as too large past the answer size setting. mapping turns the exchange
    // into the answer on the network thread; the completion gets it on the main queue.
    struct RawRequest
    {
        QNetworkRequest request;
        bool post = false;
        std::optional<QByteArray> body;
        int timeoutMs = 60000;
        QVariant requestBody; // for the log
    };
    using ExchangeMapping = std::function<KVResponseInfoPtr(const Exchange &exchange)>;
    static void sendRaw(RawRequest raw, ExchangeMapping mapping, KVResponseBlock completion);
};
