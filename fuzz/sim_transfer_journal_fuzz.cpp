// Feeds arbitrary journals of the transfer service to its reader: the entries on the first
// line, the changes after it, a change cut short, the older form, and a journal past its limit
// looked through piece by piece. Nothing may crash, hang or read out of bounds; every entry
// given back is one the service could have written, and a journal looked through past its
// limit gives back no more than the limit holds.

#include "sim/transfer/SimTransferJournal.h"

#include <QBuffer>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using kv::sim::SimTransferJournal;

namespace {

void check(const SimTransferJournal::Reading &reading)
{
    for (const QJsonObject &entry : reading.entries) {
        if (!entry.value(QStringLiteral("src")).isString() || !entry.value(QStringLiteral("des")).isString())
            std::abort();
        if (!entry.value(QStringLiteral("upload")).toBool() && !entry.value(QStringLiteral("part")).isString())
            std::abort();
    }
    if (reading.leftOut > 0 && reading.damage.isEmpty())
        std::abort(); // what the limit left out is always said
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte: the limit (from 64 bytes up to the journal's own) and the reader.
    const bool pastLimit = bytes[0] & 0x80;
    const qint64 limit = (bytes[0] & 0x7f) == 0x7f ? SimTransferJournal::kMaxBytes : 64LL << ((bytes[0] & 0x7f) % 16);
    const QByteArray text(reinterpret_cast<const char *>(bytes + 1), static_cast<qsizetype>(size - 1));
    if (!pastLimit) {
        check(SimTransferJournal::read(text, limit));
        return 0;
    }
    QBuffer buffer;
    buffer.setData(text);
    if (!buffer.open(QIODevice::ReadOnly))
        std::abort();
    const SimTransferJournal::Reading reading = SimTransferJournal::readPastLimit(buffer, limit);
    check(reading);
    qint64 held = 2;
    for (const QJsonObject &entry : reading.entries)
        held += QJsonDocument(entry).toJson(QJsonDocument::Compact).size() + 1;
    if (held > limit)
        std::abort();
    return 0;
}
