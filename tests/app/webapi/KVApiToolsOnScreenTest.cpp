// The facade opening the real media windows on an X display (run under xvfb-run only): a
// video and a song from the simulated box play in their windows, photos show in the viewer,
// and a photo deleted there leaves the box. Every window is looked at on the screen.

#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVMediaWindowFactory.h"
#include "media/music/XXMusicWindowController.h"
#include "media/photo/XXNewPhotoController.h"
#include "media/photo/XXOnePageViewController.h"
#include "media/photo/XXPhotoControlBar.h"
#include "media/photo/XXPhotoBtn.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXMoviePlayerWindowController.h"
#include "media/video/XXMovieWindow.h"
#include "platform/media/LibVlc.h"
#include "tests/app/webapi/RealMediaWindows.h"
#include "tests/sdk/files/FilesWorld.h"
#include "tests/support/gui/ScreenShots.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/media/FakeMediaServices.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QSet>
#include <QTest>

namespace {

using kv::test::waitUntil;

QByteArray png(int width, int height, QColor left, QColor right)
{
    return kv::test::twoColourPng(width, height, left, right);
}

using kv::test::distinctColours;
using kv::test::screenOver;
using kv::test::showsColour;

class KVApiToolsOnScreen : public kv::test::FilesWorld, protected kv::test::RealMediaWindows
{
protected:
    static void SetUpTestSuite() { useQuietPlayers(); }

    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        KVFunctionTools::singleDeviceManager();
        FilesWorld::SetUp();
        start(world().box().http().baseUrl());
        services = openServices([this] { return world().cloud().http().baseUrl(); });
        services->lastLoginAccountName = [] { return QStringLiteral("13800000000"); };
        tools = std::make_unique<KVApiTools>(KVApiTools::ShellServices{});
        tools->setOpenServices(services);
    }

    void TearDown() override
    {
        closeWindows();
        tools.reset();
        release();
        FilesWorld::TearDown();
    }

    void open(const QVariantList &entries, qint64 index)
    {
        tools->browseFileWithFilePaths(entries, index, false);
    }

    std::shared_ptr<KVApiTools::OpenServices> services;
    std::unique_ptr<KVApiTools> tools;
};

TEST_F(KVApiToolsOnScreen, VideoAndSongFromTheBoxPlayInTheirWindows)
{
    QFile clip(kv::test::TestMedia::shared().clip());
    ASSERT_TRUE(clip.open(QIODevice::ReadOnly));
    put(QStringLiteral("/Movies/clip.mp4"), clip.readAll());
    open({QVariantMap{{QStringLiteral("path"), QStringLiteral("/Movies/clip.mp4")}}}, 0);
    ASSERT_TRUE(waitUntil([&] { return bool(movieHolder); }, 10000));
    auto movie = std::dynamic_pointer_cast<kv::media::XXMoviePlayerWindowController>(movieHolder.get());
    ASSERT_TRUE(movie);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(movie->window()));
    auto *player = movie->playerController();
    ASSERT_NE(player, nullptr);
    ASSERT_TRUE(waitUntil([&] { return player->fixVideoTimes() >= 2 && player->displayAlpha() == 1.0; }, 10000))
        << "the picture shows";
    // The clip's red, green and blue quadrants on the screen, not the loading box on black.
    QImage shot;
    EXPECT_TRUE(waitUntil([&] {
        shot = screenOver(movie->window(), QStringLiteral("facade-movie"));
        return showsColour(shot, Qt::red) && showsColour(shot, Qt::green) && showsColour(shot, Qt::blue);
    }, 5000)) << distinctColours(shot);

    QFile tone(kv::test::TestMedia::shared().wav());
    ASSERT_TRUE(tone.open(QIODevice::ReadOnly));
    put(QStringLiteral("/Music/tone.wav"), tone.readAll());
    open({QVariantMap{{QStringLiteral("path"), QStringLiteral("/Music/tone.wav")}}}, 0);
    ASSERT_TRUE(waitUntil([&] { return bool(musicHolder) && !movieHolder; }, 10000)) << "the video window closes";
    auto music = std::dynamic_pointer_cast<kv::media::XXMusicWindowController>(musicHolder.get());
    ASSERT_TRUE(music);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(music->window()));
    EXPECT_EQ(music->myMusics().value(0)->diskPath, QStringLiteral("/Music/tone.wav"));
    // Its address leads through the tunnel the route opened to the box.
    EXPECT_TRUE(music->myMusics().value(0)->path.startsWith(
        QStringLiteral("http://127.0.0.1:%1/").arg(m_tunnels->deviceNormalPort())))
        << music->myMusics().value(0)->path.toStdString();
    // The player fetches the song from the box.
    EXPECT_TRUE(waitUntil([&] {
        for (const auto &request : world().box().http().requests())
            if (request.method == "GET" && request.target.contains(QStringLiteral("tone.wav")))
                return true;
        return false;
    }, 10000));
    EXPECT_TRUE(waitUntil([&] {
        shot = screenOver(music->window(), QStringLiteral("facade-music"));
        return distinctColours(shot) >= 4;
    }, 5000)) << distinctColours(shot);
}

TEST_F(KVApiToolsOnScreen, PhotosShowAndADeletedOneLeavesTheBox)
{
    put(QStringLiteral("/Photos/p0.png"), png(400, 300, Qt::red, Qt::blue));
    put(QStringLiteral("/Photos/p1.png"), png(400, 300, Qt::green, Qt::yellow));
    const QVariantList entries{
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/Photos/p0.png")}, {QStringLiteral("file_size"), 2048}},
        QVariantMap{{QStringLiteral("path"), QStringLiteral("/Photos/p1.png")}, {QStringLiteral("file_size"), 2048}}};
    open(entries, 1);
    ASSERT_TRUE(waitUntil([&] { return bool(photoBrowser); }, 5000));
    auto *browser = static_cast<kv::media::XXPhotoShowWindowController *>(photoBrowser.get());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(browser->window()));
    auto *viewer = browser->contentViewController();
    ASSERT_TRUE(waitUntil([&] {
        return viewer->currentShowPageVC() && !viewer->currentShowPageVC()->imageContentLayer().contents.isNull();
    }, 10000));
    EXPECT_EQ(viewer->currentShowIndex(), 1);
    QImage shot;
    EXPECT_TRUE(waitUntil([&] {
        shot = screenOver(browser->window(), QStringLiteral("facade-photos"));
        return distinctColours(shot) >= 3;
    }, 5000)) << distinctColours(shot);

    const QString onBox = world().box().storageRoot() + QStringLiteral("/Photos/p1.png");
    ASSERT_TRUE(QFileInfo::exists(onBox));
    viewer->controlBar()->deleteBtn()->click();
    QMessageBox *sheet = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (sheet = viewer->deleteSheet()) != nullptr; }, 3000));
    for (QAbstractButton *button : sheet->buttons()) {
        if (sheet->buttonRole(button) == QMessageBox::AcceptRole) {
            button->click();
            break;
        }
    }
    ASSERT_TRUE(waitUntil([&] { return !QFileInfo::exists(onBox) && tools->allPhotos().size() == 1; }, 15000));
    EXPECT_TRUE(waitUntil([&] { return viewer->currentShowIndex() == 0; }, 5000));
}

} // namespace
