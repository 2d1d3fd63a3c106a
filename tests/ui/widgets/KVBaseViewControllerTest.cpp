/*
 * Checks the base controller's toast and loading overlay, and the two input-blocking views, with
 * time under the test's control. The Controllers fixture supplies a 400 by 300 controller;
 * FakeClock decides when a toast's time is up, ManualAnimationDriver moves the fades, and
 * TableMeasurer supplies text sizes so that frames can be compared exactly. A toast test therefore
 * advances the clock to start the fade and then the driver to finish it. Calls made from a worker
 * thread take effect only when the GUI thread runs its events, so those tests wait for the result.
 */
#include "tests/support/FakeClock.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/support/Wait.h"
#include "tests/ui/widgets/WidgetTestHelpers.h"
#include "ui/widgets/KVBaseViewController.h"
#include "ui/widgets/KVUnableView.h"
#include "ui/widgets/QMAmazingLoadingView.h"
#include "ui/widgets/XXUnableView.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QThread>
#include <QWheelEvent>

#include <gtest/gtest.h>

using namespace kv::test;
using namespace std::chrono_literals;

namespace {

// A widget under the mask that counts what reaches it.
class Counter : public QWidget
{
public:
    using QWidget::QWidget;
    int presses = 0;
    int keys = 0;
    int moves = 0;

protected:
    // These overrides do not call QWidget's own handlers, which would ignore the event, so a
    // counted event stops here and does not travel on to the parent.
    void mousePressEvent(QMouseEvent *) override { ++presses; }
    void mouseMoveEvent(QMouseEvent *) override { ++moves; }
    void keyPressEvent(QKeyEvent *) override { ++keys; }
};

QWidget *childAtPoint(QWidget *root, QPoint p)
{
    // childAt skips hidden widgets, so the same point yields the mask while the overlay is up and
    // the widget below once it is gone. It returns null where no child lies, and then the root
    // itself takes the event.
    QWidget *w = root->childAt(p);
    return w ? w : root;
}

// Sends a press to whatever widget lies at the point, as the window system would.
void clickAt(QWidget *root, QPoint p)
{
    QWidget *target = childAtPoint(root, p);
    // Mouse events carry positions relative to their receiver, so the point has to be mapped from
    // the root into the target.
    const QPointF local = target->mapFrom(root, QPointF(p));
    press(target, local);
    // The release goes to the widget that got the press, even if the press changed what lies at
    // the point, just as Qt's mouse grab does.
    release(target, local);
}

class Controllers : public ::testing::Test
{
protected:
    // The expected frames start from this size: a box 280 wide is centred at x = (400 - 280) / 2 =
    // 60.
    void SetUp() override { controller.resize(400, 300); }

    // Members are destroyed in reverse order, so the controller must stay last: it goes first,
    // while the clock, driver and measurer still exist.
    FakeClock clock;
    ManualAnimationDriver driver;
    TableMeasurer measurer;
    KVBaseViewController controller;
};

} // namespace

TEST_F(Controllers, ToastSizes)
{
    struct Case
    {
        QSizeF measured;
        QRectF box;  // from the bottom-left: x, offset, w, h
        QRectF text;
    };
    // Both measures are rounded up, then 20 is added to the width and 10 to the height: 100.3 by
    // 14.2 becomes 101 by 15, the box 121 by 25, and x is (400 - 121) / 2 = 139.5. The 600-point
    // message is held to 280 and wraps: it needs three lines of 14, hence 42 of text and 52 of
    // box. NaN and negative measures count as 0, which leaves only the padding.
    const Case cases[] = {
        {{600, 14}, {60, 120, 280, 52}, {0, 5, 280, 42}},
        {{100.3, 14.2}, {139.5, 120, 121, 25}, {0, 5, 121, 15}},
        {{0, 0}, {190, 120, 20, 10}, {0, 5, 20, 0}},
        {{std::numeric_limits<double>::quiet_NaN(), -4}, {190, 120, 20, 10}, {0, 5, 20, 0}},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Each case gets its own message, because the measurer looks sizes up by text.
        const QString message = QStringLiteral("message %1").arg(n++);
        measurer.set(message, c.measured);
        controller.showToastWithMessage(message, 120);
        ASSERT_NE(controller.toastView(), nullptr);
        const QRectF box = controller.toastFrame();
        EXPECT_DOUBLE_EQ(box.x(), c.box.x());
        EXPECT_DOUBLE_EQ(box.width(), c.box.width());
        EXPECT_DOUBLE_EQ(box.height(), c.box.height());
        EXPECT_DOUBLE_EQ(300 - box.bottom(), c.box.y()) << "the lower edge is 120 above the bottom";
        EXPECT_EQ(controller.toastTextFrame(), c.text);
        // Two seconds of clock start the fade and 300 ms of driver finish it. The toast must be
        // gone before the next pass, since a request made while one is up is dropped and the old
        // frame would be compared.
        clock.advance(2000ms);
        driver.advance(300ms);
        ASSERT_TRUE(waitUntil([&] { return controller.toastView() == nullptr; }));
    }
}

