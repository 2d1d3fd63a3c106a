/*
 * Checks a spoke-wheel spinner by the spokes it computes, the pixels it paints and the angle it
 * has turned to, then the path rotation helpers. Spoke paths are in y-up coordinates while grabbed
 * images count rows downwards, so a large y in one is a small row in the other. Turning is checked
 * by asking for the angle at a given time, or by a running spinner whose clock is a
 * ManualAnimationDriver; the driver has to exist before reloadAnimation, so that only advance()
 * moves the turn.
 */
#include "tests/support/LogCapture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/ui/widgets/WidgetTestHelpers.h"
#include "ui/widgets/ZNGeometry.h"
#include "ui/widgets/ZNProgressIndicator.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <numbers>
#include <thread>

using namespace kv::test;
using namespace std::chrono_literals;

namespace {

// The subtitle panel's spinner.
void makeSubtitleSpinner(ZNProgressIndicator &spinner)
{
    // The numbers fill the widget exactly: margin 4 plus length 6 is 10, half the side of 20, so
    // spokes reach the edge.
    spinner.resize(20, 20);
    spinner.setNumberOfLines(11);
    spinner.setLengthOfLine(6);
    spinner.setWidthOfLine(2);
    spinner.setInnerMargin(4);
    spinner.setColor(Qt::white);
}

} // namespace

TEST(ZNProgressIndicator, ElevenSpokesFadeAroundTheCircleAndSpokeZeroStandsAboveTheCentre)
{
    // The black window behind the white spokes turns their opacity into lightness, which is what
    // the pixel checks below read.
    QWidget window;
    window.resize(20, 20);
    QPalette palette = window.palette();
    palette.setColor(QPalette::Window, Qt::black);
    window.setPalette(palette);
    window.setAutoFillBackground(true);
    auto *spinner = new ZNProgressIndicator(&window);
    makeSubtitleSpinner(*spinner);
    // Stopped, so the picture does not depend on the clock; hiding must then be off, because a
    // stopped indeterminate spinner hides itself and would be absent from the grab.
    spinner->setAnimates(false);
    spinner->setHideWhenStopped(false);

    const auto spokes = spinner->spokes();
    // Fatal on failure, since spokes 0 and 1 are indexed below.
    ASSERT_EQ(spokes.size(), 11u);
    // Opacity drops by 1/11 a spoke: spoke 0 has 1, spoke 5 has 6/11 (about 0.545) and spoke 10
    // has 1/11 (about 0.09).
    for (size_t i = 0; i < spokes.size(); ++i)
        EXPECT_NEAR(spokes[i].color.alphaF(), 1.0 - double(i) / 11, 1e-3) << "spoke " << i;
    // Spoke 0 (y-up): above the centre, between the margin and the margin plus the length.
    const QRectF top = spokes[0].path->boundingRect();
    EXPECT_NEAR(top.center().x(), 10, 1e-4);
    // The centre is at 10, so the spoke runs from 10 + 4 = 14 to 14 + 6 = 20. QRectF::top() is the
    // smaller y, which in y-up coordinates is the inner end.
    EXPECT_NEAR(top.top(), 14, 1e-4);
    EXPECT_NEAR(top.bottom(), 20, 1e-4);
    // Spoke 1 lies counter-clockwise of it: to the left.
    EXPECT_LT(spokes[1].path->boundingRect().center().x(), 10);

    const QImage image = grabWidget(&window, QStringLiteral("spinner_subtitle"));
    // Row 3 of the image is a height of about 17 in y-up terms, the middle of spoke 0's 14 to 20.
    EXPECT_TRUE(near(pixelAt(image, 10, 3), QColor(Qt::white), 20)) << pixelAt(image, 10, 3);
    EXPECT_LT(pixelAt(image, 10, 17).lightness(), 60) << "the spoke below the centre is faint";
}

