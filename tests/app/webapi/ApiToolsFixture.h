/*
 * Gives a KVApiTools facade a set of OpenServices made of lambdas over the fixture's own members.
 * Most values are read when a lambda runs, so a test can change `cloudBase`, `srcToken` or
 * `maxPolls` after SetUp and the next operation sees it. Tests make their input with write() and
 * entry(), start an operation on `tools`, then look at the holders, `factory`, `addresses` or
 * `desktopOpened`. TearDown lets queued events run before it empties the window holders.
 */
#pragma once

#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVApiTools.h"
#include "media/common/MediaWindowHolder.h"
#include "tests/support/Wait.h"
#include "tests/support/media/FakeMediaServices.h"
#include "tests/support/media/FakeMediaWindows.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

namespace kv::test {

// An empty file at the path; whether it could be made.
inline bool touch(const QString &path)
{
    // Opening for writing also empties a file that is already there. The folder must exist, since
    // it is not made here.
    QFile file(path);
    return file.open(QIODevice::WriteOnly);
}

// A facade of the test's own over the recording windows, the recording address services (box
// paths become addresses of `addresses.baseUrl`), a scratch folder as the only allowed root
// (its "cache" the document cache, its "Downloads" the download folder) and a desktop
// opener that records what it is handed instead of starting anything.
class ApiToolsFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        // Resolved once because isInsideAllowedRoots compares canonical paths: if the temporary
        // folder is reached through a link, the unresolved root would not be a prefix of its own
        // files.
        root = QFileInfo(dir.path()).canonicalFilePath();
        QDir(root).mkpath(QStringLiteral("cache"));
        QDir(root).mkpath(QStringLiteral("Downloads"));
        photoBrowser = factory->createPhotoBrowser();
        services = std::make_shared<KVApiTools::OpenServices>();
        // Getter and setter share one holder, so a window stored by one operation is the one the
        // next operation finds. The music pair below works the same way.
        services->movieWindowController = [this] { return movieHolder.get(); };
        services->setMovieWindowController = [this](std::shared_ptr<kv::media::MovieWindow> w) { movieHolder.set(w); };
        services->musicWindowController = [this] { return musicHolder.get(); };
        services->setMusicWindowController = [this](std::shared_ptr<kv::media::MusicWindow> w) { musicHolder.set(w); };
        services->photoBrowserWindowController = [this] { return photoBrowser; };
        services->windowFactory = [this] { return std::static_pointer_cast<kv::media::MediaWindowFactory>(factory); };
        services->cancelAllImageDownloads = [this] { factory->cancelAll(); };
        services->lastLoginAccountName = [this] { return cloudAccountName; };
        services->deviceAccountUserName = [this] { return deviceUserName; };
        services->encryptSpaceHttpPaths = [this](const QStringList &paths, const QString &username, qint64 type,
                                                 bool consumption, KVResponseBlock block) {
            addresses.getEncryptSpaceHttpPathWithOriginPaths(paths, username, type, consumption, std::move(block));
        };
        services->fileHttpPaths = [this](const QStringList &paths, qint64 type, KVResponseBlock block) {
            addresses.acquireFileHttpPathsWithOriginPaths(paths, type, std::move(block));
        };
        services->documentFileCacheFolderPath = [this]() -> QString { return root + QStringLiteral("/cache"); };
        services->isInsideAllowedRoots = [this](const QString &path) {
            // canonicalFilePath resolves links and `..` first, so with root /tmp/t the path
            // /tmp/t/../a is judged as /tmp/a and lies outside. For a file that does not exist it
            // is empty, which counts as outside too.
            const QString canonical = QFileInfo(path).canonicalFilePath();
            return !canonical.isEmpty() && KVFunctionTools::pathLiesUnder(canonical, root);
        };
        // Echoes the key, so `DL_X` gives `<DL_X>` and a test can tell which text was asked for in
        // whatever language it runs.
        services->localizedStringFromKeyString = [](const QString &key) -> QString { return QStringLiteral("<") + key + QStringLiteral(">"); };
        services->isStream = [](const QString &path) { return KVFunctionTools::isStream(path); };
        services->downloadArea = [this]() -> QString { return root + QStringLiteral("/Downloads"); };
        services->cloudAppServerBase = [this] { return cloudBase; };
        // The space and the ampersand need escaping in a URL query; left raw, the ampersand would
        // end the value at `token a`.
        services->accessToken = [] { return QStringLiteral("token a&b"); };
        services->deviceId = [] { return QStringLiteral("box-1"); };
        services->srcToken = [this] { return srcToken; };
        services->ssig = [] { return QStringLiteral("ssig-1"); };
        services->maxProgressPolls = [this] { return maxPolls; };
        // Building a QDBusConnection from a name only looks that name up, and with none registered
        // under it the connection is not connected. The function after it records the URL and
        // reports success.
        services->desktop = std::make_shared<KVDesktopOpener>(QDBusConnection(QStringLiteral("kv-no-bus")),
                                                              [this](const QUrl &url) {
                                                                  desktopOpened.append(url);
                                                                  return true;
                                                              });
        tools = std::make_unique<KVApiTools>(KVApiTools::ShellServices{});
        tools->setOpenServices(services);
    }

    void TearDown() override
    {
        // Queued work may still use the windows or the lambdas that capture this fixture, so it
        // has to run while both exist.
        drainEvents();
        movieHolder.reset();
        musicHolder.reset();
    }

    // Makes the missing parent folders and returns the absolute path, which lies inside the
    // allowed root for a plain relative name. The file is closed on return, so the caller finds
    // the data on disk. EXPECT is used since ASSERT needs a function that returns void.
    QString write(const QString &relative, const QByteArray &data = QByteArrayLiteral("data"))
    {
        const QString path = root + QLatin1Char('/') + relative;
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(data);
        return path;
    }

    static QVariantMap entry(const QString &path, const QVariantMap &extra = {})
    {
        QVariantMap map = extra;
        // Inserted last, so the path given wins over a `path` in `extra`.
        map.insert(QStringLiteral("path"), path);
        return map;
    }

    QTemporaryDir dir;
    QString root;
    std::shared_ptr<FakeMediaWindowFactory> factory = std::make_shared<FakeMediaWindowFactory>();
    std::shared_ptr<kv::media::PhotoBrowser> photoBrowser;
    kv::media::MediaWindowHolder<kv::media::MovieWindow> movieHolder;
    kv::media::MediaWindowHolder<kv::media::MusicWindow> musicHolder;
    FakeMediaBoxFiles addresses;
    QString cloudAccountName = QStringLiteral("13800000000");
    QString deviceUserName = QStringLiteral("alice");
    QString cloudBase;
    QString srcToken = QStringLiteral("kid-1");
    qint64 maxPolls = 3600;
    QList<QUrl> desktopOpened;
    std::shared_ptr<KVApiTools::OpenServices> services;
    // Declared last and so destroyed first, while the services and the members their lambdas read
    // still exist.
    std::unique_ptr<KVApiTools> tools;
};

} // namespace kv::test
