#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <atomic>

// The base of every REST address table of the kit. It decides where a box call goes (the
// cloud gateway, the local end of a tunnel, or the box on the local network), gives the two
// fragments that make one address pattern serve all three routes, names the cloud servers,
// and carries the two request-signing schemes:
//  - query signing: the peer engine signs a canonical text of the request with the
//    application key, and the signature travels as the query item "ssig";
//  - header signing: a PBKDF2 key derivation over the JSON body, sent as "X-API-SIGN".
//
// Every routing getter reads the device manager at the moment of the call, so an address
// built before a tunnel change keeps its old route. All operations may run on any thread.
class KVHttpURL
{
public:
    KVHttpURL();
    virtual ~KVHttpURL();

    KVHttpURL(const KVHttpURL &) = delete;
    KVHttpURL &operator=(const KVHttpURL &) = delete;

    static KVHttpURL *shareInstance();

    // Which family of cloud servers is used: 0 the maker's servers, 1 the operator's. Every
    // URL object starts with 1.
    qint64 domanType() const { return m_domanType.load(); }
    void setDomanType(qint64 type) { m_domanType.store(type); }

    // Application credentials, from the settings.
    QString appID() const;
    QString appKey() const;

    // Cloud bases (scheme and host, no trailing slash) by server family and environment;
    // "" for an unknown family.
    QString proServersDomen() const;
    QString webDomain() const;

    // Base of every box REST address, by the first route that holds: the cloud gateway,
    // the normal tunnel, the fast tunnel, the box on the local network.
    virtual QString restApiProtocalAndDomain() const;
    // "/" through the gateway, "?opt=" otherwise.
    virtual QString optionString() const;
    // Through the gateway "?accessToken=…&deviceId=…" (values percent-encoded), else "".
    virtual QString pathQueryString() const;

    // The source token of the box connection, sent as the body field "kid"; "" when none.
    QString srcToken() const;
    // The placeholder sent as the body field "ssig" of box calls not signed in the query.
    QString ssig() const;
    // The cloud address of a box's function list.
    QString acquireJsonFile() const;

    // Query signing.
    // A nonce of eight decimal digits, the first never 0.
    QString sixNumberRandomStr() const;
    // from + (a random 32-bit number modulo (to - from + 1)), both bounds inclusive.
    quint32 getRandomNumber(quint32 from, quint32 to) const;
    // "/" + the address's path and query (after scheme, host and port) + "?" + the
    // parameters sorted by key without regard to case, "key=value" joined by "&"; the key
    // "ssig" is left out but still counts when deciding whether a pair is the last.
    QString canonicalizedResourceWithURLParameter(const QVariantMap &parameters, const QString &urlStr) const;
    // The percent-encoded signature of the string to sign built from the request's method,
    // optional content MD5, content type, optional date, optional extra headers and the
    // canonical resource. A null text means "not given".
    QString acquireSignFromRequestType(const QString &requestType, const QString &contentMd5,
                                       const QString &contentType, const QString &dateStr,
                                       const QString &canonicalizedAmzHeadersStr,
                                       const QString &canonicalizedResource) const;
    // The peer engine's signature of the text, keyed with the application key.
    QString getServiceSsig(const QString &stringToSign) const;

    // Header signing: the signature of the JSON body that is sent for these parameters
    // (the empty text when nothing is sent), at the timestamp in seconds.
    QString signWithParams(const QVariant &params, qint64 timestamp) const;
    // The same derivation over device identifier + timestamp + nonce.
    QString signWithDeviceId(const QString &deviceId, const QString &nonce, qint64 timestamp) const;

    // The current time as "EEE, d MMM yyyy HH:mm:ss 'GMT'" in English, in GMT.
    QString currentDateStr() const;

private:
    std::atomic<qint64> m_domanType{1};
};
