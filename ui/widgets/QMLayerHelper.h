#pragma once

#include "ui/widgets/QMLayer.h"

#include <QPainterPath>
#include <QRectF>
#include <QSizeF>

// Layer-building helpers shared by the loading animations.
class QMLayerHelper
{
public:
    // The rectangle of `size` centred in `desk`.
    static QRectF initializerFrameWithSize(QSizeF size, QSizeF desk);
    static QMLayer *addReplicatorLayerWithFrame(const QRectF &frame, QMLayer &layer);
    static QMLayer *addTextLayerWithText(const QString &text, QMLayer &layer);
    // A copy of the path element by element; a curve element without its two data points
    // is logged ("Invalid NSBezierPathElement") and left out.
    static QPainterPath CGPathFromPath(const QPainterPath &path);
    // A full circle from angle 0 round to 2π, clockwise in y-up coordinates, as four cubic
    // segments.
    static QPainterPath clockwiseCirclePath(QPointF centre, double radius);
};
