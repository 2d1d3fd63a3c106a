// Feeds arbitrary answers of the box's file REST interface (JSON read into dynamic values, as
// the shared send hands a "data" object on) to every file answer parser, the page-cache read
// and the address encoding. Nothing may crash, hang or read out of bounds; every list keeps
// "." names out, and an encoded address is never encoded again.

#include "platform/core/SystemLog.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sdk/files/KVNormalDataRestApiHandle.h"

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
    using H = KVNormalDataRestApiHandle;
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    // The cache keeps texts: a stored page is read back through the same reader.
    const QVariant value = KVSDKTools::jsonToDictionary(QString::fromUtf8(bytes));
    const QVariantMap map = value.toMap();
    for (auto parser : {&H::parserPathFileListDir, &H::parserConditionListDir, &H::parserTypeListDir,
                        &H::parserTypeListProDir, &H::parserGpsListDic, &H::parserAlbumListDir, &H::parserAlbumListProDir}) {
        const KVFileListResponsePtr page = parser(map);
        if (!page->fileList)
            std::abort();
        for (const KVFileInfoPtr &file : *page->fileList) {
            if (file->name.startsWith(u'.'))
                std::abort();
        }
    }
    (void)H::parserSearchList(map);
    (void)H::parserFileAttribute(map);
    (void)H::parserDateList(map);
    const QString text = QString::fromUtf8(bytes);
    (void)H::normalisedListPath(text);
    (void)H::renameTargetPath(text, QStringLiteral("x"));
    const QString once = KVNormalDataManager::encodedAddress(text);
    if (KVNormalDataManager::encodedAddress(once) != once)
        std::abort();
    return 0;
}
