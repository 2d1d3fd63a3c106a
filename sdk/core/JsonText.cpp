#include "sdk/core/JsonText.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/KVSDKTools.h"

namespace kv {

QString jsonText(const QVariant &object)
{
    if (objc::isString(object))
        return object.toString();
    if (objc::isNumber(object))
        return objc::description(object);
    if (objc::isDictionary(object) || objc::isArray(object)) {
        const std::optional<QByteArray> json = KVSDKTools::jsonDictionaryToData(object);
        return json ? QString::fromUtf8(*json) : QStringLiteral("");
    }
    if (object.typeId() == QMetaType::QByteArray)
        return QString::fromUtf8(object.toByteArray());
    return QStringLiteral("");
}

QByteArray jsonUtf8(const QVariant &object)
{
    if (!objc::isDictionary(object) && !objc::isArray(object))
        return jsonText(object).toUtf8();
    // The writer escapes what has no UTF-8 form (a lone surrogate is written as an escape), so
    // its bytes decoded to UTF-16 and encoded again are the same bytes.
    std::optional<QByteArray> json = KVSDKTools::jsonDictionaryToData(object);
    return json ? *std::move(json) : QByteArray();
}

} // namespace kv
