/*
 * Writes records to bytes and reads them back, so writer and reader are checked against each other
 * rather than against fixed bytes. A lookup that cannot give the asked type comes back empty
 * instead of as a default value, which lets a stored empty text be told from a missing one. Bytes
 * that hold no record give no reader, and a reason.
 */
#include "platform/core/KeyedArchive.h"

#include <QCborMap>

#include <gtest/gtest.h>

#include <limits>

TEST(KeyedArchive, RoundTripKeepsEveryCoderTypeAndNesting)
{
    kv::ArchiveWriter child(QStringLiteral("Child"));
    child.encodeText(QStringLiteral("name"), QStringLiteral("c"));
    kv::ArchiveWriter record(QStringLiteral("Record"));
    record.encodeText(QStringLiteral("text"), QStringLiteral("héllo"));
    record.encodeText(QStringLiteral("empty"), QStringLiteral(""));
    // A null text is not an empty one: empty reads back as a present value of no length, null as
    // absent. Qt's == calls the two equal, so only the optional result can show the difference.
    record.encodeText(QStringLiteral("nil"), QString());
    record.encodeBool(QStringLiteral("flag"), true);
    record.encodeInt32(QStringLiteral("i32"), -5);
    // The largest value, 2^63 - 1, has no exact double, so a round trip through floating point
    // would change it.
    record.encodeInt64(QStringLiteral("i64"), std::numeric_limits<qint64>::max());
    record.encodeDouble(QStringLiteral("d"), 2.5);
    // The length is given because the first byte is zero; without it the array would end there and
    // be empty.
    record.encodeData(QStringLiteral("bytes"), QByteArray("\0\1", 2));
    record.encodeVariant(QStringLiteral("dict"), QVariantMap{{QStringLiteral("k"), 1}});
    record.encodeObject(QStringLiteral("child"), child);
    record.encodeObjectList(QStringLiteral("children"), {child, child});

    const auto read = kv::ArchiveReader::fromBytes(record.toBytes());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->className(), QStringLiteral("Record"));
    EXPECT_EQ(read->decodeText(QStringLiteral("text")), QStringLiteral("héllo"));
    EXPECT_EQ(read->decodeText(QStringLiteral("empty")), QStringLiteral(""));
    EXPECT_FALSE(read->decodeText(QStringLiteral("nil")));
    EXPECT_EQ(read->decodeBool(QStringLiteral("flag")), true);
    EXPECT_EQ(read->decodeInt32(QStringLiteral("i32")), -5);
    EXPECT_EQ(read->decodeInt64(QStringLiteral("i64")), std::numeric_limits<qint64>::max());
    EXPECT_EQ(read->decodeDouble(QStringLiteral("d")), 2.5);
    EXPECT_EQ(read->decodeData(QStringLiteral("bytes")), QByteArray("\0\1", 2));
    EXPECT_EQ(read->decodeVariant(QStringLiteral("dict")).toMap().value(QStringLiteral("k")).toInt(), 1);
    ASSERT_TRUE(read->decodeObject(QStringLiteral("child")));
    EXPECT_EQ(read->decodeObject(QStringLiteral("child"))->decodeText(QStringLiteral("name")), QStringLiteral("c"));
    EXPECT_EQ(read->decodeObjectList(QStringLiteral("children"))->size(), 2);
}

TEST(KeyedArchive, WrongCoderTypeOrUnknownKeyReadsAsAbsent)
{
    kv::ArchiveWriter record(QStringLiteral("Record"));
    record.encodeText(QStringLiteral("number"), QStringLiteral("12"));
    // 2^40 needs 41 bits and its low 32 are zero, so a cut to 32 bits would read as 0 rather than
    // as absent.
    record.encodeInt64(QStringLiteral("big"), qint64(1) << 40);
    record.encodeInt32(QStringLiteral("small"), 7);
    const auto read = kv::ArchiveReader::fromBytes(record.toBytes());
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->decodeInt32(QStringLiteral("number")));
    EXPECT_FALSE(read->decodeBool(QStringLiteral("number")));
    EXPECT_FALSE(read->decodeObject(QStringLiteral("number")));
    EXPECT_FALSE(read->decodeText(QStringLiteral("missing")));
    // Integers are read across widths where they fit, never cut.
    EXPECT_FALSE(read->decodeInt32(QStringLiteral("big")));
    EXPECT_EQ(read->decodeInt64(QStringLiteral("small")), 7);
}

TEST(KeyedArchive, CorruptOrForeignBytesGiveNoRecordAndAReason)
{
    const QByteArray valid = kv::ArchiveWriter(QStringLiteral("R")).toBytes();
    // The bare number and the map whose class is a number are well-formed CBOR, so parsing alone
    // cannot refuse them; the shape has to be checked too.
    const QList<QByteArray> cases = {
        QByteArray(),
        QByteArray("not cbor at all"),
        valid.left(valid.size() - 1),
        QCborValue(42).toCbor(),
        QCborValue(QCborMap{{QStringLiteral("class"), 1}}).toCbor(),
        QByteArray::fromHex("bf"), // an indefinite map that never ends
    };
    for (const QByteArray &bytes : cases) {
        QString reason;
        EXPECT_FALSE(kv::ArchiveReader::fromBytes(bytes, &reason)) << bytes.toHex().constData();
        EXPECT_FALSE(reason.isEmpty());
    }
}
