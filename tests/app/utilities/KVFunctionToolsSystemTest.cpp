#include "app/utilities/KVComputerInterfaces.h"
#include "app/utilities/KVFunctionTools.h"

#include "config/KVConfig.h"
#include "media/common/MediaWindowFactory.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/WebImageDownloader.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/StandInDesktop.h"
#include "tests/support/media/FakeMediaWindows.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

using kv::test::StandInScreenSaver;

TEST(FunctionToolsKeepWake, OneInhibitWithTheReasonAndOneRelease)
{
    kv::test::StandInDesktop desktop(QStringLiteral("kv-shell-keepwake"));
    ASSERT_TRUE(desktop.isReady()) << desktop.error().toStdString();
    ASSERT_TRUE(desktop.startService());
    kv::ScreenSaverInhibitor::install(desktop.makeInhibitor());

    KVFunctionTools::computerKeepWake();
    KVFunctionTools::computerKeepWake();
    const quint32 id = KVFunctionTools::keepWakeAssertionID();
    EXPECT_NE(id, 0u);
    // An ASSERT, since constFirst below needs a list that is not empty. One entry after two calls
    // shows that the second did not ask again while an id was held.
    ASSERT_EQ(desktop.service->calls().size(), 1);
    // The entry ends with the reason and the cookie the service handed out, which must be the id
    // the tools report.
    EXPECT_TRUE(desktop.service->calls().constFirst().contains(QStringLiteral("|电脑进入休眠会中断上传下载任务。 -> %1").arg(id)))
        << desktop.service->calls().constFirst().toStdString();

    // The first call gives the cookie back and resets the id to 0; the second finds 0 and sends
    // nothing, so the log stops at two entries.
    KVFunctionTools::destoryComputerKeepWakeAssertionID();
    KVFunctionTools::destoryComputerKeepWakeAssertionID();
    EXPECT_EQ(KVFunctionTools::keepWakeAssertionID(), 0u);
    ASSERT_EQ(desktop.service->calls().size(), 2);
    EXPECT_EQ(desktop.service->calls().at(1), QStringLiteral("UnInhibit %1").arg(id));

    // The desktop refuses: nothing is held, and releasing asks nothing.
    desktop.service->setMode(StandInScreenSaver::Mode::Error);
    KVFunctionTools::computerKeepWake();
    EXPECT_EQ(KVFunctionTools::keepWakeAssertionID(), 0u);
    KVFunctionTools::destoryComputerKeepWakeAssertionID();
    // Three entries: the inhibit, its release and the refused inhibit. The release after the
    // refusal adds no fourth.
    EXPECT_EQ(desktop.service->calls().size(), 3);
    EXPECT_TRUE(desktop.service->activeCookies().isEmpty());
    // Takes the inhibitor out while the desktop it was made from still exists; that one is
    // destroyed when the test ends.
    kv::ScreenSaverInhibitor::install(nullptr);
}

// The file's presence and autoStartAppIsOpen have to agree after each step, and switching on or
// off twice must change nothing further. The test starts from a preferences folder without the
// entry.
TEST(FunctionToolsLoginItem, AutostartEntryComesAndGoes)
{
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
    const QString path = KVFunctionTools::autoStartEntryPath();
    EXPECT_EQ(path, kv::Folders::preferences() + QStringLiteral("/autostart/com.korvi.box.launchHelpler.desktop"));
    EXPECT_FALSE(tools.autoStartAppIsOpen());

    tools.autoStartApp(true);
    EXPECT_TRUE(tools.autoStartAppIsOpen());
    // The choice is also kept in the user defaults, beside the file itself.
    EXPECT_EQ(kv::UserDefaults::standard().value(QStringLiteral("KVAutoLaunchKey")).toBool(), true);
    QFile entry(path);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("[Desktop Entry]\n")));
    EXPECT_TRUE(text.contains(QStringLiteral("\nType=Application\n")));
    // The line breaks on both sides pin the whole line. The path stands in quotes so that a
    // program folder with spaces is still read as one argument.
    EXPECT_TRUE(text.contains(QStringLiteral("\nExec=\"%1\"\n").arg(QCoreApplication::applicationFilePath())))
        << text.toStdString();
    entry.close();

    tools.autoStartApp(true); // again: still one entry
    EXPECT_TRUE(QFile::exists(path));
    tools.autoStartApp(false);
    EXPECT_FALSE(QFile::exists(path));
    EXPECT_FALSE(tools.autoStartAppIsOpen());
    tools.autoStartApp(false); // nothing to remove
    EXPECT_FALSE(tools.autoStartAppIsOpen());
}

