#pragma once

#include <QPainterPath>
#include <QPointF>
#include <QTransform>

#include <memory>

// Rotated copies of a path. A path is handed around shared, so that "the same path" and
// "a copy" stay distinguishable.
using ZNPathRef = std::shared_ptr<const QPainterPath>;

// The path rotated about the centre of its bounds.
ZNPathRef zn_rotatedBezierPath(const ZNPathRef &path, float angle);
// For angle 0 the path itself; otherwise a rotated copy.
ZNPathRef zn_rotatedBezierPath(const ZNPathRef &path, float angle, QPointF aboutPoint);
// Translate by p, rotate by the angle (radians, counter-clockwise in y-up coordinates),
// translate back by -p.
QTransform zn_rotationTransformWithAngle(float angle, QPointF aboutPoint);
