/*
 * A scroll bar that draws itself and answers the pointer from one geometry. layout() turns the
 * slider's range, page step and value into spans along the long side, and rectForPart() turns
 * those into the rectangles that both painting and hit tests use. Painting works in vertical form
 * and is mirrored for a horizontal bar. A press stores the part it hit in m_hitPart, which steers
 * the drag and the pushed look until the release clears it; the value itself changes through
 * QAbstractSlider, so its signals reach the owner.
 */
#include "media/music/KVMusicListScroller.h"

#include <QMouseEvent>
#include <QMutex>
#include <QPainter>
#include <QPainterPath>

#include <cmath>
#include <numbers>
#include <typeinfo>

namespace kv::media {

namespace {

// Guards g_reader. The reader runs with this mutex held and the mutex is not recursive, so a
// reader must not call setGlobalVariantReader() or globalScrollBarVariant().
QMutex g_readerMutex;
KVMusicListScroller::GlobalVariantReader g_reader;

// The arrangements the code tells apart: both arrows at the maximum end, one at each end, or no
// arrows. layout() treats any other name like kNone.
const QString kDoubleMax = QStringLiteral("DoubleMax");
const QString kSingle = QStringLiteral("Single");
const QString kNone = QStringLiteral("None");

QColor device(double r, double g, double b, double a)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

// An arc as the desktop's paths draw it in a flipped view (y grows downwards): the point at
// angle t is (cx + r cos t, cy + r sin t), and the arc runs from `from` to `to` with the
// angle growing. It starts a new subpath, or continues the path with a line from its
// current point.
void appendArc(QPainterPath &path, QPointF centre, double radius, double from, double to, bool newSubpath)
{
    // An end angle below the start gains full turns: 180 to 0 becomes 180 to 360, which is the
    // upper half because y grows downwards.
    while (to < from)
        to += 360;
    const int steps = 24;
    for (int i = 0; i <= steps; ++i) {
        const double t = (from + (to - from) * i / steps) * std::numbers::pi / 180.0;
        const QPointF point(centre.x() + radius * std::cos(t), centre.y() + radius * std::sin(t));
        if (i == 0 && newSubpath)
            path.moveTo(point);
        else
            path.lineTo(point);
    }
}

// A new subpath of the arc alone.
QPainterPath arcPath(QPointF centre, double radius, double from, double to)
{
    QPainterPath path;
    // Callers add a rectangle that overlaps the arc. Both run clockwise on the screen, so with the
    // winding rule their overlap stays filled; the default odd-even rule would cut a hole there.
    path.setFillRule(Qt::WindingFill);
    appendArc(path, centre, radius, from, to, true);
    path.closeSubpath();
    return path;
}

// A gradient over the rect: angle 0 runs from the left to the right, 90 from the bottom to
// the top.
QLinearGradient gradientIn(const QRectF &rect, const QGradientStops &stops, int angle)
{
    QLinearGradient gradient = angle == 90 ? QLinearGradient(rect.bottomLeft(), rect.topLeft())
                                           : QLinearGradient(rect.topLeft(), rect.topRight());
    gradient.setStops(stops);
    return gradient;
}

void fillWithGradient(QPainter &painter, const QPainterPath &path, const QGradientStops &stops, int angle)
{
    // The gradient spans the bounding box of the whole path, so a button and its half-circle share
    // one run of colour.
    painter.fillPath(path, gradientIn(path.boundingRect(), stops, angle));
}

QGradientStops twoStops(const QColor &from, const QColor &to)
{
    return {{0.0, from}, {1.0, to}};
}

// A capsule over the rect (vertical): half-circles of radius (w - 2) / 2 at both ends.
QPainterPath capsule(const QRectF &r)
{
    // For a width of 15 the radius is 6.5 and the centre lies 7.25 from the left edge. A rectangle
    // 1 smaller on each side gives radius 5.5 around the same centres, so two nested capsules
    // leave an even rim.
    const double radius = std::max(0.0, (r.width() - 2) / 2);
    const double cx = r.x() + (r.width() - 0.5) / 2;
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    appendArc(path, QPointF(cx, r.y() + radius), radius, 180, 360, true);
    // Continuing the subpath draws the right side as a line from the first arc's end;
    // closeSubpath() draws the left side.
    appendArc(path, QPointF(cx, r.y() + r.height() - radius), radius, 0, 180, false);
    path.closeSubpath();
    return path;
}

} // namespace

KVMusicListScroller::KVMusicListScroller(QWidget *parent)
    : QAbstractSlider(parent)
{
    setOrientation(Qt::Vertical);
    // One click on an arrow moves the value by this much, which is 10 pixels when the value is a
    // scroll offset.
    setSingleStep(10);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TranslucentBackground);
}

