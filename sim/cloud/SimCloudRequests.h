#pragma once

#include "sim/cloud/SimCloud.h"
#include "sim/common/SimHttpServer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QUrl>
#include <QVariantMap>

#include <cmath>
#include <optional>

// How the cloud's services read a request: the JSON object body, its typed members and the
// access token of the query. Shared by the services of the simulated cloud.
namespace kv::sim::cloudrequest {

inline constexpr int kErrorParameter = 28003;

// The body as the services read it: a JSON object, or nothing usable.
inline std::optional<QJsonObject> jsonObject(const HttpRequest &request)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

inline std::optional<QVariantMap> jsonBody(const HttpRequest &request)
{
    const auto object = jsonObject(request);
    return object ? std::optional<QVariantMap>(object->toVariantMap()) : std::nullopt;
}

inline bool isText(const QVariantMap &body, const QString &key)
{
    return body.value(key).typeId() == QMetaType::QString;
}

inline QString text(const QVariantMap &body, const QString &key)
{
    return isText(body, key) ? body.value(key).toString() : QString();
}

inline bool isText(const QJsonObject &body, const QString &key)
{
    return body.value(key).isString();
}

inline QString text(const QJsonObject &body, const QString &key)
{
    return body.value(key).toString();
}

// A JSON number without a fraction; a number sent as text is not one.
inline bool isInteger(const QJsonObject &body, const QString &key)
{
    const QJsonValue value = body.value(key);
    return value.isDouble() && std::floor(value.toDouble()) == value.toDouble();
}

inline qint64 integer(const QJsonObject &body, const QString &key)
{
    return static_cast<qint64>(body.value(key).toDouble());
}

// Every key present and a text.
inline bool hasTexts(const QJsonObject &body, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (!isText(body, QString::fromLatin1(key)))
            return false;
    }
    return true;
}

inline HttpResponse badParameter(const QString &what)
{
    return SimCloud::answer(kErrorParameter, QStringLiteral("bad parameter: ") + what);
}

inline QString queryValue(const HttpRequest &request, const QString &name)
{
    return request.query().queryItemValue(name, QUrl::FullyDecoded);
}

} // namespace kv::sim::cloudrequest
