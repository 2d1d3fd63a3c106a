/*
 * Converts between QVariant values and the standard message bytes. Writer appends a type byte and
 * then the content, calling itself for the items of lists and maps; Reader walks the same layout
 * with m_pos, and its reads of content go through take(), which checks the bounds. Alignment on
 * both sides counts from the start of the array, so a Writer's output array must begin where the
 * message begins. Reader keeps a reference to its input, which must outlive it.
 */
#include "platform/flutter/StandardMessageCodec.h"

#include <QtEndian>

#include <cstring>
#include <limits>

namespace kv::flutter {

namespace {

bool isNullValue(const QVariant &value)
{
    // Only a missing value or nullptr counts as null; an empty QString or list keeps its own type
    // on the wire.
    return !value.isValid() || value.metaType() == QMetaType::fromType<std::nullptr_t>();
}

} // namespace

template<typename T> void StandardMessageCodec::Writer::writeRaw(T v)
{
    const T le = qToLittleEndian(v);
    m_out.append(reinterpret_cast<const char *>(&le), sizeof le);
}

template<> void StandardMessageCodec::Writer::writeRaw<double>(double v)
{
    quint64 bits;
    // The bit pattern is copied into an integer of the same width, so the byte order is handled by
    // the integer version.
    std::memcpy(&bits, &v, sizeof bits);
    writeRaw<quint64>(bits);
}

template<> void StandardMessageCodec::Writer::writeRaw<float>(float v)
{
    quint32 bits;
    std::memcpy(&bits, &v, sizeof bits);
    writeRaw<quint32>(bits);
}

void StandardMessageCodec::Writer::align(int to)
{
    // A float64 as the first value has its type byte at offset 0, so the size is 1, 7 zero bytes
    // follow and the number starts at offset 8. Nothing is added when the size is already a
    // multiple.
    const qsizetype mod = m_out.size() % to;
    if (mod)
        m_out.append(QByteArray(to - mod, '\0'));
}

void StandardMessageCodec::Writer::writeSize(quint32 size)
{
    // 253 takes the single byte 253. 254 and 255 are markers, so a size of 254 is already written
    // as the marker 254 followed by two bytes, and 65536 as 255 followed by four.
    if (size < 254) {
        writeByte(quint8(size));
    } else if (size <= 0xffff) {
        writeByte(254);
        writeRaw<quint16>(quint16(size));
    } else {
        writeByte(255);
        writeRaw<quint32>(size);
    }
}

bool StandardMessageCodec::Writer::writeValue(const QVariant &value)
{
    if (isNullValue(value)) {
        writeByte(Null);
        return true;
    }
    const QMetaType type = value.metaType();
    switch (type.id()) {
    case QMetaType::Bool:
        writeByte(value.toBool() ? True : False);
        return true;
    case QMetaType::Int:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::UChar:
    case QMetaType::UInt:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::ULong:
    case QMetaType::ULongLong: {
        bool ok = false;
        const qlonglong v = value.toLongLong(&ok);
        if (!ok) {
            // An unsigned number beyond int64 has no integer form on the wire.
            writeByte(Float64);
            align(8);
            writeRaw<double>(value.toDouble());
            return true;
        }
        // The value decides the width, not the C++ type: 2147483647 goes out as int32 and
        // 2147483648 as int64. A qlonglong holding 5 therefore reads back as an int.
        if (v >= std::numeric_limits<qint32>::min() && v <= std::numeric_limits<qint32>::max()) {
            writeByte(Int32);
            writeRaw<qint32>(qint32(v));
        } else {
            writeByte(Int64);
            writeRaw<qint64>(v);
        }
        return true;
    }
    case QMetaType::Double:
    case QMetaType::Float:
        writeByte(Float64);
        align(8);
        writeRaw<double>(value.toDouble());
        return true;
    case QMetaType::QString: {
        const QByteArray utf8 = value.toString().toUtf8();
        writeByte(String);
        writeSize(quint32(utf8.size()));
        m_out.append(utf8);
        return true;
    }
    case QMetaType::QByteArray: {
        const QByteArray bytes = value.toByteArray();
        writeByte(Uint8List);
        writeSize(quint32(bytes.size()));
        m_out.append(bytes);
        return true;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        const QVariantList list = value.toList();
        writeByte(List);
        writeSize(quint32(list.size()));
        bool ok = true;
        // The size is already written, so every item must follow even after one has failed. That
        // is why writeValue() stands before "&& ok": the other way round, a failure would skip the
        // rest and leave the list short.
        for (const QVariant &item : list)
            ok = writeValue(item) && ok;
        return ok;
    }
    case QMetaType::QVariantMap:
    case QMetaType::QVariantHash: {
        // A hash is turned into a map first, so its entries go out in key order.
        const QVariantMap map = value.toMap();
        writeByte(Map);
        writeSize(quint32(map.size()));
        bool ok = true;
        for (auto it = map.cbegin(); it != map.cend(); ++it) {
            writeValue(it.key());
            ok = writeValue(it.value()) && ok;
        }
        return ok;
    }
    default:
        break;
    }
    // Padding comes after the size, not after the type byte. An int32 list of 2 items at the start
    // of a message has its type at 0, its size at 1, two zero bytes, and its numbers at offsets 4
    // to 11. An empty list is padded too, and the reader expects that.
    auto writeList = [this]<typename T>(quint8 tag, const QList<T> &list, int alignment) {
        writeByte(tag);
        writeSize(quint32(list.size()));
        align(alignment);
        for (T v : list)
            writeRaw<T>(v);
    };
    // These list types have no built-in QMetaType id to use as a case label, so they are compared
    // here.
    if (type == QMetaType::fromType<QList<qint32>>()) {
        writeList(Int32List, value.value<QList<qint32>>(), 4);
        return true;
    }
    if (type == QMetaType::fromType<QList<qint64>>()) {
        writeList(Int64List, value.value<QList<qint64>>(), 8);
        return true;
    }
    if (type == QMetaType::fromType<QList<double>>()) {
        writeList(Float64List, value.value<QList<double>>(), 8);
        return true;
    }
    if (type == QMetaType::fromType<QList<float>>()) {
        writeList(Float32List, value.value<QList<float>>(), 4);
        return true;
    }
    // A null stands in for the unsupported value, which keeps the bytes around it decodable while
    // the result reports the loss.
    writeByte(Null);
    return false;
}

std::nullopt_t StandardMessageCodec::Reader::fail(const QString &why)
{
    // The first reason is kept, as it lies closest to the cause. Returning nullopt lets callers
    // fail and return in one statement.
    if (m_error.isEmpty())
        m_error = why;
    return std::nullopt;
}

bool StandardMessageCodec::Reader::take(qsizetype count, const char **at)
{
    // Compares with the bytes left instead of adding to m_pos, so a huge count cannot overflow the
    // sum. On failure the position stays where it was.
    if (count < 0 || count > m_in.size() - m_pos) {
        fail(QStringLiteral("message truncated at byte %1").arg(m_pos));
        return false;
    }
    *at = m_in.constData() + m_pos;
    m_pos += count;
    return true;
}

template<typename T> std::optional<T> StandardMessageCodec::Reader::readRaw()
{
    const char *at = nullptr;
    if (!take(sizeof(T), &at))
        return std::nullopt;
    if constexpr (std::is_same_v<T, double>) {
        const quint64 bits = qFromLittleEndian<quint64>(at);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    } else if constexpr (std::is_same_v<T, float>) {
        const quint32 bits = qFromLittleEndian<quint32>(at);
        float v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    } else {
        return qFromLittleEndian<T>(at);
    }
}

std::optional<quint8> StandardMessageCodec::Reader::readByte()
{
    return readRaw<quint8>();
}

std::optional<quint32> StandardMessageCodec::Reader::readSize()
{
    const auto first = readByte();
    if (!first)
        return std::nullopt;
    // The longer forms are accepted for small sizes too: 254, 5, 0 reads as 5.
    if (*first < 254)
        return *first;
    if (*first == 254) {
        const auto v = readRaw<quint16>();
        return v ? std::optional<quint32>(*v) : std::nullopt;
    }
    return readRaw<quint32>();
}

bool StandardMessageCodec::Reader::alignTo(int to)
{
    const qsizetype mod = m_pos % to;
    const char *at = nullptr;
    // The padding is skipped without looking at its content. At position 2 with an alignment of 8,
    // 6 bytes are passed over; if fewer are left, the message counts as truncated.
    return !mod || take(to - mod, &at);
}

std::optional<QVariant> StandardMessageCodec::Reader::readValue()
{
    return readValueAt(0);
}

std::optional<QVariant> StandardMessageCodec::Reader::readValueAt(int depth)
{
    // The outermost value has depth 0, so a value inside 64 nested lists is still read and one
    // inside 65 is refused. This bounds the recursion on input that consists of little but list
    // headers.
    if (depth > kMaxDepth)
        return fail(QStringLiteral("values nested deeper than %1").arg(kMaxDepth));
    const auto type = readByte();
    if (!type)
        return std::nullopt;
    return readValueOfType(*type, depth);
}

std::optional<QVariant> StandardMessageCodec::Reader::readValueOfType(quint8 type, int depth)
{
    // Every element takes at least one byte, so a count beyond the bytes left is a lie.
    auto countFits = [this](quint32 count, qsizetype each) {
        // Divides the bytes left instead of multiplying the count, which could overflow. With 20
        // bytes left, a list of 3 int64 values fails because 20 / 8 is 2.
        return qsizetype(count) <= (m_in.size() - m_pos) / each;
    };
    auto readList = [&]<typename T>(int alignment) -> std::optional<QVariant> {
        const auto count = readSize();
        // The padding has to be consumed before the count is checked, since those bytes belong to
        // no element.
        if (!count || !alignTo(alignment))
            return std::nullopt;
        if (!countFits(*count, sizeof(T)))
            return fail(QStringLiteral("list of %1 elements longer than the message").arg(*count));
        QList<T> list;
        list.reserve(*count);
        for (quint32 i = 0; i < *count; ++i)
            list.append(*readRaw<T>());
        return QVariant::fromValue(list);
    };
    switch (type) {
    case Null:
        // A null value is a valid QVariant holding nullptr, which keeps it apart from the invalid
        // one that decodeMessage() returns for an empty message.
        return QVariant::fromValue(nullptr);
    case True:
        return QVariant(true);
    case False:
        return QVariant(false);
    case Int32: {
        const auto v = readRaw<qint32>();
        return v ? std::optional<QVariant>(QVariant(int(*v))) : std::nullopt;
    }
    case Int64: {
        const auto v = readRaw<qint64>();
        return v ? std::optional<QVariant>(QVariant(qlonglong(*v))) : std::nullopt;
    }
    case Float64: {
        if (!alignTo(8))
            return std::nullopt;
        const auto v = readRaw<double>();
        return v ? std::optional<QVariant>(QVariant(*v)) : std::nullopt;
    }
    case LargeInt:
    case String:
    case Uint8List: {
        const auto size = readSize();
        const char *at = nullptr;
        if (!size || !take(qsizetype(*size), &at))
            return std::nullopt;
        if (type == Uint8List)
            return QVariant(QByteArray(at, qsizetype(*size)));
        // The engine's old form of big integers is their hexadecimal text; it stays text.
        return QVariant(QString::fromUtf8(at, qsizetype(*size)));
    }
    case Int32List:
        return readList.operator()<qint32>(4);
    case Int64List:
        return readList.operator()<qint64>(8);
    case Float64List:
        return readList.operator()<double>(8);
    case Float32List:
        return readList.operator()<float>(4);
    case List: {
        const auto count = readSize();
        if (!count)
            return std::nullopt;
        if (!countFits(*count, 1))
            return fail(QStringLiteral("list of %1 values longer than the message").arg(*count));
        QVariantList list;
        list.reserve(*count);
        for (quint32 i = 0; i < *count; ++i) {
            auto item = readValueAt(depth + 1);
            if (!item)
                return std::nullopt;
            list.append(std::move(*item));
        }
        return QVariant(list);
    }
    case Map: {
        const auto count = readSize();
        if (!count)
            return std::nullopt;
        // An entry takes at least two bytes, one for the key and one for the value.
        if (!countFits(*count, 2))
            return fail(QStringLiteral("map of %1 entries longer than the message").arg(*count));
        QVariantMap map;
        for (quint32 i = 0; i < *count; ++i) {
            auto key = readValueAt(depth + 1);
            if (!key)
                return std::nullopt;
            // QVariantMap has only text keys, so a single integer key makes the whole message
            // fail.
            if (key->metaType() != QMetaType::fromType<QString>())
                return fail(QStringLiteral("map key that is not text"));
            auto item = readValueAt(depth + 1);
            if (!item)
                return std::nullopt;
            // A repeated key replaces the earlier value, and the order of the entries on the wire
            // is not kept.
            map.insert(key->toString(), std::move(*item));
        }
        return QVariant(map);
    }
    default:
        return fail(QStringLiteral("unknown value type %1").arg(type));
    }
}

QByteArray StandardMessageCodec::encodeMessage(const QVariant &value)
{
    QByteArray out;
    // Only the outermost value is treated this way; an invalid QVariant inside a list or map is
    // written as a null byte.
    if (!value.isValid())
        return out;
    // The result is ignored, so a value of an unsupported type reaches the receiver as null
    // without any notice here.
    Writer(out).writeValue(value);
    return out;
}

std::optional<QVariant> StandardMessageCodec::decodeMessage(const QByteArray &message, QString *error)
{
    if (message.isEmpty())
        return QVariant();
    Reader reader(message);
    auto value = reader.readValue();
    // The reader itself has not failed in this case and holds no reason, so the text is supplied
    // here.
    if (value && !reader.atEnd()) {
        if (error)
            *error = QStringLiteral("trailing bytes after the value");
        return std::nullopt;
    }
    // The caller's error text is left untouched when decoding succeeds.
    if (!value && error)
        *error = reader.error();
    return value;
}

} // namespace kv::flutter
