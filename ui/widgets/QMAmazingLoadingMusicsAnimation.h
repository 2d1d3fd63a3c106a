/*
 * Supplies a loading animation without state of its own: one method sets up the repeating layer,
 * the other its bar.
 */
#pragma once

#include "ui/widgets/QMAmazingLoadingAnimationProtocol.h"

// Type 1: three bouncing bars.
class QMAmazingLoadingMusicsAnimation final : public QMAmazingLoadingAnimationProtocol
{
public:
    void configureAnimationInLayer(QMLayer &layer, QSizeF size, const QColor &tintColor) override;

private:
    static QMLayer *addAnimationRectangleLayerAtLayer(QMLayer &layer, QSizeF size, const QColor &tintColor);
};