TEST(FunctionToolsSharedObjects, DownloaderAndMemoryCache)
{
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
    EXPECT_EQ(KVFunctionTools::shareFunctionTools(), &tools);
    kv::WebImageDownloader &downloader = tools.webImageDownloader();
    // Addresses are compared: each call has to return the same downloader, not an equal one.
    EXPECT_EQ(&tools.webImageDownloader(), &downloader);
    EXPECT_EQ(downloader.config().maxConcurrentDownloads, 3);
    EXPECT_EQ(downloader.config().downloadTimeout, 6.0);
    // 500 * 1024 * 1024 = 524288000.
    EXPECT_EQ(tools.memoryCache().totalCostLimit(), 524288000);
    EXPECT_EQ(tools.memoryCache().countLimit(), 1000);
    EXPECT_EQ(tools.safeStorageQueue().label(), QStringLiteral("safeStorageQueue.device"));
    EXPECT_TRUE(tools.agreementDoucmentPath().startsWith(QStringLiteral("https://")));
    // Only the scheme and the end of the address are checked, which leaves the host open.
    EXPECT_TRUE(tools.agreementDoucmentPath().endsWith(QStringLiteral("/public/policy/agreement.html")));
    EXPECT_TRUE(tools.privateDocumentPath().endsWith(QStringLiteral("/public/policy/Privacypolicy/privacypolicy.html")));

    // The limits at work, least recently used first out.
    QImage picture(10, 10, QImage::Format_ARGB32); // 400 bytes
    picture.fill(Qt::red);
    // The first limit is the total cost, the second the number of entries. Three pictures cost
    // 1200, far below 1,000,000, so only the count can push one out here.
    KVImageMemoryCache byCount(1'000'000, 3);
    for (const char *key : {"a", "b", "c"})
        byCount.setObject(QString::fromLatin1(key), picture);
    // Reading counts as use. The order from oldest is now b, c, a, so adding d drops b, although a
    // was stored first.
    EXPECT_FALSE(byCount.objectForKey(QStringLiteral("a")).isNull()); // a is now the freshest
    byCount.setObject(QStringLiteral("d"), picture);
    EXPECT_EQ(byCount.count(), 3);
    EXPECT_FALSE(byCount.contains(QStringLiteral("b")));
    EXPECT_TRUE(byCount.contains(QStringLiteral("a")));

    // Here the cost decides: three pictures of 400 make 1200, above 1000, so a goes and 800
    // remain.
    KVImageMemoryCache byCost(1000, 100);
    byCost.setObject(QStringLiteral("a"), picture);
    byCost.setObject(QStringLiteral("b"), picture);
    byCost.setObject(QStringLiteral("c"), picture);
    EXPECT_LE(byCost.totalCost(), 1000);
    EXPECT_EQ(byCost.count(), 2);
    EXPECT_FALSE(byCost.contains(QStringLiteral("a")));
    // 100 * 100 * 4 = 40000 bytes against a limit of 1000. The picture is not stored, and the two
    // entries already there are not thrown out for it.
    byCost.setObject(QStringLiteral("huge"), QImage(100, 100, QImage::Format_ARGB32)); // over the whole limit
    EXPECT_FALSE(byCost.contains(QStringLiteral("huge")));
    EXPECT_EQ(byCost.count(), 2);
    byCost.setObject(QStringLiteral("b"), QImage()); // a null picture removes the entry
    EXPECT_FALSE(byCost.contains(QStringLiteral("b")));
}

