#pragma once

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVHttpURL.h"
#include "sdk/core/KVResponseInfo.h"

#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>

#include <limits>

namespace kv::devicerest {

// A value appended to a query, percent-encoded so that "&" or "#" in it cannot end it early.
inline QString encoded(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// A box address signed in its query with the application's key: "&ssig=" and the signature
// of a JSON POST to it appended.
inline QUrl querySignedAddress(const KVHttpURL &urls, const QString &address)
{
    QVariantMap parameters;
    parameters.insert(QStringLiteral("AppId"), urls.appID());
    parameters.insert(QStringLiteral("nonceStr"), urls.sixNumberRandomStr());
    const QString resource = urls.canonicalizedResourceWithURLParameter(parameters, address);
    const QString signature =
        urls.acquireSignFromRequestType(QStringLiteral("POST"), QString(),
                                        QStringLiteral("application/json;charset=UTF-8"), QString(), QString(),
                                        resource);
    return QUrl(address + QStringLiteral("&ssig=") + signature);
}

// -10001 at once, on the main queue, for a call that cannot be built.
inline void refuseCall(KVResponseBlock completion)
{
    if (!completion)
        return;
    kv::MainQueue::post([completion = std::move(completion)] {
        auto response = std::make_shared<KVResponseInfo>();
        response->responseCode = -10001;
        response->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
        completion(response);
    });
}

// "" for a missing text argument that the call may send empty.
inline QString orEmpty(const QString &value)
{
    return value.isNull() ? QStringLiteral("") : value;
}

// The data of a successful answer when it is an object.
inline bool successObject(const KVResponseInfoPtr &response, QVariantMap *data)
{
    if (response->responseCode != 0 || !kv::objc::isDictionary(response->responseData))
        return false;
    *data = response->responseData.toMap();
    return true;
}

// The data of an answer as an object; empty when it is anything else.
inline QVariantMap dataMap(const KVResponseInfoPtr &response)
{
    return kv::objc::isDictionary(response->responseData) ? response->responseData.toMap() : QVariantMap();
}

// A capacity the box sends in KiB, in bytes: negatives read 0 and a product past the
// field's range stays at its largest value.
template <typename T>
T kibToBytes(const QVariant &value)
{
    const double asNumber = kv::objc::isNumber(value) ? value.toDouble() : 0.0;
    if (asNumber < 0 || (kv::objc::isString(value) && value.toString().trimmed().startsWith(u'-')))
        return 0;
    const quint64 kib = kv::objc::unsignedLongLongValue(value);
    const quint64 limit = static_cast<quint64>(std::numeric_limits<T>::max());
    if (kib > limit / 1024)
        return static_cast<T>(limit);
    return static_cast<T>(kib * 1024);
}

// An unscaled unsigned size; a negative one reads 0 rather than wrapping round.
inline quint64 unsignedSize(const QVariant &value)
{
    if (kv::objc::isNumber(value) && value.toDouble() < 0)
        return 0;
    if (kv::objc::isString(value) && value.toString().trimmed().startsWith(u'-'))
        return 0;
    return kv::objc::unsignedLongLongValue(value);
}

} // namespace kv::devicerest
