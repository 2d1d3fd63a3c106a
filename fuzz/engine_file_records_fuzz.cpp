// Feeds arbitrary peer engine answers (JSON read into dynamic values, as the engine's
// dictionaries arrive) to the file record conversions: pages, items, attributes and file
// entries. Nothing may crash, hang or read out of bounds, and a hostile name never survives.

#include "platform/core/SystemLog.h"
#include "sdk/engine/EngineFileRecords.h"

#include <QByteArray>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool quiet = [] {
        kv::SystemLog::setSink([](const QString &) {});
        return true;
    }();
    (void)quiet;
    const QVariant value =
        QJsonDocument::fromJson(QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size)))
            .toVariant();
    for (const auto form : {kv::engine::PageForm::Full, kv::engine::PageForm::Short,
                            kv::engine::PageForm::ShortWithAlbumCovers}) {
        const auto page = kv::engine::fileListPage(value, form);
        if (page && (*page)->fileList) {
            for (const KVFileInfoPtr &info : *(*page)->fileList) {
                if (!kv::engine::isPlainName(info->name) || info->path.contains(QChar(0)))
                    std::abort();
            }
        }
    }
    (void)kv::engine::fileInfosFromList(value, true);
    (void)kv::engine::fileAttribute(value.toMap());
    (void)kv::engine::fitInt32(static_cast<qint64>(value.toLongLong()));
    return 0;
}
