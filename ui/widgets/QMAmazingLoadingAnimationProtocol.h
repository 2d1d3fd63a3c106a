#pragma once

#include "ui/widgets/QMLayer.h"

#include <QColor>
#include <QSizeF>

// One loading animation: adds its sublayers and their animations to the target layer.
class QMAmazingLoadingAnimationProtocol
{
public:
    virtual ~QMAmazingLoadingAnimationProtocol() = default;
    virtual void configureAnimationInLayer(QMLayer &layer, QSizeF size, const QColor &tintColor) = 0;
};
