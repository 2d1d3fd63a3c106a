// The facade with the application's own services against the simulated world: the box's file
// service and encrypted space give the addresses the windows open, and a photo deleted from
// the viewer leaves the box through the cloud's delete task.

#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVApiTools.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/space/KVEncryptSpaceHandle.h"
#include "sim/box/SimBoxEncryptSpace.h"
#include "tests/sdk/files/FilesWorld.h"
#include "tests/support/HttpFetch.h"
#include "tests/support/media/FakeMediaWindows.h"

#include <QTemporaryDir>

namespace {

using kv::test::waitUntil;

// SetUp gives this name to both the device account and the encrypted space, and the
// encrypted-space test looks for it spelled out as user=alice in the address. A change here must
// be made there too.
const QString kDeviceUser = QStringLiteral("alice");
const QString kSpacePassword = QStringLiteral("space-1");

class KVApiToolsWorld : public kv::test::FilesWorld
{
protected:
    // The order matters: the world must exist before files are put on its box, the space needs its
    // password and user before the login, and the tools get their services last, when the
    // replacements are in place.
    void SetUp() override
    {
        // The utilities choose the kit's variant on first use; that happens before the world
        // puts the kit in the state it tests.
        KVFunctionTools::singleDeviceManager();
        FilesWorld::SetUp();
        auto account = std::make_shared<KVDeviceAccountModel>();
        account->userName = kDeviceUser;
        manager()->setCurrentDeviceAccountInfo(account);
        put(QStringLiteral("/Movies/clip.mp4"), "movie bytes");
        put(QStringLiteral("/Music/song.wav"), "song bytes");
        put(QStringLiteral("/Docs/r.pdf"), "%PDF report");
        // The encrypted space keeps its files under /.efs on the box, but callers name them
        // relative to the space. The test therefore opens this file as /secret.mp4 with the
        // encryption flag set.
        put(QStringLiteral("/.efs/secret.mp4"), "secret movie");
        world().box().encryptSpace().openWithPassword(kSpacePassword);
        world().box().encryptSpace().setUser(kDeviceUser);
        // The login runs to its end here and must give code 0. Otherwise setup stops, because the
        // encrypted test would have no session to build an address from.
        ASSERT_EQ(kv::test::runOnce([](KVResponseBlock done) {
                      KVEncryptSpaceHandle::encryptSpaceHandle()->loginEncryptSpaceWithPwd(kSpacePassword, done);
                  }).response->responseCode,
                  0);

        ASSERT_TRUE(cache.isValid());
        // The defaults stay in force except for the entries replaced below, so address building is
        // the application's own while windows, cache folder, cloud address and desktop belong to
        // the test.
        services = KVApiTools::defaultOpenServices();
        services->movieWindowController = [this] { return movieHolder.get(); };
        services->setMovieWindowController = [this](std::shared_ptr<kv::media::MovieWindow> w) { movieHolder.set(w); };
        services->musicWindowController = [this] { return musicHolder.get(); };
        services->setMusicWindowController = [this](std::shared_ptr<kv::media::MusicWindow> w) { musicHolder.set(w); };
        services->windowFactory = [this] { return std::static_pointer_cast<kv::media::MediaWindowFactory>(factory); };
        services->documentFileCacheFolderPath = [this] { return cache.path(); };
        // The accepted root is the same temporary folder that documents are cached in, so a
        // document fetched from the box passes this check.
        services->isInsideAllowedRoots = [this](const QString &path) { return KVFunctionTools::pathLiesUnder(path, cache.path()); };
        services->cloudAppServerBase = [this] { return world().cloud().http().baseUrl(); };
        // Naming a bus connection does not open it, so no real desktop is reached. The function
        // records the address instead, and its true reports the document as opened.
        services->desktop = std::make_shared<KVDesktopOpener>(QDBusConnection(QStringLiteral("kv-no-bus")), [this](const QUrl &url) {
            opened.append(url);
            return true;
        });
        tools = std::make_unique<KVApiTools>(KVApiTools::ShellServices{});
        tools->setOpenServices(services);
    }

    void TearDown() override
    {
        // Work still queued may use the service functions, which capture this fixture, so it runs
        // before the windows are released and the account is cleared.
        kv::test::drainEvents();
        movieHolder.reset();
        musicHolder.reset();
        manager()->setCurrentDeviceAccountInfo(nullptr);
        FilesWorld::TearDown();
    }