bool KVMusicListScroller::isCompatibleWithOverlayScrollers() const
{
    // Compares the dynamic type, so an object of a subclass answers false.
    return typeid(*this) == typeid(KVMusicListScroller);
}

bool KVMusicListScroller::isHoriz() const
{
    // The shape decides, not orientation(): layout, painting and pointer handling all follow this,
    // and a square counts as vertical.
    return width() > height();
}

void KVMusicListScroller::setArrowsPosition(int position)
{
    // 0 takes the arrangement from the global reader and 2 means no arrows. Any other value keeps
    // the arrangement stored by the last painting that set one.
    m_arrowsPosition = position;
    update();
}

void KVMusicListScroller::setGlobalVariantReader(GlobalVariantReader reader)
{
    QMutexLocker locker(&g_readerMutex);
    g_reader = std::move(reader);
}

QString KVMusicListScroller::globalScrollBarVariant()
{
    QMutexLocker locker(&g_readerMutex);
    // Without a reader the result is a null string, which layoutName() and paintEvent() both turn
    // into kDoubleMax.
    return g_reader ? g_reader() : QString();
}

// ---- colours ----------------------------------------------------------------------------

QColor KVMusicListScroller::scrollerStroke()
{
    return device(0.749, 0.761, 0.788, 1);
}

QGradientStops KVMusicListScroller::scrollerKnobGradient()
{
    return twoStops(device(0.631, 0.639, 0.655, 1), device(0.439, 0.447, 0.471, 1));
}

QGradientStops KVMusicListScroller::scrollerTrackGradient()
{
    return twoStops(device(0.137, 0.137, 0.137, 0.75), device(0.278, 0.278, 0.278, 0.75));
}

QGradientStops KVMusicListScroller::scrollerArrowNormalGradient()
{
    const double a = scrollerAlphaValue();
    return twoStops(device(0.251, 0.251, 0.255, a), device(0.118, 0.118, 0.118, a));
}

QGradientStops KVMusicListScroller::scrollerArrowPushedGradient()
{
    const double a = scrollerAlphaValue();
    return twoStops(device(0.451, 0.451, 0.455, a), device(0.318, 0.318, 0.318, a));
}

// ---- layout -----------------------------------------------------------------------------

QString KVMusicListScroller::layoutName() const
{
    // What the next drawing will use (see paintEvent), so that hit tests match the picture.
    if (m_arrowsPosition == 0) {
        const QString variant = globalScrollBarVariant();
        return variant.isNull() ? kDoubleMax : variant;
    }
    if (m_arrowsPosition == 2)
        return kNone;
    return m_arrowPosition;
}

double KVMusicListScroller::lengthAlong() const
{
    return isHoriz() ? width() : height();
}

double KVMusicListScroller::thickness() const
{
    return isHoriz() ? height() : width();
}

KVMusicListScroller::Layout KVMusicListScroller::layout() const
{
    const double length = lengthAlong();
    // With a thickness of 15 and a length of 300 an arrow takes 18. kDoubleMax then puts the
    // decrement arrow at 264 to 282, the increment arrow at 282 to 300 and the slot at 0 to 264;
    // kSingle has the slot at 18 to 282.
    const double arrow = thickness() + 3;
    const QString name = layoutName();
    Layout l;
    if (name == kDoubleMax) {
        l.decrement = {length - 2 * arrow, arrow};
        l.increment = {length - arrow, arrow};
        l.slot = {0, std::max(0.0, length - 2 * arrow)};
    } else if (name == kSingle) {
        l.decrement = {0, arrow};
        l.increment = {length - arrow, arrow};
        l.slot = {arrow, std::max(0.0, length - 2 * arrow)};
    } else {
        l.slot = {0, length};
    }
    // Subtracting as double avoids int overflow for extreme limits. With nothing to scroll the
    // knob span is left unset, and the knob and page parts come out empty.
    const double range = double(maximum()) - double(minimum());
    if (range > 0 && l.slot.length > 0) {
        // The knob's share of the slot is the visible share of the document. For a range of 700, a
        // page step of 300 and a slot of 264 it is 0.3, so the knob is 79.2 long unless
        // kMinKnobLength is larger. At value 350 it starts at 0.5 * (264 - 79.2) = 92.4. The cap
        // at the slot's length keeps the knob inside the slot.
        const double proportion = double(pageStep()) / (range + double(pageStep()));
        const double knob = std::min(l.slot.length, std::max(kMinKnobLength, l.slot.length * proportion));
        const double position = (double(value()) - double(minimum())) / range;
        l.knob = {l.slot.start + position * (l.slot.length - knob), knob};
    }
    return l;
}