TEST(FunctionToolsSharedObjects, ThumbnailsFilesAndTheDesktopLog)
{
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString picturePath = dir.filePath(QStringLiteral("thumb.png"));
    QImage picture(8, 6, QImage::Format_ARGB32);
    picture.fill(Qt::blue);
    ASSERT_TRUE(picture.save(picturePath));

    EXPECT_TRUE(tools.thumbImageIsExistAtPath(picturePath));
    EXPECT_EQ(tools.thumbImageAtPath(picturePath).size(), QSize(8, 6));
    // With the file gone, the next two answers can come only from the cache, so the picture has to
    // be read before this line.
    ASSERT_TRUE(QFile::remove(picturePath));
    // Cached under the path's MD5: still there once the file is gone.
    EXPECT_TRUE(tools.thumbImageIsExistAtPath(picturePath));
    EXPECT_EQ(tools.thumbImageAtPath(picturePath).size(), QSize(8, 6));
    const QString missing = dir.filePath(QStringLiteral("none.png"));
    EXPECT_FALSE(tools.thumbImageIsExistAtPath(missing));
    EXPECT_TRUE(tools.thumbImageAtPath(missing).isNull());
    EXPECT_FALSE(tools.thumbImageIsExistAtPath(QString()));
    // A file that exists but cannot be decoded gives a null image, the same as a missing one.
    QFile notPicture(dir.filePath(QStringLiteral("bad.png")));
    ASSERT_TRUE(notPicture.open(QIODevice::WriteOnly));
    notPicture.write("not a picture");
    notPicture.close();
    EXPECT_TRUE(tools.thumbImageAtPath(notPicture.fileName()).isNull());

    // Sizes: a file, a missing path, a folder with everything below it.
    ASSERT_TRUE(QDir(dir.path()).mkpath(QStringLiteral("tree/inner")));
    // ASSERT_TRUE needs a function that returns void and leaves only this lambda, not the test
    // around it.
    const auto write = [](const QString &path, qsizetype bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(bytes, 'x'));
    };
    write(dir.filePath(QStringLiteral("tree/a.bin")), 100);
    write(dir.filePath(QStringLiteral("tree/inner/b.bin")), 250);
    EXPECT_EQ(KVFunctionTools::fileSizeAtPath(dir.filePath(QStringLiteral("tree/a.bin"))), 100u);
    EXPECT_EQ(KVFunctionTools::fileSizeAtPath(missing), 0u);
    EXPECT_EQ(KVFunctionTools::folderSizeAtPath(missing), 0u);
    // The size of a directory's own entry depends on the file system, so it is measured instead of
    // written down. At 4096 bytes the total below would be 100 + 250 + 4096 = 4446. The entry of
    // "tree" itself is not counted.
    const quint64 innerEntry = KVFunctionTools::fileSizeAtPath(dir.filePath(QStringLiteral("tree/inner")));
    EXPECT_EQ(KVFunctionTools::folderSizeAtPath(dir.filePath(QStringLiteral("tree"))), 100u + 250u + innerEntry);

    // The desktop log appends each text and a blank line, with secrets hidden.
    const QString log = kv::Folders::desktop() + QStringLiteral("/log.txt");
    // The log is appended to, so text from an earlier run would spoil the check on its beginning.
    QFile::remove(log);
    KVFunctionTools::writeLogToDeskTop(QStringLiteral("first"));
    KVFunctionTools::writeLogToDeskTop(QStringLiteral("{\"accessToken\":\"sekrit-123\"} 中"));
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("first\n\n{")));
    // What follows the hidden value is kept, and the non-ASCII character survives as UTF-8.
    EXPECT_TRUE(text.endsWith(QStringLiteral("} 中\n\n")));
    EXPECT_FALSE(text.contains(QStringLiteral("sekrit-123")));
}

