/*
 * Sends bubbles round one circle, with the same duration but a different timing curve for each,
 * which is what spreads them out along the way. configureAnimationInLayer() stores the sizes
 * first, because bubbleWithTimingFunction() reads them from the members to work out the bubble's
 * shape and the circle's radius.
 */
#include "ui/widgets/QMAmazingLoadingSkypeAnimation.h"

#include "ui/widgets/QMLayerHelper.h"

#include <algorithm>

void QMAmazingLoadingSkypeAnimation::configureAnimationInLayer(QMLayer &target, QSizeF drawingSize,
                                                               const QColor &tintColor)
{
    layer = &target;
    size = drawingSize;
    bubbleSize = QSizeF(drawingSize.width() / 6, drawingSize.width() / 6);
    for (int i = 0; i < kBubbleCount; ++i) {
        const float t = static_cast<float>(i) * 0.2f;
        // The first bubble (t = 0) uses 0.1 in its curve and scales from 1.0 to 0.2; the last (t =
        // 0.8) uses 0.9 and scales from 0.2 to 1.0. The middle one stays at about 0.6.
        const QEasingCurve timing = qmTimingFunction(0.5, static_cast<double>(0.1f + t), 0.25, 1.0);
        bubbleWithTimingFunction(timing, static_cast<double>(1.0f - t), static_cast<double>(0.2f + t), tintColor,
                                 target);
    }
    // The target is borrowed for the loop alone, so no pointer to it is kept after the call.
    layer = nullptr;
}

QMLayer *QMAmazingLoadingSkypeAnimation::bubbleWithTimingFunction(const QEasingCurve &timing, double initialScale,
                                                                  double finalScale, const QColor &tintColor,
                                                                  QMLayer &target)
{
    auto bubble = std::make_unique<QMLayer>();
    bubble->setFrame(QRectF(QPointF(0, 0), bubbleSize));
    bubble->cornerRadius = bubbleSize.width() / 2;
    bubble->masksToBounds = true;
    bubble->backgroundColor = tintColor;

    // Outside configureAnimationInLayer() the member is normally null, and the frame of the passed
    // layer is used.
    const QRectF frame = layer ? layer->frame() : target.frame();
    const QPointF centre(frame.width() / 2, frame.height() / 2);
    // For a width of 120 the bubbles are 20 wide and the radius is 50; the height plays no part.
    const double radius =
        std::min(size.width() - bubbleSize.width(), size.width() - bubbleSize.height()) / 2;

    QMLayerAnimation circle;
    circle.keyPath = "position";
    circle.hasPath = true;
    circle.path = QMLayerHelper::clockwiseCirclePath(centre, radius);
    circle.duration = timeInterval();
    circle.repeatCount = QMLayerAnimation::kForever;
    circle.timing = timing;
    bubble->addAnimation(circle);

    QMLayerAnimation scale;
    scale.keyPath = "transform.scale";
    scale.hasFrom = true;
    scale.fromValue = initialScale;
    scale.toValue = finalScale;
    scale.duration = timeInterval();
    scale.repeatCount = QMLayerAnimation::kForever;
    scale.timing = initialScale > finalScale ? qmEaseIn() : qmEaseOut();
    bubble->addAnimation(scale);
    return target.addSublayer(std::move(bubble));
}