TEST(ZNProgressIndicator, DeterminateFillsFromTheTop)
{
    ZNProgressIndicator spinner;
    spinner.resize(40, 40);
    spinner.setIndeterminate(false);
    EXPECT_FALSE(spinner.animates());
    spinner.setProgress(0.5);
    std::vector<int> indices;
    for (const auto &spoke : spinner.spokes()) {
        indices.push_back(spoke.index);
        EXPECT_EQ(spoke.color.alphaF(), 1.0);
    }
    // Half of the default 8 lines is 4 spokes. Indices grow counter-clockwise, so 8 is a whole
    // turn round, at the top, and 7, 6, 5 follow it clockwise.
    EXPECT_EQ(indices, (std::vector<int>{8, 7, 6, 5}));
    spinner.setProgress(0);
    EXPECT_TRUE(spinner.spokes().empty());
    spinner.setProgress(1);
    EXPECT_EQ(spinner.spokes().size(), 8u);
}

TEST(ZNProgressIndicator, RefusesProgressOutsideTheRangeAndZeroLines)
{
    LogCapture log;
    ZNProgressIndicator spinner;
    spinner.setProgress(0.25);
    // NaN is listed because it compares false with both bounds: a check for "below 0 or above 1"
    // alone would let it through.
    for (double bad : {-0.1, 1.5, std::numeric_limits<double>::quiet_NaN()}) {
        spinner.setProgress(bad);
        EXPECT_EQ(spinner.progress(), 0.25);
    }
    EXPECT_EQ(log.lines().count(QStringLiteral(
                  "Invalid `progress` property value: `progress` property needs to be between 0 and 1")),
              3);
    spinner.setNumberOfLines(0);
    EXPECT_EQ(spinner.numberOfLines(), 8u);
    // Three refused progress values and one refused line count make four lines.
    EXPECT_EQ(log.lines().size(), 4);

    ZNProgressIndicator empty;
    empty.resize(0, 0);
    EXPECT_TRUE(empty.spokes().empty());
    EXPECT_TRUE(empty.progressImage().isNull() || empty.progressImage().size().isEmpty());
}

TEST(ZNProgressIndicator, SteppedTurnHoldsEachAngleClockwise)
{
    ZNProgressIndicator spinner;
    spinner.setNumberOfLines(8);
    spinner.setAnimationDuration(0.8);
    // One step is 45 degrees; clockwise angles are negative because the coordinates are y-up.
    const double step = 2 * std::numbers::pi / 8;
    // Each of the 8 angles holds for 0.1 s.
    struct Case
    {
        double time;
        double angle;
    };
    // The times sit on both sides of a change: 0.0999 still holds the first angle and 0.1001 has
    // the second. 0.35 s is 3.5 holds, so 3 steps; 0.81 is past the 0.8 s turn and starts again at
    // 0.
    for (const Case &c : {Case{0.0, 0.0}, Case{0.05, 0.0}, Case{0.0999, 0.0}, Case{0.1001, -step}, Case{0.35, -3 * step},
                          Case{0.79, -7 * step}, Case{0.81, 0.0}}) {
        EXPECT_NEAR(spinner.angleAtTime(c.time), c.angle, 1e-9) << "t " << c.time;
    }
    spinner.setSteppedAnimation(false);
    // Without steps the angle follows time evenly: 0.2 of 0.8 s is a quarter turn.
    EXPECT_NEAR(spinner.angleAtTime(0.2), -std::numbers::pi / 2, 1e-9);

    // The clock of the running animation drives it.
    ManualAnimationDriver driver;
    ZNProgressIndicator running;
    running.setAnimationDuration(0.8);
    running.reloadAnimation();
    driver.advance(350ms);
    EXPECT_NEAR(running.currentAngle(), -3 * step, 1e-9);
}

