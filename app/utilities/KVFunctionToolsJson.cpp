#include "app/utilities/KVFunctionTools.h"

#include "platform/core/ObjCValue.h"
#include "sdk/core/JsonText.h"
#include "sdk/core/KVSDKTools.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

QVariant KVFunctionTools::jsonToDictionary(const QString &text)
{
    if (text.isNull())
        return {};
    return KVSDKTools::jsonToDictionary(text);
}

QVariant KVFunctionTools::jsonDataToObject(const QByteArray &data)
{
    if (data.isNull())
        return {};
    // The JSON reader takes only a dictionary or an array at the top; wrapped in a one-element
    // array, a bare value reads as well. Input that closes the wrapper early cannot also
    // balance it: it leaves trailing text or a second element, and both are refused.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson('[' + data + ']', &error);
    if (error.error != QJsonParseError::NoError || !document.isArray() || document.array().size() != 1)
        return {};
    const QJsonValue value = document.array().first();
    if (value.isNull())
        return kv::objc::null();
    return value.toVariant();
}

QString KVFunctionTools::objectTojsonString(const QVariant &object)
{
    return kv::jsonText(object);
}

QByteArray KVFunctionTools::objectToJsonData(const QVariant &object)
{
    if (kv::objc::isString(object))
        return object.toString().toUtf8();
    if (object.typeId() == QMetaType::QByteArray)
        return object.toByteArray();
    // The kit's writer decides what has a JSON form; the compact text is read back from it.
    const std::optional<QByteArray> json = KVSDKTools::jsonDictionaryToData(object);
    if (!json)
        return {};
    return QJsonDocument::fromJson(*json).toJson(QJsonDocument::Compact);
}
