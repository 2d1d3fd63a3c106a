/*
 * Writes records as CBOR maps and reads them back by key. A record holds a class name and a map of
 * fields, and each field is a pair of coder type and value, so a reader can tell a field of the
 * wrong type from a good one. Records nest as the same kind of map inside a field. Reading starts
 * at fromBytes(), which checks size and syntax, then fromCbor(), which checks the shape; the
 * decode methods answer no value for a field that is missing or does not fit.
 */
#include "platform/core/KeyedArchive.h"

#include <QCborArray>
#include <QCborParserError>

#include <cmath>
#include <limits>

namespace kv {

namespace {

// Coder types, part of the stored format: never renumber.
enum Coder : int {
    Text = 1,
    Bool = 2,
    Int32 = 3,
    Int64 = 4,
    Integer = 5,
    Double = 6,
    Float = 7,
    Data = 8,
    Variant = 9,
    Object = 10,
    ObjectList = 11,
};

// These two keys are part of the stored format as well: fromCbor() refuses a map that lacks
// either.
const QString kClass = QStringLiteral("class");
const QString kFields = QStringLiteral("fields");

// Builds the pair that field() takes apart: encodeInt32 with 5 stores [3, 5].
QCborValue typed(int coder, const QCborValue &value)
{
    return QCborArray{coder, value};
}

} // namespace

ArchiveWriter::ArchiveWriter(QString className)
    : m_className(std::move(className))
{
}

void ArchiveWriter::encodeText(const QString &key, const QString &value)
{
    // A null text leaves no field behind and reads back as no value; an empty but non-null text is
    // stored and reads back as empty.
    if (!value.isNull())
        m_fields.insert(key, typed(Text, value));
}

void ArchiveWriter::encodeBool(const QString &key, bool value) { m_fields.insert(key, typed(Bool, value)); }
void ArchiveWriter::encodeInt32(const QString &key, qint32 value) { m_fields.insert(key, typed(Int32, value)); }
void ArchiveWriter::encodeInt64(const QString &key, qint64 value) { m_fields.insert(key, typed(Int64, value)); }
void ArchiveWriter::encodeInteger(const QString &key, qint64 value) { m_fields.insert(key, typed(Integer, value)); }
void ArchiveWriter::encodeDouble(const QString &key, double value) { m_fields.insert(key, typed(Double, value)); }
void ArchiveWriter::encodeFloat(const QString &key, float value)
{
    // Every float fits a double exactly, so decodeFloat() gets the same number back; the type 7
    // records that it was a float.
    m_fields.insert(key, typed(Float, static_cast<double>(value)));
}
void ArchiveWriter::encodeData(const QString &key, const QByteArray &value) { m_fields.insert(key, typed(Data, value)); }

void ArchiveWriter::encodeVariant(const QString &key, const QVariant &value)
{
    // An invalid variant is left out, and decodeVariant() answers an invalid one for a missing
    // key, so the round trip agrees.
    if (value.isValid())
        m_fields.insert(key, typed(Variant, QCborValue::fromVariant(value)));
}

void ArchiveWriter::encodeObject(const QString &key, const ArchiveWriter &record)
{
    // The record is converted at this moment; fields added to it later do not reach this archive.
    m_fields.insert(key, typed(Object, record.toCbor()));
}

void ArchiveWriter::encodeObjectList(const QString &key, const QList<ArchiveWriter> &records)
{
    // An empty list is still stored, so a reader can tell it from a list that was never written.
    QCborArray list;
    for (const ArchiveWriter &record : records)
        list.append(record.toCbor());
    m_fields.insert(key, typed(ObjectList, list));
}

QCborValue ArchiveWriter::toCbor() const
{
    QCborMap map;
    map.insert(kClass, m_className);
    map.insert(kFields, m_fields);
    return map;
}

QByteArray ArchiveWriter::toBytes() const
{
    return toCbor().toCbor();
}

std::optional<ArchiveReader> ArchiveReader::fromBytes(const QByteArray &bytes, QString *error)
{
    // The size is checked before parsing, so oversized input costs no parsing work. `error` may be
    // null here and in fromCbor().
    if (bytes.isEmpty() || bytes.size() > kMaxBytes) {
        if (error)
            *error = bytes.isEmpty() ? QStringLiteral("empty archive") : QStringLiteral("archive too large");
        return std::nullopt;
    }
    QCborParserError parseError;
    const QCborValue value = QCborValue::fromCbor(bytes, &parseError);
    if (parseError.error != QCborError::NoError) {
        if (error)
            *error = QStringLiteral("corrupt archive: ") + parseError.errorString();
        return std::nullopt;
    }
    return fromCbor(value, error);
}

std::optional<ArchiveReader> ArchiveReader::fromCbor(const QCborValue &value, QString *error)
{
    // The map test comes first, and a missing key yields an undefined value that fails its type
    // test. The field values are not checked here but when each is decoded.
    if (!value.isMap() || !value[kClass].isString() || !value[kFields].isMap()) {
        if (error)
            *error = QStringLiteral("not a keyed record");
        return std::nullopt;
    }
    ArchiveReader reader;
    reader.m_className = value[kClass].toString();
    reader.m_fields = value[kFields].toMap();
    return reader;
}

bool ArchiveReader::contains(const QString &key) const
{
    // Looks at the key alone: this can be true while a decode method answers no value because the
    // type differs.
    return m_fields.contains(key);
}

// Undefined stands for a missing key, a malformed pair and another coder type alike. With [3, 5]
// stored, asking for Int32 gives 5 and asking for Int64 gives Undefined.
QCborValue ArchiveReader::field(const QString &key, int coder) const
{
    const QCborValue entry = m_fields.value(key);
    if (!entry.isArray())
        return QCborValue(QCborSimpleType::Undefined);
    const QCborArray pair = entry.toArray();
    if (pair.size() != 2 || !pair.at(0).isInteger() || pair.at(0).toInteger() != coder)
        return QCborValue(QCborSimpleType::Undefined);
    return pair.at(1);
}

std::optional<qint64> ArchiveReader::integer(const QString &key) const
{
    // The integer types can be read for one another: a field written as Int32 is found on the
    // third try by decodeInt64(). A key holds one type, so the order does not change the result.
    for (int coder : {Int64, Integer, Int32}) {
        const QCborValue value = field(key, coder);
        if (value.isInteger())
            return value.toInteger();
    }
    return std::nullopt;
}

std::optional<QString> ArchiveReader::decodeText(const QString &key) const
{
    const QCborValue value = field(key, Text);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<bool> ArchiveReader::decodeBool(const QString &key) const
{
    const QCborValue value = field(key, Bool);
    if (!value.isBool())
        return std::nullopt;
    return value.toBool();
}

std::optional<qint32> ArchiveReader::decodeInt32(const QString &key) const
{
    const auto value = integer(key);
    // A stored 2147483648 is one above the 32-bit maximum and gives no value instead of wrapping
    // to a negative number.
    if (!value || *value < std::numeric_limits<qint32>::min() || *value > std::numeric_limits<qint32>::max())
        return std::nullopt;
    return static_cast<qint32>(*value);
}

std::optional<qint64> ArchiveReader::decodeInt64(const QString &key) const
{
    return integer(key);
}

std::optional<qint64> ArchiveReader::decodeInteger(const QString &key) const
{
    return integer(key);
}

std::optional<double> ArchiveReader::decodeDouble(const QString &key) const
{
    for (int coder : {Double, Float}) {
        const QCborValue value = field(key, coder);
        if (value.isDouble())
            return value.toDouble();
        // A whole number under a floating type is accepted too: [6, 3] reads as 3.0. Beyond 2^53
        // the conversion may round.
        if (value.isInteger())
            return static_cast<double>(value.toInteger());
    }
    return std::nullopt;
}

std::optional<float> ArchiveReader::decodeFloat(const QString &key) const
{
    // Goes through decodeDouble(), so a field written as Double is accepted and loses precision in
    // the narrowing.
    const auto value = decodeDouble(key);
    if (!value)
        return std::nullopt;
    return static_cast<float>(*value);
}

std::optional<QByteArray> ArchiveReader::decodeData(const QString &key) const
{
    const QCborValue value = field(key, Data);
    if (!value.isByteArray())
        return std::nullopt;
    return value.toByteArray();
}

QVariant ArchiveReader::decodeVariant(const QString &key) const
{
    const QCborValue value = field(key, Variant);
    if (value.isUndefined())
        return {};
    return value.toVariant();
}

std::optional<ArchiveReader> ArchiveReader::decodeObject(const QString &key) const
{
    const QCborValue value = field(key, Object);
    if (value.isUndefined())
        return std::nullopt;
    // The nested map passes the same shape check as a top-level record; if it fails, the caller
    // gets no value and no error text.
    return fromCbor(value);
}

std::optional<QList<ArchiveReader>> ArchiveReader::decodeObjectList(const QString &key) const
{
    const QCborValue value = field(key, ObjectList);
    if (!value.isArray())
        return std::nullopt;
    QList<ArchiveReader> records;
    const QCborArray list = value.toArray();
    for (const QCborValue &entry : list) {
        // Entries that are not records are skipped, so the result can be shorter than the stored
        // list and later records move up: of three with a bad second, the third lands at index 1.
        if (auto record = fromCbor(entry))
            records.append(std::move(*record));
    }
    return records;
}

} // namespace kv
