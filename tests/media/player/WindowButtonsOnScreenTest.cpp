// The music window and the photo viewer on a real X display, with and without a window
// manager: each opens centred on the screen, names its file in its own title, its round close
// button shows what lies under its corners, and a real click (XTest) on the button closes the
// window.

#include "media/common/MediaNotifications.h"
#include "media/common/XXFileModel.h"
#include "media/common/XXNewPhotoVCDelegate.h"
#include "media/music/XXMusicController.h"
#include "media/music/XXMusicWindowController.h"
#include "media/photo/XXPhotoBtn.h"
#include "media/photo/XXPhotoShowWindowController.h"
#include "media/video/XXPlayerBtn.h"
#include "platform/gui/AudioOutput.h"
#include "platform/media/LibVlc.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/FakeAudioOutput.h"
#include "tests/support/gui/TestMedia.h"
#include "tests/support/gui/XDesktop.h"
#include "tests/support/media/FakeMediaServices.h"
#include "tests/support/gui/ScreenShots.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

namespace kv::media {
namespace {

// Opens the music window and the photo viewer on the X display and checks their position, title,
// close button and closing. The fixture's openMusic and openPhoto build a controller, show its
// window and hand back an Opened record, so one loop can drive both windows. Each pass waits for
// exposure, measures or grabs the screen, closes the window, waits for the closing to be seen,
// then releases the controller and drains the events. The engine arguments are set through a comma
// expression during static initialisation, before a test can open a window.
const bool kArguments = (LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--vout=dummy")}), true);

// One picture for the viewer; the viewer asks for nothing else.
class OnePhoto : public QObject, public XXNewPhotoVCDelegate
{
public:
    XXFileModelPtr photo;
    // Counted rather than flagged: openPhoto's closed test asks for exactly one call, so a second
    // notification for the same closing would not pass as a normal close.
    int closes = 0;
    qint64 numberOfPhotosInNewShowVC(PhotoBrowser *) override { return 1; }
    XXFileModelPtr newShowVCFileModelForIndex(PhotoBrowser *, qint64 index) override { return index == 0 ? photo : nullptr; }
    bool respondsToConformDelete() const override { return false; }
    void newShowVCConformDeleteBtnDidClickedWithIndex(PhotoBrowser *, qint64, DeleteResultBlock) override {}
    void newShowVCDownLoadBtnDidClickedWithIndex(PhotoBrowser *, qint64, const XXFileModelPtr &) override {}
    void newShowVCWillClose(PhotoBrowser *) override { ++closes; }
};

// A window under test: its top-level widget, its close button and whether it has closed.
struct Opened
{
    QWidget *window = nullptr;
    QAbstractButton *close = nullptr;
    // Polled while the window closes. The photo version dereferences the controller, so ask it
    // before release, which also leaves the two pointers above dangling.
    std::function<bool()> closed;
    std::function<void()> release;
};

// Grabs from the root window (id 0) in global coordinates, so the image holds what the display
// really shows there, including anything that lies over the window.
QImage screenOver(const QWidget *window)
{
    const QRect frame(window->mapToGlobal(QPoint(0, 0)), window->size());
    return QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

class WindowButtonsOnScreen : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(kArguments); }
    void SetUp() override
    {
        ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "this suite needs an X server";
        kv::AudioOutput::install(audio);
    }
    void TearDown() override
    {
        // Pending events run while the fake output is still installed, and only then is it taken
        // away.
        kv::test::drainEvents();
        kv::AudioOutput::install(nullptr);
    }

    // Each opens the window where the window itself chooses, unless `aside` moves it first.
    Opened openMusic(bool aside = true)
    {
        auto track = std::make_shared<XXFileModel>();
        track->path = kv::test::TestMedia::shared().wav();
        track->name = QStringLiteral("sine.wav");
        track->fileType = kFileTypeMusic;
        music = std::make_shared<XXMusicWindowController>(QList<XXFileModelPtr>{track}, 0);
        // Shared by the signal handler and the returned predicate, so the flag outlives the
        // controller and can still be read after release.
        auto closed = std::make_shared<bool>(false);
        QObject::connect(music.get(), &MusicWindow::closed, music.get(), [closed] { *closed = true; });
        // Moved before it is shown, so the explicit position is in place when the window first
        // appears.
        if (aside)
            music->window()->move(150, 100);
        music->makeKeyAndOrderFront();
        return {music->window(), music->window()->closeButton(), [closed] { return *closed; }, [this] { music.reset(); }};
    }
    Opened openPhoto(bool aside = true)
    {
        QImage picture(64, 48, QImage::Format_RGB32);
        picture.fill(QColor(30, 160, 60));
        const QString path = scratch.filePath(QStringLiteral("green.png"));
        picture.save(path);
        // The fixture serves several openings in one test; without the reset the second closing
        // would count 2 and the test for exactly 1 would never hold.
        photos.closes = 0;
        photos.photo = std::make_shared<XXFileModel>();
        photos.photo->path = path;
        photos.photo->name = QStringLiteral("green.png");
        photos.photo->fileType = kFileTypePhoto;
        photos.photo->locationType = 1; // on this computer
        photo = std::make_unique<XXPhotoShowWindowController>();
        photo->setPhotoVCDelegate(&photos);
        if (aside)
            photo->window()->move(150, 100);
        photo->showWithIndex(0, QStringLiteral("user"));
        photo->makeKeyAndOrderFront();
        return {photo->window(), photo->window()->closeButton(),
                [this] { return photos.closes == 1 && !photo->window()->isVisible(); }, [this] { photo.reset(); }};
    }

    kv::test::FakeMediaServicesScope services;
    std::shared_ptr<kv::test::FakeAudioOutput> audio = std::make_shared<kv::test::FakeAudioOutput>();
    QTemporaryDir scratch;
    std::shared_ptr<XXMusicWindowController> music;
    // Declared before the viewer, and so destroyed after it: the viewer is given the plain address
    // of this delegate.
    OnePhoto photos;
    std::unique_ptr<XXPhotoShowWindowController> photo;
};

TEST_F(WindowButtonsOnScreen, TheRedButtonClosesTheMusicWindowAndThePhotoViewer)
{
    struct Case
    {
        const char *name;
        QString title;
        std::function<Opened()> open;
    };
    // Functions, not opened windows: each window is created at its own turn, under the window
    // manager state of that pass.
    const Case cases[] = {
        {"music window", QStringLiteral("sine.wav"), [this] { return openMusic(); }},
        {"photo viewer", QStringLiteral("green.png"), [this] { return openPhoto(); }},
    };
    // Two passes over two windows make four runs. The manager belongs to the loop body, so it
    // stays for both windows of its pass.
    for (const bool managed : {false, true}) {
        std::unique_ptr<kv::test::StandInWindowManager> manager;
        if (managed) {
            manager = std::make_unique<kv::test::StandInWindowManager>();
            ASSERT_TRUE(manager->isRunning()) << manager->error().toStdString();
        }
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (managed ? " under a window manager" : " without a window manager"));
            const Opened opened = c.open();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(opened.window));
            EXPECT_TRUE(kv::test::waitUntil([&] { return opened.window->windowTitle() == c.title; }, 3000))
                << "title " << opened.window->windowTitle().toStdString();
            // The predicate never holds, so this is a pause of 300 ms that lets the painting
            // settle before the grab.
            kv::test::waitUntil([] { return false; }, 300);

