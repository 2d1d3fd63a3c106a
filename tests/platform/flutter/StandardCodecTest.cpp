/*
 * Holds the message and method codecs to fixed byte strings in both directions: each value is
 * encoded and compared with the bytes, then the same bytes are decoded and compared with the
 * value. Because both sides are checked against the bytes and not against each other, a mistake
 * shared by encoder and decoder still shows. The last test feeds broken bytes to the three
 * decoders, which must refuse them, and for plain messages also give a reason.
 */
#include "platform/flutter/StandardMessageCodec.h"
#include "platform/flutter/StandardMethodCodec.h"

#include <gtest/gtest.h>

using namespace kv::flutter;

namespace {

// Bytes written by hand from the engine's published format: "s:" marks a size byte and its
// UTF-8 text, everything else is hex.
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

// Gives the size byte and the text but not the type byte 07, which callers put in front. The size
// counts UTF-8 bytes, not characters, and the one-byte form ends at 253, so longer text needs its
// size written out by hand.
QByteArray str(const char *text)
{
    const QByteArray utf8(text);
    return QByteArray(1, char(utf8.size())) + utf8;
}

// A valid variant that holds a null, which is not the same as an empty QVariant: as a whole
// message the first encodes to 00 and the second to no bytes.
QVariant null()
{
    return QVariant::fromValue(nullptr);
}

} // namespace

// The success flag picks the encoder, and the half of the envelope it does not use stays at its
// defaults, which the decoder must also return. The envelope's first byte counts towards
// alignment: in the ratio case 00 and 06 fill offsets 0 and 1, six bytes of padding follow, and
// the double starts at offset 8.
struct EnvelopeCase
{
    const char *name;
    QByteArray bytes;
    MethodEnvelope envelope;
};

