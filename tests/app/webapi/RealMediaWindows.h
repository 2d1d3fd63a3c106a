#pragma once

#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVDesktopOpener.h"
#include "app/webapi/KVMediaWindowFactory.h"
#include "media/common/MediaWindowHolder.h"
#include "media/music/XXMusicWindowController.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/video/XXMoviePlayerWindowController.h"
#include "platform/core/PictureCodec.h"
#include "platform/gui/QImagePictureCodec.h"
#include "platform/media/LibVlc.h"
#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"

#include <QDBusConnection>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>

namespace kv::test {

// The real video, music and photo windows behind the facade's opening services, reading the
// simulated box's addresses: what the on-screen suites put where the application's windows
// would be. Nothing reaches the user's desktop. Fixtures inherit it, so their tests name the
// windows and holders directly.
class RealMediaWindows
{
public:
    // Quiet, quick libVLC for every player of the suite; call once before the first window.
    static void useQuietPlayers()
    {
        kv::LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--file-caching=50"),
                                        QStringLiteral("--network-caching=50")});
    }

    // Makes the window makers, on the box at `boxBase`.
    void start(const QString &boxBase)
    {
        // The box makes its thumbnails through the codec the application installs.
        if (!codecInstalled) {
            previousCodec = kv::PictureCodec::installed();
            kv::PictureCodec::install(std::make_shared<kv::QImagePictureCodec>());
            codecInstalled = true;
        }
        media = std::make_unique<FakeMediaServicesScope>();
        media->addresses->baseUrl = boxBase;
        fileManager = std::make_unique<kv::media::XXPhotoFileManager>();
        downloader = std::make_unique<kv::media::XXPhotoDownloader>(*fileManager, media->shell->webImageDownloader());
        factory = std::make_shared<KVMediaWindowFactory>(*downloader, *fileManager);
    }

    ~RealMediaWindows()
    {
        closeWindows();
        release();
    }

    // The facade's opening services with these windows and the given cloud application server.
    std::shared_ptr<KVApiTools::OpenServices> openServices(std::function<QString()> cloudAppServerBase)
    {
        auto services = KVApiTools::defaultOpenServices();
        services->movieWindowController = [this] { return movieHolder.get(); };
        services->setMovieWindowController = [this](std::shared_ptr<kv::media::MovieWindow> w) { movieHolder.set(w); };
        services->musicWindowController = [this] { return musicHolder.get(); };
        services->setMusicWindowController = [this](std::shared_ptr<kv::media::MusicWindow> w) { musicHolder.set(w); };
        services->photoBrowserWindowController = [this] {
            if (!photoBrowser)
                photoBrowser = factory->createPhotoBrowser();
            return photoBrowser;
        };
        services->windowFactory = [this] { return std::static_pointer_cast<kv::media::MediaWindowFactory>(factory); };
        services->cancelAllImageDownloads = [this] { downloader->cancelAll(); };
        services->cloudAppServerBase = std::move(cloudAppServerBase);
        services->desktop = std::make_shared<KVDesktopOpener>(QDBusConnection(QStringLiteral("kv-no-bus")),
                                                              [](const QUrl &) { return false; });
        return services;
    }

    // Closes the video and music windows (waiting for them to go) and drops the photo viewer.
    void closeWindows()
    {
        if (movieHolder.get())
            movieHolder.get()->close();
        if (musicHolder.get())
            musicHolder.get()->close();
        waitUntil([&] { return !movieHolder && !musicHolder; }, 5000);
        photoBrowser.reset();
    }

    // Lets go of the window makers once nothing uses them any more.
    void release()
    {
        drainEvents();
        factory.reset();
        downloader.reset();
        fileManager.reset();
        media.reset();
        if (codecInstalled) {
            kv::PictureCodec::install(previousCodec);
            codecInstalled = false;
        }
    }

    std::unique_ptr<FakeMediaServicesScope> media;
    std::unique_ptr<kv::media::XXPhotoFileManager> fileManager;
    std::unique_ptr<kv::media::XXPhotoDownloader> downloader;
    std::shared_ptr<KVMediaWindowFactory> factory;
    std::shared_ptr<kv::media::PhotoBrowser> photoBrowser;
    kv::media::MediaWindowHolder<kv::media::MovieWindow> movieHolder;
    kv::media::MediaWindowHolder<kv::media::MusicWindow> musicHolder;
    std::shared_ptr<kv::PictureCodec> previousCodec;
    bool codecInstalled = false;
};

} // namespace kv::test
