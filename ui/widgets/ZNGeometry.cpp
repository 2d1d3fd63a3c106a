#include "ui/widgets/ZNGeometry.h"

#include <cmath>

QTransform zn_rotationTransformWithAngle(float angle, QPointF p)
{
    // QTransform composes left to right in the order points go through it: points first
    // move by -p, then turn, then move back by p.
    const double c = std::cos(static_cast<double>(angle));
    const double s = std::sin(static_cast<double>(angle));
    const QTransform rotate(c, s, -s, c, 0, 0);
    return QTransform::fromTranslate(-p.x(), -p.y()) * rotate * QTransform::fromTranslate(p.x(), p.y());
}

ZNPathRef zn_rotatedBezierPath(const ZNPathRef &path, float angle, QPointF aboutPoint)
{
    if (!path || angle == 0.0f)
        return path;
    return std::make_shared<const QPainterPath>(zn_rotationTransformWithAngle(angle, aboutPoint).map(*path));
}

ZNPathRef zn_rotatedBezierPath(const ZNPathRef &path, float angle)
{
    if (!path)
        return path;
    const QRectF bounds = path->boundingRect();
    return zn_rotatedBezierPath(path, angle, QPointF(bounds.x() + bounds.width() / 2, bounds.y() + bounds.height() / 2));
}
