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

} // namespace kv
