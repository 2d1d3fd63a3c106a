/*
 * Maps a value onto a strip of widget pixels and back again. Changes to the value, cached value,
 * padding or knob size end in layout(), which computes the part frames that paintEvent() draws and
 * the hit tests read. Mouse handlers go the other way: valueAt() turns a pointer position into a
 * number, setValue() accepts or refuses it, and report() hands the stored value to the callback.
 * The callback runs on release or when a drag leaves the slider, not during the drag or after a
 * setValue() call from outside.
 */
#include "ui/widgets/KVSlider.h"

#include "platform/core/SystemLog.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace {

// Point-in-rectangle as the media windows' hit tests take it: the far edges are outside.
bool pointInRect(QPointF p, const QRectF &r)
{
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

} // namespace

KVSlider::KVSlider(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover, false);
    m_track.exists = true;
    m_track.backgroundColor = QColor(Qt::gray);
    m_select.exists = true;
    m_select.backgroundColor = QColor(Qt::white);
    m_knob.exists = true;
    m_knob.cornerRadius = m_dotHeight / 2;
    m_cache.backgroundColor = QColor(Qt::lightGray);
    // Zero lies within the default range 0..100, so this passes the check and runs the first
    // layout.
    setValue(0);
}

KVSlider::KVSlider(const QRect &frame, QWidget *parent) : KVSlider(parent)
{
    setGeometry(frame);
    // Must follow setGeometry(): with no height the call returns early and the cached part is not
    // created.
    setCacheValue(0);
}

void KVSlider::setValue(float value)
{
    if (std::isnan(value) || value > m_maxValue || value < m_minValue)
        return;
    m_value = value;
    // The distance to an end is narrowed to float before the test. With 0..100, 99.995 is stored
    // as 100 and 0.004 as 0; the upper end is tried first.
    if (static_cast<double>(static_cast<float>(m_maxValue - value)) <= 0.01)
        m_value = m_maxValue;
    else if (static_cast<double>(static_cast<float>(value - m_minValue)) <= 0.01)
        m_value = m_minValue;
    layout();
}

void KVSlider::setCacheValue(float value)
{
    if (std::isnan(value) || value > m_maxValue || height() <= 0)
        return;
    m_cacheValue = value;
    m_cache.exists = true;
    layout();
}

void KVSlider::setMinValue(float value)
{
    if (std::isnan(value))
        return;
    m_minValue = value;
}

void KVSlider::setMaxValue(float value)
{
    if (!(value > 0) || std::isinf(value)) {
        kv::SystemLog::write(QStringLiteral("KVSlider: maxValue %1 refused, it must be above 0").arg(value));
        return;
    }
    m_maxValue = value;
}

void KVSlider::colourPart(QColor &stored, Part &part, const QColor &color)
{
    stored = color;
    part.backgroundColor = color;
    update();
}

void KVSlider::setSelectColor(const QColor &color)
{
    colourPart(m_selectColor, m_select, color);
}

void KVSlider::setUnSelectColor(const QColor &color)
{
    colourPart(m_unSelectColor, m_track, color);
}

void KVSlider::setCachColor(const QColor &color)
{
    colourPart(m_cachColor, m_cache, color);
}

void KVSlider::setValueColor(const QColor &color)
{
    colourPart(m_valueColor, m_knob, color);
}

void KVSlider::updatePadding(double padding)
{
    if (!std::isfinite(padding))
        return;
    m_padding = padding;
    layout();
}

double KVSlider::length() const
{
    return m_vertical ? height() : width();
}

double KVSlider::thickness() const
{
    return m_vertical ? width() : height();
}

void KVSlider::layout()
{
    if (width() == 0)
        return;
    const double L = length();
    const double T = thickness();
    const double P = m_padding;
    const double d = m_dotHeight;
    const double H = height();
    // Pixels from the zero end to the value: value 25 of 100 on a length of 200 gives 50. With
    // thickness 20, padding 4 and knob 6, the horizontal selected part is 50 by 12 at y 4, and the
    // knob spans x 47 to 53. Vertical frames subtract from H because y grows downwards while the
    // value grows upwards.
    const double p = static_cast<double>(m_value) * L / static_cast<double>(m_maxValue);
    if (!m_vertical) {
        m_track.frame = QRectF(0, P, L, T - 2 * P);
        m_select.frame = QRectF(0, P, p, T - 2 * P);
        m_knob.frame = QRectF(p - d / 2, (T - d) / 2, d, d);
    } else {
        m_track.frame = QRectF(P, 0, T - 2 * P, H);
        m_select.frame = QRectF(P, H - p, T - 2 * P, p);
        m_knob.frame = QRectF((T - d) / 2, H - p - d / 2, d, d);
    }
    if (m_cache.exists && m_cacheValue <= m_maxValue) {
        const double c = static_cast<double>(m_cacheValue) * L / static_cast<double>(m_maxValue);
        m_cache.frame = m_vertical ? QRectF(P, H - c, T - 2 * P, c) : QRectF(0, P, c, T - 2 * P);
    }
    update();
}