// A text of megabytes reaches the desktop log cut to its first few kilobytes with the count
// of the rest, cut before it is redacted: a secret the cut runs through shows no part.
TEST(FunctionToolsSharedObjects, TheDesktopLogCutsALongText)
{
    const QString log = kv::Folders::desktop() + QStringLiteral("/log.txt");
    QFile::remove(log);
    const qsizetype most = kv::SystemLog::kMostChars;
    const QString tokenAt = QStringLiteral(R"({"accessToken":")");
    // The filler is sized so that the cut falls four characters into the secret. With a limit of
    // 1000 it would be 980 letters, 16 characters of tokenAt and then "sekr", which is exactly
    // 1000. The closing quote lies beyond the cut, so redaction has to cope with a value that has
    // no end.
    const QString text = QString(most - tokenAt.size() - 4, u'a') + tokenAt + QStringLiteral("sekrit-123")
                         + QString(2 * 1024 * 1024, u'b') + QStringLiteral(R"("})");
    KVFunctionTools::writeLogToDeskTop(text);
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString written = QString::fromUtf8(file.readAll());
    // The extra 100 leaves room for the mask, the count of the rest and the blank line.
    EXPECT_LE(written.size(), most + 100);
    // The count refers to the text as passed in, not to the redacted one: 6 characters of the
    // secret, 2097152 letters and 2 closing characters make 2097160.
    EXPECT_TRUE(written.endsWith(QStringLiteral("\"***\u2026 [%1 more characters]\n\n").arg(text.size() - most)))
        << written.right(80).toStdString();
    // Three letters are enough to look for, because the cut leaves "sekr" of the secret in the
    // text.
    EXPECT_FALSE(written.contains(QStringLiteral("sek"))) << written.right(80).toStdString();
    QFile::remove(log);
}

// A fixture list of interfaces and a default route.
class FixtureInterfaces final : public KVComputerInterfaces
{
public:
    // Both fields are changed between cases while the object stays installed; the methods read
    // them afresh on each call.
    QList<Interface> list;
    QString route;
    QList<Interface> interfaces() override { return list; }
    QString defaultRouteInterface() override { return route; }
};

TEST(FunctionToolsIdentity, InterfaceChoiceMacAndAddress)
{
    const KVComputerInterfaces::Interface lo{QStringLiteral("lo"), true, QByteArray(6, '\0'), {QStringLiteral("127.0.0.1")}};
    // Two addresses, so that taking the last one can be told from taking the first.
    const KVComputerInterfaces::Interface eth{QStringLiteral("eth0"), false, QByteArray::fromHex("02abcdef0123"),
                                              {QStringLiteral("192.168.1.5"), QStringLiteral("192.168.1.6")}};
    const KVComputerInterfaces::Interface wlan{QStringLiteral("wlan0"), false, QByteArray::fromHex("0a1b2c3d4e5f"),
                                               {QStringLiteral("10.0.0.9")}};
    const KVComputerInterfaces::Interface tun{QStringLiteral("tun0"), false, QByteArray(), {QStringLiteral("10.8.0.2")}};
    const struct
    {
        const char *name;
        QList<KVComputerInterfaces::Interface> list;
        const char *route;
        const char *setting;
        QString mac; // null: nil
        QString ip;
    } cases[] = {
        {"the default route's interface", {lo, eth, wlan}, "wlan0", "", QStringLiteral("0A1B2C3D4E5F"), QStringLiteral("10.0.0.9")},
        {"the setting wins, last address", {lo, eth, wlan}, "wlan0", "eth0", QStringLiteral("02ABCDEF0123"), QStringLiteral("192.168.1.6")},
        {"a configured interface that is missing", {lo, eth}, "eth0", "eth9", QString(), QStringLiteral("127.0.0.1")},
        {"no default route: first with a hardware address", {lo, tun, eth, wlan}, "", "", QStringLiteral("02ABCDEF0123"), QStringLiteral("192.168.1.6")},
        {"a route through an interface without one", {lo, tun, eth}, "tun0", "", QString(), QStringLiteral("10.8.0.2")},
        {"only loopback", {lo}, "", "", QString(), QStringLiteral("127.0.0.1")},
        {"no interface at all", {}, "", "", QString(), QStringLiteral("127.0.0.1")},
    };
    auto fixture = std::make_shared<FixtureInterfaces>();
    KVComputerInterfaces::install(fixture);
    for (const auto &c : cases) {
        fixture->list = c.list;
        fixture->route = QString::fromLatin1(c.route);
        KVConfig::instance().setValue(QStringLiteral("network/localInterface"), QString::fromLatin1(c.setting));
        EXPECT_EQ(KVFunctionTools::macAddress(), c.mac) << c.name;
        // Null needs its own check, since an empty MAC would pass the comparison above.
        EXPECT_EQ(KVFunctionTools::macAddress().isNull(), c.mac.isNull()) << c.name;
        EXPECT_EQ(KVFunctionTools::localIP(), c.ip) << c.name;
        EXPECT_EQ(KVFunctionTools::computerInfoWithType(0), KVFunctionTools::macAddress()) << c.name;
        EXPECT_EQ(KVFunctionTools::computerInfoWithType(2), c.ip) << c.name;
    }
    // The setting lives in the shared configuration, so it is emptied again along with the
    // fixture.
    KVConfig::instance().setValue(QStringLiteral("network/localInterface"), QString());
    KVComputerInterfaces::install(nullptr);

    // Type 1 makes a new identifier on each call; 36 is the length of a UUID written as 32 hex
    // digits and 4 hyphens.
    const QString first = KVFunctionTools::computerInfoWithType(1);
    EXPECT_EQ(first.size(), 36);
    EXPECT_NE(KVFunctionTools::computerInfoWithType(1), first);
    EXPECT_NE(KVFunctionTools::computerInfoWithType(3), first);
    EXPECT_EQ(KVFunctionTools::computerInfoWithType(4), QStringLiteral(""));
    EXPECT_FALSE(KVFunctionTools::computerInfoWithType(-1).isNull());
}

