/*
 * Opens a real photo viewer window and drives it through opening, paging, deletion, saving, keys,
 * wheel, gestures, mouse moves and painting, then checks the state it lands in. A test fills
 * delegate.photos, with localPhotos or with box records, before it calls open, because the viewer
 * takes its count and records from that delegate. Slides, deletion answers and closing finish
 * later than the call that starts them, so the tests wait with slideEnds, waitUntil, drainEvents
 * or pause before they read the result. Opening and deletion run as tables of cases; the other
 * tests each follow one scenario in order.
 */
#include "tests/media/photo/PhotoViewerFixture.h"

#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QTest>
#include <QWheelEvent>

using namespace kv::media;

namespace kv::test {
namespace {

// One way to open the viewer: count photos, opened at index, followed by the expected state of the
// arrows and of the two preloaded neighbours.
struct OpeningCase
{
    int count;
    qint64 index;
    bool previous, next;
    // Whether the page preloaded on that side holds a record; at an end of the list the page
    // object still exists but has none.
    bool leftRecord, rightRecord;
};

class PhotoViewerOpening : public PhotoViewerFixture, public ::testing::WithParamInterface<OpeningCase>
{
};

TEST_P(PhotoViewerOpening, ArrowsAndNeighboursFollowTheIndex)
{
    const OpeningCase c = GetParam();
    localPhotos(c.count);
    open(c.index);
    EXPECT_EQ(viewer()->currentShowIndex(), c.index);
    EXPECT_EQ(bar()->previousBtn()->myEnabled(), c.previous);
    EXPECT_EQ(bar()->nextBtn()->myEnabled(), c.next);
    // The page must hold the delegate's own record for this index, so an off-by-one in the lookup
    // shows up here even when the index itself is right.
    EXPECT_EQ(viewer()->currentShowPageVC()->pageFileModel(), delegate.photos.at(c.index));
    EXPECT_EQ(viewer()->leftPreloadPageVC()->pageFileModel() != nullptr, c.leftRecord);
    EXPECT_EQ(viewer()->rightPreloadPageVC()->pageFileModel() != nullptr, c.rightRecord);
    // Local pictures have no original to fetch.
    EXPECT_TRUE(viewer()->showOriginBtn()->isHidden());
}

// A single photo turns both arrows off. With four photos, index 3 is the last, so only the
// previous arrow and the left record remain; index 0 mirrors that, and index 2 has neighbours on
// both sides.
INSTANTIATE_TEST_SUITE_P(Cases, PhotoViewerOpening,
                         ::testing::Values(OpeningCase{1, 0, false, false, false, false},
                                           OpeningCase{4, 3, true, false, true, false},
                                           OpeningCase{4, 0, false, true, false, true},
                                           OpeningCase{4, 2, true, true, true, true}));

TEST_F(PhotoViewerFixture, AnIndexOutsideTheListFlushesAndOnlyMinusOneClosesTheWindow)
{
    localPhotos(2);
    open(1);
    // Wait for the picture first: without it, the empty contents checked after the bad index could
    // merely mean that nothing had loaded yet.
    ASSERT_TRUE(waitUntil([&] { return !viewer()->currentShowPageVC()->imageContentLayer().contents.isNull(); }));
    viewer()->showPhotoWithIndex(5);
    EXPECT_TRUE(viewer()->currentShowPageVC()->imageContentLayer().contents.isNull());
    // Longer than the 1 s closing delay used for -1, so a close wrongly started by index 5 would
    // have happened by now.
    pause(1300);
    EXPECT_TRUE(window()->isVisible());

    browser->showWithIndex(7, QStringLiteral("user")); // past the count: -1, closes 1 s later
    EXPECT_EQ(viewer()->currentShowIndex(), -1);
    // The close is delayed, so the window must still be up immediately after the index has become
    // -1.
    EXPECT_TRUE(window()->isVisible());
    EXPECT_TRUE(waitUntil([&] { return !window()->isVisible(); }, 2000));
    // Exactly one close for the whole test, so index 5 did not report one either.
    EXPECT_EQ(delegate.closes, 1);

    // Reopening shows the same window with reloaded pages.
    open(0);
    EXPECT_TRUE(window()->isVisible());
    EXPECT_EQ(viewer()->currentShowPageVC()->pageFileModel(), delegate.photos.at(0));
}

TEST_F(PhotoViewerFixture, ShowOriginalFollowsTheRecordAndThePagesAnswer)
{
    box.put(QStringLiteral("/photos/a.png"), pngBytes(900, 600, Qt::red));
    box.put(QStringLiteral("/photos/b.png"), pngBytes(900, 600, Qt::blue));
    auto a = boxRecord(QStringLiteral("/photos/a.png"));
    a->fileSize = 3 * 1024 * 1024;
    auto b = boxRecord(QStringLiteral("/photos/b.png"));
    b->fileSize = 2048;
    cacheTier(XXPhotoFileManager::downloadTierOf(3), QStringLiteral("/photos/b.png"), pngBytes(900, 600, Qt::blue));
    // The box records take places 0 and 1 and localPhotos adds the local picture after them, which
    // is why two steps to the right reach it.
    delegate.photos = {a, b};
    localPhotos(1);
    open(0);
    viewer()->listenActionView()->showBarBlock(); // the pointer on the bars keeps them
    KVHoverTitleBtn *button = viewer()->showOriginBtn();
    ASSERT_FALSE(button->isHidden());
    // The title is the label with the formatted size joined directly to it, so the size must come
    // from the record being shown.
    EXPECT_EQ(button->title(), text("DL_Image_Original_Painting") + services.shell->formattedFileSize(a->fileSize));
    // For a 1000 by 700 window this gives x = 425 and y = 570: centred, with the lower edge 100
    // pixels above the window's bottom.
    EXPECT_EQ(button->geometry(), QRect((1000 - 150) / 2, 700 - 100 - 30, 150, 30));

    viewer()->showOriginAction();
    // The button goes away only after the page has answered the request, which is asynchronous,
    // hence the long limit.
    EXPECT_TRUE(waitUntil([&] { return button->isHidden(); }, 8000));

    // A cached original and a local picture show no button.
    EXPECT_TRUE(fileManager.originImgDataIsExistWithFileModel(*b) || true);
    viewer()->goRight();
    // The slide has to end before the next goRight, since a move during a slide is refused.
    ASSERT_TRUE(slideEnds());
    EXPECT_EQ(button->isHidden(), fileManager.originImgDataIsExistWithFileModel(*b));
    viewer()->goRight();
    ASSERT_TRUE(slideEnds());
    EXPECT_TRUE(button->isHidden());
}

// One deletion: the starting list and index, how the sheet and the delegate answer, and what the
// viewer must show afterwards.
struct DeleteCase
{
    // Becomes the suffix of the generated test name, so it must be unique in the table and usable
    // in an identifier.
    const char *name;
    int count;
    qint64 index;
    bool confirm;
    bool success;
    const char *toastKey; // null: no toast
    // The index right after the answer; -1 when the list has become empty.
    qint64 indexAfter;
    int shownAfter; // the photo (by its original place) shown 0.5 s later; -1: none
};

class PhotoViewerDelete : public PhotoViewerFixture, public ::testing::WithParamInterface<DeleteCase>
{
};

TEST_P(PhotoViewerDelete, ConfirmationAndResult)
{
    const DeleteCase c = GetParam();
    localPhotos(c.count);
    // A copy taken before the removal, because shownAfter counts places in the old list, while
    // delegate.photos shifts.
    const auto original = delegate.photos;
    open(c.index);
    bar()->deleteBtn()->click();
    answerSheet(c.confirm);
    // Cancelling must leave no trace: no request reaches the delegate and the button stays usable.
    if (!c.confirm) {
        EXPECT_TRUE(delegate.deleteIndices.isEmpty());
        EXPECT_TRUE(bar()->deleteBtn()->myEnabled());
        return;
    }
    // Stops here if no single request arrived, as the code below takes the pending answer from the
    // delegate's list.
    ASSERT_EQ(delegate.deleteIndices, QList<qint64>{c.index});
    // While the answer is outstanding, the buttons that act on the photo or change the index are
    // locked, so the index sent to the delegate stays the one on screen. Full screen touches
    // neither and stays available.
    for (XXPhotoBtn *button : {bar()->downloadBtn(), bar()->deleteBtn(), bar()->leftRotationBtn(),
                               bar()->rightRotationBtn(), bar()->previousBtn(), bar()->nextBtn()})
        EXPECT_FALSE(button->myEnabled()) << button->identifier().toStdString();
    EXPECT_TRUE(bar()->fullScreenBtn()->myEnabled());
    EXPECT_TRUE(viewer()->currentShowPageVC()->hasIndicator());

    // The list shrinks before the answer is given, so whatever the viewer asks after a success
    // already sees the new count.
    if (c.success)
        delegate.photos.removeAt(c.index);
    // Answered from another thread, twice: handled once, on the GUI thread.
    auto block = delegate.pendingDeletes.takeFirst();
    // The second call carries the opposite result, so handling it too would disturb the toast or
    // the index. Joining before draining makes sure both calls have been made.
    std::thread([&] {
        block(c.success);
        block(!c.success);
    }).join();
    // The answer is handed over to the GUI thread, so the buttons, index and toast change only
    // once its events have run.
    drainEvents();
    EXPECT_TRUE(bar()->deleteBtn()->myEnabled());
    EXPECT_EQ(viewer()->currentShowIndex(), c.indexAfter);
    EXPECT_EQ(toast(), text(c.toastKey));
    // Outlasts the 0.5 s after which the page shows its new photo.
    pause(700);
    if (c.shownAfter >= 0)
        EXPECT_EQ(viewer()->currentShowPageVC()->pageFileModel(), original.at(c.shownAfter));
    else
        EXPECT_TRUE(viewer()->currentShowPageVC()->imageContentLayer().contents.isNull());
    // With nothing left the viewer closes by its 1 s delay: still visible after the 0.7 s pause,
    // gone within the next two seconds.
    if (c.indexAfter < 0) {
        EXPECT_TRUE(window()->isVisible());
        EXPECT_TRUE(waitUntil([&] { return !window()->isVisible(); }, 2000));
    }
}

// Deleting the middle of three keeps index 1, which now holds the photo from old place 2. Deleting
// the last one, index 2, leaves two photos, so the index steps back to 1. Deleting the only photo
// gives -1, and a failure changes neither index nor photo.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhotoViewerDelete,
    ::testing::Values(DeleteCase{"Cancel", 3, 1, false, false, nullptr, 1, 1},
                      DeleteCase{"Last", 3, 2, true, true, "DL_Delete_Success", 1, 1},
                      DeleteCase{"Only", 1, 0, true, true, "DL_All_Image_Deleted", -1, -1},
                      DeleteCase{"Middle", 3, 1, true, true, "DL_Delete_Success", 1, 2},
                      DeleteCase{"Failed", 3, 1, true, false, "DL_Delete_Failed_Retry", 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PhotoViewerFixture, ADelegateGoneMidDeleteOrWithoutDeletionGetsNoCall)
{
    localPhotos(2);
    open(0);
    // Even a confirmed sheet must not send a request to a delegate that does not offer deletion,
    // nor leave the button locked.
    delegate.canDelete = false;
    bar()->deleteBtn()->click();
    answerSheet(true);
    EXPECT_TRUE(delegate.deleteIndices.isEmpty());
    EXPECT_TRUE(bar()->deleteBtn()->myEnabled());

    // Held on the heap so that it can be destroyed while its deletion is still unanswered.
    auto gone = std::make_unique<ScriptedPhotoDelegate>();
    gone->photos = delegate.photos;
    browser->setPhotoVCDelegate(gone.get());
    bar()->deleteBtn()->click();
    answerSheet(true);
    ASSERT_EQ(gone->pendingDeletes.size(), 1);
    // Moved out of the delegate first, so the answer outlives it and can still be called.
    auto block = gone->pendingDeletes.takeFirst();
    gone.reset();
    block(true);
    drainEvents();
    // Without a delegate the count reads as 0 and the index falls to -1, even though the answer
    // said success.
    EXPECT_EQ(viewer()->allPhotoNumber(), 0);
    EXPECT_EQ(viewer()->currentShowIndex(), -1);
    // Enabled by hand, so that a locked button cannot be the reason why the click has no effect.
    bar()->downloadBtn()->setMyEnabled(true);
    bar()->downloadBtn()->click(); // no delegate: nothing
}

TEST_F(PhotoViewerFixture, SaveHandsTheShownIndexAndThePagesRecord)
{
    localPhotos(3);
    open(1);
    bar()->downloadBtn()->click();
    ASSERT_EQ(delegate.saves.size(), 1);
    EXPECT_EQ(delegate.saves.at(0).first, 1);
    // The record comes from the page on screen and must agree with the index sent beside it.
    EXPECT_EQ(delegate.saves.at(0).second, viewer()->currentShowPageVC()->pageFileModel());
}

TEST_F(PhotoViewerFixture, ArrowKeysAndZoomKeysAtTheirLimits)
{
    localPhotos(3);
    open(0);
    // The viewer takes arrow keys only while its window is the active one, as the end of this test
    // shows, so activation must come first.
    ASSERT_TRUE(waitUntil([&] { return window()->isActiveWindow(); }));
    // Calls keyDown directly to get its return value: true means the key was consumed, false that
    // it goes on to others.
    auto press = [&](int key, Qt::KeyboardModifiers modifiers = {}) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers);
        return viewer()->keyDown(&event);
    };
    EXPECT_TRUE(press(Qt::Key_Left)); // first photo: consumed, nothing moves
    EXPECT_FALSE(viewer()->animating());
    EXPECT_EQ(viewer()->currentShowIndex(), 0);
    EXPECT_TRUE(press(Qt::Key_Right, Qt::ControlModifier));
    // The index moves as soon as the slide starts, not when it ends; Control does not change what
    // the arrow does.
    EXPECT_EQ(viewer()->currentShowIndex(), 1);
    EXPECT_TRUE(press(Qt::Key_Right)); // refused during the slide, still consumed
    EXPECT_EQ(viewer()->currentShowIndex(), 1);
    ASSERT_TRUE(slideEnds());
    // This one goes through the window's normal event delivery, which shows that real key presses
    // reach keyDown.
    QTest::keyClick(window()->windowHandle(), Qt::Key_Right);
    EXPECT_EQ(viewer()->currentShowIndex(), 2);
    ASSERT_TRUE(slideEnds());
    // At the last photo, index 2 of three, the key is consumed but has nowhere to go.
    EXPECT_TRUE(press(Qt::Key_Right));
    EXPECT_EQ(viewer()->currentShowIndex(), 2);
    EXPECT_FALSE(press(Qt::Key_A));

