// The music window as a user meets it: the record player stepped on the test's clocks, the
// covers from the box and the computer, the bars' actions, the window and its parts, and
// real playback through libVLC of files here and on the simulated box.

#include "media/music/KVMusicVolumeBar.h"
#include "media/music/XXMusicCoverDeskView.h"
#include "media/music/XXMusicPlayerControlBar.h"
#include "media/music/XXMusicPlayerTitleBar.h"
#include "media/music/XXVolumeProgressCell.h"
#include "media/video/XXListenMouseView.h"
#include "media/video/XXPlayerBtn.h"
#include "platform/media/LibVlc.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxMedia.h"
#include "tests/media/music/MusicControllerFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/gui/TestMedia.h"
#include "ui/widgets/KVHoverImgBtn.h"
#include "ui/widgets/KVHoverTitleBtn.h"
#include "ui/widgets/KVTargetAction.h"
#include "ui/widgets/KVSlider.h"
#include "tests/support/BoxStorageFolder.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPainter>
#include <QTemporaryDir>
#include <QTest>

#include <numbers>

using namespace std::chrono_literals;
using kv::MediaPlayerState;
using kv::media::KVMusicListBar;
using kv::media::KVMusicVolumeBar;
using kv::media::XXListenMouseView;
using kv::media::XXMusicPlayerControlBar;