TEST_F(Controllers, SecondToastIsDroppedUntilTheFirstHasFaded)
{
    measurer.set(QStringLiteral("first"), QSizeF(30, 14));
    measurer.set(QStringLiteral("second"), QSizeF(60, 14));
    measurer.set(QStringLiteral("third"), QSizeF(90, 14));
    controller.showToastWithMessage(QStringLiteral("first"), 120);
    QWidget *first = controller.toastView();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->findChild<QLabel *>()->text(), QStringLiteral("first"));

    clock.advance(1000ms);
    controller.showToastWithMessage(QStringLiteral("second"), 120);
    EXPECT_EQ(controller.toastView(), first);
    // 30 measured plus 20 of padding; the second message would have given 80.
    EXPECT_DOUBLE_EQ(controller.toastFrame().width(), 50);

    clock.advance(1000ms); // 2 s: the fade begins
    // Only a third of the 300 ms fade, so the first toast still holds the place.
    driver.advance(100ms);
    controller.showToastWithMessage(QStringLiteral("second"), 120);
    EXPECT_EQ(controller.toastView(), first) << "still fading";
    driver.advance(200ms);
    EXPECT_EQ(controller.toastView(), nullptr);

    controller.showToastWithMessage(QStringLiteral("third"), 120);
    ASSERT_NE(controller.toastView(), nullptr);
    EXPECT_EQ(controller.toastView()->findChild<QLabel *>()->text(), QStringLiteral("third"));
}

TEST_F(Controllers, ToastFromAWorkerThreadShowsOnTheGuiThread)
{
    measurer.set(QStringLiteral("from a worker"), QSizeF(80, 14));
    QThread *worker = QThread::create([this] { controller.showToastWithMessage(QStringLiteral("from a worker"), 120); });
    worker->start();
    // The GUI thread blocks here without running events, so the worker's request cannot have been
    // carried out when the next check looks for a toast.
    worker->wait();
    delete worker;
    EXPECT_EQ(controller.toastView(), nullptr) << "nothing built off the GUI thread";
    ASSERT_TRUE(waitUntil([&] { return controller.toastView() != nullptr; }));
    EXPECT_EQ(controller.toastView()->thread(), QThread::currentThread());
    EXPECT_DOUBLE_EQ(controller.toastFrame().width(), 100);
}

TEST_F(Controllers, ToastLooksLikeAToast)
{
    controller.setAutoFillBackground(true);
    QPalette palette = controller.palette();
    palette.setColor(QPalette::Window, Qt::white);
    controller.setPalette(palette);
    controller.showToastWithMessage(QStringLiteral("已删除"), 120);
    const QImage image = grabWidget(&controller, QStringLiteral("toast"));
    const QRectF box = controller.toastFrame();
    // Two rows below the top edge is still above the text, which starts at 5, so only the
    // background is sampled. Black at 70 % over white gives 255 · 0.3 = 76.5, about 77.
    const QColor inside = pixelAt(image, box.x() + 3, box.y() + 2);
    EXPECT_TRUE(near(inside, QColor(77, 77, 77), 10)) << inside;
    EXPECT_TRUE(near(pixelAt(image, box.x() - 3, box.y() + 3), QColor(Qt::white)));
}