TEST(FunctionToolsMediaHolders, PhotoWindowOnceAndClosedWindowsLetGo)
{
    KVFunctionTools &tools = *KVFunctionTools::shareFunctionTools();
    auto factory = std::make_shared<kv::test::FakeMediaWindowFactory>();
    kv::media::MediaWindowFactory::install(factory);

    // The viewer lives as long as the process: made now, or by an earlier test, and never again.
    const auto photo = tools.photoBrowserWindowController();
    ASSERT_NE(photo, nullptr);
    // 0 if an earlier test already had the viewer made, 1 if this call made it. The later check
    // compares with this number, so the test holds in any order.
    const auto made = factory->log.count(QStringLiteral("createPhotoBrowser"));
    EXPECT_LE(made, 1);
    EXPECT_EQ(tools.photoBrowserWindowController(), photo);
    EXPECT_EQ(tools.photoBrowserWindowController(), photo);
    EXPECT_EQ(factory->log.count(QStringLiteral("createPhotoBrowser")), made);

    auto movie = factory->createMovieWindow({}, 0);
    tools.setMovieWindowController(movie);
    // Watches the window without keeping it alive.
    std::weak_ptr<kv::media::MovieWindow> weakMovie = movie;
    bool heldDuringClose = false;
    // Records whether the tools still hold the window at the moment it reports its closing.
    // Letting go there could destroy the object while its own close is still running.
    QObject::connect(movie.get(), &kv::media::MovieWindow::closed, movie.get(),
                     [&] { heldDuringClose = tools.movieWindowController() != nullptr; });
    // Drops the test's own reference, so that the window can be destroyed as soon as the tools let
    // go of theirs.
    movie.reset();
    tools.movieWindowController()->close();
    EXPECT_TRUE(heldDuringClose);
    // Let go on a later turn of the main queue, never inside the window's own close.
    EXPECT_NE(tools.movieWindowController(), nullptr);
    // The release is queued, so events have to be processed before the holder becomes empty.
    EXPECT_TRUE(kv::test::waitUntil([&] { return tools.movieWindowController() == nullptr; }));
    EXPECT_TRUE(weakMovie.expired());
    EXPECT_EQ(factory->log.count(QStringLiteral("movie.destroyed")), 1);

    // A window stored after the old one closed is kept.
    auto music = factory->createMusicWindow({}, 0);
    tools.setMusicWindowController(music);
    music->close();
    // Stored while the release queued by the first window's close is still waiting. When
    // drainEvents lets it run, it must clear the holder only if the closed window is still in it,
    // or the replacement would be lost.
    auto replacement = factory->createMusicWindow({}, 1);
    tools.setMusicWindowController(replacement);
    kv::test::drainEvents();
    EXPECT_EQ(tools.musicWindowController(), replacement);
    tools.setMusicWindowController(nullptr);
    EXPECT_EQ(tools.musicWindowController(), nullptr);
    kv::media::MediaWindowFactory::install(nullptr);
}

} // namespace
