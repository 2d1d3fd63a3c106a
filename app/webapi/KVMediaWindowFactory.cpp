/*
 * Hands out the media windows and photo services as pointers and references to their base types,
 * so callers need none of the concrete classes included here. The factory owns neither the
 * downloader nor the file manager: it binds references once, at construction, and both must
 * outlive it.
 */
#include "app/webapi/KVMediaWindowFactory.h"

#include "media/music/XXMusicWindowController.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXMovieWindow.h"
#include "media/video/XXMoviePlayerWindowController.h"

KVMediaWindowFactory::KVMediaWindowFactory()
    : KVMediaWindowFactory(kv::media::XXPhotoDownloader::shareSourceDonwnloader(),
                           kv::media::XXPhotoFileManager::sharePhotoManager())
{
}

KVMediaWindowFactory::KVMediaWindowFactory(kv::media::XXPhotoDownloader &downloader,
                                           kv::media::XXPhotoFileManager &fileManager)
    : m_downloader(downloader), m_fileManager(fileManager)
{
}

std::shared_ptr<kv::media::MovieWindow>
KVMediaWindowFactory::createMovieWindow(const QList<kv::media::XXFileModelPtr> &movies, qint64 index)
{
    // The index goes on unchecked, here and in createMusicWindow, so its range is for the window
    // class to handle.
    return kv::media::XXMoviePlayerWindowController::initWithMovies(movies, index);
}

std::shared_ptr<kv::media::MusicWindow>
KVMediaWindowFactory::createMusicWindow(const QList<kv::media::XXFileModelPtr> &musics, qint64 index)
{
    return std::make_shared<kv::media::XXMusicWindowController>(musics, index);
}

std::shared_ptr<kv::media::PhotoBrowser> KVMediaWindowFactory::createPhotoBrowser()
{
    // Browsers are new on each call but share one downloader, the same object photoDownloader()
    // returns.
    return std::make_shared<kv::media::XXPhotoShowWindowController>(&m_downloader);
}

kv::media::PhotoDownloader &KVMediaWindowFactory::photoDownloader()
{
    return m_downloader;
}

kv::media::PhotoFileManager &KVMediaWindowFactory::photoFileManager()
{
    return m_fileManager;
}
