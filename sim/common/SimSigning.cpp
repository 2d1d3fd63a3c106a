/*
 * Checks and produces two kinds of request signature, both keyed by the application's key. For a
 * signed query, the raw query is split into items, the three signing parameters are looked up, and
 * the signed text is rebuilt from the remaining items and compared with the signature received.
 * The header signature is only computed here, from a body and a timestamp. No state is kept
 * between calls, so a repeated nonce is not noticed.
 */
#include "sim/common/SimSigning.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QPasswordDigestor>
#include <QRegularExpression>
#include <QUrl>

namespace kv::sim {

namespace {

bool fail(QString *reason, const QString &why)
{
    // Written only on failure; after a success the caller's text is unchanged.
    if (reason)
        *reason = why;
    return false;
}

} // namespace

QList<SimSigning::QueryItem> SimSigning::queryItems(const QString &rawQuery)
{
    QList<QueryItem> items;
    for (const QString &raw : rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = raw.indexOf(u'=');
        const QString name = equals < 0 ? raw : raw.left(equals);
        const QString value = equals < 0 ? QString() : raw.mid(equals + 1);
        // Splitting comes before decoding, so an encoded %26 or %3D stays inside its value. A
        // literal '+' is not turned into a space, which matters for Base64.
        items.append({QUrl::fromPercentEncoding(name.toUtf8()), QUrl::fromPercentEncoding(value.toUtf8()), raw});
    }
    return items;
}

QString SimSigning::itemValue(const QList<QueryItem> &items, const QString &name)
{
    // The first item of a repeated name wins; an absent name and an empty value look alike.
    for (const QueryItem &item : items) {
        if (item.name == name)
            return item.value;
    }
    return {};
}

bool SimSigning::verifyQuerySigned(const HttpRequest &request, const QString &appId, const QString &appKey,
                                   QString *reason)
{
    // Without this, an empty appId would equal the empty value of a missing AppId.
    if (appId.isEmpty() || appKey.isEmpty())
        return fail(reason, QStringLiteral("no application is known"));
    const QList<QueryItem> items = queryItems(request.rawQuery);
    const QString nonce = itemValue(items, QStringLiteral("nonceStr"));
    const QString signature = itemValue(items, QStringLiteral("ssig"));
    if (itemValue(items, QStringLiteral("AppId")) != appId)
        return fail(reason, QStringLiteral("unknown application"));
    static const QRegularExpression nonceShape(QStringLiteral("^[1-9][0-9]{7}$"));
    if (!nonceShape.match(nonce).hasMatch())
        return fail(reason, QStringLiteral("the nonce is not eight digits"));
    if (signature.isEmpty())
        return fail(reason, QStringLiteral("no signature"));

    // The signed resource: the path and the rest of the query as sent, then the signing
    // parameters in their order.
    QStringList rest;
    for (const QueryItem &item : items) {
        if (item.name != QLatin1String("AppId") && item.name != QLatin1String("nonceStr")
            && item.name != QLatin1String("ssig"))
            rest.append(item.raw);
    }
    const qsizetype question = request.target.indexOf(u'?');
    QString resource = question < 0 ? request.target : request.target.left(question);
    if (!rest.isEmpty())
        resource += u'?' + rest.join(u'&');
    // The second '?' is part of the signed text: /a?x=1&AppId=k&nonceStr=12345678&ssig=s gives
    // /a?x=1?AppId=k&nonceStr=12345678.
    resource += QStringLiteral("?AppId=") + appId + QStringLiteral("&nonceStr=") + nonce;
    const QString stringToSign = QString::fromLatin1(request.method)
        + QStringLiteral("\n\napplication/json;charset=UTF-8\n\n") + resource;

    const QString expected = querySignature(stringToSign, appKey);
    if (!sameBytes(expected.toUtf8(), signature.toUtf8()))
        return fail(reason, QStringLiteral("the signature does not match"));
    return true;
}

QString SimSigning::querySignature(const QString &text, const QString &appKey)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(text.toUtf8(), appKey.toUtf8(), QCryptographicHash::Sha256).toBase64());
}

QByteArray SimSigning::headerSignature(const QString &prefix, const QByteArray &body, const QString &appKey,
                                       qint64 timestamp)
{
    // A negative remainder could bring the rounds to zero or below: -1 would give 0.
    if (timestamp < 0)
        return {};
    // Between 1 and 99 rounds: timestamp 1000 leaves 10, so 11.
    const qint64 rounds = timestamp % 99 + 1;
    const QByteArray password = prefix.toUtf8() + body + appKey.toUtf8() + QByteArray::number(timestamp);
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, password, appKey.toUtf8(),
                                                              static_cast<int>(rounds), 64);
    QByteArray signature = key.toBase64();
    signature.replace('+', '-');
    signature.replace('/', '_');
    return signature;
}

bool SimSigning::sameBytes(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    // Differences are gathered over the full length, so the time taken does not tell where the
    // first one lies.
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

} // namespace kv::sim
