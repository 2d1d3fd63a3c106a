#pragma once

#include "platform/core/KeyedArchive.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QUrl>

#include <cstddef>
#include <memory>

// What the kit's archivable records share: the text fields they keep in the secret store
// instead of the archive, and the whole record to and from archive bytes. A record names
// its class in kClassName and has encodeWithCoder() and a static initWithCoder(), each
// with the same optional context arguments.
namespace kv::records {

template<typename Record>
struct SecretField
{
    const char16_t *name;
    QString Record::*field;
};

// One part of a secret's key, percent-encoded so that names holding "/" cannot reach
// another record's key.
inline QString secretKeyComponent(const QString &text)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

// Each secret field goes to the store under keyOf(field name); a nil field removes its
// entry. A field the store did not keep is named in the system log, never its value.
template<typename Record, std::size_t N, typename KeyOf>
void storeSecretFields(const Record &record, const SecretField<Record> (&fields)[N], KeyOf keyOf)
{
    for (const SecretField<Record> &secret : fields) {
        const QString name = QString::fromUtf16(secret.name);
        if (!SecretStore::current().writeText(keyOf(name), record.*secret.field))
            SystemLog::write(Record::kClassName + QStringLiteral(": the secret store did not keep the field ") + name);
    }
}

// Each secret field from the store; nil where the store has no entry.
template<typename Record, std::size_t N, typename KeyOf>
void restoreSecretFields(Record &record, const SecretField<Record> (&fields)[N], KeyOf keyOf)
{
    for (const SecretField<Record> &secret : fields)
        record.*secret.field = SecretStore::current().readText(keyOf(QString::fromUtf16(secret.name)));
}

template<typename Record, typename... Context>
QByteArray archivedData(const Record &record, const Context &...context)
{
    ArchiveWriter coder(Record::kClassName);
    record.encodeWithCoder(coder, context...);
    return coder.toBytes();
}

// The archive records of a list of records (a list of shared records), null entries left out.
template<typename Record>
QList<ArchiveWriter> archivedList(const QList<std::shared_ptr<Record>> &records)
{
    QList<ArchiveWriter> out;
    for (const std::shared_ptr<Record> &record : records) {
        if (!record)
            continue;
        ArchiveWriter element(Record::kClassName);
        record->encodeWithCoder(element);
        out.append(element);
    }
    return out;
}

// nullptr when the bytes are no archive or hold a record of another class; the reason
// goes to the system log.
template<typename Record, typename... Context>
std::shared_ptr<Record> unarchive(const QByteArray &data, const Context &...context)
{
    QString error;
    const auto coder = ArchiveReader::fromBytes(data, &error);
    if (!coder) {
        SystemLog::write(Record::kClassName + QStringLiteral(": archive not read: ") + error);
        return nullptr;
    }
    auto record = Record::initWithCoder(*coder, context...);
    if (!record)
        SystemLog::write(Record::kClassName + QStringLiteral(": archive holds a record of class ")
                         + coder->className().left(80));
    return record;
}

} // namespace kv::records
