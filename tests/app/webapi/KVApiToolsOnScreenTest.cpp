// The facade opening the real media windows on an X display (run under xvfb-run only): a
// video and a song from the simulated box play in their windows, photos show in the viewer,
// and a photo deleted there leaves the box; the music window's Download, whose folder panel
// sits on the box page's window, says its word in front of that window under a window
// manager. Every window is looked at on the screen.

#include "app/utilities/KVFunctionTools.h"
#include "app/webapi/KVApiTools.h"
#include "app/webapi/KVApiToolsMediaFacade.h"
#include "app/webapi/KVMediaWindowFactory.h"
#include "media/music/XXMusicController.h"
#include "media/music/XXMusicPlayerControlBar.h"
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
#include "platform/core/UserDefaults.h"
#include "platform/media/LibVlc.h"
#include "tests/app/webapi/RealMediaWindows.h"
#include "tests/sdk/files/FilesWorld.h"
#include "tests/support/gui/ScreenShots.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/XDesktop.h"
#include "tests/support/media/FakeMediaServices.h"
#include "ui/widgets/KVHoverTitleBtn.h"

#include <QAbstractButton>
#include <QBuffer>
#include <QFileDialog>
#include <QLabel>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScopeGuard>
#include <QScreen>
#include <QSet>
#include <QTemporaryDir>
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
    ASSERT_TRUE(waitUntil([&] { return player->fixVideoTimes() >= 2 && player->displayAlpha() == 1.0; }, 20000))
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

// How much the screen over a part of a window differs from what the window draws there, in
// levels of a colour channel (0-255), and how many of the window's pixels there are near white.
struct PartOnScreen
{
    double meanDifference = 255;
    int whitePixels = 0;
};

PartOnScreen partOnScreen(const QImage &screen, const QImage &drawn, const QRect &part)
{
    PartOnScreen seen;
    const QRect inside = part.intersected(screen.rect()).intersected(drawn.rect());
    if (inside.isEmpty())
        return seen;
    double sum = 0;
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor a = screen.pixelColor(x, y);
            const QColor b = drawn.pixelColor(x, y);
            sum += std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
            if (b.red() > 200 && b.green() > 200 && b.blue() > 200)
                ++seen.whitePixels;
        }
    }
    seen.meanDifference = sum / (3.0 * inside.width() * inside.height());
    return seen;
}

// Under a window manager, with the user asked where downloads go: Download, clicked on the
// screen in the music window that plays a song of the box, asks for the folder in a panel on
// the box page's window, which the window manager brings forward with it; once one is chosen,
// the music window is in front again and the word on the added task shows in it, on the
// screen, over the box page's window.
TEST_F(KVApiToolsOnScreen, MusicWindowsDownloadSaysItsWordInFrontOfThePage)
{
    kv::test::StandInWindowManager manager;
    ASSERT_TRUE(manager.isRunning()) << manager.error().toStdString();
    // The box page's window, which the music window opens over.
    QWidget page;
    page.setWindowTitle(QStringLiteral("box page"));
    page.setGeometry(120, 90, 1040, 840);
    page.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&page));

    QTemporaryDir picks;
    ASSERT_TRUE(picks.isValid());
    QList<QString> targets;
    KVApiTools::PageServices pageServices;
    pageServices.dialogs = std::make_shared<kv::FileDialogProvider>();
    pageServices.openPanelAttachWindow = [&page] { return &page; };
    pageServices.insertFileTasks = [&targets](const QList<KVFileInfoPtr> &, qint64, const QString &desPath,
                                              std::function<void(bool)> done) {
        targets.append(desPath);
        done(true);
    };
    tools->setPageServices(pageServices);
    KVFunctionTools::updateDefaultDownlaodPathOpenState(true);
    const auto restore = qScopeGuard([] {
        kv::UserDefaults::standard().remove(KVFunctionTools::kDefaultDownloadStateKey);
        kv::UserDefaults::standard().remove(KVFunctionTools::kDownloadPathKey);
    });
    // The music window reaches the download through the facade the application installs.
    auto installed = kv::media::MediaServices::installed();
    installed.facade = std::make_shared<KVApiToolsMediaFacade>(*tools);
    kv::media::MediaServices::install(installed);

    QFile tone(kv::test::TestMedia::shared().wav());
    ASSERT_TRUE(tone.open(QIODevice::ReadOnly));
    put(QStringLiteral("/Music/tone.wav"), tone.readAll());
    open({QVariantMap{{QStringLiteral("path"), QStringLiteral("/Music/tone.wav")}}}, 0);
    ASSERT_TRUE(waitUntil([&] { return bool(musicHolder); }, 10000));
    auto music = std::dynamic_pointer_cast<kv::media::XXMusicWindowController>(musicHolder.get());
    ASSERT_TRUE(music);
    QWidget *window = music->window();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    kv::media::XXMusicController *controller = music->musicController();
    ASSERT_TRUE(waitUntil([&] { return controller->player() && controller->player()->isPlaying(); }, 10000));
    ASSERT_TRUE(waitUntil([&] { return window->isActiveWindow(); }, 5000));

    // The pointer goes to the button (the bars show while it is over the window) and clicks.
    QWidget *download = controller->playControlBar()->downloadBtn();
    const QPoint at = download->mapToGlobal(download->rect().center());
    kv::test::XPointer pointer;
    ASSERT_TRUE(pointer.isOpen());
    pointer.moveTo(at);
    ASSERT_TRUE(waitUntil([&] { return download->isVisible() && download->underMouse(); }, 5000));
    pointer.click(at);

    QFileDialog *panel = nullptr;
    ASSERT_TRUE(waitUntil([&] {
        for (QWidget *top : QApplication::topLevelWidgets())
            if (auto *dialog = qobject_cast<QFileDialog *>(top); dialog && dialog->isVisible())
                panel = dialog;
        return panel != nullptr;
    }, 10000)) << "the download asks where the song goes";
    EXPECT_EQ(panel->parentWidget(), &page) << "the panel sits on the box page's window";
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    // The folder open in the panel is the one chosen.
    panel->setDirectory(picks.path());
    QMetaObject::invokeMethod(panel, "accept");

    // The word shows for two seconds: the screen is looked at as soon as it is there. On the
    // screen, the toast is what the music window draws there: the window is in front again.
    const QString added =
        kv::media::MediaServices::shellServices()->localizedStringFromKeyString(QStringLiteral("DL_Download_Task_Add_Success"));
    PartOnScreen seen;
    QString said;
    EXPECT_TRUE(waitUntil([&] {
        QWidget *toast = controller->toastView();
        const auto *text = toast ? toast->findChild<QLabel *>() : nullptr;
        said = text ? text->text() : QString();
        if (said != added)
            return false;
        const QImage screen = screenOver(window, QStringLiteral("facade-music-download"));
        seen = partOnScreen(screen, window->grab().toImage(), QRect(toast->mapTo(window, QPoint(0, 0)), toast->size()));
        return seen.meanDifference < 12 && seen.whitePixels >= 20;
    }, 10000)) << "said \"" << said.toStdString() << "\"; mean difference " << seen.meanDifference
                << ", white pixels " << seen.whitePixels;
    ASSERT_EQ(targets.size(), 1);
    EXPECT_TRUE(targets[0].startsWith(picks.path())) << targets[0].toStdString();
    EXPECT_TRUE(window->isActiveWindow());
}

} // namespace