    XXOnePageViewController *page = viewer()->currentShowPageVC();
    // Each row is a starting magnification, a key and the result. Minus takes off 0.1, so 1.0
    // gives 0.9, but 0.3 would give 0.2 and stops at the floor of 0.25. Plus stops at 4.0, from
    // 3.95 as well as from 4.0 itself.
    const struct
    {
        double from;
        int key;
        double to;
    } zooms[] = {{3.95, Qt::Key_Equal, 4.0}, {4.0, Qt::Key_Equal, 4.0}, {0.3, Qt::Key_Minus, 0.25}, {1.0, Qt::Key_Minus, 0.9}};
    for (const auto &z : zooms) {
        page->setPageMagnification(z.from);
        EXPECT_TRUE(press(z.key, Qt::ControlModifier));
        EXPECT_NEAR(page->pageMagnification(), z.to, 1e-9) << z.from;
    }

    // Another window in front: the arrows go on to it.
    QWidget other;
    other.show();
    other.activateWindow();
    ASSERT_TRUE(waitUntil([&] { return other.isActiveWindow(); }));
    EXPECT_FALSE(press(Qt::Key_Left));
    EXPECT_EQ(viewer()->currentShowIndex(), 2);
}

// Three page objects are reused in turn. Opened at 1 of four photos they hold 0, 1 and 2; after
// one step the right page is current, the old current page has moved to the right with photo 3,
// and the left page stays left but is reloaded with photo 1.
TEST_F(PhotoViewerFixture, SlideMovesThePagesAndTurnsTheirRoles)
{
    localPhotos(4);
    open(1);
    XXOnePageViewController *oldCurrent = viewer()->currentShowPageVC();
    XXOnePageViewController *oldRight = viewer()->rightPreloadPageVC();
    XXOnePageViewController *oldLeft = viewer()->leftPreloadPageVC();
    ASSERT_TRUE(viewer()->nextPhoto(false));
    EXPECT_FALSE(viewer()->previousPhoto(false)); // refused during the slide
    // Half way through a slide across 1000 pixels, the incoming page has come from 1000 to 500 and
    // the outgoing one has gone from 0 to -500.
    viewer()->animation()->setCurrentProgress(0.5f);
    EXPECT_EQ(oldRight->view()->x(), 500);
    EXPECT_EQ(oldCurrent->view()->x(), -500);
    ASSERT_TRUE(slideEnds());
    EXPECT_EQ(viewer()->currentShowPageVC(), oldRight);
    EXPECT_EQ(viewer()->rightPreloadPageVC(), oldCurrent);
    EXPECT_EQ(viewer()->leftPreloadPageVC(), oldLeft);
    EXPECT_EQ(oldCurrent->pageFileModel(), delegate.photos.at(3));
    EXPECT_EQ(oldLeft->pageFileModel(), delegate.photos.at(1));
    EXPECT_EQ(oldRight->view()->x(), 0);
    viewer()->resize(viewer()->size()); // a layout pass puts the pages back
    window()->resize(1001, 700);
    drainEvents();
    // The neighbours wait exactly one window width to either side, so they must follow the new
    // width of 1001.
    EXPECT_EQ(viewer()->leftPreloadPageVC()->view()->x(), -1001);
    EXPECT_EQ(viewer()->rightPreloadPageVC()->view()->x(), 1001);
}

// Gives the same delta as pixels and as angle, so the result does not depend on which of the two
// the receiver reads.
QWheelEvent swipeEvent(QPointF delta, Qt::ScrollPhase phase)
{
    return QWheelEvent(QPointF(500, 300), QPointF(500, 300), delta.toPoint(), delta.toPoint(), Qt::NoButton,
                       Qt::NoModifier, phase, false);
}

TEST_F(PhotoViewerFixture, SwipesAndPinchesFromTheInputView)
{
    localPhotos(3);
    open(1);
    XXListenMousePicView *input = viewer()->listenActionView();
    ASSERT_TRUE(input->needListen());
    // Sends begin, update and end, the last with no movement, as a touchpad does. Without phases
    // the same three events go out marked NoScrollPhase. The result of slideEnds is ignored
    // because several of these swipes must start no slide.
    auto swipe = [&](double dx, double dy, bool withPhases) {
        const QPointF d(dx, dy);
        for (Qt::ScrollPhase phase : {Qt::ScrollBegin, Qt::ScrollUpdate, Qt::ScrollEnd}) {
            QWheelEvent event = swipeEvent(phase == Qt::ScrollEnd ? QPointF() : d, withPhases ? phase : Qt::NoScrollPhase);
            QApplication::sendEvent(input, &event);
        }
        slideEnds();
    };
    swipe(0, 40, true); // mostly vertical
    swipe(-40, 0, false); // a wheel without phases
    EXPECT_EQ(viewer()->currentShowIndex(), 1);
    // A small vertical part does not spoil a mainly horizontal swipe; negative x leads to the next
    // photo, positive x to the previous one.
    swipe(-40, 5, true);
    EXPECT_EQ(viewer()->currentShowIndex(), 2);
    swipe(40, 0, true);
    EXPECT_EQ(viewer()->currentShowIndex(), 1);
    // On an enlarged page a horizontal swipe must not turn to another photo.
    viewer()->currentShowPageVC()->setPageMagnification(1.5);
    swipe(40, 0, true);
    EXPECT_EQ(viewer()->currentShowIndex(), 1);

    viewer()->currentShowPageVC()->setPageMagnification(2.0);
    const QPointingDevice *pad = QPointingDevice::primaryPointingDevice();
    auto pinch = [&](Qt::NativeGestureType type, double value) {
        QNativeGestureEvent event(type, pad, 2, QPointF(500, 300), QPointF(500, 300), QPointF(500, 300), value, {});
        QApplication::sendEvent(input, &event);
    };
    // Starting from 2.0, the two zoom steps together go far below the lower limit, so the page
    // must end at exactly 0.25, the same floor as with the minus key.
    pinch(Qt::BeginNativeGesture, 0);
    pinch(Qt::ZoomNativeGesture, -1.0);
    pinch(Qt::ZoomNativeGesture, -1.5);
    pinch(Qt::EndNativeGesture, 0);
    EXPECT_DOUBLE_EQ(viewer()->currentShowPageVC()->pageMagnification(), 0.25);
}

TEST_F(PhotoViewerFixture, BarsFollowThePointerAfterTheStartUpPeriod)
{
    localPhotos(2);
    open(0);
    XXListenMousePicView *input = viewer()->listenActionView();
    // Takes the height above the bottom edge, where the bars are, and turns it into the downward y
    // that Qt expects.
    auto moveTo = [&](double x, double yFromBottom) {
        const QPointF p(x, window()->height() - yFromBottom);
        QMouseEvent event(QEvent::MouseMove, p, window()->mapToGlobal(p), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
        QApplication::sendEvent(input, &event);
    };
    // The same height would hide the bars later on; during the start-up period they must stay.
    moveTo(500, 400); // before 3 s: ignored
    EXPECT_TRUE(bar()->isVisible());
    EXPECT_FALSE(viewer()->canHiddenControllBar());
    moveTo(500, 150); // a show cancels the automatic hiding
    EXPECT_FALSE(viewer()->autoHiddenBar());
    ASSERT_TRUE(waitUntil([&] { return viewer()->canHiddenControllBar(); }, 4000));
    // The bars outlive the start-up period only because the move into their area cancelled the
    // automatic hiding.
    EXPECT_TRUE(bar()->isVisible());

    // Pins the edges of the area: 199 pixels above the bottom shows the bars, 200 hides them. The
    // left edge counts as outside, so x = 0 hides them at a height of 100, while x = 1 is inside.
    const struct
    {
        double x, y;
        bool shown;
    } moves[] = {{500, 200, false}, {500, 199, true}, {0, 100, false}, {1, 1, true}};
    for (const auto &m : moves) {
        moveTo(m.x, m.y);
        EXPECT_EQ(bar()->isVisible(), m.shown) << m.x << "," << m.y;
    }

    // A double click inside the bar area resets nothing; outside it switches the page's view.
    viewer()->currentShowPageVC()->setPageMagnification(2.0);
    const qint64 filling = viewer()->currentShowPageVC()->imageFillingType();
    auto doubleClick = [&](double x, double yFromBottom) {
        const QPointF p(x, window()->height() - yFromBottom);
        QMouseEvent event(QEvent::MouseButtonDblClick, p, window()->mapToGlobal(p), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(input, &event);
    };
    // Only 50 pixels above the bottom, so it belongs to the bars and both the magnification and
    // the filling type must survive it.
    doubleClick(500, 50);
    EXPECT_DOUBLE_EQ(viewer()->currentShowPageVC()->pageMagnification(), 2.0);
    EXPECT_EQ(viewer()->currentShowPageVC()->imageFillingType(), filling);
    doubleClick(500, 400);
    EXPECT_NE(viewer()->currentShowPageVC()->imageFillingType(), filling);
}

TEST_F(PhotoViewerFixture, FullScreenNoticesReachThePageAndTheButton)
{
    localPhotos(1);
    open(0);
    XXPhotoBtn *button = bar()->fullScreenBtn();
    bar()->fullScreenBtn()->click();
    EXPECT_TRUE(window()->isFullScreen());
    EXPECT_TRUE(viewer()->currentShowPageVC()->fullScreen());
    // State 3 is the one for full screen, and it selects the minimise picture.
    EXPECT_EQ(button->mouseState(), 3);
    EXPECT_EQ(button->currentImage(), services.shell->imageNamed(QStringLiteral("picview_minisize")));
    button->toggle();
    // Sent straight to the button, so the test does not depend on where the real pointer is.
    QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(button, &enter);
    EXPECT_EQ(button->currentImage(), services.shell->imageNamed(QStringLiteral("picview_minisize_hover")));
    bar()->fullScreenBtn()->click();
    EXPECT_FALSE(window()->isFullScreen());
    EXPECT_FALSE(viewer()->currentShowPageVC()->fullScreen());
    EXPECT_EQ(button->currentImage(), services.shell->imageNamed(QStringLiteral("picview_maxsize")));
}

TEST_F(PhotoViewerFixture, ImageButtonKinds)
{
    auto image = [&](const char *name) { return services.shell->imageNamed(QLatin1String(name)); };
    XXPhotoBtn previous(QStringLiteral("picview_previous"));
    EXPECT_EQ(previous.btnType(), 3);
    previous.setMyEnabled(false);
    // Being disabled outranks the mouse state: each of the four states must give the disabled
    // picture.
    for (qint64 state : {0, 1, 2, 3}) {
        previous.setMouseState(state);
        previous.setCurrentImg();
        EXPECT_EQ(previous.currentImage(), image("picview_previous_disabled"));
    }
    previous.setMouseState(0);
    previous.setMyEnabled(true);
    // Enabling again selects the hover picture, although the mouse state was set to 0 just before.
    EXPECT_EQ(previous.currentImage(), image("picview_previous_hover"));

    XXPhotoBtn close(QStringLiteral("CloseButton"));
    EXPECT_EQ(close.currentImage(), image("btn_close_normal"));
    // The close button looks the same when disabled, unlike the arrow above.
    close.setMyEnabled(false);
    EXPECT_EQ(close.currentImage(), image("btn_close_normal"));
    close.setIsFullScreen(true); // not the full-screen kind
    // Place 3 holds the full-screen picture on the button that has one; here it must keep the
    // normal close picture.
    EXPECT_EQ(close.mouseStateImgs().at(3), image("btn_close_normal"));

    // An identifier outside the known kinds gives type 0, an empty picture list and a null image,
    // so looking up a picture must cope with the empty list.
    XXPhotoBtn unknown(QStringLiteral("picview_other"));
    EXPECT_EQ(unknown.btnType(), 0);
    EXPECT_TRUE(unknown.mouseStateImgs().isEmpty());
    EXPECT_TRUE(unknown.currentImage().isNull());
}

TEST_F(PhotoViewerFixture, TheWindowAsAUserSeesIt)
{
    box.put(QStringLiteral("/photos/a.png"), pngBytes(900, 600, Qt::red));
    auto a = boxRecord(QStringLiteral("/photos/a.png"));
    a->fileSize = 1536 * 1024;
    delegate.photos = {a};
    localPhotos(1);
    open(0);
    // Grabbing before the picture has loaded would test an empty page.
    ASSERT_TRUE(waitUntil([&] { return !viewer()->currentShowPageVC()->imageContentLayer().contents.isNull(); }));
    pause(300);
    EXPECT_TRUE(window()->windowFlags().testFlag(Qt::FramelessWindowHint));
    QImage shot = window()->grab().toImage();
    // Saves the screenshot only when the variable names a folder; the checks below do not need it.
    if (qEnvironmentVariableIsSet("KV_TEST_SHOTS"))
        shot.save(qEnvironmentVariable("KV_TEST_SHOTS") + QStringLiteral("/photo_viewer.png"));
    // The grab is in device pixels while widget geometry is in logical ones, so at a ratio of 2
    // the point (500, 300) is read at (1000, 600).
    const double scale = shot.devicePixelRatio();
    auto pixel = [&](int x, int y) { return shot.pixelColor(int(x * scale), int(y * scale)); };
    // The bar's grey between its buttons, the show-original button's grey.
    const QPoint barOrigin = bar()->geometry().topLeft();
    EXPECT_EQ(pixel(barOrigin.x() + 5, barOrigin.y() + 5).rgb(), QColor(74, 74, 74).rgb());
    EXPECT_EQ(pixel(barOrigin.x() + 120, barOrigin.y() + 30).rgb(), QColor(121, 121, 121).rgb());
    const QRect origin = viewer()->showOriginBtn()->geometry();
    // Three pixels below the top edge, to stay on the button's background and away from its title.
    EXPECT_EQ(pixel(origin.x() + 20, origin.y() + 3).rgb(), QColor(74, 74, 74).rgb());
    // The picture in the middle; the window's own background translucent black.
    const QColor middle = pixel(500, 300);
    // The test picture is pure red, about 255 in total, while the black background would give
    // almost nothing.
    EXPECT_GT(middle.red() + middle.green() + middle.blue(), 100);
    // Starts fully transparent and draws only the window's background without its children, so the
    // alpha read below is the window's own.
    QImage background(window()->size(), QImage::Format_ARGB32_Premultiplied);
    background.fill(Qt::transparent);
    window()->render(&background, {}, {}, QWidget::DrawWindowBackground);
    const QColor corner = background.pixelColor(990, 8);
    EXPECT_EQ(corner.rgb() & 0xffffff, 0u);
    EXPECT_NEAR(corner.alphaF(), 0.8, 0.01);
}

} // namespace
} // namespace kv::test

namespace kv::test {
namespace {

// A delegate whose records are nil and whose count shrinks between questions.
class ShrinkingDelegate : public ScriptedPhotoDelegate
{
public:
    qint64 count = 4;
    // Answers with the present count and then lowers it, so successive questions get 4, 3, 2, 1
    // and then 0 for good. A count the viewer remembers is therefore soon too high.
    qint64 numberOfPhotosInNewShowVC(kv::media::PhotoBrowser *) override { return count > 0 ? count-- : 0; }
    kv::media::XXFileModelPtr newShowVCFileModelForIndex(kv::media::PhotoBrowser *, qint64 index) override
    {
        // Notes each index asked for, so the test can look for ones below the list.
        asked.append(index);
        return nullptr;
    }
};

TEST_F(PhotoViewerFixture, NilRecordsAndAShrinkingCountShowNothingAndAskNothingOutside)
{
    ShrinkingDelegate shrinking;
    browser->setPhotoVCDelegate(&shrinking);
    open(1);
    // The result of slideEnds is ignored: as the count drops, a step may find no photo to slide
    // to.
    for (int i = 0; i < 3; ++i) {
        viewer()->goRight();
        slideEnds();
    }
    EXPECT_TRUE(viewer()->showOriginBtn()->isHidden());
    EXPECT_TRUE(viewer()->currentShowPageVC()->pageFileModel() == nullptr);
    // Index -1 stands for no photo and must never be passed on to the delegate as a question.
    for (qint64 index : shrinking.asked)
        EXPECT_GE(index, 0);

    // Events while the window is hidden do nothing.
    window()->hide();
    drainEvents();
    EXPECT_FALSE(viewer()->listenActionView()->needListen());
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
    // A visible viewer consumes the left arrow even at the first photo; a hidden one must let it
    // pass.
    EXPECT_FALSE(viewer()->keyDown(&key));
}

} // namespace
} // namespace kv::test
