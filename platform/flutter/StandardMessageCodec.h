#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace kv::flutter {

// The standard message codec of the Flutter interface, byte for byte as its engine writes it:
// one type byte per value, little-endian numbers, sizes in one byte (below 254), 254 and two
// bytes, or 255 and four bytes, and 8-byte (float64, int64 lists) or 4-byte (int32, float32
// lists) alignment measured from the start of the message.
//
// Values map to QVariant as: null ↔ std::nullptr_t (an invalid QVariant encodes as null too),
// bool, int32 ↔ int, int64 ↔ qlonglong (other integer types encode as the smallest that holds
// them), float64 ↔ double, string ↔ QString, uint8 list ↔ QByteArray, int32 list ↔
// QList<qint32>, int64 list ↔ QList<qint64>, float32 list ↔ QList<float>, float64 list ↔
// QList<double>, list ↔ QVariantList, map with text keys ↔ QVariantMap.
//
// Reading is bounded: every size is checked against the bytes left, nesting is capped at
// kMaxDepth, and anything malformed is refused with a reason instead of a value.
class StandardMessageCodec
{
public:
    static constexpr int kMaxDepth = 64;

    enum Type : quint8 {
        Null = 0, True = 1, False = 2, Int32 = 3, Int64 = 4, LargeInt = 5, Float64 = 6, String = 7,
        Uint8List = 8, Int32List = 9, Int64List = 10, Float64List = 11, List = 12, Map = 13, Float32List = 14,
    };

    // The whole message of one value. An invalid QVariant (nil) is no message at all, the
    // empty array, as the engine sends nil; std::nullptr_t is the null value, one byte.
    static QByteArray encodeMessage(const QVariant &value);
    // Decodes a whole message; an empty one is nil (an invalid QVariant). Trailing bytes are
    // an error.
    static std::optional<QVariant> decodeMessage(const QByteArray &message, QString *error = nullptr);

    // The building blocks the method codec shares.
    class Writer
    {
    public:
        explicit Writer(QByteArray &out) : m_out(out) {}
        // False when the value holds a type the codec has no form for (written as null).
        bool writeValue(const QVariant &value);
        void writeByte(quint8 byte) { m_out.append(char(byte)); }
        void writeSize(quint32 size);

    private:
        void align(int to);
        template<typename T> void writeRaw(T v);
        QByteArray &m_out;
    };

    class Reader
    {
    public:
        explicit Reader(const QByteArray &in) : m_in(in) {}
        std::optional<QVariant> readValue();
        std::optional<quint8> readByte();
        bool atEnd() const { return m_pos == m_in.size(); }
        const QString &error() const { return m_error; }

    private:
        std::optional<QVariant> readValueOfType(quint8 type, int depth);
        std::optional<QVariant> readValueAt(int depth);
        std::optional<quint32> readSize();
        bool alignTo(int to);
        bool take(qsizetype count, const char **at);
        template<typename T> std::optional<T> readRaw();
        std::nullopt_t fail(const QString &why);

        const QByteArray &m_in;
        qsizetype m_pos = 0;
        QString m_error;
    };
};

} // namespace kv::flutter
