#pragma once

#include <QByteArray>
#include <QColor>
#include <QEasingCurve>
#include <QPainterPath>
#include <QPointF>
#include <QRectF>
#include <QTransform>

#include <limits>
#include <memory>
#include <vector>

// One animation of a layer property, evaluated at a time rather than run: the loading
// view's one clock drives every layer (and every replicated instance, at its delay) through
// these records.
//
// Key paths: "position" (from/to points, or along `path`), "position.y", "opacity",
// "transform" (a uniform scale from/to, as the loading animations use it) and
// "transform.scale". A group holds children that run on the group's time.
struct QMLayerAnimation
{
    QByteArray keyPath;
    double duration = 0.25;
    double repeatCount = 0; // infinity: forever
    bool autoreverses = false;
    bool fillForwards = false;
    bool hasFrom = false;
    QPointF fromPoint;
    QPointF toPoint;
    double fromValue = 0;
    double toValue = 0;
    bool hasPath = false;
    QPainterPath path; // keyframes along the path: each segment takes an equal share of time
    QEasingCurve timing{QEasingCurve::Linear};
    std::vector<QMLayerAnimation> children; // a group when not empty

    static constexpr double kForever = std::numeric_limits<double>::infinity();
    bool isGroup() const { return !children.empty(); }
};

// A point along a path at a fraction of its time, each element segment taking an equal share.
QPointF qmPointAlongPath(const QPainterPath &path, double fraction);

// The control points (x1, y1, x2, y2) of a cubic timing function as an easing curve.
QEasingCurve qmTimingFunction(double x1, double y1, double x2, double y2);
QEasingCurve qmEaseIn();
QEasingCurve qmEaseOut();

// A layer of the loading view's drawing, kept as a model in y-up coordinates (the origin
// at the bottom-left of the superlayer's bounds).
class QMLayer
{
public:
    enum class Kind { Plain, Replicator, Text };

    struct Presentation
    {
        QPointF position;
        double scale = 1;
        double opacity = 1;
        bool visible = true;
    };

    explicit QMLayer(Kind kind = Kind::Plain) : kind(kind) {}

    Kind kind;
    QSizeF boundsSize;
    QPointF position;     // of the centre (anchor point 0.5, 0.5)
    QTransform transform; // the layer's own transform, about its centre
    QColor backgroundColor;
    double cornerRadius = 0;
    double opacity = 1;
    bool masksToBounds = false;
    double contentsScale = 1;

    // Replicator
    int instanceCount = 1;
    double instanceDelay = 0;
    QTransform instanceTransform;
    QColor instanceColor;

    // Text
    QString string;
    QString fontName;
    double fontSize = 0;
    QColor foregroundColor;
    QByteArray alignmentMode;

    std::vector<std::unique_ptr<QMLayer>> sublayers;
    std::vector<QMLayerAnimation> animations;

    QRectF frame() const;
    void setFrame(const QRectF &frame);
    QMLayer *addSublayer(std::unique_ptr<QMLayer> layer);
    void removeAllSublayers() { sublayers.clear(); }
    void addAnimation(QMLayerAnimation animation) { animations.push_back(std::move(animation)); }

    // The animated properties at a time (seconds since the animations were added; negative
    // before they begin).
    Presentation presentationAt(double time) const;
};