void KVSlider::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layout();
}

void KVSlider::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The order is the stacking order: cached part over track, selected part over both, knob on
    // top. At value 0 the selected part has an empty frame and is skipped.
    for (const Part *part : {&m_track, &m_cache, &m_select, &m_knob}) {
        if (!part->exists || part->frame.isEmpty())
            continue;
        QPainterPath path;
        path.addRoundedRect(part->frame, part->cornerRadius, part->cornerRadius);
        if (part->backgroundColor.isValid())
            painter.fillPath(path, part->backgroundColor);
        if (part->borderWidth > 0 && part->borderColor.isValid()) {
            // A stroke is centred on its path, so moving the path in by half the pen width keeps
            // the border inside the part's frame.
            const double inset = part->borderWidth / 2;
            QPainterPath border;
            border.addRoundedRect(part->frame.adjusted(inset, inset, -inset, -inset), part->cornerRadius - inset,
                                  part->cornerRadius - inset);
            painter.strokePath(border, QPen(part->borderColor, part->borderWidth));
        }
    }
}

float KVSlider::valueAt(QPointF point) const
{
    const double L = length();
    // Inverts the mapping in layout(): at height 200 and maximum 100, a vertical y of 50 gives 75.
    // Positions beyond the ends give numbers out of range, which setValue() refuses instead of
    // clamping, so the last accepted value stays.
    const double v = m_vertical ? (height() - point.y()) / L * m_maxValue : point.x() / L * m_maxValue;
    return static_cast<float>(v);
}

QRectF KVSlider::knobHitRect() const
{
    // Five extra points on each side make the 6-point knob a 16-point target.
    return m_knob.frame.adjusted(-5, -5, 5, 5);
}

double KVSlider::across(QPointF point) const
{
    return m_vertical ? point.x() : point.y();
}

bool KVSlider::inTrackBand(QPointF point) const
{
    const double c = across(point);
    return c > m_padding && c < m_padding + m_dotHeight;
}

void KVSlider::report()
{
    if (m_changeValueBlock)
        m_changeValueBlock(m_value);
}

void KVSlider::setKnobSize(double size)
{
    // Runs on each hover move, so an unchanged size returns before any layout or repaint.
    if (m_dotHeight == size)
        return;
    m_dotHeight = size;
    m_knob.cornerRadius = size / 2;
    const bool hovered = size == m_hoverDocHeight;
    m_knob.borderWidth = hovered ? 1 : 0;
    m_knob.borderColor = hovered ? m_unSelectColor : QColor();
    layout();
}

void KVSlider::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_enable)
        return;
    // Only a press on the knob starts a drag. A press elsewhere on the track changes nothing until
    // the release, which moves the value there.
    m_dragged = pointInRect(event->position(), knobHitRect());
}

void KVSlider::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    const QPointF p = event->position();
    if (event->buttons() == Qt::NoButton) {
        mouseMoved(p);
        return;
    }
    // While a button is held the pointer stays grabbed and no leave arrives: the first move
    // outside the slider is where it leaves.
    if (!pointInRect(p, QRectF(rect()))) {
        // Clears the drag flag, so the value is reported once however many moves follow outside.
        // Coming back with the button still held does not resume the drag; that takes a new press.
        mouseExited(p);
        return;
    }
    if (m_enable && m_dragged)
        setValue(valueAt(p));
}

void KVSlider::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_enable)
        return;
    const QPointF p = event->position();
    if (m_dragged) {
        // Cleared before report(), so a callback that asks isDragged() already gets false.
        m_dragged = false;
        setValue(valueAt(p));
        report();
    } else if (inTrackBand(p)) {
        setValue(valueAt(p));
        report();
    }
}

void KVSlider::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    // A leave event carries no position, so the pointer is read from the screen and mapped to the
    // slider's coordinates.
    mouseExited(mapFromGlobal(QCursor::pos()).toPointF());
}

void KVSlider::mouseMoved(QPointF p)
{
    if (!m_enable)
        return;
    const double c = across(p);
    // Tested against the knob's present size, which keeps it from flickering at the edge: it grows
    // within 8 points of its centre (3 + 5) and shrinks again only beyond 10 (5 + 5).
    const bool inKnob = pointInRect(p, knobHitRect());
    if (inTrackBand(p) || inKnob)
        setCursor(Qt::PointingHandCursor);
    else if ((c > m_padding - 2 && c < m_padding) || (c > m_padding + m_dotHeight && c < m_padding + m_dotHeight + 2))
        setCursor(Qt::ArrowCursor);
    setKnobSize(inKnob ? m_hoverDocHeight : m_defaultDocHeight);
}

void KVSlider::mouseExited(QPointF p)
{
    if (m_dragged) {
        m_dragged = false;
        // Leaving sideways still gives a value in range and stores it; leaving past an end is
        // refused, and the last accepted value is reported.
        setValue(valueAt(p));
        report();
    }
    setKnobSize(m_defaultDocHeight);
}
