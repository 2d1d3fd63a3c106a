#include "sdk/core/JsonVariants.h"
#include "tests/support/SeededProperty.h"

#include <QJsonDocument>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Alike as the toolkit's conversion makes them: the same type at every level (QVariant's own
// comparison takes 1 and 1.0, or a map and a hash, as equal), then the same keys and values.
bool sameVariant(const QVariant &made, const QVariant &expected, std::string &where)
{
    if (made.typeId() != expected.typeId()) {
        where += std::string(": type ") + made.typeName() + " where " + expected.typeName();
        return false;
    }
    if (expected.typeId() == QMetaType::QVariantMap) {
        const QVariantMap a = made.toMap();
        const QVariantMap b = expected.toMap();
        if (a.keys() != b.keys()) {
            where += ": keys " + a.keys().join(u',').toStdString() + " where " + b.keys().join(u',').toStdString();
            return false;
        }
        for (auto it = b.cbegin(); it != b.cend(); ++it) {
            std::string inner = where + "/" + it.key().toStdString();
            if (!sameVariant(a.value(it.key()), it.value(), inner)) {
                where = inner;
                return false;
            }
        }
        return true;
    }
    if (expected.typeId() == QMetaType::QVariantList) {
        const QVariantList a = made.toList();
        const QVariantList b = expected.toList();
        if (a.size() != b.size()) {
            where += ": " + std::to_string(a.size()) + " items where " + std::to_string(b.size());
            return false;
        }
        for (qsizetype i = 0; i < b.size(); ++i) {
            std::string inner = where + "[" + std::to_string(i) + "]";
            if (!sameVariant(a[i], b[i], inner)) {
                where = inner;
                return false;
            }
        }
        return true;
    }
    if (made != expected) {
        where += ": " + made.toString().toStdString() + " where " + expected.toString().toStdString();
        return false;
    }
    return true;
}

// Keys that rows repeat, with the empty one, non-ASCII ones and one past the basic plane; and
// numbered keys, enough of them that a large object holds more than the keys that are shared.
std::string drawnKey()
{
    static const std::vector<std::string> named{"name", "path", "size", "", "é", "键", "\xF0\x9F\x98\x80", "a\\\"b"};
    if (*rc::gen::element(false, true))
        return *rc::gen::elementOf(named);
    std::vector<int> numbers;
    for (int i = 0; i < 90; ++i)
        numbers.push_back(i);
    std::string key = "k";
    return key.append(std::to_string(*rc::gen::elementOf(numbers)));
}

// JSON text of a value drawn to `depth` levels: numbers of every width the parser tells apart
// (integers, past 2^53, past 64 bits, fractions), texts, literals, arrays and objects, whose
// members may repeat a key.
std::string drawnJson(int depth, bool object)
{
    const int kind = object ? 0 : *rc::gen::element(0, 1, 2, 3, 4, 5, 6, 7, 8, 9);
    if (depth == 0 && kind <= 1)
        return object ? "{}" : "[]";
    switch (kind) {
    case 0:
    case 1: {
        // Long members only at the last level, which keeps a drawn text small.
        const int count = depth == 1 ? *rc::gen::element(0, 1, 2, 7, 40, 100) : *rc::gen::element(0, 1, 2, 3, 7);
        std::string text = kind == 0 ? "{" : "[";
        for (int i = 0; i < count; ++i) {
            if (i > 0)
                text += ",";
            if (kind == 0)
                text.append("\"").append(drawnKey()).append("\":");
            text += drawnJson(depth - 1, false);
        }
        return text + (kind == 0 ? "}" : "]");
    }
    case 2: return *rc::gen::element<std::string>("0", "-1", "2147483648", "9007199254740993", "-9223372036854775808");
    case 3: return *rc::gen::element<std::string>("18446744073709551616", "1.5", "-0.0", "1e300", "3.0");
    case 4: return *rc::gen::element<std::string>("\"\"", "\"text\"", "\"é 键 \\u00e9\"", "\"\\ud83d\\ude00\"");
    case 5: return *rc::gen::element<std::string>("true", "false", "null");
    default: return std::string("\"").append(drawnKey()).append("\"");
    }
}

TEST(JsonVariants, MakeWhatTheToolkitsConversionMakes)
{
    // Whatever the object, its map has the toolkit's keys, values and value types at every
    // level, the keys shared from row to row included.
    const rc::detail::TestParams params = kv::test::propertyParams(300);
    const auto property = [] {
        const int depth = *rc::gen::element(1, 2, 3);
        const std::string text = drawnJson(depth, true);
        RC_LOG() << "JSON: " << text << "\n";
        const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text));
        RC_ASSERT(document.isObject());
        std::string where = "map";
        if (!sameVariant(kv::jsonVariantMap(document.object()), document.object().toVariantMap(), where))
            RC_FAIL("differs at " + where);
    };
    kv::test::checkProperty("JsonVariantsProperty/MakeWhatTheToolkitsConversionMakes", property, params);
}

} // namespace
