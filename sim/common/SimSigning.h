#pragma once

#include "sim/common/SimHttpServer.h"

#include <QByteArray>
#include <QList>
#include <QString>

namespace kv::sim {

// The simulators' own signing rules, written from what the peers check and shared by them
// alone: the client's signing code is never used here, so a fault in it cannot pass its
// own check.
class SimSigning
{
public:
    // Base64 of HMAC-SHA256 of the text, keyed with the application key: the query
    // signature ("ssig") of the cloud and the engine's service signature.
    static QString querySignature(const QString &text, const QString &appKey);

    // The header signature ("X-API-SIGN"): PBKDF2-HMAC-SHA256 of prefix + body + key +
    // timestamp, salted with the key, (timestamp mod 99) + 1 rounds, 64 bytes, Base64 with
    // "-" for "+" and "_" for "/". Empty for a timestamp before 1970.
    static QByteArray headerSignature(const QString &prefix, const QByteArray &body, const QString &appKey,
                                      qint64 timestamp);

    // One item of a query as sent; "+" stays "+" (only percent-encoding is undone).
    struct QueryItem
    {
        QString name;  // decoded
        QString value; // decoded
        QString raw;   // as sent
    };
    static QList<QueryItem> queryItems(const QString &rawQuery);
    // The decoded value of the first item of that name; null when there is none.
    static QString itemValue(const QList<QueryItem> &items, const QString &name);

    // Checks a request signed in its query: "AppId" must be the application's, "nonceStr"
    // eight digits (the first not 0) and "ssig" the query signature of the request's method,
    // the JSON content type and its resource (the path and the rest of the query as sent,
    // then "?AppId=…&nonceStr=…"). On failure `reason`, when given, says why.
    static bool verifyQuerySigned(const HttpRequest &request, const QString &appId, const QString &appKey,
                                  QString *reason = nullptr);

    // Compares two signatures in a time that does not depend on where they differ.
    static bool sameBytes(const QByteArray &a, const QByteArray &b);
};

} // namespace kv::sim