            // The button's corners show what lies beside it; its middle is its own red.
            const QPoint at = opened.close->mapTo(opened.window, QPoint(0, 0));
            // The grab starts at the window's top left, so a position in window coordinates is
            // also the pixel position in the image.
            const QImage shot = screenOver(opened.window);
            kv::test::saveShot(shot, QStringLiteral("window-buttons-%1-%2")
                                         .arg(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('-')),
                                              managed ? QStringLiteral("wm") : QStringLiteral("bare")));
            // The button is round, so the first pixel of its rectangle lies outside the circle. A
            // corner of lightness 20 beside a background of 230 differs by 210 and fails the limit
            // of 40.
            const QColor corner = shot.pixelColor(at);
            const QColor beside = shot.pixelColor(at + QPoint(-2, 0));
            const QColor middle = shot.pixelColor(at + QPoint(opened.close->width() / 2, opened.close->height() / 2));
            EXPECT_LE(std::abs(corner.lightness() - beside.lightness()), 40)
                << "corner " << corner.name().toStdString() << ", beside " << beside.name().toStdString();
            // Both limits are needed to tell red from a light grey: 200,200,200 passes the first
            // and fails the second.
            EXPECT_GT(middle.red(), 150) << middle.name().toStdString();
            EXPECT_LT(middle.green(), 120);

            kv::test::XPointer pointer;
            ASSERT_TRUE(pointer.isOpen());
            pointer.click(opened.close->mapToGlobal(opened.close->rect().center()));
            EXPECT_TRUE(kv::test::waitUntil(opened.closed, 5000)) << "closed by the click";
            EXPECT_FALSE(opened.window->isVisible());
            // Last use of the window was the visibility check above; this destroys the controller
            // behind it.
            opened.release();
            kv::test::drainEvents();
            // Parks the pointer near the screen corner, so it does not rest where the next
            // window's button may appear.
            pointer.moveTo(QPoint(5, 5));
        }
    }
}

TEST_F(WindowButtonsOnScreen, TheMusicWindowAndThePhotoViewerOpenCentredOnTheScreen)
{
    struct Case
    {
        const char *name;
        std::function<Opened()> open;
    };
    const Case cases[] = {
        {"music", [this] { return openMusic(false); }},
        {"photo", [this] { return openPhoto(false); }},
    };
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const Opened opened = c.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(opened.window));
        // A window as large as the area would be centred and cover the corner at once, so the
        // checks below need a smaller one.
        ASSERT_LT(opened.window->width(), area.width());
        ASSERT_LT(opened.window->height(), area.height());
        // The distance checked below is the sum of both axes: 2 across and 2 down pass, 3 across
        // and 2 down make 5 and fail.
        const QRect placed(opened.window->mapToGlobal(QPoint(0, 0)), opened.window->size());
        // Centred within a pixel or two of rounding, not left at the corner.
        EXPECT_LE((placed.center() - area.center()).manhattanLength(), 4)
            << "window at " << placed.x() << "," << placed.y() << " on an area of " << area.width() << "x"
            << area.height();
        EXPECT_FALSE(placed.contains(area.topLeft()));
        kv::test::waitUntil([] { return false; }, 300);
        kv::test::saveShot(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                           QStringLiteral("media-window-centred-%1").arg(QLatin1String(c.name)));
        opened.window->close();
        // The result is not checked, as closing is the other test's subject; the wait lets it
        // finish before the controller goes.
        kv::test::waitUntil(opened.closed, 5000);
        opened.release();
        kv::test::drainEvents();
    }
}

} // namespace
} // namespace kv::media
