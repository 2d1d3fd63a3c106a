/*
 * Builds a dot that follows a star outline, plus a centre text, inside a replicator layer whose
 * delayed copies of the dot make a trail. The dot's movement, shrinking and appearing are children
 * of one repeating group, so they restart together each cycle.
 */
#include "ui/widgets/QMAmazingLoadingStarAnimation.h"

#include "ui/widgets/QMLayerHelper.h"

#include <QGuiApplication>
#include <QScreen>

const QString QMAmazingLoadingStarAnimation::kCentreText = QStringLiteral("Loading");

void QMAmazingLoadingStarAnimation::configureAnimationInLayer(QMLayer &layer, QSizeF size, const QColor &tintColor)
{
    QMLayer *replicator =
        QMLayerHelper::addReplicatorLayerWithFrame(QMLayerHelper::initializerFrameWithSize(size, layer.boundsSize), layer);
    addAnimationDotLayerAtLayer(*replicator, tintColor);
    QMLayerHelper::addTextLayerWithText(kCentreText, *replicator);
    // The delay below is the cycle divided by this count, which spaces the copies evenly over one
    // trip round the star.
    replicator->instanceCount = kInstanceCount;
    // Computed in single precision, as the delay has always been.
    replicator->instanceDelay = static_cast<double>(static_cast<float>(kCycle / kInstanceCount));
    replicator->instanceColor = tintColor;
}

QMLayer *QMAmazingLoadingStarAnimation::addAnimationDotLayerAtLayer(QMLayer &layer, const QColor &tintColor)
{
    auto dot = std::make_unique<QMLayer>();
    dot->boundsSize = QSizeF(10, 10);
    dot->backgroundColor = tintColor;
    dot->cornerRadius = 5;
    const QScreen *screen = QGuiApplication::primaryScreen();
    // Without a primary screen the scale falls back to 1.
    dot->contentsScale = screen ? screen->devicePixelRatio() : 1.0;
    // The dot's own opacity stays 0, so a copy still waiting for its delay is not seen; the
    // animation below makes it visible.
    dot->opacity = 0;

    QMLayerAnimation move;
    move.keyPath = "position";
    move.hasPath = true;
    move.path = initializerStarBezierPath();
    move.duration = kCycle;
    move.repeatCount = QMLayerAnimation::kForever;

    QMLayerAnimation shrink;
    shrink.keyPath = "transform";
    shrink.hasFrom = true;
    shrink.fromValue = 1.0;
    shrink.toValue = 0.15;
    // Runs on its own 0.8 s rhythm inside the group, going from full size to 0.15 and starting
    // over until the group's cycle ends.
    shrink.duration = 0.8;
    shrink.repeatCount = QMLayerAnimation::kForever;

    QMLayerAnimation appear;
    appear.keyPath = "opacity";
    appear.toValue = 1.0;
    appear.duration = 0.1;
    // The fade lasts 0.1 s; holding its end value keeps the dot visible for the rest of the cycle,
    // where it would otherwise drop back to opacity 0.
    appear.fillForwards = true;

    QMLayerAnimation group;
    group.duration = kCycle;
    group.repeatCount = QMLayerAnimation::kForever;
    group.children = {move, shrink, appear};
    dot->addAnimation(group);
    return layer.addSublayer(std::move(dot));
}

QPainterPath QMAmazingLoadingStarAnimation::initializerStarBezierPath()
{
    QPainterPath star;
    // Ten corners, starting at the top and mirrored about x = 98: 129.74 and 66.26 both lie 31.74
    // away from it. The coordinates are fixed, so the star does not follow the size given to
    // configureAnimationInLayer().
    star.moveTo(98.0, 16.0);
    star.lineTo(129.74, 62.31);
    star.lineTo(183.6, 78.19);
    star.lineTo(149.36, 122.69);
    star.lineTo(150.9, 178.81);
    star.lineTo(98.0, 160.0);
    star.lineTo(45.1, 178.81);
    star.lineTo(46.64, 122.69);
    star.lineTo(12.4, 78.19);
    star.lineTo(66.26, 62.31);
    star.closeSubpath();
    return QTransform::fromScale(1.0, 1.0).map(QMLayerHelper::CGPathFromPath(star));
}
