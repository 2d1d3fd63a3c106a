// The message codec against byte strings written by hand from the engine's published format:
// the values the box list and the platform view's creation arguments carry, and the size
// forms at each of their edges.

#include "platform/flutter/StandardMessageCodec.h"

#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>

using kv::flutter::StandardMessageCodec;

namespace {

QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

QByteArray le32(quint32 v)
{
    QByteArray out(4, '\0');
    qToLittleEndian(v, out.data());
    return out;
}

QByteArray leDouble(double v)
{
    quint64 bits;
    std::memcpy(&bits, &v, sizeof bits);
    QByteArray out(8, '\0');
    qToLittleEndian(bits, out.data());
    return out;
}

struct Case
{
    const char *name;
    QVariant value;
    QByteArray bytes;
};

} // namespace

TEST(StandardCodecPublishedFormat, ValuesAndSizeFormsMatchTheBytesBothWays)
{
    const QString text253(253, QLatin1Char('x'));
    const QString text254(254, QLatin1Char('y'));
    const QByteArray bytes65535(65535, '\x5a');
    const QByteArray bytes65536(65536, '\xa5');
    const std::vector<Case> cases = {
        {"null", QVariant::fromValue(nullptr), hex("00")},
        {"true", true, hex("01")},
        {"int32", 0x12345678, hex("0378563412")},
        {"int32 minimum", std::numeric_limits<qint32>::min(), hex("0300000080")},
        {"int64", qlonglong(-5000000000LL), hex("04") + hex("000efad5feffffff")},
        // A double alone: its type byte, then padding to the message's eighth byte.
        {"double after a one-byte prefix", 3.5, hex("06") + hex("00000000000000") + leDouble(3.5)},
        {"UTF-8 text", QStringLiteral("家庭存储 ok"), hex("07") + QByteArray(1, char(15)) + QStringLiteral("家庭存储 ok").toUtf8()},
        {"size 253 in one byte", text253, hex("07fd") + text253.toUtf8()},
        {"size 254 in 254 and 16 bits", text254, hex("07fe") + hex("fe00") + text254.toUtf8()},
        {"size 65535 in 254 and 16 bits", bytes65535, hex("08fe") + hex("ffff") + bytes65535},
        {"size 65536 in 255 and 32 bits", bytes65536, hex("08ff") + le32(65536) + bytes65536},
        {"list", QVariantList{true, QVariant::fromValue(nullptr), QStringLiteral("a")}, hex("0c03") + hex("01") + hex("00") + hex("0701") + "a"},
        // Keys in the order QVariantMap keeps them; each value right after its key.
        {"map", QVariantMap{{QStringLiteral("deviceId"), QStringLiteral("B1")}, {QStringLiteral("n"), 2}},
         hex("0d02") + hex("0708") + "deviceId" + hex("0702") + "B1" + hex("0701") + "n" + hex("0302000000")},
        // The count, then padding so the doubles start on the message's eighth byte.
        {"Float64List", QVariant::fromValue(QList<double>{1.5, -2.0}),
         hex("0b02") + hex("000000000000") + leDouble(1.5) + leDouble(-2.0)},
        // Inside a list the padding is measured from the message's start: here the double
        // already sits on the eighth byte and takes none.
        {"double inside a list", QVariantList{7, 0.25}, hex("0c02") + hex("0307000000") + hex("06") + leDouble(0.25)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandardMessageCodec::encodeMessage(c.value).toHex().left(400), c.bytes.toHex().left(400));
        EXPECT_EQ(StandardMessageCodec::encodeMessage(c.value), c.bytes);
        QString why;
        const auto decoded = StandardMessageCodec::decodeMessage(c.bytes, &why);
        ASSERT_TRUE(decoded) << why.toStdString();
        EXPECT_EQ(decoded->metaType(), c.value.metaType());
        EXPECT_EQ(*decoded, c.value);
    }
}

TEST(StandardCodecPublishedFormat, SizesBeyondTheBytesAndDeepNestingAreRefused)
{
    QByteArray nested65;
    for (int i = 0; i < 65; ++i)
        nested65 += hex("0c01");
    nested65 += hex("00");
    QByteArray nested64;
    for (int i = 0; i < 64; ++i)
        nested64 += hex("0c01");
    nested64 += hex("00");

    const std::vector<std::pair<const char *, QByteArray>> bad = {
        {"254 form cut after one byte", hex("07fe01")},
        {"255 form claiming 4 GiB", hex("08ff") + le32(0xFFFFFFFF) + "abc"},
        {"text claiming 65536 bytes with 10", hex("07ff") + le32(65536) + QByteArray(10, 'a')},
        {"Float64List claiming more doubles than remain", hex("0b03") + hex("000000000000") + leDouble(1.0)},
        {"double without its padding", hex("06") + leDouble(1.0).left(7)},
        {"map value missing", hex("0d01") + hex("0701") + "k"},
        {"nested 65 lists deep", nested65},
    };
    for (const auto &[name, bytes] : bad) {
        SCOPED_TRACE(name);
        QString why;
        EXPECT_FALSE(StandardMessageCodec::decodeMessage(bytes, &why));
        EXPECT_FALSE(why.isEmpty());
    }
    // Exactly at the limit still reads.
    EXPECT_TRUE(StandardMessageCodec::decodeMessage(nested64));
}
