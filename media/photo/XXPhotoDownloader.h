#pragma once

#include "media/common/PhotoDownloader.h"
#include "media/common/XXFileModel.h"
#include "platform/gui/WebImageDownloader.h"

#include <QList>
#include <QMutex>

#include <memory>

namespace kv::media {

class XXPhotoFileManager;

// Fetches a picture's data for the photo window: from the picture cache when the record's
// tier holds it for the source the record names (answered before the call returns), else
// through the shared image downloader into the tier noted at the call, recorded with that
// source. At most six downloads stay listed: a seventh
// cancels the oldest. Progress and completions run on the GUI thread, each completion once.
class XXPhotoDownloader : public PhotoDownloader
{
public:
    // Both must outlive the downloader and its downloads.
    XXPhotoDownloader(XXPhotoFileManager &fileManager, kv::WebImageDownloader &webImageDownloader);
    ~XXPhotoDownloader() override;

    // The shared one, over the shared picture cache and the shell's shared image downloader.
    static XXPhotoDownloader &shareSourceDonwnloader();

    XXPhotoFileManager &fileManager() { return m_fileManager; }
    kv::WebImageDownloader &webImageDownloader() { return m_webImageDownloader; }

    void downLoadImageWithModel(const XXFileModelPtr &model, ProgressBlock progress,
                                CompletionBlock complated) override;
    // Every download of the shared image downloader stops (other users' too), and the list
    // empties.
    void cancelAll() override;
    void cancelFirstObject();
    // Cancels and drops every listed download of another address.
    void cancelAllWithout(const QString &url);
    qint64 downLoadCount() const;
    void addDownloadToken(const kv::WebImageDownloadTokenPtr &token);
    void removeDownloadToken(const kv::WebImageDownloadTokenPtr &token);

    // The size a download without an announced one is measured against.
    static constexpr qint64 kUnknownExpectedSize = 3145728;
    static constexpr qint64 kMaxListedDownloads = 6;

private:
    struct Pending;
    // The listed tokens; shared with the downloads' completions, which may come after the
    // downloader has gone.
    struct Tokens
    {
        QMutex mutex; // guards the list and each pending download's token
        QList<kv::WebImageDownloadTokenPtr> allDownloads;
    };

    XXPhotoFileManager &m_fileManager;
    kv::WebImageDownloader &m_webImageDownloader;
    std::shared_ptr<Tokens> m_tokens = std::make_shared<Tokens>();
};

} // namespace kv::media
