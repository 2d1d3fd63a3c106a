#pragma once

#include "media/common/MovieWindow.h"
#include "media/common/MusicWindow.h"
#include "media/common/PhotoBrowser.h"
#include "media/common/PhotoDownloader.h"
#include "media/common/PhotoFileManager.h"

#include <memory>

namespace kv::media {

// Makes the media windows, so the application opens them without knowing their classes.
// The application installs the factory of the real windows at start-up; tests install
// recording fakes. Every member is called on the GUI thread.
class MediaWindowFactory
{
public:
    virtual ~MediaWindowFactory() = default;

    virtual std::shared_ptr<MovieWindow> createMovieWindow(const QList<XXFileModelPtr> &movies, qint64 index) = 0;
    virtual std::shared_ptr<MusicWindow> createMusicWindow(const QList<XXFileModelPtr> &musics, qint64 index) = 0;
    // Made once by the caller and kept for the life of the application.
    virtual std::shared_ptr<PhotoBrowser> createPhotoBrowser() = 0;
    // The shared photo downloader and picture cache.
    virtual PhotoDownloader &photoDownloader() = 0;
    virtual PhotoFileManager &photoFileManager() = 0;

    static void install(std::shared_ptr<MediaWindowFactory> factory);
    // The installed factory; null before one is installed.
    static std::shared_ptr<MediaWindowFactory> installed();
};

} // namespace kv::media