QRectF KVMusicListScroller::rectOf(const Span &span) const
{
    if (span.isEmpty())
        return {};
    return isHoriz() ? QRectF(span.start, 0, span.length, height()) : QRectF(0, span.start, width(), span.length);
}

int KVMusicListScroller::usableParts() const
{
    if (m_arrowsPosition == 2)
        return AllScrollerParts;
    // Lengths along the scroller; the arrow's thickness across it.
    const Layout l = layout();
    const double across = l.increment.isEmpty() ? 0.0 : thickness();
    // Two arrows of 18 at a thickness of 15 need 18 + 18 + 7.5 = 43.5. A length of 40 shows no
    // parts, and a length of 50 with a knob of 10 shows only the arrows, since 53.5 does not fit.
    const double arrows = l.increment.length + l.decrement.length + across / 2;
    const double bounds = lengthAlong();
    if (arrows + l.knob.length <= bounds)
        return AllScrollerParts;
    if (arrows <= bounds)
        return OnlyScrollerArrows;
    return NoScrollerParts;
}

QRectF KVMusicListScroller::rectForPart(Part part) const
{
    const Layout l = layout();
    const int usable = usableParts();
    switch (part) {
    case Knob:
        return usable == AllScrollerParts ? rectOf(l.knob) : QRectF();
    case DecrementLine:
        return usable == NoScrollerParts ? QRectF() : rectOf(l.decrement);
    case IncrementLine:
        return usable == NoScrollerParts ? QRectF() : rectOf(l.increment);
    case KnobSlot:
        return rectOf(l.slot);
    case DecrementPage:
        // The pages are what the knob leaves of the slot: with a slot of 0 to 264 and a knob at
        // 92.4 to 171.6 they are 0 to 92.4 and 171.6 to 264. At either end of the range the page
        // on that side is empty.
        return l.knob.isEmpty() ? QRectF() : rectOf({l.slot.start, l.knob.start - l.slot.start});
    case IncrementPage:
        return l.knob.isEmpty()
                   ? QRectF()
                   : rectOf({l.knob.start + l.knob.length, l.slot.start + l.slot.length - l.knob.start - l.knob.length});
    case NoPart:
        break;
    }
    return {};
}

QSizeF KVMusicListScroller::verticalSize() const
{
    return isHoriz() ? QSizeF(height(), width()) : QSizeF(width(), height());
}

QRectF KVMusicListScroller::verticalRect(Part part) const
{
    const QRectF r = rectForPart(part);
    // Swaps x with y and width with height, the same mirroring that paintEvent() sets on the
    // painter. The two must change together, or a horizontal bar is drawn away from where it is
    // hit.
    return isHoriz() ? QRectF(r.y(), r.x(), r.height(), r.width()) : r;
}

// ---- drawing ----------------------------------------------------------------------------

void KVMusicListScroller::paintEvent(QPaintEvent *)
{
    // The drawing steps read m_arrowPosition while the geometry asks layoutName(), so the name is
    // stored before anything is drawn, by the same choice as there.
    if (m_arrowsPosition == 0) {
        const QString variant = globalScrollBarVariant();
        m_arrowPosition = variant.isNull() ? kDoubleMax : variant;
    } else if (m_arrowsPosition == 2) {
        m_arrowPosition = kNone;
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.7f));
    // Every step draws the vertical form; a horizontal scroller is the same picture
    // mirrored over the diagonal, which also turns the gradients' angle 0 into 90.
    if (isHoriz())
        painter.setTransform(QTransform(0, 1, 1, 0, 0, 0));
    // The order matters: the knob lies on the track, and the arrow buttons come last because their
    // half-circles reach into the slot. The decrement arrow follows the increment arrow so that
    // its dividing line is not painted over.
    drawKnobSlotInRect(painter, QRectF(QPointF(0, 0), verticalSize()), true);
    drawKnob(painter);
    drawArrow(painter, IncrementArrow, m_hitPart == IncrementLine);
    drawArrow(painter, DecrementArrow, m_hitPart == DecrementLine);
}