    void open(const QString &path, bool secret = false)
    {
        tools->browseFileWithFilePaths({QVariantMap{{QStringLiteral("path"), path}, {QStringLiteral("is_encrypt_file"), secret}}}, 0, false);
    }

    // Members are destroyed in reverse order: the tools go first, then the services, holders and
    // factory, and the cache folder is removed last.
    QTemporaryDir cache;
    std::shared_ptr<kv::test::FakeMediaWindowFactory> factory = std::make_shared<kv::test::FakeMediaWindowFactory>();
    kv::media::MediaWindowHolder<kv::media::MovieWindow> movieHolder;
    kv::media::MediaWindowHolder<kv::media::MusicWindow> musicHolder;
    std::shared_ptr<KVApiTools::OpenServices> services;
    std::unique_ptr<KVApiTools> tools;
    QList<QUrl> opened;
};

TEST_F(KVApiToolsWorld, BoxAddressesReachTheWindows)
{
    open(QStringLiteral("/Movies/clip.mp4"));
    ASSERT_TRUE(waitUntil([&] { return !factory->lastMovieWindow.expired(); }, 10000));
    const QString movie = factory->lastMovieWindow.lock()->movies.value(0)->path;
    EXPECT_TRUE(movie.startsWith(QLatin1String("http://"))) << movie.toStdString();
    // Fetching the very address the window was given shows that it serves the file's bytes, not
    // just that it looks like an address.
    EXPECT_EQ(kv::test::fetch(movie).body, QByteArrayLiteral("movie bytes"));

    open(QStringLiteral("/Music/song.wav"));
    ASSERT_TRUE(waitUntil([&] { return !factory->lastMusicWindow.expired(); }, 10000));
    const auto song = factory->lastMusicWindow.lock()->musics.value(0);
    EXPECT_EQ(song->diskPath, QStringLiteral("/Music/song.wav"));
    EXPECT_EQ(kv::test::fetch(song->path).body, QByteArrayLiteral("song bytes"));

    open(QStringLiteral("/Docs/r.pdf"));
    // Exactly one entry is expected, although a movie and a song were opened before: those go to
    // windows and add nothing to this list.
    ASSERT_TRUE(waitUntil([&] { return opened.size() == 1; }, 10000));
    QFile document(opened.value(0).toLocalFile());
    ASSERT_TRUE(document.open(QIODevice::ReadOnly));
    EXPECT_EQ(document.readAll(), QByteArrayLiteral("%PDF report"));
}

TEST_F(KVApiToolsWorld, EncryptedSpaceAddressesReachTheMovieWindow)
{
    open(QStringLiteral("/secret.mp4"), true);
    ASSERT_TRUE(waitUntil([&] { return !factory->lastMovieWindow.expired(); }, 10000));
    const QString movie = factory->lastMovieWindow.lock()->movies.value(0)->path;
    EXPECT_TRUE(movie.contains(QStringLiteral("user=alice"))) << movie.toStdString();
    EXPECT_EQ(kv::test::fetch(movie).body, QByteArrayLiteral("secret movie"));
}

TEST_F(KVApiToolsWorld, PhotoDeletedInTheViewerLeavesTheBox)
{
    const QString local = world().box().storageRoot() + QStringLiteral("/Photos/a.jpg");
    // The file must be there beforehand, or its absence at the end would prove nothing about the
    // delete.
    ASSERT_TRUE(QFileInfo::exists(local));
    tools->setAllPhotos({KVApiTools::fileInfoWithEntry({{QStringLiteral("path"), QStringLiteral("/Photos/a.jpg")}})});
    // An empty value means no answer yet, which keeps a pending delete apart from one answered
    // with false.
    std::optional<bool> result;
    tools->mediaSource().newShowVCConformDeleteBtnDidClickedWithIndex(nullptr, 0, [&](bool deleted) { result = deleted; });
    ASSERT_TRUE(waitUntil([&] { return result.has_value(); }, 15000));
    EXPECT_TRUE(*result);
    EXPECT_FALSE(QFileInfo::exists(local));
    EXPECT_TRUE(tools->allPhotos().isEmpty());
}

} // namespace