TEST(StandardMethodCodec, CallsAndEnvelopesMatchTheBytesBothWays)
{
    // Method calls.
    const QByteArray listen = hex("07") + str("listen") + hex("00");
    EXPECT_EQ(StandardMethodCodec::encodeMethodCall({QStringLiteral("listen"), {}}), listen);
    auto call = StandardMethodCodec::decodeMethodCall(listen);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->method, QStringLiteral("listen"));
    // The null byte in the place of the arguments comes back as an invalid variant, so a call
    // without arguments reads the same as it was written.
    EXPECT_FALSE(call->arguments.isValid());

    const QByteArray keyState = hex("07") + str("key_state") + hex("0d01") + hex("07") + str("keycode") + hex("030c000000");
    EXPECT_EQ(StandardMethodCodec::encodeMethodCall({QStringLiteral("key_state"), QVariantMap{{QStringLiteral("keycode"), 12}}}), keyState);
    call = StandardMethodCodec::decodeMethodCall(keyState);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->arguments, QVariant(QVariantMap{{QStringLiteral("keycode"), 12}}));

    // A map with a float that must sit on an 8-byte boundary of the whole message, a null and a bool.
    const QByteArray mouse = hex("07") + str("mouse_action") + hex("0d03")
        + hex("07") + str("action") + hex("07") + str("mouse_up")
        + hex("07") + str("sourceId") + hex("00")
        + hex("07") + str("x") + hex("06") + hex("00000000000000") + hex("000000000000f83f");
    // Checks the handwritten bytes before the codec is blamed for them. The type byte of x is at
    // offset 48, seven bytes of padding follow, and the double fills offsets 56 to 63 of 64.
    // Renaming the method or a key moves these offsets, and the padding must then change too.
    ASSERT_EQ((mouse.size() - 8) % 8, 0);
    // QVariantMap keeps its keys sorted, so the bytes above must list action, sourceId and x in
    // that order.
    const QVariantMap mouseArgs{{QStringLiteral("action"), QStringLiteral("mouse_up")},
                                {QStringLiteral("sourceId"), null()},
                                {QStringLiteral("x"), 1.5}};
    EXPECT_EQ(StandardMethodCodec::encodeMethodCall({QStringLiteral("mouse_action"), mouseArgs}), mouse);
    call = StandardMethodCodec::decodeMethodCall(mouse);
    ASSERT_TRUE(call);
    EXPECT_EQ(call->arguments.toMap().value(QStringLiteral("x")).toDouble(), 1.5);
    // Inside a map a null stays a typed null, unlike the null in place of the whole arguments, so
    // the key is present with a value.
    EXPECT_EQ(call->arguments.toMap().value(QStringLiteral("sourceId")).metaType(), QMetaType::fromType<std::nullptr_t>());

    // Envelopes.
    const std::vector<EnvelopeCase> envelopes = {
        {"status", hex("000d01") + hex("07") + str("status") + hex("0301000000"),
         {true, QVariantMap{{QStringLiteral("status"), 1}}, {}}},
        {"ratio", hex("0006") + hex("000000000000") + hex("000000000000f43f"), {true, 1.25, {}}},
        {"hello", hex("0007") + str("hello from mac"), {true, QStringLiteral("hello from mac"), {}}},
        {"null", hex("0000"), {true, {}, {}}},
        {"error", hex("01") + hex("07") + str("bad_args") + hex("07") + str("missing keycode") + hex("00"),
         {false, {}, {QStringLiteral("bad_args"), QStringLiteral("missing keycode"), {}}}},
        {"error without message", hex("01") + hex("07") + str("error") + hex("00") + hex("0302000000"),
         {false, {}, {QStringLiteral("error"), QString(), 2}}},
    };
    for (const auto &c : envelopes) {
        SCOPED_TRACE(c.name);
        const QByteArray encoded = c.envelope.success ? StandardMethodCodec::encodeSuccessEnvelope(c.envelope.result)
                                                      : StandardMethodCodec::encodeErrorEnvelope(c.envelope.error);
        EXPECT_EQ(encoded.toHex(), c.bytes.toHex());
        const auto decoded = StandardMethodCodec::decodeEnvelope(c.bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->success, c.envelope.success);
        EXPECT_EQ(decoded->result, c.envelope.result);
        EXPECT_EQ(decoded->error.code, c.envelope.error.code);
        EXPECT_EQ(decoded->error.message, c.envelope.error.message);
        // QString compares a null string equal to an empty one, so only this check tells a missing
        // message (00) from an empty text.
        EXPECT_EQ(decoded->error.message.isNull(), c.envelope.error.message.isNull());
        EXPECT_EQ(decoded->error.details, c.envelope.error.details);
    }
}

TEST(StandardMessageCodec, EveryTypeMatchesTheBytesBothWays)
{
    // 300 is 0x012c, too large for one size byte, so it is written as fe and 2c01. The 70000 bytes
    // below pass 65535 and take ff and four bytes, 70110100.
    const QString long300(300, QLatin1Char('a'));
    const QByteArray big(70000, 'b');
    struct Case
    {
        const char *name;
        QVariant value;
        QByteArray bytes;
    };
    // Typed lists pad after the count until the first element sits on a multiple of its own size,
    // measured from the start of the message: the int32 list has two bytes before its padding and
    // needs two more, the int64 list needs six.
    const std::vector<Case> cases = {
        {"null", null(), hex("00")},
        {"true", true, hex("01")},
        {"false", false, hex("02")},
        {"int32", -2, hex("03feffffff")},
        {"int64", qlonglong(1) << 40, hex("040000000000010000")},
        {"text of 300 bytes", long300, hex("07fe2c01") + long300.toUtf8()},
        {"chinese text", QStringLiteral("未获取到tarnToken"), hex("07") + str("未获取到tarnToken")},
        {"bytes of 70000", big, hex("08ff70110100") + big},
        {"int32 list", QVariant::fromValue(QList<qint32>{1, -1}), hex("0902") + hex("0000") + hex("01000000ffffffff")},
        {"int64 list", QVariant::fromValue(QList<qint64>{5}), hex("0a01") + hex("000000000000") + hex("0500000000000000")},
        {"float64 list", QVariant::fromValue(QList<double>{1.0}), hex("0b01") + hex("000000000000") + hex("000000000000f03f")},
        {"float32 list", QVariant::fromValue(QList<float>{1.0f}), hex("0e01") + hex("0000") + hex("0000803f")},
        {"list", QVariantList{1, QStringLiteral("x")}, hex("0c02") + hex("0301000000") + hex("07") + str("x")},
        {"empty map", QVariantMap{}, hex("0d00")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StandardMessageCodec::encodeMessage(c.value).toHex(), c.bytes.toHex());
        QString why;
        const auto decoded = StandardMessageCodec::decodeMessage(c.bytes, &why);
        ASSERT_TRUE(decoded) << why.toStdString();
        // Numeric variants of different types can compare equal, so the value check alone would
        // let an int32 come back as an int64.
        EXPECT_EQ(decoded->metaType(), c.value.metaType());
        EXPECT_EQ(*decoded, c.value);
    }
    // Nil is no message at all; unsigned numbers take the smallest integer form.
    EXPECT_TRUE(StandardMessageCodec::encodeMessage(QVariant()).isEmpty());
    EXPECT_FALSE(StandardMessageCodec::decodeMessage({})->isValid());
    // This value does not fit a signed 32-bit integer, so it must take the 64-bit form and not
    // turn into -1.
    EXPECT_EQ(StandardMessageCodec::encodeMessage(QVariant(quint32(0xFFFFFFFF))).toHex(), hex("04ffffffff00000000").toHex());
}

