#pragma once

#include <QColor>
#include <QImage>
#include <QSizeF>

// Pictures the widgets draw for themselves.
namespace KVImageTools {
// An image of the size in points (one point when none is given) whose whole area is the
// colour; an empty or impossible size gives a null image.
QImage imageWithColor(const QColor &color, const QSizeF &size = QSizeF(1, 1));
// The size of an image in points (its pixel size over its device pixel ratio).
QSizeF pointSize(const QImage &image);
// The system's red.
QColor systemRedColor();
} // namespace KVImageTools
