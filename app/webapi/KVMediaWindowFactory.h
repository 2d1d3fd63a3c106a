#pragma once

#include "media/common/MediaWindowFactory.h"

namespace kv::media {
class XXPhotoDownloader;
class XXPhotoFileManager;
} // namespace kv::media

// The factory of the real media windows, which the application installs at start-up: the
// video window, the music window and the photo window over the shared photo downloader and
// picture cache (or the ones given, as tests do).
class KVMediaWindowFactory : public kv::media::MediaWindowFactory
{
public:
    KVMediaWindowFactory();
    KVMediaWindowFactory(kv::media::XXPhotoDownloader &downloader, kv::media::XXPhotoFileManager &fileManager);

    std::shared_ptr<kv::media::MovieWindow> createMovieWindow(const QList<kv::media::XXFileModelPtr> &movies,
                                                              qint64 index) override;
    std::shared_ptr<kv::media::MusicWindow> createMusicWindow(const QList<kv::media::XXFileModelPtr> &musics,
                                                              qint64 index) override;
    std::shared_ptr<kv::media::PhotoBrowser> createPhotoBrowser() override;
    kv::media::PhotoDownloader &photoDownloader() override;
    kv::media::PhotoFileManager &photoFileManager() override;

private:
    kv::media::XXPhotoDownloader &m_downloader;
    kv::media::XXPhotoFileManager &m_fileManager;
};