TEST_F(Controllers, OverlayShowsOnceSwallowsInputAndHidesAtOnce)
{
    auto *under = new Counter(&controller);
    under->setGeometry(0, 0, 400, 300);
    under->setFocusPolicy(Qt::StrongFocus);
    controller.show();
    // Qt gives keyboard focus only inside the active window; without this the focus check on the
    // mask further down could not hold.
    QApplication::setActiveWindow(&controller);
    under->setFocus();

    // An invalid colour asks for the default mask, 0.2 grey at 30 %. The indicator's box is 10
    // larger than the size asked for, 50 + 10 = 60, and centred: (400 - 60) / 2 = 170 and (300 -
    // 60) / 2 = 120.
    controller.showAmazingLoadingWithMaskViewColor(QColor(), 50);
    KVUnableView *mask = controller.amazingDeskView();
    QMAmazingLoadingView *indicator = controller.amazingLoadingView();
    EXPECT_TRUE(mask->isVisible());
    EXPECT_EQ(mask->geometry(), QRect(0, 0, 400, 300));
    EXPECT_EQ(mask->backgroundColor(), QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.3f));
    EXPECT_TRUE(indicator->animating());
    EXPECT_EQ(indicator->size(), 50);
    EXPECT_EQ(indicator->geometry(), QRect(170, 120, 60, 60));
    EXPECT_EQ(indicator->type(), 2u);

    controller.showAmazingLoadingWithMaskViewColor(Qt::blue, 80);
    EXPECT_EQ(mask->backgroundColor(), QColor::fromRgbF(0.2f, 0.2f, 0.2f, 0.3f)) << "the second request is ignored";
    EXPECT_EQ(indicator->size(), 50);

    clickAt(&controller, {20, 20});
    // The middle of the controller, where the indicator sits; the click before this one hit the
    // bare mask.
    clickAt(&controller, {200, 150});
    EXPECT_EQ(under->presses, 0);
    // The overlay has to take the focus from the widget below, or typing would still go there
    // although the mask covers it.
    ASSERT_TRUE(mask->hasFocus());
    sendKey(mask, Qt::Key_A, QStringLiteral("a"));
    QWheelEvent wheel(QPointF(10, 10), QPointF(10, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    EXPECT_TRUE(QApplication::sendEvent(mask, &wheel));
    EXPECT_EQ(under->keys, 0);

    // The overlay follows a resize while it is up: the indicator moves to (600 - 60) / 2 = 270 and
    // (500 - 60) / 2 = 220.
    controller.resize(600, 500);
    EXPECT_EQ(mask->geometry(), QRect(0, 0, 600, 500));
    EXPECT_EQ(indicator->geometry(), QRect(270, 220, 60, 60));

    controller.hiddenAmazingLoading();
    // No driver step comes between the call and these checks, so hiding must not depend on a fade
    // running to its end.
    EXPECT_FALSE(mask->isVisible());
    EXPECT_FALSE(indicator->isVisible());
    EXPECT_FALSE(indicator->animating());
    clickAt(&controller, {20, 20});
    EXPECT_EQ(under->presses, 1);
    controller.hiddenAmazingLoading(); // nothing shown: nothing happens

    // Transparent is a valid colour, unlike QColor(), so it is taken as given and not replaced by
    // the default. The overlay can also be shown again after it was hidden.
    controller.showAmazingLoadingWithMaskViewColor(Qt::transparent, 50);
    EXPECT_TRUE(mask->isVisible());
    EXPECT_EQ(mask->backgroundColor(), QColor(Qt::transparent));
}

TEST_F(Controllers, OverlayFromAWorkerThread)
{
    QThread *worker = QThread::create([this] { controller.showAmazingLoadingWithMaskViewColor(QColor(), 50); });
    worker->start();
    worker->wait();
    delete worker;
    // Waiting here keeps the two requests apart, so that each is seen to take effect by itself.
    ASSERT_TRUE(waitUntil([&] { return controller.amazingLoadingView()->animating(); }));
    worker = QThread::create([this] { controller.hiddenAmazingLoading(); });
    worker->start();
    worker->wait();
    delete worker;
    ASSERT_TRUE(waitUntil([&] { return !controller.amazingLoadingView()->animating(); }));
}

TEST_F(Controllers, OverlayLooksLikeAnOverlay)
{
    controller.setAutoFillBackground(true);
    QPalette palette = controller.palette();
    palette.setColor(QPalette::Window, Qt::white);
    controller.setPalette(palette);
    controller.showAmazingLoadingWithMaskViewColor(QColor(), 50);
    driver.advance(300ms);
    const QImage image = grabWidget(&controller, QStringLiteral("overlay"));
    // White under black at 30 %... of 0.2 white: 255·0.7 + 51·0.3.
    EXPECT_TRUE(near(pixelAt(image, 10, 10), QColor(194, 194, 194), 4)) << pixelAt(image, 10, 10);
    // Counts matching pixels in the indicator's 60 by 60 box, from (170, 120) up to (230, 180);
    // each true comparison adds 1.
    int red = 0;
    for (int y = 120; y < 180; ++y)
        for (int x = 170; x < 230; ++x)
            red += pixelAt(image, x, y).red() > 150 && pixelAt(image, x, y).green() < 100;
    EXPECT_GT(red, 30) << "the red bubbles circle in the middle";
}

TEST(BaseViewControllerLifetime, ControllerGoneBeforeItsToastOrAWorkersCall)
{
    // Declared outside the inner block so that the clock outlives the controller and can be asked
    // what is still pending.
    FakeClock clock;
    TableMeasurer measurer;
    {
        KVBaseViewController controller;
        controller.resize(200, 200);
        controller.showToastWithMessage(QStringLiteral("bye"), 120);
        EXPECT_EQ(clock.pendingCount(), 1);
    }
    EXPECT_EQ(clock.pendingCount(), 0) << "the toast's timer went with the controller";
    // Well past the toast's 2 s, so a timer left behind would fire here, after its controller is
    // gone.
    clock.advance(3000ms);

    auto *controller = new KVBaseViewController;
    QThread *worker = QThread::create([controller] {
        controller->showToastWithMessage(QStringLiteral("late"), 120);
        controller->showAmazingLoadingWithMaskViewColor(QColor(), 50);
    });
    worker->start();
    worker->wait();
    delete worker;
    delete controller; // before the main queue runs the posted calls
    // Runs whatever the worker's calls left in the queue. There is no value to compare: the test
    // passes if nothing reaches the deleted controller.
    drainEvents();
}

TEST(UnableViews, ClickedBlockOnlyOnASingleClick)
{
    KVUnableView mask;
    int clicks = 0;
    mask.setClickedBlock([&] { ++clicks; });
    press(&mask, {5, 5});
    release(&mask, {5, 5});
    EXPECT_EQ(clicks, 1);
    // Qt sends a double click as press, release, double click, release, with this event in place
    // of the second press. Only the first release may run the block.
    sendMouse(&mask, QEvent::MouseButtonDblClick, {5, 5});
    release(&mask, {5, 5});
    EXPECT_EQ(clicks, 1) << "the second release of a double click";
    // A fresh press counts again, so a double click must not leave the mask deaf to later clicks.
    press(&mask, {5, 5});
    release(&mask, {5, 5});
    EXPECT_EQ(clicks, 2);

    KVUnableView plain;
    press(&plain, {5, 5});
    release(&plain, {5, 5}); // no block: nothing
}

TEST(UnableViews, BlockerStopsPressesAndDragsOnly)
{
    Counter parent;
    parent.setMouseTracking(true);
    auto *blocker = new XXUnableView(&parent);
    blocker->setGeometry(0, 0, 50, 50);
    // Qt passes an ignored mouse event on to the parent widget, so both the accepted flag and the
    // parent's count are checked.
    QMouseEvent pressEvent(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                           Qt::NoModifier);
    QApplication::sendEvent(blocker, &pressEvent);
    EXPECT_TRUE(pressEvent.isAccepted());
    EXPECT_EQ(parent.presses, 0);
    // The last button argument is the set of buttons held down, and that is what makes this move a
    // drag; the one before it is NoButton for any move.
    QMouseEvent dragEvent(QEvent::MouseMove, QPointF(6, 6), QPointF(6, 6), Qt::NoButton, Qt::LeftButton,
                          Qt::NoModifier);
    QApplication::sendEvent(blocker, &dragEvent);
    EXPECT_EQ(parent.moves, 0);
    // Qt delivers a move with no button held only to widgets that track the mouse, so the blocker
    // needs tracking as well as the parent for the event to travel through.
    blocker->setMouseTracking(true);
    QMouseEvent move(QEvent::MouseMove, QPointF(6, 6), QPointF(6, 6), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(blocker, &move);
    EXPECT_EQ(parent.moves, 1) << "a plain move goes on";
}
