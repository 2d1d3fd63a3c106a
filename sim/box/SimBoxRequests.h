#pragma once

#include "sim/box/SimBox.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <algorithm>
#include <optional>

// How the box's REST routes read a call and answer it: typed members of the JSON body, the
// query signature, and the success answer. Shared by the box's route files.
namespace kv::sim::boxrequest {

inline HttpResponse ok(const QVariant &data = QVariantMap())
{
    QVariantMap answer;
    answer.insert(QStringLiteral("error_code"), 0);
    answer.insert(QStringLiteral("data"), data);
    return HttpResponse::json(QJsonDocument::fromVariant(answer).toJson(QJsonDocument::Compact));
}

inline bool isText(const QVariantMap &body, const char *key)
{
    return body.value(QLatin1String(key)).typeId() == QMetaType::QString;
}

// A JSON number without a fraction; a number sent as text is not one.
inline bool isInteger(const QVariantMap &body, const char *key)
{
    const QVariant value = body.value(QLatin1String(key));
    if (value.typeId() != QMetaType::Double && value.typeId() != QMetaType::LongLong && value.typeId() != QMetaType::Int)
        return false;
    return value.toDouble() == static_cast<double>(value.toLongLong());
}

// Every raw value of a query item, as it was sent (still percent-encoded).
inline QStringList rawQueryValues(const QString &rawQuery, const QString &name)
{
    QStringList values;
    for (const QString &pair : rawQuery.split(u'&', Qt::SkipEmptyParts)) {
        const qsizetype equals = pair.indexOf(u'=');
        if ((equals < 0 ? pair : pair.left(equals)) == name)
            values.append(equals < 0 ? QString() : pair.mid(equals + 1));
    }
    return values;
}

// A query signature as the box accepts it: the Base64 of an HMAC-SHA256, with "+", "/"
// and "=" percent-encoded (a bare "+" would read as a blank).
inline bool isWellFormedSignature(const QString &raw)
{
    static const QRegularExpression shape(QStringLiteral("^(?:[A-Za-z0-9]|%2[BbFf]|%3[Dd])+$"));
    if (!shape.match(raw).hasMatch())
        return false;
    const QByteArray text = QUrl::fromPercentEncoding(raw.toLatin1()).toLatin1();
    const auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    return decoded && decoded.decoded.size() == 32 && decoded.decoded.toBase64() == text;
}

// The refusal of every box-signed call the box does not take ("error_code" 10403).
inline constexpr int kRefusedSignature = 10403;

// Whether a signed call may come through the cloud's gateway without its signature: the
// client-information sync is signed only on the box's own interface.
enum class GatewaySignature { Required, Omitted };

// The one check of every box-signed route. The box cannot check a query signature itself
// (the nonce it covers is not sent), so it takes exactly one signature, in the query, of the
// signature's form, and none in the body: a missing, doubled, misplaced or malformed one is
// refused before the route reads anything else. Empty when the call may go on.
inline std::optional<HttpResponse> signatureRefusal(const SimBox::RestRequest &request,
                                                    GatewaySignature gateway = GatewaySignature::Required)
{
    const QStringList signatures = rawQueryValues(request.http.rawQuery, QStringLiteral("ssig"));
    const bool inBody = request.body.contains(QStringLiteral("ssig"));
    // The box's own interface is under "/cloud"; the gateway hands over the bare operation path.
    const bool throughGateway = !request.http.path.startsWith(QLatin1String("/cloud/"));
    if (signatures.isEmpty() && gateway == GatewaySignature::Omitted && throughGateway)
        return std::nullopt;
    if (signatures.isEmpty())
        return SimBox::errorAnswer(kRefusedSignature, QStringLiteral("not signed"));
    if (signatures.size() > 1)
        return SimBox::errorAnswer(kRefusedSignature, QStringLiteral("signature given twice"));
    if (inBody)
        return SimBox::errorAnswer(kRefusedSignature, QStringLiteral("signature in the body"));
    if (!isWellFormedSignature(signatures.constFirst()))
        return SimBox::errorAnswer(kRefusedSignature, QStringLiteral("signature malformed"));
    return std::nullopt;
}

// The items of one page: "offset" and "len" of the body, clamped to the list.
template <typename T>
QList<T> pageOf(const QList<T> &items, qint64 offset, qint64 len)
{
    const qsizetype start = std::clamp<qint64>(offset, 0, items.size());
    const qsizetype end = std::clamp<qint64>(start + std::max<qint64>(len, 0), start, items.size());
    return items.mid(start, end - start);
}

} // namespace kv::sim::boxrequest