// A busy machine is one where real time passes between the last tick of Qt's own clock and
// the moment a test takes the clock over: none of it may reach the spinner's turn.
TEST(ZNProgressIndicator, SteppedTurnTakesNoTimeFromTheRealClockBeforeIt)
{
    // A minute-long animation keeps Qt's own animation clock running through the whole test; its
    // currentTime leaving 0 proves that the clock has ticked.
    QVariantAnimation realClock;
    realClock.setStartValue(0);
    realClock.setEndValue(1);
    realClock.setDuration(60'000);
    realClock.start();
    // Bounds the wait, so a clock that never ticks fails the assertion below instead of hanging
    // the test.
    const QDeadlineTimer guard(10'000);
    while (realClock.currentTime() == 0 && !guard.hasExpired())
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    ASSERT_GT(realClock.currentTime(), 0) << "Qt's own clock never ticked";
    // Time passes without a tick, as it does while another process has the core.
    std::this_thread::sleep_for(40ms);

    ManualAnimationDriver driver;
    ZNProgressIndicator running;
    running.setAnimationDuration(0.8);
    running.reloadAnimation();
    // 70 ms is within the first 0.1 s hold. Had the 40 ms slept above leaked in, the clock would
    // stand at 110 ms and the angle at one step.
    driver.advance(70ms);
    EXPECT_NEAR(running.currentAngle(), 0.0, 1e-9) << "the first angle holds for 0.1 s of the test's clock";
    // 70 + 280 = 350 ms, which is 3 steps.
    driver.advance(280ms);
    EXPECT_NEAR(running.currentAngle(), -3 * 2 * std::numbers::pi / 8, 1e-9);
    realClock.stop();
}

TEST(ZNProgressIndicator, VisibilityRule)
{
    QWidget parent;
    auto *spinner = new ZNProgressIndicator(&parent);
    parent.show();
    EXPECT_TRUE(spinner->isVisible());
    EXPECT_TRUE(spinner->isSpinning());
    spinner->setAnimates(false);
    // isHidden() tells that the spinner itself was hidden, whatever its parent's state.
    EXPECT_TRUE(spinner->isHidden());
    EXPECT_FALSE(spinner->isSpinning());
    spinner->setAnimates(true);
    EXPECT_TRUE(spinner->isVisible());
    spinner->setIndeterminate(false);
    EXPECT_FALSE(spinner->isHidden()) << "hiding needs the indeterminate mode";
    EXPECT_FALSE(spinner->isSpinning());
    // Returning to the indeterminate mode does not restart the animation, so hideWhenStopped alone
    // decides from here on.
    spinner->setIndeterminate(true);
    spinner->setHideWhenStopped(false);
    EXPECT_FALSE(spinner->isHidden());
    spinner->setHideWhenStopped(true);
    EXPECT_TRUE(spinner->isHidden());
}

TEST(ZNGeometry, RotatedPaths)
{
    QPainterPath square;
    square.addRect(0, 0, 2, 2);
    const ZNPathRef path = std::make_shared<const QPainterPath>(square);
    // A zero angle hands back the same shared path, hence the comparison by pointer.
    EXPECT_EQ(zn_rotatedBezierPath(path, 0.0f, QPointF(5, 5)).get(), path.get());
    const ZNPathRef quarter = zn_rotatedBezierPath(path, static_cast<float>(std::numbers::pi / 2), QPointF(0, 0));
    EXPECT_NE(quarter.get(), path.get());
    // A quarter turn about the origin takes (x, y) to (-y, x), so the square's x range 0 to 2
    // becomes -2 to 0.
    const QRectF bounds = quarter->boundingRect();
    EXPECT_NEAR(bounds.left(), -2, 1e-6);
    EXPECT_NEAR(bounds.top(), 0, 1e-6);
    // About its own centre a quarter turn leaves a square where it was.
    const QRectF self = zn_rotatedBezierPath(path, static_cast<float>(std::numbers::pi / 2))->boundingRect();
    EXPECT_NEAR(self.left(), 0, 1e-6);
    EXPECT_NEAR(self.width(), 2, 1e-6);
    // Half a turn about (1, 1) carries (2, 1) to the opposite side, (0, 1).
    const QPointF moved = zn_rotationTransformWithAngle(static_cast<float>(std::numbers::pi), QPointF(1, 1)).map(QPointF(2, 1));
    EXPECT_NEAR(moved.x(), 0, 1e-6);
    EXPECT_NEAR(moved.y(), 1, 1e-6);
}
