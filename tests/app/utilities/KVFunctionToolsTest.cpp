/*
 * Checks how KVFunctionTools turns JSON into QVariants and QVariants back into JSON. The two
 * readers differ at the top level: jsonToDictionary accepts only an object or an array, while
 * jsonDataToObject accepts bare values as well. The two writers differ too: text comes out
 * indented and a bare number is written, data comes out compact and a bare number gives nothing.
 * Failure shows as an invalid QVariant or as empty output.
 */
#include "app/utilities/KVFunctionTools.h"

#include "platform/core/ObjCValue.h"

#include <QDate>

#include <gtest/gtest.h>

namespace {

TEST(FunctionToolsJson, TextToDictionaryOrArray)
{
    EXPECT_EQ(KVFunctionTools::jsonToDictionary(QStringLiteral("{\"a\":[1,\"中\"]}")),
              QVariant(QVariantMap{{QStringLiteral("a"), QVariantList{1, QStringLiteral("中")}}}));
    EXPECT_EQ(KVFunctionTools::jsonToDictionary(QStringLiteral("[true]")), QVariant(QVariantList{true}));
    // Complete JSON scalars such as `1` are refused along with null, empty, cut-off and trailing
    // text.
    for (const QString &bad : {QString(), QStringLiteral(""), QStringLiteral("1"), QStringLiteral("\"a\""),
                               QStringLiteral("{\"a\":"), QStringLiteral("{} x")})
        EXPECT_FALSE(KVFunctionTools::jsonToDictionary(bad).isValid()) << bad.toStdString();
}

// A bare value is read inside a one-element array, so a parse that succeeds is not enough: `1,2`
// becomes the valid array [1,2] and has to be refused for its two elements.
TEST(FunctionToolsJson, DataToObjectTakesBareValues)
{
    EXPECT_EQ(KVFunctionTools::jsonDataToObject("\"a\""), QVariant(QStringLiteral("a")));
    EXPECT_EQ(KVFunctionTools::jsonDataToObject(" 2.5 ").toDouble(), 2.5);
    EXPECT_EQ(KVFunctionTools::jsonDataToObject("false"), QVariant(false));
    EXPECT_TRUE(kv::objc::isNull(KVFunctionTools::jsonDataToObject("null")));
    EXPECT_EQ(KVFunctionTools::jsonDataToObject("{\"k\":1}"), QVariant(QVariantMap{{QStringLiteral("k"), 1}}));
    // Input that tries to close the one-element wrapper early is still not JSON.
    for (const QByteArray &bad : {QByteArray(), QByteArray(""), QByteArray("1,2"), QByteArray("1] [2"),
                                  QByteArray("1],[2"), QByteArray("]"), QByteArray("[1"), QByteArray("nul")})
        EXPECT_FALSE(KVFunctionTools::jsonDataToObject(bad).isValid()) << bad.constData();
}

TEST(FunctionToolsJson, ObjectToText)
{
    const struct
    {
        const char *name;
        // A QVariant lets one table hold every kind of input; the invalid one plays nil, the one
        // holding nullptr plays null.
        QVariant object;
        QString text;
    } cases[] = {
        {"a text as it is", QStringLiteral("{\"raw\"}"), QStringLiteral("{\"raw\"}")},
        {"an integer", 42, QStringLiteral("42")},
        {"a fraction", 0.25, QStringLiteral("0.25")},
        {"a boolean as its number", true, QStringLiteral("1")},
        {"a dictionary, indented", QVariantMap{{QStringLiteral("a"), 1}}, QStringLiteral("{\n    \"a\": 1\n}")},
        {"an array", QVariantList{QStringLiteral("x")}, QStringLiteral("[\n    \"x\"\n]")},
        {"data as UTF-8", QByteArray("\xE4\xB8\xAD"), QStringLiteral("中")},
        {"nil", QVariant(), QStringLiteral("")},
        {"null", QVariant::fromValue(nullptr), QStringLiteral("")},
        {"a value with no JSON form", QVariantMap{{QStringLiteral("d"), QDate(2024, 1, 1)}}, QStringLiteral("")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KVFunctionTools::objectTojsonString(c.object), c.text) << c.name;
}

TEST(FunctionToolsJson, ObjectToData)
{
    // Text is passed on as its UTF-8 bytes without quotes: the one character becomes E4 B8 AD.
    EXPECT_EQ(KVFunctionTools::objectToJsonData(QStringLiteral("中")), QByteArray("\xE4\xB8\xAD"));
    EXPECT_EQ(KVFunctionTools::objectToJsonData(QByteArray("raw")), QByteArray("raw"));
    EXPECT_EQ(KVFunctionTools::objectToJsonData(QVariantMap{{QStringLiteral("a"), QVariantList{1, 2}}}), QByteArray("{\"a\":[1,2]}"));
    EXPECT_TRUE(KVFunctionTools::objectToJsonData(42).isEmpty()) << "no JSON text of a bare number";
    EXPECT_TRUE(KVFunctionTools::objectToJsonData(QVariant()).isEmpty());
}

} // namespace
