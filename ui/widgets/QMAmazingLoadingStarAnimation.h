#pragma once

#include "ui/widgets/QMAmazingLoadingAnimationProtocol.h"

#include <QPainterPath>

// Type 0: 29 dots chasing each other round a star, with a short text in the middle.
class QMAmazingLoadingStarAnimation final : public QMAmazingLoadingAnimationProtocol
{
public:
    static constexpr int kInstanceCount = 29;
    static constexpr double kCycle = 4.0;
    static const QString kCentreText;

    void configureAnimationInLayer(QMLayer &layer, QSizeF size, const QColor &tintColor) override;
    static QPainterPath initializerStarBezierPath();

private:
    static QMLayer *addAnimationDotLayerAtLayer(QMLayer &layer, const QColor &tintColor);
};