void KVMusicListScroller::drawKnobSlotInRect(QPainter &painter, const QRectF &slotRect, bool)
{
    painter.fillRect(slotRect, gradientIn(slotRect, scrollerTrackGradient(), 0));
    const double w = slotRect.width();
    const double h = slotRect.height();
    const bool minCap = m_arrowPosition == kDoubleMax || m_arrowPosition == kNone;
    if (minCap) {
        // Darkens the minimum end, where these arrangements have no button. At a width of 15 the
        // half-circle runs from 3 to 10.5 and the rectangle covers 0 to 8. The centre is w / 2
        // without slotRect.x(), so slotRect has to start at x = 0.
        QPainterPath cap = arcPath(QPointF(w / 2, w / 2 + 3), w / 2, 180, 0);
        cap.addRect(QRectF(slotRect.x(), slotRect.y(), w, 8));
        fillWithGradient(painter, cap, scrollerArrowNormalGradient(), 0);
    }
    // Only kNone gets a cap at the maximum end; the other two arrangements have a button there.
    if (m_arrowPosition == kNone) {
        QPainterPath cap = arcPath(QPointF(w / 2, h - 4 - w / 2 + 1), w / 2, 0, 180);
        cap.addRect(QRectF(slotRect.x(), h - 4, w, 4));
        fillWithGradient(painter, cap, scrollerArrowNormalGradient(), 0);
    }
}

void KVMusicListScroller::drawKnob(QPainter &painter)
{
    const QRectF knob = verticalRect(Knob);
    // Empty when there is nothing to scroll or when usableParts() leaves no room for the knob.
    if (knob.isEmpty())
        return;
    // A light capsule with the gradient-filled one 1 point inside it: a light rim.
    painter.fillPath(capsule(knob), scrollerStroke());
    fillWithGradient(painter, capsule(knob.adjusted(1, 1, -1, -1)), scrollerKnobGradient(), 0);
}

void KVMusicListScroller::drawArrow(QPainter &painter, Arrow arrow, bool highlight)
{
    drawArrow(painter, arrow, highlight ? int(arrow) : -1);
}

void KVMusicListScroller::drawArrow(QPainter &painter, Arrow arrow, int highlightPart)
{
    // highlightPart is -1 for neither arrow, 0 for the increment arrow and 1 for the decrement
    // arrow. The bool overload passes the arrow's own enum value, so the enum has to keep to these
    // numbers.
    if (arrow == DecrementArrow)
        drawDecrementArrow(painter, highlightPart != -1 && highlightPart != 0);
    else
        drawIncrementArrow(painter, highlightPart != 1 && highlightPart != -1);
}

namespace {

// The glyph: a triangle, its tip 3 points from the centre toward the end it scrolls to,
// its base 3 points the other way and 7 points wide.
void drawGlyph(QPainter &painter, const QRectF &rect, bool towardMinimum)
{
    const QPointF c = rect.center();
    const double dir = towardMinimum ? -1 : 1;
    QPainterPath triangle;
    triangle.moveTo(c.x(), c.y() + 3 * dir);
    triangle.lineTo(c.x() - 3.5, c.y() - 3 * dir);
    triangle.lineTo(c.x() + 3.5, c.y() - 3 * dir);
    triangle.closeSubpath();
    painter.fillPath(triangle, KVMusicListScroller::scrollerStroke());
}

// The button with a half-circle on the side that faces the track, meeting its rounded end.
QPainterPath buttonPath(const QRectF &rect, bool slotAbove, double width)
{
    // At a width of 15 the half-circle has radius 7.5 and its centre 3 inside the button, so it
    // reaches 4.5 into the slot.
    QPainterPath path = slotAbove ? arcPath(QPointF(width / 2, rect.top() + 3), width / 2, 180, 360)
                                  : arcPath(QPointF(width / 2, rect.bottom() - 3), width / 2, 0, 180);
    path.addRect(rect);
    return path;
}

} // namespace

void KVMusicListScroller::drawDecrementArrow(QPainter &painter, bool pushed)
{
    // Records what was really drawn: the flag is cleared first, so an arrow skipped by the returns
    // below does not count as pushed.
    m_drawnPushed[DecrementArrow] = false;
    if (m_arrowPosition != kDoubleMax && m_arrowPosition != kSingle)
        return;
    const QRectF r = verticalRect(DecrementLine);
    if (r.isEmpty())
        return;
    m_drawnPushed[DecrementArrow] = pushed;
    const bool doubleMax = m_arrowPosition == kDoubleMax;
    // In kDoubleMax the slot lies above this button; in kSingle the button sits at the minimum end
    // with the slot below it.
    const QPainterPath button = buttonPath(r, doubleMax, verticalSize().width());
    fillWithGradient(painter, button, pushed ? scrollerArrowPushedGradient() : scrollerArrowNormalGradient(), 0);
    drawGlyph(painter, r, true);
    if (doubleMax) {
        // The line between the two buttons at the maximum end.
        painter.setPen(QPen(scrollerStroke(), 1));
        // The half point centres the 1-wide pen on a pixel row. With the decrement arrow at 264 to
        // 282 the line fills 282 to 283, the first row of the increment button.
        painter.drawLine(QPointF(0, r.y() + r.height() + 0.5), QPointF(r.width(), r.y() + r.height() + 0.5));
    }
}

