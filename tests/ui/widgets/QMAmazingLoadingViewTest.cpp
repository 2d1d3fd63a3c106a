/*
 * Checks the loading view's three drawings by reading its layer tree and evaluating each layer at
 * chosen times with presentationAt, so most numbers need no running animation. startAnimating
 * builds the sublayers for the view's type; stopAnimating fades the view and clears them when the
 * fade is over. The tests of the fade and of the grabbed pictures use ManualAnimationDriver to
 * move time by hand. An unknown type still counts as animating but has no sublayers.
 */
#include "tests/support/LogCapture.h"
#include "tests/support/ManualAnimationDriver.h"
#include "tests/ui/widgets/WidgetTestHelpers.h"
#include "ui/widgets/QMAmazingLoadingStarAnimation.h"
#include "ui/widgets/QMAmazingLoadingView.h"
#include "ui/widgets/QMLayerHelper.h"

#include <QPropertyAnimation>

#include <gtest/gtest.h>

#include <numbers>

using namespace kv::test;
using namespace std::chrono_literals;

namespace {

// The reference points into the view's own tree, so it holds only until a finished stop clears the
// drawing.
const QMLayer &onlySublayer(const QMAmazingLoadingView &view)
{
    EXPECT_EQ(view.rootLayer().sublayers.size(), 1u);
    return *view.rootLayer().sublayers.front();
}

} // namespace

TEST(QMAmazingLoadingView, DrawingAreaByType)
{
    struct Case
    {
        unsigned type;
        double askedSize;
        double drawnSize;
    };
    // Types 0 and 1 ignore the size asked for and draw at 200 and 60; type 2 takes it as given.
    for (const Case &c : {Case{0, 80, 200}, Case{1, 120, 60}, Case{2, 90, 90}}) {
        QMAmazingLoadingView view(c.type, QMAmazingLoadingView::defaultLoadingTintColor(), c.askedSize);
        view.resize(300, 300);
        view.startAnimating();
        EXPECT_TRUE(view.animating());
        EXPECT_EQ(view.size(), c.drawnSize) << "type " << c.type;
        if (c.type != 2) {
            // Centred in the 300 by 300 view: for type 0 the corner is at 150 - 200 / 2 = 50.
            EXPECT_EQ(onlySublayer(view).frame(),
                      QRectF(150 - c.drawnSize / 2, 150 - c.drawnSize / 2, c.drawnSize, c.drawnSize));
        } else {
            EXPECT_EQ(view.rootLayer().sublayers.size(), 5u);
            EXPECT_EQ(view.rootLayer().sublayers.front()->boundsSize, QSizeF(15, 15));
        }
    }
}

TEST(QMAmazingLoadingView, StarReplicatesTwentyNineDots)
{
    QMAmazingLoadingView view(0);
    view.resize(200, 200);
    view.startAnimating();
    const QMLayer &replicator = onlySublayer(view);
    EXPECT_EQ(replicator.kind, QMLayer::Kind::Replicator);
    EXPECT_EQ(replicator.instanceCount, 29);
    // One 4 s cycle shared by 29 dots, 4 / 29 = 0.137931, so the dots are spread evenly along the
    // star. The comparison is exact, so a change in how the delay is rounded fails here.
    EXPECT_EQ(replicator.instanceDelay, 0.13793103396892548);
    ASSERT_EQ(replicator.sublayers.size(), 2u);
    const QMLayer &dot = *replicator.sublayers[0];
    EXPECT_EQ(dot.boundsSize, QSizeF(10, 10));
    // The layer's own opacity is 0, so a dot shows only through its animation.
    EXPECT_EQ(dot.opacity, 0);
    EXPECT_EQ(replicator.sublayers[1]->kind, QMLayer::Kind::Text);
    EXPECT_EQ(replicator.sublayers[1]->frame(), QRectF(47, 85, 100, 40));

    // One cycle of 4 s round the star: its first point, then its third corner a fifth in.
    EXPECT_EQ(dot.presentationAt(0).position, QPointF(98.0, 16.0));
    EXPECT_NEAR(dot.presentationAt(0.8).position.x(), 183.6, 1e-9);
    // Half way through the fade-in at 0.05 s; by 0.2 s the dot is fully opaque.
    EXPECT_NEAR(dot.presentationAt(0.05).opacity, 0.5, 1e-9);
    EXPECT_EQ(dot.presentationAt(0.2).opacity, 1.0);
    // Half of a 0.85 shrink is done at 0.4 s, which leaves 0.575.
    EXPECT_NEAR(dot.presentationAt(0.4).scale, 1 - 0.85 / 2, 1e-9);
    EXPECT_FALSE(dot.presentationAt(-0.1).visible) << "an instance before its delay is not drawn";
    // Bad path input is refused element by element, not crashed on.
    LogCapture log;
    EXPECT_EQ(QMLayerHelper::CGPathFromPath(QMAmazingLoadingStarAnimation::initializerStarBezierPath()).elementCount(),
              11);
    // An empty log shows that no element of the star's path was refused.
    EXPECT_TRUE(log.lines().isEmpty());
}

