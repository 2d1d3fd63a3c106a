/*
 * Pins the bytes of a frame and how the reader treats a stream. Encoded frames are joined and fed
 * back one byte at a time, then a good frame is followed by a hand-built faulty one, to show that
 * the reader hands out what came before the fault and stays failed afterwards.
 */
#include "platform/flutter/FlutterFrame.h"

#include <QtEndian>

#include <gtest/gtest.h>

using kv::flutter::FlutterFrame;
using kv::flutter::FlutterFrameReader;

namespace {

// Writes both lengths as given, without checking them against the bytes that follow, so a case can
// lie about either. A truthful length leaves out its own four bytes: 1 for the kind, 4 for the id
// and 2 for the name length make 7, plus name and payload.
QByteArray header(quint32 length, quint8 kind, quint32 id, quint16 nameLength)
{
    QByteArray out(11, '\0');
    qToLittleEndian(length, out.data());
    out[4] = char(kind);
    qToLittleEndian(id, out.data() + 5);
    qToLittleEndian(nameLength, out.data() + 9);
    return out;
}

} // namespace

TEST(FlutterFrame, EncodesAsWrittenAndReadsBackInAnyPieces)
{
    const FlutterFrame frame{FlutterFrame::Reply, 0x01020304, QStringLiteral("ch"), QByteArray::fromHex("0000")};
    EXPECT_EQ(frame.encode().toHex(), QByteArray("0b000000" "01" "04030201" "0200" "6368" "0000"));

    const FlutterFrame empty{FlutterFrame::Message, 0, QStringLiteral("tarn_method_channel"), {}};
    const QByteArray stream = frame.encode() + empty.encode() + frame.encode();
    FlutterFrameReader reader;
    std::vector<FlutterFrame> got;
    // Feeding single bytes puts a break at every point, inside the length field too, so the reader
    // must keep partial frames between calls.
    for (char byte : stream) {
        for (auto &f : reader.feed(QByteArray(1, byte)))
            got.push_back(std::move(f));
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].kind, FlutterFrame::Reply);
    EXPECT_EQ(got[0].replyId, 0x01020304u);
    EXPECT_EQ(got[0].channel, QStringLiteral("ch"));
    EXPECT_EQ(got[0].payload, QByteArray::fromHex("0000"));
    EXPECT_EQ(got[1].channel, QStringLiteral("tarn_method_channel"));
    EXPECT_TRUE(got[1].payload.isEmpty());
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(reader.buffered(), 0);
}

TEST(FlutterFrame, MalformedFramesStopTheReader)
{
    // A length of 8 leaves one byte for a name that claims 5. The 1025-byte name has a matching
    // length, so only the name limit can refuse it.
    const std::vector<std::pair<const char *, QByteArray>> bad = {
        {"over the size limit", header(FlutterFrame::kMaxFrameBytes + 1, 0, 0, 1)},
        {"shorter than its header", header(3, 0, 0, 0).left(4) + QByteArray(3, '\0')},
        {"unknown kind", header(8, 2, 0, 1) + "c"},
        {"empty channel name", header(7, 0, 0, 0)},
        {"channel name longer than the frame", header(8, 0, 0, 5) + "c"},
        {"channel name over its limit", header(7 + 1025, 0, 0, 1025) + QByteArray(1025, 'c')},
        {"channel name not UTF-8", header(9, 0, 0, 2) + "\xff\xfe"},
    };
    for (const auto &[name, bytes] : bad) {
        SCOPED_TRACE(name);
        FlutterFrameReader reader;
        const QByteArray good = FlutterFrame{FlutterFrame::Message, 1, QStringLiteral("c"), "x"}.encode();
        EXPECT_EQ(reader.feed(good + bytes).size(), 1u) << "frames before the fault still count";
        EXPECT_TRUE(reader.failed());
        EXPECT_FALSE(reader.error().isEmpty());
        EXPECT_TRUE(reader.feed(good).empty()) << "nothing is read after a fault";
    }
    // A truncated frame is no fault: it waits for the rest.
    FlutterFrameReader reader;
    const QByteArray whole = FlutterFrame{FlutterFrame::Message, 1, QStringLiteral("c"), "xyz"}.encode();
    EXPECT_TRUE(reader.feed(whole.left(whole.size() - 1)).empty());
    EXPECT_FALSE(reader.failed());
    EXPECT_EQ(reader.feed(whole.right(1)).size(), 1u);
}