void KVMusicListScroller::drawIncrementArrow(QPainter &painter, bool pushed)
{
    m_drawnPushed[IncrementArrow] = false;
    if (m_arrowPosition != kDoubleMax && m_arrowPosition != kSingle)
        return;
    const QRectF r = verticalRect(IncrementLine);
    if (r.isEmpty())
        return;
    m_drawnPushed[IncrementArrow] = pushed;
    const QGradientStops stops = pushed ? scrollerArrowPushedGradient() : scrollerArrowNormalGradient();
    if (m_arrowPosition == kDoubleMax) {
        // Here the button borders on the decrement button and not on the slot, so it gets no
        // half-circle.
        QPainterPath plain;
        plain.addRect(r);
        fillWithGradient(painter, plain, stops, 0);
    } else {
        fillWithGradient(painter, buttonPath(r, true, verticalSize().width()), stops, 0);
    }
    drawGlyph(painter, r, false);
}

// ---- the pointer ------------------------------------------------------------------------

KVMusicListScroller::Part KVMusicListScroller::partAt(QPointF point) const
{
    // QRectF::contains() includes the edges, so a point on a shared edge matches two parts and the
    // earlier one in this list wins.
    for (const Part part : {IncrementLine, DecrementLine, Knob, DecrementPage, IncrementPage})
        if (rectForPart(part).contains(point))
            return part;
    return NoPart;
}

int KVMusicListScroller::valueAt(double along) const
{
    const Layout l = layout();
    // Inverse of the knob position in layout(): `along` is where the knob should start, not where
    // the pointer is. With a slot of 264 and a knob of 79.2 the travel is 184.8, so 92.4 gives
    // half of the range. A knob that fills the slot has no travel, and the early return avoids
    // dividing by zero.
    const double travel = l.slot.length - l.knob.length;
    if (travel <= 0)
        return minimum();
    const double fraction = std::clamp((along - l.slot.start) / travel, 0.0, 1.0);
    return minimum() + int(std::lround(fraction * (double(maximum()) - double(minimum()))));
}

void KVMusicListScroller::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return QAbstractSlider::mousePressEvent(event);
    const QPointF point = event->position();
    m_hitPart = partAt(point);
    const double along = isHoriz() ? point.x() : point.y();
    switch (m_hitPart) {
    case DecrementLine:
        // The repeat starts after 500 ms and then fires each 50 ms, so triggerAction() makes the
        // first step at once.
        setRepeatAction(SliderSingleStepSub, 500, 50);
        triggerAction(SliderSingleStepSub);
        break;
    case IncrementLine:
        setRepeatAction(SliderSingleStepAdd, 500, 50);
        triggerAction(SliderSingleStepAdd);
        break;
    case DecrementPage:
        triggerAction(SliderPageStepSub);
        break;
    case IncrementPage:
        triggerAction(SliderPageStepAdd);
        break;
    case Knob:
        // Remembers where on the knob it was grabbed, so it does not jump to the pointer: a press
        // at 100 on a knob starting at 92.4 keeps 7.6.
        m_dragOffset = along - layout().knob.start;
        setSliderDown(true);
        break;
    default:
        break;
    }
    event->accept();
    update();
}

void KVMusicListScroller::mouseMoveEvent(QMouseEvent *event)
{
    // A negative m_dragOffset means that no drag is under way.
    if (m_hitPart != Knob || m_dragOffset < 0)
        return QAbstractSlider::mouseMoveEvent(event);
    const QPointF point = event->position();
    setSliderPosition(valueAt((isHoriz() ? point.x() : point.y()) - m_dragOffset));
    event->accept();
}

void KVMusicListScroller::mouseReleaseEvent(QMouseEvent *event)
{
    // Ends the arrow's repeat, which would otherwise go on after the button is up.
    setRepeatAction(SliderNoAction);
    // Has to come before m_hitPart is cleared, since that part tells whether the slider was set
    // down.
    if (m_hitPart == Knob)
        setSliderDown(false);
    m_hitPart = NoPart;
    m_dragOffset = -1;
    event->accept();
    update();
}

} // namespace kv::media