TEST(QMAmazingLoadingView, MusicBarsBounce)
{
    QMAmazingLoadingView view(1);
    view.resize(60, 60);
    view.startAnimating();
    const QMLayer &replicator = onlySublayer(view);
    EXPECT_EQ(replicator.instanceCount, 3);
    EXPECT_EQ(replicator.instanceDelay, 0.2);
    // The bar rests at y = 75, beyond the 60-point layer, so without clipping it could be seen
    // outside the drawing.
    EXPECT_TRUE(replicator.masksToBounds);
    const QMLayer &bar = *replicator.sublayers.front();
    EXPECT_EQ(bar.position, QPointF(10, 75));
    // The bar travels 35 points in 0.4 s, from 75 to 40, and returns in the same time: at 0.6 s it
    // is half way back, at 57.5.
    EXPECT_NEAR(bar.presentationAt(0.4).position.y(), 40, 1e-9);
    EXPECT_NEAR(bar.presentationAt(0.6).position.y(), 57.5, 1e-9);
    EXPECT_NEAR(bar.presentationAt(0.8).position.y(), 75, 1e-9);
}

TEST(QMAmazingLoadingView, BubbleTable)
{
    QMAmazingLoadingView view(2, Qt::red, 60);
    view.resize(70, 70);
    view.startAnimating();
    const auto &bubbles = view.rootLayer().sublayers;
    ASSERT_EQ(bubbles.size(), 5u);
    struct Row
    {
        double initial;
        double final;
        bool easeIn;
    };
    // The scales of the first two bubbles shrink and those of the last two grow. The middle one
    // barely changes, but its two values must stay different: the half-way check below divides by
    // their difference.
    const Row rows[] = {
        {1.0, 0.2, true}, {0.8, 0.4, true}, {0.5999999940, 0.6000000089, false}, {0.4, 0.8, false}, {0.2, 1.0, false},
    };
    for (int i = 0; i < 5; ++i) {
        const QMLayer &bubble = *bubbles[size_t(i)];
        const Row &row = rows[i];
        EXPECT_NEAR(bubble.presentationAt(0).scale, row.initial, 1e-7) << "bubble " << i;
        // The cycle lasts 1 s and starts over at exactly 1.0, so the final scale is read just
        // before the end, with a wider tolerance.
        EXPECT_NEAR(bubble.presentationAt(0.99999).scale, row.final, 1e-4) << "bubble " << i;
        EXPECT_NEAR(bubble.presentationAt(1.0).scale, row.initial, 1e-7) << "bubble " << i << " repeats";
        // Half way: ease-in has covered less than half the change, ease-out more.
        const double half = (bubble.presentationAt(0.5).scale - row.initial) / (row.final - row.initial);
        if (row.easeIn)
            EXPECT_LT(half, 0.4) << "bubble " << i;
        else
            EXPECT_GT(half, 0.6) << "bubble " << i;
        // Round the middle of the view on a circle of radius 25, clockwise from the right.
        const QPointF start = bubble.presentationAt(0).position;
        // The view is 70 by 70 with its middle at 35, so the rightmost point of the circle is 35 +
        // 25 = 60.
        EXPECT_NEAR(start.x(), 60, 1e-6);
        EXPECT_NEAR(start.y(), 35, 1e-6);
    }
    // Clockwise with y up: a little later the first bubble is below the middle.
    EXPECT_LT(bubbles[0]->presentationAt(0.1).position.y(), 35);
}