namespace kv::test::music {
namespace {

// Real playback below plays through libVLC's dummy outputs (this suite renders offscreen).
const bool kVlcArguments =
    (kv::LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--vout=dummy")}), true);

constexpr double kPi = std::numbers::pi;

QByteArray pngOf(const QColor &colour)
{
    return filledPicture(colour, "PNG");
}

QByteArray jpegOf(const QColor &colour)
{
    return filledPicture(colour, "JPEG");
}

QString toastText(kv::media::XXMusicController *controller)
{
    QWidget *toast = controller->toastView();
    if (!toast)
        return {};
    const auto *label = toast->findChild<QLabel *>();
    return label ? label->text() : QString();
}

// A press and release of the left button over the widget's middle, handed to its window as
// the window system hands them, so whatever lies on top at that point takes them.
void clickInWindow(QWidget *widget)
{
    QWidget *top = widget->window();
    QTest::mouseClick(top->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                      widget->mapTo(top, widget->rect().center()));
}

// The toast as the user sees it: its text's white pixels in a grab of the whole window inside
// the toast's frame, and nothing the controller shows lies over any of it.
::testing::AssertionResult toastShows(kv::media::XXMusicController *controller, const QString &shot)
{
    QWidget *toast = controller->toastView();
    if (!toast || !toast->isVisible())
        return ::testing::AssertionFailure() << "no toast shown";
    QWidget *window = controller->window();
    const QRect frame(toast->mapTo(window, QPoint(0, 0)), toast->size());
    const QImage image = grabbed(window, shot);
    int white = 0;
    for (int y = frame.top(); y <= frame.bottom(); ++y)
        for (int x = frame.left(); x <= frame.right(); ++x)
            if (QColor(image.pixel(x, y)).lightness() > 200)
                ++white;
    if (white < 20)
        return ::testing::AssertionFailure() << "only " << white << " white pixels in the toast";
    const QObjectList siblings = controller->children();
    for (qsizetype i = siblings.indexOf(toast) + 1; i < siblings.size(); ++i) {
        auto *above = qobject_cast<QWidget *>(siblings[i]);
        if (above && above->isVisible() && above->geometry().intersects(toast->geometry()))
            return ::testing::AssertionFailure() << above->metaObject()->className() << " lies over the toast";
    }
    return ::testing::AssertionSuccess();
}

// ---- the record player, stepped -----------------------------------------------------------

class MusicDiscTest : public MusicControllerFixture
{
protected:
    ManualAnimationDriver animations{10ms};
};

TEST_F(MusicDiscTest, TheDiscStepsAnEighthOfPiEachHalfSecondAndTheArmSwaysAfterTwoSeconds)
{
    open(tracks(2), 0);
    playing();
    auto *c = controller();
    // The disc turns from the moment the layers are built: one step in flight.
    EXPECT_TRUE(c->needShowAnimation());
    EXPECT_TRUE(c->inRotating());
    const double start = c->rotateValue();
    animations.advance(250ms);
    EXPECT_NEAR(c->coverImgLayer()->presentationAngle(), start + kPi / 16, 0.03);
    animations.advance(250ms);
    // The step ended and the next one began: the logical angle falls by pi / 8 per step.
    EXPECT_NEAR(c->rotateValue(), start - kPi / 8, 1e-9);
    animations.advance(1000ms);
    EXPECT_NEAR(c->rotateValue(), start - 3 * kPi / 8, 1e-9);
    // The arm lies on the record and starts to sway 2 s after the start.
    EXPECT_EQ(c->swingArmRotateValue(), 0.0);
    EXPECT_TRUE(c->hasPendingSwingArmStep());
    clock.advance(2s);
    EXPECT_TRUE(c->inSwingArm());
    EXPECT_NEAR(c->swingArmRotateValue(), -kPi / 32, 1e-12);
    animations.advance(2000ms);
    EXPECT_NEAR(c->swingArmRotateValue(), 0.0, 1e-12) << "swinging back";
    animations.advance(2000ms);
    EXPECT_NEAR(c->swingArmRotateValue(), -kPi / 32, 1e-12);

    // A pause lifts the arm at once; the disc ends its step and rests.
    fake()->playing = true;
    c->changePlayerStat();
    EXPECT_FALSE(c->needShowAnimation());
    EXPECT_NEAR(c->swingArmLayer()->presentationAngle(), kPi / 8, 1e-12);
    const double resting = c->rotateValue();
    animations.advance(600ms);
    EXPECT_NEAR(c->coverImgLayer()->presentationAngle(), resting, 1e-9);
    animations.advance(2000ms);
    clock.advance(3s);
    EXPECT_EQ(c->rotateValue(), resting);
    EXPECT_NEAR(c->coverImgLayer()->presentationAngle(), resting, 1e-9);
    EXPECT_FALSE(c->hasPendingSwingArmStep());
    // Playing again goes on from there.
    fake()->playing = false;
    c->changePlayerStat();
    EXPECT_NEAR(c->rotateValue(), resting - kPi / 8, 1e-9);
    EXPECT_EQ(c->swingArmLayer()->transform(), 0.0);

    // Clearing the list resets the angle; a second build adds no layers and turns again.
    c->cleanMusicList();
    EXPECT_EQ(c->rotateValue(), 0.0);
    EXPECT_NEAR(c->swingArmLayer()->presentationAngle(), kPi / 8, 1e-12);
    c->createLayerOnCoverDeskView();
    EXPECT_EQ(c->coverDeskView()->sublayers().size(), 4);
    EXPECT_TRUE(c->needShowAnimation());
    EXPECT_NEAR(c->rotateValue(), -kPi / 8, 1e-9);
}

TEST_F(MusicDiscTest, SeekOnAPausedTrackResumesItAndTurnsTheDisc)
{
    const auto list = tracks(2);
    open(list, 0);
    playing();
    fake()->playing = true;
    fake()->lengthMs = 180'000;
    controller()->changePlayerStat();
    fake()->playing = false;
    EXPECT_FALSE(list[0]->isPlaying);
    controller()->seek(0.25);
    EXPECT_TRUE(fake()->calls.contains(QStringLiteral("setTime 45000")));
    EXPECT_EQ(fake()->calls.last(), QStringLiteral("play"));
    EXPECT_TRUE(list[0]->isPlaying);
    EXPECT_TRUE(controller()->needShowAnimation());
    EXPECT_EQ(controller()->playControlBar()->controlBtn()->normalImage(), picture(QStringLiteral("music_stop_normal")));
    // While a track loads a seek does nothing.
    controller()->playNextControlByUser(true);
    const int calls = int(fake()->calls.size());
    controller()->seek(0.5);
    EXPECT_EQ(fake()->calls.size(), calls);
}

// ---- covers -------------------------------------------------------------------------------

class MusicCoverTest : public MusicControllerFixture
{
protected:
    void SetUp() override
    {
        MusicControllerFixture::SetUp();
        QDir(storage.path()).mkpath(QStringLiteral("Music"));
        for (const char *name : {"a.mp3", "b.mp3", "c.mp3"}) {
            QFile file(storage.path() + QStringLiteral("/Music/") + QLatin1String(name));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("not really music");
        }
        box = std::make_unique<kv::sim::SimBox>(storage.path());
        ASSERT_TRUE(box->start());
        box->media().setThumbnail(QStringLiteral("/Music/a.mp3"), QStringLiteral("median"), jpegOf(Qt::red));
        box->media().setThumbnail(QStringLiteral("/Music/b.mp3"), QStringLiteral("median"), jpegOf(Qt::blue));
        services.addresses->baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(box->http().port());
    }
    XXFileModelPtr track(const QString &name) const
    {
        return boxTrack(QStringLiteral("/Music/") + name, services.addresses->baseUrl);
    }
    QColor coverColour() const { return middleOf(controller()->coverImgLayer()->contents()); }
    QImage defaultCover() const { return picture(QStringLiteral("music_default_cover")); }

    kv::test::BoxStorageFolder storage;
    std::unique_ptr<kv::sim::SimBox> box;
};

TEST_F(MusicCoverTest, BoxCoversComeFromTheMedianThumbnailAndOnlyTheCurrentOneShows)
{
    const auto list = QList<XXFileModelPtr>{track(QStringLiteral("a.mp3")), track(QStringLiteral("b.mp3")),
                                            track(QStringLiteral("c.mp3"))};
    open(list, 0);
    ASSERT_TRUE(waitUntil([&] { return near(coverColour(), Qt::red, 40); }));
    EXPECT_EQ(services.addresses->log.lines().count(QStringLiteral("acquireFileHttpPathsWithOriginPaths 4 /Music/a.mp3")), 1);
    // c has no thumbnail on the box: the default cover.
    playing();
    controller()->controlMusic(list[2]);
    ASSERT_TRUE(waitUntil([&] { return controller()->coverImgLayer()->contents() == defaultCover(); }));
    // Two quick changes: a's answer is held back, b's comes first; b stays.
    kv::sim::SimBoxMedia::Script slow;
    slow.delayMs = 400;
    box->media().script(QStringLiteral("/Music/a.mp3"), slow);
    playing();
    controller()->controlMusic(list[0]);
    playing();
    controller()->controlMusic(list[1]);
    ASSERT_TRUE(waitUntil([&] { return near(coverColour(), Qt::blue, 40); }));
    waitUntil([] { return false; }, 700);
    EXPECT_TRUE(near(coverColour(), Qt::blue, 40));
}

TEST_F(MusicCoverTest, DefaultCoversWithoutAskingOrOnAFailedAnswer)
{
    auto noPath = track(QStringLiteral("a.mp3"));
    noPath->diskPath.clear();
    open({noPath, track(QStringLiteral("b.mp3"))}, 0);
    drainEvents();
    EXPECT_EQ(controller()->coverImgLayer()->contents(), defaultCover());
    EXPECT_TRUE(services.addresses->log.calls(QStringLiteral("acquireFileHttpPathsWithOriginPaths")).isEmpty());
    // A failed answer.
    services.addresses->code = -10001;
    playing();
    controller()->playNextControlByUser(true);
    ASSERT_TRUE(waitUntil([&] { return services.addresses->log.count(QStringLiteral("acquireFileHttpPathsWithOriginPaths")) == 1; }));
    waitUntil([] { return false; }, 200);
    EXPECT_EQ(controller()->coverImgLayer()->contents(), defaultCover());
}

TEST_F(MusicCoverTest, SecretFilesAskTheEncryptedSpaceAndLocalFilesTheFacade)
{
    auto secret = track(QStringLiteral("b.mp3"));
    secret->isSecretFile = true;
    auto local = localTrack(QStringLiteral("here.mp3"), storage.path());
    services.facade->thumbnails.insert(local->path, pngOf(Qt::green));
    open({secret, local}, 0);
    ASSERT_TRUE(waitUntil([&] { return near(coverColour(), Qt::blue, 40); }));
    EXPECT_TRUE(services.addresses->log.lines().contains(
        QStringLiteral("getEncryptSpaceHttpPathWithOriginPaths alice 4 YES /Music/b.mp3")));
    playing();
    controller()->playNextControlByUser(true);
    ASSERT_TRUE(waitUntil([&] { return near(coverColour(), Qt::green, 10); }));
    const auto asked = services.facade->log.calls(QStringLiteral("acquireLocalFileThumbImgWithPath"));
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].arguments, (QStringList{local->path, QStringLiteral("YES")}));
    EXPECT_FALSE(asked[0].onMainThread);
}

TEST_F(MusicCoverTest, ThumbnailAddressesOfTheWholeListInOneRequest)
{
    auto noPath = track(QStringLiteral("c.mp3"));
    noPath->diskPath.clear();
    noPath->thumbImgPath = QStringLiteral("stale");
    const auto list = QList<XXFileModelPtr>{track(QStringLiteral("a.mp3")), noPath, track(QStringLiteral("b.mp3"))};
    services.addresses->missingPaths = {QStringLiteral("/Music/b.mp3")};
    open(list, 0);
    ASSERT_TRUE(waitUntil([&] { return !list[0]->thumbImgPath.isEmpty(); }));
    EXPECT_TRUE(services.addresses->log.lines().contains(
        QStringLiteral("acquireFileHttpPathsWithOriginPaths 4 /Music/a.mp3 /Music/b.mp3")));
    EXPECT_EQ(list[0]->thumbImgPath, FakeMediaBoxFiles::addressFor(services.addresses->baseUrl, QStringLiteral("/Music/a.mp3"), 4));
    EXPECT_TRUE(list[1]->thumbImgPath.isNull());
    EXPECT_TRUE(list[2]->thumbImgPath.isNull());
    windowController.reset();
    // Not asked when the current entry is a file here, or a box file without a device path.
    services.addresses->log.clear();
    open({localTrack(QStringLiteral("x.mp3")), track(QStringLiteral("a.mp3"))}, 0);
    open({noPath, track(QStringLiteral("a.mp3"))}, 0);
    drainEvents();
    EXPECT_TRUE(services.addresses->log.calls(QStringLiteral("acquireFileHttpPathsWithOriginPaths")).size() <= 1)
        << "only the cover of the second track may be asked";
    EXPECT_FALSE(services.addresses->log.lines().contains(
        QStringLiteral("acquireFileHttpPathsWithOriginPaths 4 /Music/a.mp3")));
}

// ---- the bars' actions --------------------------------------------------------------------

// Records the files the download is handed.
class RecordingFacade : public FakeMediaFacade
{
public:
    QList<KVFileInfoPtr> files;
    void downloadSelectedFiles(const QList<KVFileInfoPtr> &list, DownloadBlock block, QWidget *window) override
    {
        files += list;
        FakeMediaFacade::downloadSelectedFiles(list, std::move(block), window);
    }
};

struct ActionCase
{
    const char *name;
    bool box;
    bool withDiskPath;
    bool downloadFails;
    const char *downloadToast;
    const char *shareToast; // "" for none
};

class MusicActions : public MusicControllerFixture, public ::testing::WithParamInterface<ActionCase>
{
};

TEST_P(MusicActions, DownloadAndShareSayWhatTheyDid)
{
    const ActionCase &c = GetParam();
    auto facade = std::make_shared<RecordingFacade>();
    facade->downloadError = c.downloadFails ? std::optional<kv::Error>(kv::Error{}) : std::nullopt;
    auto installed = kv::media::MediaServices::installed();
    installed.facade = facade;
    kv::media::MediaServices::install(installed);
    auto entry = c.box ? boxTrack(QStringLiteral("/Music/song.mp3")) : localTrack(QStringLiteral("song.mp3"));
    if (!c.withDiskPath)
        entry->diskPath.clear();
    open({entry}, 0);
    playing();
    QWidget *download = controller()->playControlBar()->downloadBtn();
    clickInWindow(download);
    clock.advance(KVDeferredAction::kDelay); // the button sends its action a moment after the press
    ASSERT_TRUE(waitUntil([&] { return toastText(controller()) == english(QString::fromLatin1(c.downloadToast)); }, 2000))
        << toastText(controller()).toStdString();
    EXPECT_TRUE(toastShows(controller(), QStringLiteral("music-download-") + QLatin1String(c.name)));
    if (c.box && c.withDiskPath) {
        ASSERT_EQ(facade->files.size(), 1);
        EXPECT_EQ(facade->files[0]->name, entry->name);
        EXPECT_EQ(facade->files[0]->path, entry->diskPath);
        EXPECT_EQ(facade->files[0]->fileType, 2u);
        // The music window names itself as the one that asked, to come forward after a panel.
        EXPECT_EQ(facade->downloadWindow, windowController->window());
    } else {
        EXPECT_TRUE(facade->files.isEmpty());
    }
    EXPECT_NEAR(controller()->toastFrame().bottom(), controller()->height() - 120, 1.0);
    clock.advance(3s);
    waitUntil([&] { return !controller()->toastView(); }, 1000);
    controller()->shareMusic();
    EXPECT_EQ(toastText(controller()), c.shareToast[0] ? english(QString::fromLatin1(c.shareToast)) : QString());
    // With the panel shown both do nothing. The panel lies over both buttons, so a press
    // reaches them only while it slides.
    clock.advance(3s);
    waitUntil([&] { return !controller()->toastView(); }, 1000);
    controller()->musicListBar()->showWithAnimation(false);
    facade->files.clear();
    QWidget *top = windowController->window();
    EXPECT_TRUE(controller()->musicListBar()->isAncestorOf(top->childAt(download->mapTo(top, download->rect().center()))));
    clickInWindow(download);
    clock.advance(KVDeferredAction::kDelay);
    controller()->downloadMusic();
    controller()->shareMusic();
    drainEvents();
    EXPECT_EQ(toastText(controller()), QString());
    EXPECT_TRUE(facade->files.isEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, MusicActions,
    ::testing::Values(ActionCase{"BoxFileAdded", true, true, false, "DL_Download_Task_Add_Success", ""},
                      ActionCase{"BoxFileAddFails", true, true, true, "DL_Download_Task_Add_Failed", ""},
                      ActionCase{"BoxFileOfAnotherDevice", true, false, false,
                                 "DL_Not_Current_Device_File_Cannot_Download", "DL_Not_Current_Device_File_Cannot_Share"},
                      ActionCase{"LocalFile", false, false, false, "DL_Local_File_No_Need_Download",
                                 "DL_Local_File_Cannot_Share"}),
    [](const ::testing::TestParamInfo<ActionCase> &info) { return std::string(info.param.name); });

// Download pressed before the first track plays: its word stays on top when the controls that
// come with the playing track (the volume bar with the first volume tick) are made after it.
TEST_F(MusicControllerFixture, AWordShownBeforeTheTrackPlaysStaysOnTop)
{
    windowController = std::make_shared<XXMusicWindowController>(QList<XXFileModelPtr>{localTrack(QStringLiteral("a.mp3"))}, 0);
    windowController->window()->move(200, 120);
    windowController->makeKeyAndOrderFront();
    ASSERT_FALSE(controller()->hasMusicVolumeBar());
    clickInWindow(controller()->playControlBar()->downloadBtn());
    clock.advance(KVDeferredAction::kDelay);
    ASSERT_EQ(toastText(controller()), english(QStringLiteral("DL_Local_File_No_Need_Download")));
    clock.advance(XXMusicController::kFirstPlayDelay);
    ASSERT_TRUE(waitUntil([&] { return controller()->hasMusicVolumeBar(); }));
    EXPECT_TRUE(toastShows(controller(), QStringLiteral("music-word-before-playing")));
}

TEST_F(MusicControllerFixture, ClickAwayKeepsTheVolumeBarForAClickJustBelowIt)
{
    ManualAnimationDriver animations{10ms};
    open(tracks(2), 0);
    playing();
    auto *c = controller();
    KVMusicVolumeBar *volume = c->musicVolumeBar();
    EXPECT_EQ(volume->geometry(), QRect(c->width() / 2 + 66, c->height() - 48 - 114, 38, 114));
    XXListenMouseView *overlay = c->listenMouseView();
    const QRect frame = volume->geometry();
    const struct
    {
        QPointF at;
        bool hides;
    } cases[] = {{QPointF(frame.center().x(), frame.bottom() + 20), false},
                 {QPointF(frame.left() + 2, frame.bottom() + 25), false},
                 {QPointF(frame.center().x(), frame.bottom() + 30), true},
                 {QPointF(frame.right() + 10, frame.center().y()), true},
                 {QPointF(40, 100), true}};
    for (const auto &k : cases) {
        volume->showVolumeBar();
        animations.advance(300ms); // a hide is ignored while the bar fades in
        ASSERT_FALSE(volume->isHidden());
        sendMouse(overlay, QEvent::MouseButtonPress, k.at);
        sendMouse(overlay, QEvent::MouseButtonRelease, k.at);
        EXPECT_EQ(volume->isHidden(), k.hides) << k.at.x() << "," << k.at.y();
        animations.advance(300ms);
        clock.advance(1s); // past the double-click time of the next press
    }
    // The panel closes on a click outside it, not on one inside.
    KVMusicListBar *panel = c->musicListBar();
    panel->showWithAnimation(false);
    click(overlay, QPointF(c->width() - 100, 200));
    EXPECT_FALSE(panel->isHidden());
    clock.advance(1s);
    click(overlay, QPointF(100, 200));
    EXPECT_TRUE(panel->isHidden());
    // Resizing keeps the volume bar over the middle.
    windowController->window()->resize(1100, 700);
    EXPECT_EQ(volume->geometry(), QRect(1100 / 2 + 66, 700 - 48 - 114, 38, 114));
}

TEST_F(MusicControllerFixture, BarsHideWhenIdleUnlessDraggingOrPointedAt)
{
    ManualAnimationDriver animations{10ms};
    open(tracks(2), 0);
    playing();
    auto *c = controller();
    XXListenMouseView *overlay = c->listenMouseView();
    // Pointer inside.
    QEnterEvent enter(QPointF(300, 300), QPointF(300, 300), QPointF(500, 420));
    QApplication::sendEvent(overlay, &enter);
    clock.advance(3s);
    EXPECT_TRUE(c->playControlBar()->isVisible());
    EXPECT_TRUE(c->playTitleBar()->isVisible());
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(overlay, &leave);
    // Dragging the progress (enabled half a second after the track plays), pressed on its knob.
    clock.advance(XXMusicPlayerControlBar::kEnableDelay);
    KVSlider *slider = c->playControlBar()->playerProgressView();
    // A click on the track brings the knob under the pointer; the next press takes the knob.
    const QPointF knob(200, XXMusicPlayerControlBar::kSliderPadding + 3);
    click(slider, knob);
    sendMouse(slider, QEvent::MouseButtonPress, knob);
    ASSERT_TRUE(c->playControlBar()->isDragProgress());
    clock.advance(3s);
    EXPECT_TRUE(c->playControlBar()->isVisible());
    EXPECT_FALSE(c->playingMusicTitleLab()->isVisible());
    sendMouse(slider, QEvent::MouseButtonRelease, knob);
    // Neither: after a second all bars go and the labels on the cover area show.
    c->musicListBar()->showWithAnimation(false);
    c->musicVolumeBar()->showVolumeBar();
    animations.advance(300ms);
    clock.advance(2s);
    EXPECT_FALSE(c->playControlBar()->isVisible());
    EXPECT_FALSE(c->playTitleBar()->isVisible());
    EXPECT_TRUE(c->musicListBar()->isHidden());
    EXPECT_TRUE(c->musicVolumeBar()->isHidden());
    EXPECT_TRUE(c->playingMusicTitleLab()->isVisible());
    EXPECT_TRUE(c->inPlayingTipLab()->isVisible());
    EXPECT_EQ(c->playingMusicTitleLab()->text(), QStringLiteral("song0.mp3"));
    // Moving the pointer brings them back.
    sendMouse(overlay, QEvent::MouseMove, QPointF(310, 300), Qt::NoButton);
    EXPECT_TRUE(c->playControlBar()->isVisible());
    EXPECT_FALSE(c->playingMusicTitleLab()->isVisible());
}

// ---- the window ---------------------------------------------------------------------------

TEST_F(MusicControllerFixture, AnOpenWindowPlaysANewListAtOnce)
{
    open(tracks(2), 1);
    playing();
    const auto list = tracks(4);
    windowController->playMusics(list, 3);
    EXPECT_EQ(controller()->musicIndex(), 3);
    EXPECT_EQ(openedUrl(), urlOf(list[3]));
    EXPECT_EQ(controller()->playMusics()->size(), 4);
    EXPECT_EQ(windowController->myMusics().size(), 2);
    EXPECT_EQ(windowController->playIndex(), 1);
    EXPECT_EQ(players.createdCount(), 1);
}

TEST_F(MusicControllerFixture, ClosingStopsPlaybackSaysClosedAndReleasesBoth)
{
    LogCapture log;
    open(tracks(2), 0);
    playing();
    NotificationCount ends(kv::media::kMediaPlayerEnd);
    bool closed = false;
    QObject::connect(windowController.get(), &kv::media::MusicWindow::closed, windowController.get(),
                     [&] { closed = true; });
    FakeMediaPlayer *player = fake();
    // Another window closing is none of the controller's business.
    QWidget other;
    other.show();
    other.close();
    NotificationCenter::defaultCenter().post(kv::media::kWindowWillCloseNotification, QVariant::fromValue<QObject *>(&other));
    drainEvents();
    EXPECT_FALSE(closed);
    click(windowController->window()->closeButton(), QPointF(5, 5));
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_TRUE(player->calls.contains(QStringLiteral("stop")));
    EXPECT_EQ(ends.count, 1);
    EXPECT_FALSE(controller()->listenMouseView()->hasMonitor());
    EXPECT_FALSE(controller()->needShowAnimation());
    windowController.reset();
    EXPECT_TRUE(log.contains(QStringLiteral("XXMusicWindowController dealoc")));
    EXPECT_TRUE(log.contains(QStringLiteral("XXMusicController dealloc")));
}

TEST_F(MusicControllerFixture, WindowButtonsStayCentredInTheStripThroughResizesAndFullScreen)
{
    open(tracks(1), 0);
    auto *window = windowController->window();
    const auto check = [&](const char *when) {
        EXPECT_EQ(window->buttonStrip()->geometry(), QRect(0, 0, window->width(), 46)) << when;
        for (QWidget *button : {static_cast<QWidget *>(window->closeButton()), static_cast<QWidget *>(window->miniaturizeButton()),
                                static_cast<QWidget *>(window->zoomButton())}) {
            EXPECT_EQ(button->geometry().center().y(), 22) << when; // (46 - 14) / 2 + 7 - 1
            EXPECT_EQ(button->height(), 14) << when;
        }
        EXPECT_EQ(controller()->geometry(), window->rect()) << when;
    };
    check("opened");
    window->resize(1200, 800);
    check("resized");
    window->showFullScreen();
    drainEvents();
    check("full screen");
    window->showNormal();
    drainEvents();
    check("back");
    EXPECT_TRUE(window->windowFlags() & Qt::FramelessWindowHint);
    // A press and drag on the background moves the window (here, where no window manager
    // moves it, by following the pointer).
    window->move(200, 120);
    drainEvents();
    const QPoint before = window->pos();
    XXListenMouseView *overlay = controller()->listenMouseView();
    sendMouse(overlay, QEvent::MouseButtonPress, QPointF(300, 300));
    QMouseEvent drag(QEvent::MouseMove, QPointF(340, 330), overlay->mapToGlobal(QPointF(340, 330)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(overlay, &drag);
    sendMouse(overlay, QEvent::MouseButtonRelease, QPointF(340, 330));
    EXPECT_EQ(window->pos(), before + QPoint(40, 30));
}

TEST_F(MusicControllerFixture, TitleBarIsTranslucentBlackAndShowsNilAsEmpty)
{
    open(tracks(1), 0);
    playing();
    kv::media::XXMusicPlayerTitleBar *bar = controller()->playTitleBar();
    EXPECT_EQ(bar->titleLab()->text(), QStringLiteral("song0.mp3"));
    bar->updateTitleWithString(QString());
    EXPECT_EQ(bar->titleLab()->text(), QStringLiteral(""));
    EXPECT_EQ(bar->height(), 46);
    EXPECT_EQ(bar->palette().color(QPalette::Window), QColor::fromRgbF(0, 0, 0, 0.4f));
}

TEST(MusicVolumeProgressCell, TrackFillAndKnobAsDrawn)
{
    QSlider slider(Qt::Horizontal);
    slider.setRange(0, 100);
    slider.resize(200, 20);
    kv::media::XXVolumeProgressCell cell(&slider);
    const auto draw = [&](int value) {
        slider.setValue(value);
        QImage image(200, 20, QImage::Format_ARGB32);
        image.fill(Qt::black);
        QPainter painter(&image);
        cell.drawBarInside(painter, QRectF(0, 0, 200, 20), false);
        return image;
    };
    // Minimum: the translucent track only.
    QImage image = draw(0);
    EXPECT_TRUE(near(image.pixelColor(100, 10), QColor::fromRgbF(0.48f, 0.48f, 0.48f), 6));
    EXPECT_EQ(image.pixelColor(1, 10), QColor(Qt::black));
    // Maximum: the fill runs 14 points short of the control's width (3 to 189).
    image = draw(100);
    EXPECT_TRUE(near(image.pixelColor(185, 10), QColor::fromRgbF(0.8f, 0.8f, 0.8f), 3));
    EXPECT_TRUE(near(image.pixelColor(193, 10), QColor::fromRgbF(0.48f, 0.48f, 0.48f), 6));
    EXPECT_EQ(cell.playedRect(QRectF(0, 0, 200, 20)).width(), 186);
    // The knob: a white circle of 10 points.
    QImage knob(20, 20, QImage::Format_ARGB32);
    knob.fill(Qt::black);
    QPainter painter(&knob);
    painter.setRenderHint(QPainter::Antialiasing);
    cell.drawKnob(painter, QRectF(0, 0, 20, 20));
    painter.end();
    EXPECT_EQ(knob.pixelColor(10, 10), QColor(Qt::white));
    EXPECT_EQ(knob.pixelColor(10, 3), QColor(Qt::black));
    EXPECT_EQ(knob.pixelColor(5, 5), QColor(Qt::black)) << "round, not square";
}

TEST_F(MusicControllerFixture, TheWindowAsAUserSeesIt)
{
    ManualAnimationDriver animations{10ms};
    open(tracks(3), 1);
    playing();
    animations.advance(250ms);
    QImage shown = grabbed(windowController->window(), QStringLiteral("music-window"));
    auto *c = controller();
    const QRect desk = c->coverDeskView()->geometry();
    // The window's own grey, the default cover in the middle of the disc, the title strip.
    EXPECT_TRUE(near(shown.pixelColor(20, desk.center().y()), QColor(36, 36, 36), 3));
    const QPoint onCover = desk.topLeft() + QPoint(204 - 70, 204 + 70);
    EXPECT_TRUE(near(shown.pixelColor(onCover), QColor(52, 52, 60), 6)) << shown.pixelColor(onCover).name().toStdString();
    EXPECT_TRUE(near(shown.pixelColor(shown.width() / 2, 3), QColor(22, 22, 22), 4));
    // The arm lies on the record: its bar passes below the pivot at x 306 of the desk.
    const QPoint armBar = desk.topLeft() + QPoint(306, 408 - 310 + 80);
    EXPECT_TRUE(near(shown.pixelColor(armBar), QColor(210, 210, 215), 30)) << shown.pixelColor(armBar).name().toStdString();
    // Paused, the arm is lifted off the record, and the bars hide to show the labels.
    fake()->playing = true;
    c->changePlayerStat();
    clock.advance(3s);
    shown = grabbed(windowController->window(), QStringLiteral("music-window-paused-idle"));
    EXPECT_FALSE(near(shown.pixelColor(armBar), QColor(210, 210, 215), 30));
    EXPECT_TRUE(c->playingMusicTitleLab()->isVisible());
    // The panel and the volume bar shown.
    c->musicListBar()->showWithAnimation(false);
    c->musicVolumeBar()->showVolumeBar();
    c->showBars();
    animations.advance(300ms);
    shown = grabbed(windowController->window(), QStringLiteral("music-window-panel"));
    EXPECT_FALSE(near(shown.pixelColor(shown.width() - 100, 300), QColor(36, 36, 36), 3));
}

// What the facade tells the user over the music window (a song of the page that cannot be
// played) shows as the window's own toast, 120 points above its bottom, and goes on its own.
TEST_F(MusicControllerFixture, TheWindowShowsTheFacadesToast)
{
    open(tracks(2), 0);
    playing();
    const QString text = QStringLiteral("The file does not exist");
    windowController->showToastWithMessage(text, 120);
    ASSERT_EQ(toastText(controller()), text);
    const QRect frame = controller()->toastFrame().toRect();
    EXPECT_NEAR(frame.bottom(), controller()->height() - 120, 1.0);
    const QImage shown = grabbed(windowController->window(), QStringLiteral("music-window-toast"));
    const QPoint inside = controller()->mapTo(windowController->window(), frame.center());
    EXPECT_FALSE(near(shown.pixelColor(inside + QPoint(0, frame.height() / 2 - 3)), QColor(36, 36, 36), 3))
        << shown.pixelColor(inside).name().toStdString();
    // The list and the playing track are the window's still.
    EXPECT_EQ(controller()->playMusics()->size(), 2);
    clock.advance(3s);
    EXPECT_TRUE(waitUntil([&] { return !controller()->toastView(); }, 2000));
}

// ---- real playback ------------------------------------------------------------------------

TEST(MusicPlayback, TwoLocalTracksAndOneFromTheBoxPlayThroughOnOnePlayer)
{
    const TestMedia &media = TestMedia::shared();
    ASSERT_FALSE(media.wav().isEmpty());
    kv::test::BoxStorageFolder storage;
    QDir(storage.path()).mkpath(QStringLiteral("Music"));
    ASSERT_TRUE(QFile::copy(media.wav(), storage.filePath(QStringLiteral("one.wav"))));
    ASSERT_TRUE(QFile::copy(media.wav(), storage.filePath(QStringLiteral("two.wav"))));
    ASSERT_TRUE(QFile::copy(media.wav(), storage.filePath(QStringLiteral("Music/three.wav"))));
    kv::sim::SimBox box(storage.path());
    ASSERT_TRUE(box.start());
    FakeMediaServicesScope services;
    services.addresses->baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(box.http().port());
    auto audio = std::make_shared<FakeAudioOutput>();
    kv::AudioOutput::install(audio);
    UserDefaults::standard().remove(kv::media::kMusicPlayModelKey);
    LogCapture log;

    QList<XXFileModelPtr> list;
    for (const char *name : {"one.wav", "two.wav"}) {
        auto track = std::make_shared<XXFileModel>();
        track->path = storage.filePath(QLatin1String(name));
        track->name = QLatin1String(name);
        track->fileType = kv::media::kFileTypeMusic;
        list.append(track);
    }
    auto boxTrack = std::make_shared<XXFileModel>();
    boxTrack->diskPath = QStringLiteral("/Music/three.wav");
    boxTrack->path = FakeMediaBoxFiles::addressFor(services.addresses->baseUrl, boxTrack->diskPath, 0);
    boxTrack->name = QStringLiteral("three.wav");
    boxTrack->fileType = kv::media::kFileTypeMusic;
    list.append(boxTrack);

    QStringList begun;
    auto beginToken = NotificationCenter::defaultCenter().observe(kv::media::kMediaPlayerBegin, [&](const Notification &n) {
        begun.append(n.userInfo.value(kv::media::kMediaPlayerFilenameKey).toString());
    });
    int ends = 0;
    auto endToken = NotificationCenter::defaultCenter().observe(kv::media::kMediaPlayerEnd, [&](const Notification &) { ++ends; });

    auto window = std::make_shared<XXMusicWindowController>(list, 0);
    bool closed = false;
    QObject::connect(window.get(), &kv::media::MusicWindow::closed, window.get(), [&] { closed = true; });
    window->musicController()->setMediaOptions({QStringLiteral(":file-caching=50")});
    window->window()->move(200, 120);
    window->makeKeyAndOrderFront();
    // The first track starts half a second after the window loads.
    ASSERT_TRUE(waitUntil([&] { return window->musicController()->player() != nullptr; }, 3000));
    kv::MediaPlayer *player = window->musicController()->player();
    ASSERT_TRUE(waitUntil([&] { return window->musicController()->musicIndex() == 2; }, 15000));
    EXPECT_EQ(window->musicController()->player(), player) << "one player for every track";
    ASSERT_TRUE(waitUntil([&] { return window->musicController()->player() && window->musicController()->player()->time() > 500; }, 8000))
        << "the box's track plays";
    EXPECT_EQ(begun, (QStringList{QStringLiteral("one.wav"), QStringLiteral("two.wav"), QStringLiteral("three.wav")}));
    EXPECT_FALSE(box.http().requests().isEmpty());
    // A new list plays at once, on the same player.
    window->playMusics({list[0]}, 0);
    EXPECT_EQ(begun.size(), 4);
    EXPECT_EQ(window->musicController()->player(), player);
    // Closing.
    window->close();
    ASSERT_TRUE(waitUntil([&] { return closed; }));
    EXPECT_EQ(ends, 1);
    window.reset();
    drainEvents();
    EXPECT_TRUE(log.contains(QStringLiteral("XXMusicWindowController dealoc")));
    EXPECT_TRUE(log.contains(QStringLiteral("XXMusicController dealloc")));
    kv::AudioOutput::install(nullptr);
}

} // namespace
} // namespace kv::test::music
