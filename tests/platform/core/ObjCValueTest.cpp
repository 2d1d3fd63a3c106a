#include "platform/core/ObjCValue.h"

#include <gtest/gtest.h>

#include <limits>

using namespace kv::objc;

TEST(ObjCValue, IntegerConversionsTable)
{
    struct Case
    {
        QVariant value;
        qint32 asInt;
        qint64 asLongLong;
    };
    const Case cases[] = {
        {QVariant(42), 42, 42},
        {QVariant(qint64(0x100000005)), 5, qint64(0x100000005)}, // intValue keeps the low 32 bits
        {QVariant(-1LL), -1, -1},
        {QVariant(3.9), 3, 3},
        {QVariant(-3.9), -3, -3},
        {QVariant(true), 1, 1},
        {QVariant(4000000000u), -294967296, 4000000000LL},
        {QVariant(18446744073709551615ULL), -1, -1},
        {QVariant(2.75f), 2, 2},
        {QVariant::fromValue(short(-5)), -5, -5},
        {QVariant::fromValue(static_cast<unsigned char>(200)), 200, 200},
        {QVariant(1e30), -1, std::numeric_limits<qint64>::max()}, // saturated, then its low 32 bits
        {QVariant(QStringLiteral("  123abc")), 123, 123},
        {QVariant(QStringLiteral("-42")), -42, -42},
        {QVariant(QStringLiteral("+7")), 7, 7},
        {QVariant(QStringLiteral("abc")), 0, 0},
        {QVariant(QStringLiteral("")), 0, 0},
        {QVariant(QStringLiteral("99999999999")), std::numeric_limits<qint32>::max(), 99999999999LL},
        {QVariant(QStringLiteral("-99999999999999999999999")), std::numeric_limits<qint32>::min(),
         std::numeric_limits<qint64>::min()},
        {QVariant(), 0, 0},
        {null(), 0, 0},
        {QVariant(QVariantMap{}), 0, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(intValue(c.value), c.asInt) << description(c.value).toStdString();
        EXPECT_EQ(longLongValue(c.value), c.asLongLong) << description(c.value).toStdString();
    }
}

TEST(ObjCValue, UnsignedValuesKeepTheirUpperHalf)
{
    EXPECT_EQ(unsignedLongLongValue(QVariant(18446744073709551615ULL)), 18446744073709551615ULL);
    EXPECT_EQ(unsignedLongLongValue(QVariant(1.8446744073709550e19)), 18446744073709549568ULL);
    EXPECT_EQ(unsignedLongLongValue(QVariant(-1LL)), 18446744073709551615ULL);
    EXPECT_EQ(unsignedIntValue(QVariant(QStringLiteral("4294967297"))), 1u);
}

TEST(ObjCValue, BoolValueOfTextsAndNumbers)
{
    const std::pair<QVariant, bool> cases[] = {
        {QStringLiteral("YES"), true},  {QStringLiteral("yes"), true}, {QStringLiteral("true"), true},
        {QStringLiteral(" 1"), true},   {QStringLiteral("007"), true}, {QStringLiteral("-5"), true},
        {QStringLiteral("0"), false},   {QStringLiteral("NO"), false}, {QStringLiteral(""), false},
        {QStringLiteral("000"), false}, {QVariant(2), true},            {QVariant(0), false},
        {QVariant(0.5), true},          {QVariant(), false},            {null(), false},
    };
    for (const auto &[value, expected] : cases)
        EXPECT_EQ(boolValue(value), expected) << description(value).toStdString();
}

TEST(ObjCValue, DescriptionTexts)
{
    EXPECT_EQ(description(QVariant()), QStringLiteral("(null)"));
    EXPECT_EQ(description(null()), QStringLiteral("<null>"));
    EXPECT_EQ(description(QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_EQ(description(QVariant(-12LL)), QStringLiteral("-12"));
    EXPECT_EQ(description(QVariant(0.1)), QStringLiteral("0.1"));
    EXPECT_EQ(description(QVariant(true)), QStringLiteral("1"));
    EXPECT_EQ(stringValue(QVariant(5)), QStringLiteral("5"));
    EXPECT_TRUE(stringValue(QVariantList{}).isNull());
}
