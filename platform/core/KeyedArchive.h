#pragma once

#include <QByteArray>
#include <QCborMap>
#include <QCborValue>
#include <QList>
#include <QString>
#include <QVariant>

#include <optional>

namespace kv {

// The keyed archive: a record is a class tag and one value per key, each stored with the
// coder type it was written with. The bytes are CBOR. Reading never trusts its input:
// unknown keys are ignored, a value of another coder type reads as absent (integers of
// any width are accepted where they fit), and corrupt bytes give no record at all.
class ArchiveWriter
{
public:
    explicit ArchiveWriter(QString className);

    // A null text is nil and is not written; the empty text is written.
    void encodeText(const QString &key, const QString &value);
    void encodeBool(const QString &key, bool value);
    void encodeInt32(const QString &key, qint32 value);
    void encodeInt64(const QString &key, qint64 value);
    void encodeInteger(const QString &key, qint64 value);
    void encodeDouble(const QString &key, double value);
    void encodeFloat(const QString &key, float value);
    void encodeData(const QString &key, const QByteArray &value);
    // A property-list object (number, text, list, dictionary); an invalid value is not written.
    void encodeVariant(const QString &key, const QVariant &value);
    void encodeObject(const QString &key, const ArchiveWriter &record);
    void encodeObjectList(const QString &key, const QList<ArchiveWriter> &records);

    QCborValue toCbor() const;
    QByteArray toBytes() const;

private:
    QString m_className;
    QCborMap m_fields;
};

class ArchiveReader
{
public:
    static constexpr qsizetype kMaxBytes = 64 * 1024 * 1024;

    static std::optional<ArchiveReader> fromBytes(const QByteArray &bytes, QString *error = nullptr);
    static std::optional<ArchiveReader> fromCbor(const QCborValue &value, QString *error = nullptr);

    const QString &className() const { return m_className; }
    bool contains(const QString &key) const;

    std::optional<QString> decodeText(const QString &key) const;
    std::optional<bool> decodeBool(const QString &key) const;
    std::optional<qint32> decodeInt32(const QString &key) const;
    std::optional<qint64> decodeInt64(const QString &key) const;
    std::optional<qint64> decodeInteger(const QString &key) const;
    std::optional<double> decodeDouble(const QString &key) const;
    std::optional<float> decodeFloat(const QString &key) const;
    std::optional<QByteArray> decodeData(const QString &key) const;
    QVariant decodeVariant(const QString &key) const; // invalid when absent
    std::optional<ArchiveReader> decodeObject(const QString &key) const;
    // Entries that are not records are skipped.
    std::optional<QList<ArchiveReader>> decodeObjectList(const QString &key) const;

private:
    ArchiveReader() = default;
    QCborValue field(const QString &key, int coder) const;
    std::optional<qint64> integer(const QString &key) const;

    QString m_className;
    QCborMap m_fields;
};

} // namespace kv