TEST(StandardMessageCodec, RefusesMalformedMessagesWithAReason)
{
    QByteArray deep;
    for (int i = 0; i < 200; ++i)
        deep += hex("0c01");
    // The closing null completes the innermost list, so these bytes are well formed and depth is
    // the only ground for refusing them.
    deep += hex("00");
    // Counts and sizes here promise more than follows: fe1027 announces 10000 integers and none
    // come. The cut float needs seven bytes of padding after its type byte and has three. In the
    // trailing case the first 00 is already a whole message.
    const std::vector<std::pair<const char *, QByteArray>> bad = {
        {"truncated int", hex("030102")},
        {"text longer than the message", hex("0705") + "ab"},
        {"size of 4 bytes beyond the message", hex("07ffffffffff")},
        {"int32 list count beyond the message", hex("09fe1027")},
        {"list count beyond the message", hex("0cff00000010")},
        {"map count beyond the message", hex("0d05") + hex("00")},
        {"unknown type", hex("0f")},
        {"nested too deep", deep},
        {"map key not text", hex("0d01") + hex("0301000000") + hex("00")},
        {"trailing bytes", hex("0000")},
        {"misaligned float cut short", hex("06000000")},
    };
    for (const auto &[name, bytes] : bad) {
        SCOPED_TRACE(name);
        QString why;
        EXPECT_FALSE(StandardMessageCodec::decodeMessage(bytes, &why));
        EXPECT_FALSE(why.isEmpty());
    }
    // Arguments may be null but not absent: a call that ends after its name is refused, while the
    // same name followed by 00 would be complete.
    const std::vector<std::pair<const char *, QByteArray>> badCalls = {
        {"name not text", hex("0301000000") + hex("00")},
        {"no arguments", hex("07") + str("x")},
        {"trailing", hex("07") + str("x") + hex("0000")},
    };
    for (const auto &[name, bytes] : badCalls) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(StandardMethodCodec::decodeMethodCall(bytes));
    }
    // An empty envelope is refused although an empty plain message decodes, since the first byte
    // must say success (0) or error (1). An error needs all three parts, code, message and
    // details, with 00 standing in for an absent one of the last two.
    const std::vector<std::pair<const char *, QByteArray>> badEnvelopes = {
        {"empty", QByteArray()},
        {"kind 2", hex("0200")},
        {"error code not text", hex("01") + hex("0301000000") + hex("00") + hex("00")},
        {"error cut short", hex("01") + hex("07") + str("e")},
        {"trailing", hex("000000")},
    };
    for (const auto &[name, bytes] : badEnvelopes) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(StandardMethodCodec::decodeEnvelope(bytes));
    }
}