TEST(QMAmazingLoadingView, StopFadesClearsAndRestartRebuilds)
{
    ManualAnimationDriver driver;
    QMAmazingLoadingView view(2, Qt::red, 60);
    view.resize(70, 70);
    view.startAnimating();
    // Qt's animation timer counts the first frame after a start from where it stopped last,
    // which may include real time that passed while no animation ran; from then on only the
    // driver moves it.
    driver.advance(10ms);
    // Later times are measured from here, because the first frame's own step is not predictable.
    const double started = view.presentationTime();
    driver.advance(250ms);
    EXPECT_NEAR(view.presentationTime() - started, 0.25, 0.001);
    const QMLayer *before = view.rootLayer().sublayers.front().get();

    view.stopAnimating();
    EXPECT_FALSE(view.animating());
    // animating() turns false at once, but the layers stay during the fade. 170 ms is near its
    // middle, and at 370 ms it is over.
    driver.advance(170ms);
    EXPECT_NEAR(view.viewOpacity(), 0.5, 0.1);
    EXPECT_EQ(view.rootLayer().sublayers.size(), 5u);
    driver.advance(200ms);
    EXPECT_TRUE(view.rootLayer().sublayers.empty());
    // A finished stop freezes the layer time and clears the layers, yet puts the view's opacity
    // back to 1, or the next start would draw an invisible view.
    EXPECT_EQ(view.layerSpeed(), 0);
    EXPECT_EQ(view.rootLayer().backgroundColor, QColor(Qt::transparent));
    EXPECT_EQ(view.viewOpacity(), 1.0);

    view.startAnimating();
    ASSERT_EQ(view.rootLayer().sublayers.size(), 5u);
    EXPECT_EQ(view.presentationTime(), 0) << "a rebuilt drawing starts from its beginning";
    EXPECT_EQ(view.layerSpeed(), 1);
    Q_UNUSED(before);

    // A start during the fade keeps the drawing running.
    view.stopAnimating();
    driver.advance(100ms);
    view.startAnimating();
    // 500 ms after the stop, past the point where the fade would have ended: five sublayers show
    // that its clean-up was called off.
    driver.advance(400ms);
    EXPECT_TRUE(view.animating());
    EXPECT_EQ(view.rootLayer().sublayers.size(), 5u);
    EXPECT_EQ(view.viewOpacity(), 1.0);
}

TEST(QMAmazingLoadingView, UnknownTypeDrawsOnlyTheBackgroundAndBackgroundColourIsRefused)
{
    LogCapture log;
    QMAmazingLoadingView view(7);
    view.resize(40, 40);
    view.setBackgroundTintColor(Qt::green);
    view.startAnimating();
    EXPECT_TRUE(view.animating());
    EXPECT_TRUE(view.rootLayer().sublayers.empty());
    const QImage image = grabWidget(&view, QStringLiteral("loading_type7"));
    EXPECT_TRUE(near(pixelAt(image, 20, 20), QColor(Qt::green)));
    // The lookup has no animation for this type and returns null, which the view has to cope with
    // when it starts.
    EXPECT_EQ(QMAmazingLoadingView::amazingLoadingAnimationForAnimationType(7), nullptr);

    // The view refuses this setter and logs a message that points to setBackgroundTintColor
    // instead.
    view.setBackgroundColor(Qt::blue);
    EXPECT_TRUE(log.contains(QStringLiteral("请不要设置View的背景颜色，请使用setBackgroundTintColor:方法")));
}

TEST(QMAmazingLoadingView, GrabsShowTheAnimations)
{
    ManualAnimationDriver driver;
    for (unsigned type : {0u, 1u, 2u}) {
        QMAmazingLoadingView view(type, QColor(218, 41, 28), 60);
        // Type 0 always draws at 200, so it needs the larger view.
        view.resize(type == 0 ? 200 : 80, type == 0 ? 200 : 80);
        view.startAnimating();
        // The star's dots appear one after another, one each 0.138 s, so 3 s brings out about 22
        // of the 29. The other types show enough after 300 ms.
        driver.advance(type == 0 ? 3000ms : 300ms);
        const QImage image = grabWidget(&view, QStringLiteral("loading_type%1").arg(type));
        int tinted = 0;
        // Counts strongly red pixels; the tint (218, 41, 28) passes both limits, while white and
        // grey fail one of them.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                tinted += image.pixelColor(x, y).red() > 100 && image.pixelColor(x, y).green() < 120;
        EXPECT_GT(tinted, 30) << "type " << type;
    }
}
