#pragma once

#include "media/common/MediaShellServices.h"

// The media windows' shell service over the application utilities: pictures, texts, the
// stream test, sizes, the shared downloader, keep-awake (the one assertion the transfer
// manager shares), the cache tiers of the current box and account, and the download folder.
class KVMediaShellAdapter final : public kv::media::MediaShellServices
{
public:
    QImage imageNamed(const QString &name) override;
    QString localizedStringFromKeyString(const QString &key) override;
    bool isStream(const QString &path) override;
    QString formattedFileSize(quint64 bytes) override;
    kv::WebImageDownloader &webImageDownloader() override;
    void computerKeepWake() override;
    void destoryComputerKeepWakeAssertionID() override;
    QString orignImageCacheFolderPath() override;
    QString middleImageCacheFolderPath() override;
    QString smallImageCacheFolderPath() override;
    QString documentFileCacheFolderPath() override;
    QString downloadPath() override;
};
