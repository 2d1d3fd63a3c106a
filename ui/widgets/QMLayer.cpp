/*
 * Works out how a layer looks at a given time without running or storing anything.
 * presentationAt() starts from the layer's own values and lets its animations overwrite them in
 * list order; for each, the time becomes a progress from 0 to 1, the easing curve bends it, and
 * the result picks a value or a point on a path. The layer is never changed, so one layer can be
 * asked about several times in one repaint, as replicated instances need.
 */
#include "ui/widgets/QMLayer.h"

#include <cmath>

namespace {

struct Segment
{
    bool curve = false;
    QPointF p0, c1, c2, p1;
};

// A move only sets where the next segment starts and yields none itself, so the gap between two
// subpaths is jumped in no time.
std::vector<Segment> segmentsOf(const QPainterPath &path)
{
    std::vector<Segment> segments;
    QPointF current;
    for (int i = 0; i < path.elementCount(); ++i) {
        const QPainterPath::Element e = path.elementAt(i);
        if (e.isMoveTo()) {
            current = e;
        } else if (e.isLineTo()) {
            segments.push_back(Segment{false, current, {}, {}, e});
            current = e;
        } else if (e.isCurveTo() && i + 2 < path.elementCount()) {
            // Qt stores a curve as three elements: the first control point, then two data elements
            // with the second control point and the end. Both are consumed here, hence the extra
            // step of 2.
            const QPointF c2 = path.elementAt(i + 1);
            const QPointF end = path.elementAt(i + 2);
            segments.push_back(Segment{true, current, e, c2, end});
            current = end;
            i += 2;
        }
    }
    return segments;
}

QPointF pointOn(const Segment &s, double u)
{
    if (!s.curve)
        return s.p0 + (s.p1 - s.p0) * u;
    const double v = 1 - u;
    return s.p0 * (v * v * v) + s.c1 * (3 * v * v * u) + s.c2 * (3 * v * u * u) + s.p1 * (u * u * u);
}

// The local progress (0..1) of an animation at a time, or a negative value while inactive.
double progressAt(const QMLayerAnimation &a, double time)
{
    // Written as a negated comparison so that a NaN duration counts as inactive too.
    if (time < 0 || !(a.duration > 0))
        return -1;
    const double cycle = a.duration * (a.autoreverses ? 2 : 1);
    // A repeat count of 0 means one run; with infinity the active time is infinite and the end is
    // never reached.
    const double repeats = a.repeatCount > 0 ? a.repeatCount : 1;
    const double active = cycle * repeats;
    double local = time;
    if (time >= active) {
        if (!a.fillForwards)
            return -1;
        local = active;
        // At the very end a forward animation rests at its end value.
        return a.autoreverses ? 0 : 1;
    }
    local = std::fmod(local, cycle);
    double p = local / a.duration;
    // The way back mirrors the way out: with a duration of 0.4, time 0.6 gives 1.5, which becomes
    // 0.5.
    if (a.autoreverses && p > 1)
        p = 2 - p;
    return std::clamp(p, 0.0, 1.0);
}

void apply(const QMLayerAnimation &a, double time, const QMLayer &layer, QMLayer::Presentation &out)
{
    if (a.isGroup()) {
        const double p = progressAt(a, time);
        if (p < 0)
            return;
        // Progress only tells whether the group is active; the children get the time within the
        // current round. In a repeating group of 4 s, time 9 reaches them as 1. A child shorter
        // than the group has no effect for the rest of the round unless it fills forwards.
        const double local = std::fmod(time, a.duration);
        for (const QMLayerAnimation &child : a.children)
            apply(child, local, layer, out);
        return;
    }
    const double raw = progressAt(a, time);
    if (raw < 0)
        return;
    const double p = a.timing.valueForProgress(raw);
    if (a.keyPath == "position") {
        if (a.hasPath)
            out.position = qmPointAlongPath(a.path, p);
        else
            out.position = (a.hasFrom ? a.fromPoint : layer.position) * (1 - p) + a.toPoint * p;
    } else if (a.keyPath == "position.y") {
        // Without a from value the start is the layer's own value, not what an earlier animation
        // has put in `out`. Only y is written, so x keeps what it had.
        const double from = a.hasFrom ? a.fromValue : layer.position.y();
        out.position.setY(from + (a.toValue - from) * p);
    } else if (a.keyPath == "opacity") {
        const double from = a.hasFrom ? a.fromValue : layer.opacity;
        out.opacity = from + (a.toValue - from) * p;
    } else if (a.keyPath == "transform" || a.keyPath == "transform.scale") {
        const double from = a.hasFrom ? a.fromValue : 1.0;
        out.scale = from + (a.toValue - from) * p;
    }
}

} // namespace

QPointF qmPointAlongPath(const QPainterPath &path, double fraction)
{
    const std::vector<Segment> segments = segmentsOf(path);
    if (segments.empty())
        return path.elementCount() > 0 ? QPointF(path.elementAt(0)) : QPointF();
    // With 4 segments, fraction 0.3 gives 1.2: segment 1 at 0.2 of its length in time. Fraction 1
    // gives 4.0, which the cap on the index turns into the end of segment 3.
    const double f = std::clamp(fraction, 0.0, 1.0) * double(segments.size());
    const size_t index = std::min(segments.size() - 1, static_cast<size_t>(std::floor(f)));
    return pointOn(segments[index], f - double(index));
}

QEasingCurve qmTimingFunction(double x1, double y1, double x2, double y2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(x1, y1), QPointF(x2, y2), QPointF(1, 1));
    return curve;
}

QEasingCurve qmEaseIn()
{
    return qmTimingFunction(0.42, 0.0, 1.0, 1.0);
}

QEasingCurve qmEaseOut()
{
    return qmTimingFunction(0.0, 0.0, 0.58, 1.0);
}

QRectF QMLayer::frame() const
{
    return QRectF(position.x() - boundsSize.width() / 2, position.y() - boundsSize.height() / 2, boundsSize.width(),
                  boundsSize.height());
}

void QMLayer::setFrame(const QRectF &frame)
{
    // Position is the centre, so the frame (47, 85, 100, 40) is stored as size 100 by 40 at (97,
    // 105).
    boundsSize = frame.size();
    position = frame.center();
}

QMLayer *QMLayer::addSublayer(std::unique_ptr<QMLayer> layer)
{
    // The layer owns its sublayers. The returned pointer stays valid as the list grows, because
    // the vector moves only the owning pointers, and ends with removeAllSublayers().
    sublayers.push_back(std::move(layer));
    return sublayers.back().get();
}

QMLayer::Presentation QMLayer::presentationAt(double time) const
{
    Presentation out;
    out.position = position;
    out.opacity = opacity;
    for (const QMLayerAnimation &a : animations)
        apply(a, time, *this, out);
    out.visible = out.opacity > 0;
    return out;
}
