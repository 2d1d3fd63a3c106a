/*
 * Checks the text codings between page and native code on their own, with no listener or view
 * involved. Random texts go through each encoding and back, fixed inputs pin down what the decoder
 * must refuse, and the last tests cover splitting a message into its parts and writing a text as a
 * script literal.
 */
#include "BridgeTestSupport.h"

#include "app/bridge/KVJSWireFormat.h"

#include <QRandomGenerator>

#include <gtest/gtest.h>

namespace {

// Texts of every kind of character: ASCII, the characters both codings treat specially,
// BMP letters, astral characters, a byte-order mark, NUL.
QString randomText(QRandomGenerator &random, int length)
{
    // Lone surrogates are left out on purpose of the round trip: they have no UTF-8 form and could
    // not come back unchanged.
    static const char32_t pool[] = {u'a', u'Z', u'0', u' ', u'%', u':', u'"', u'\'', u'\\', u'+', u'/', u'?', u'#', u'&',
                                    u'~', u'-', u'\n', 0, 0xFEFF, 0x4E2D, 0x00E9, 0x0301, 0x2028, 0x1F600, 0x20000};
    QString text;
    for (int i = 0; i < length; ++i) {
        const char32_t c = pool[random.bounded(int(std::size(pool)))];
        text += QString::fromUcs4(&c, 1);
    }
    return text;
}

TEST(WireFormat, EveryTextSurvivesBothDirections)
{
    // A fixed seed draws the same texts on every run, so a failing round can be repeated. Lengths
    // run from 0 to 39 code points, the empty text included.
    QRandomGenerator random(7);
    for (int round = 0; round < 500; ++round) {
        const QString text = randomText(random, random.bounded(0, 40));
        // Page to native: encodeURIComponent, then our decoding.
        ASSERT_EQ(KVJSWireFormat::percentDecode(kv::test::pageEncode(text)), text);
        // Native to page: our encodings, then decodeURIComponent (which percent-decoding is).
        ASSERT_EQ(QUrl::fromPercentEncoding(KVJSWireFormat::encodeReplyText(text).toUtf8()), text);
        ASSERT_EQ(KVJSWireFormat::percentDecode(KVJSWireFormat::encodeReturnedText(text)), text);
    }
}

TEST(WireFormat, PercentDecodingRefusesWhatThePageCannotHaveSent)
{
    // Cut-off or non-hex escapes come first, then bytes that are not UTF-8: %C0%AF is an overlong
    // slash, %ED%B0%80 the surrogate U+DC00, and %F4%90%80%80 would be U+110000, one past the last
    // code point.
    const char *const bad[] = {"%", "%4", "%G0", "a%zz", "%FF", "%C3", "%C0%AF", "%ED%B0%80", "%F4%90%80%80", "%E4%B8"};
    for (const char *text : bad)
        EXPECT_FALSE(KVJSWireFormat::percentDecode(QString::fromLatin1(text))) << text;
    EXPECT_EQ(KVJSWireFormat::percentDecode(QStringLiteral("%EF%BB%BFa+b")), QString(QChar(0xFEFF)) + QStringLiteral("a+b"))
        << "a leading byte-order mark is kept and + is not a space";
    EXPECT_EQ(KVJSWireFormat::percentDecode(QStringLiteral("%e4%b8%ad")), QStringLiteral("中"));
}

TEST(WireFormat, DecodesThePageMessageShapes)
{
    const auto message = KVJSWireFormat::decodeMessage(
        kv::test::pageMessage(QStringLiteral("Native"), QStringLiteral("download::"),
                              {{QStringLiteral("s"), QStringLiteral("[{\"path\":\"/a b\"}]")}, {QStringLiteral("f"), QStringLiteral("__cb1.2")}}));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->objectName, QStringLiteral("Native"));
    EXPECT_EQ(message->selector, QStringLiteral("download::"));
    EXPECT_TRUE(message->hasArguments);
    ASSERT_EQ(message->arguments.size(), 2);
    EXPECT_EQ(message->arguments[0].kind, KVJSMessage::Argument::Kind::Text);
    EXPECT_EQ(message->arguments[0].value, QStringLiteral("[{\"path\":\"/a b\"}]"));
    EXPECT_EQ(message->arguments[1].kind, KVJSMessage::Argument::Kind::Function);
    EXPECT_EQ(message->arguments[1].value, QStringLiteral("__cb1.2"));

    // Without a second colon there is no argument list at all, which hasArguments keeps apart from
    // a list that was sent.
    const auto bare = KVJSWireFormat::decodeMessage(QStringLiteral("callbackObj:appVersion"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->hasArguments);
    EXPECT_TRUE(bare->arguments.isEmpty());

    QString error;
    // One character over the limit. A body of plain letters has no operation and would be refused
    // anyway, so the error text is what shows that the length was the reason.
    EXPECT_FALSE(KVJSWireFormat::decodeMessage(QString(KVJSWireFormat::kMaxMessageLength + 1, u'a'), &error));
    EXPECT_TRUE(error.contains(QStringLiteral("longer")));
}

TEST(WireFormat, ScriptLiteralsReadBackAsTheirText)
{
    const struct
    {
        QString text;
        QString literal;
    } cases[] = {
        {QStringLiteral("__cb1700000000000.123"), QStringLiteral("\"__cb1700000000000.123\"")},
        {QStringLiteral("a\"b\\c"), QStringLiteral("\"a\\\"b\\\\c\"")},
        {QStringLiteral("\r\n\t") + QChar(0x2029) + QChar(0x7F), QStringLiteral("\"\\u000d\\u000a\\u0009\\u2029\\u007f\"")},
        {QString(QChar(0xDC00)), QStringLiteral("\"\\udc00\"")},
        {QStringLiteral("中</script>"), QStringLiteral("\"中</script>\"")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(KVJSWireFormat::scriptStringLiteral(c.text), c.literal);
}

} // namespace
