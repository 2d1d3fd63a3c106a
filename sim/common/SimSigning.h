#pragma once

#include <QByteArray>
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

    // Compares two signatures in a time that does not depend on where they differ.
    static bool sameBytes(const QByteArray &a, const QByteArray &b);
};

} // namespace kv::sim
