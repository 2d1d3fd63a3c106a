#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

// The application-wide utilities. For now it holds the JSON conversions that the page
// bridge and the page operations share. All of them keep no state and run on any thread.
class KVFunctionTools
{
public:
    // A text's JSON: the parsed dictionary or array; nil (an invalid QVariant) when the text
    // is nil, is not JSON, or holds a bare value at its top level.
    static QVariant jsonToDictionary(const QString &text);
    // Data's JSON with bare values allowed at the top level (a string, number, boolean or
    // null); nil for nil data or data that is not JSON.
    static QVariant jsonDataToObject(const QByteArray &data);
    // A text as it is, a number as its decimal text, a dictionary or array as the indented
    // JSON text, data as its UTF-8 text; "" for anything else (nil, null, a value with no
    // JSON form).
    static QString objectTojsonString(const QVariant &object);
    // A text as its UTF-8 bytes, data as it is, any other value as its compact JSON; empty
    // data when the value has no JSON form.
    static QByteArray objectToJsonData(const QVariant &object);
};
