/*
 * Builds one bar that bounces forever and lets a replicator layer repeat it. The bar's place comes
 * from the requested size, its dimensions are fixed.
 */
#include "ui/widgets/QMAmazingLoadingMusicsAnimation.h"

#include "ui/widgets/QMLayerHelper.h"

#include <numbers>

void QMAmazingLoadingMusicsAnimation::configureAnimationInLayer(QMLayer &layer, QSizeF size, const QColor &tintColor)
{
    QMLayer *replicator =
        QMLayerHelper::addReplicatorLayerWithFrame(QMLayerHelper::initializerFrameWithSize(size, layer.boundsSize), layer);
    addAnimationRectangleLayerAtLayer(*replicator, size, tintColor);
    replicator->instanceCount = 3;
    // Bars are 8 wide, so a step of 20 leaves gaps of 12.
    replicator->instanceTransform = QTransform::fromTranslate(20, 0);
    replicator->instanceDelay = 0.2;
    replicator->masksToBounds = true;
    // Half a turn reverses both axes, so the bar's decreasing y shows as downward movement.
    replicator->transform = QTransform().rotateRadians(std::numbers::pi);
}

QMLayer *QMAmazingLoadingMusicsAnimation::addAnimationRectangleLayerAtLayer(QMLayer &layer, QSizeF size,
                                                                            const QColor &tintColor)
{
    auto bar = std::make_unique<QMLayer>();
    bar->boundsSize = QSizeF(8, 40);
    // Only the width counts: a width of 100 gives x 30 and y 115, and the bounce then runs to y
    // 80.
    bar->position = QPointF((size.width() - 16 - 3 * 8) / 2, size.width() + 15);
    bar->cornerRadius = 2;
    bar->backgroundColor = tintColor;

    QMLayerAnimation bounce;
    bounce.keyPath = "position.y";
    bounce.toValue = bar->position.y() - 35;
    bounce.duration = 0.4;
    bounce.autoreverses = true;
    bounce.repeatCount = QMLayerAnimation::kForever;
    bar->addAnimation(bounce);
    return layer.addSublayer(std::move(bar));
}
