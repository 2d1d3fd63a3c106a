// Feeds arbitrary bytes to the keyed-archive reader and to the box and account records
// built on it: nothing may crash, hang or read out of bounds, whatever the bytes.

#include "platform/core/KeyedArchive.h"
#include "platform/core/SecretStore.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"

#include <QByteArray>
#include <QStringList>

#include <cstddef>
#include <cstdint>

namespace {

// One store serves the whole process: the setup registers its address and each run empties it, so
// it must outlive every input.
kv::InMemorySecretStore &secrets()
{
    static kv::InMemorySecretStore store;
    return store;
}

// Puts each key through every decoder whatever type the bytes gave it, so mismatched types are
// tried too, then descends into nested objects and lists.
void readEverything(const kv::ArchiveReader &reader, int depth)
{
    // The top archive is depth 0, so levels 0 to 8 are read and a call at 9 returns; this bounds
    // the stack however deeply the input nests.
    if (depth > 8)
        return;
    static const QStringList keys = {QStringLiteral("ip"), QStringLiteral("userName"), QStringLiteral("ctime"),
                                     QStringLiteral("online"), QStringLiteral("videoubTitleSize"),
                                     QStringLiteral("videoHistoryPlayDic"), QStringLiteral("deviceAccountList"),
                                     QStringLiteral("backupPathList"), QStringLiteral("totalCapacity")};
    for (const QString &key : keys) {
        (void)reader.contains(key);
        (void)reader.decodeText(key);
        (void)reader.decodeBool(key);
        (void)reader.decodeInt32(key);
        (void)reader.decodeInt64(key);
        (void)reader.decodeDouble(key);
        (void)reader.decodeFloat(key);
        (void)reader.decodeData(key);
        (void)reader.decodeVariant(key);
        if (auto nested = reader.decodeObject(key))
            readEverything(*nested, depth + 1);
        if (auto list = reader.decodeObjectList(key)) {
            for (const kv::ArchiveReader &element : *list)
                readEverything(element, depth + 1);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The static initialiser runs once, on the first input, so the silent log sink and the
    // in-memory store are in place before anything is decoded.
    static const bool ready = [] {
        kv::SystemLog::setSink([](const QString &) {});
        kv::SecretStore::setCurrent(&secrets());
        return true;
    }();
    (void)ready;

    // Wraps the fuzzer's buffer without copying, so the array is valid only during this call.
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    if (auto reader = kv::ArchiveReader::fromBytes(bytes))
        readEverything(*reader, 0);
    // An accepted record is archived and read again; the second result is not compared.
    if (auto info = KVDeviceInfo::unarchive(bytes)) {
        (void)info->description();
        (void)KVDeviceInfo::unarchive(info->archivedData());
    }
    if (auto account = KVDeviceAccountModel::unarchive(bytes, QStringLiteral("fuzz")))
        (void)account->archivedData(QStringLiteral("fuzz"));
    // Empties the shared store so one input's secrets cannot affect the next.
    secrets().clear();
    return 0;
}
