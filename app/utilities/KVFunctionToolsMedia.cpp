#include "app/utilities/KVFunctionTools.h"

#include "media/common/MediaWindowFactory.h"
#include "platform/gui/WebImageDownloader.h"

kv::WebImageDownloader &KVFunctionTools::webImageDownloader()
{
    std::call_once(m_downloaderOnce, [this] {
        kv::WebImageDownloader::Config config;
        config.maxConcurrentDownloads = 3;
        config.downloadTimeout = 6.0;
        m_webImageDownloader = std::make_unique<kv::WebImageDownloader>(config);
    });
    return *m_webImageDownloader;
}

std::shared_ptr<kv::media::PhotoBrowser> KVFunctionTools::photoBrowserWindowController()
{
    if (!m_photoBrowserWindowController) {
        // The factory builds the window together with its viewer controller; it is asked
        // once and what it made is kept for the life of the application.
        if (const auto factory = kv::media::MediaWindowFactory::installed())
            m_photoBrowserWindowController = factory->createPhotoBrowser();
    }
    return m_photoBrowserWindowController;
}

std::shared_ptr<kv::media::MusicWindow> KVFunctionTools::musicWindowController() const
{
    return m_musicWindowController.get();
}

void KVFunctionTools::setMusicWindowController(std::shared_ptr<kv::media::MusicWindow> window)
{
    m_musicWindowController.set(std::move(window));
}

std::shared_ptr<kv::media::MovieWindow> KVFunctionTools::movieWindowController() const
{
    return m_movieWindowController.get();
}

void KVFunctionTools::setMovieWindowController(std::shared_ptr<kv::media::MovieWindow> window)
{
    m_movieWindowController.set(std::move(window));
}

void KVFunctionTools::closeMediaWindows()
{
    // Each window says closed() and its holder lets it go on a later turn of the main queue.
    if (const auto music = m_musicWindowController.get())
        music->close();
    if (const auto movie = m_movieWindowController.get())
        movie->close();
    // The photo window is made once and kept; closing it empties it.
    if (m_photoBrowserWindowController)
        m_photoBrowserWindowController->close();
}
