/*
 * Paints a horizontal slider by hand and handles its mouse input in place of the base class. The
 * inherited value, minimum and maximum are the only state: painting turns them into a fraction
 * that places the fill and knob, and the mouse handlers turn a pointer x back into a value.
 */
#include "media/video/XXFontSizeProgressCell.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace kv::media {

XXFontSizeProgressCell::XXFontSizeProgressCell(QWidget *parent)
    : QSlider(Qt::Horizontal, parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setCursor(Qt::PointingHandCursor);
}

QColor XXFontSizeProgressCell::barColor()
{
    return QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f);
}

double XXFontSizeProgressCell::fraction() const
{
    // An empty range would divide by zero, so it counts as the left end.
    if (maximum() <= minimum())
        return 0;
    return std::clamp(double(value() - minimum()) / double(maximum() - minimum()), 0.0, 1.0);
}

QRectF XXFontSizeProgressCell::barRect() const
{
    return QRectF(rect());
}

QRectF XXFontSizeProgressCell::knobRect() const
{
    return QRectF(fraction() * (width() - kKnobTrackWidth), 0, kKnobTrackWidth, height());
}

QRectF XXFontSizeProgressCell::filledBarRect() const
{
    const QRectF r = barRect();
    // Repeats the fill geometry of drawBarInside, so the two must change together.
    return QRectF(r.x() + 3, r.y() + r.height() / 2 - 1.5, fraction() * (width() - 8 - 6), 3);
}

void XXFontSizeProgressCell::drawBarInside(QPainter &painter, const QRectF &r, bool flipped) const
{
    // The bar is centred, so it lies the same way whichever way the view counts y.
    Q_UNUSED(flipped);
    const QRectF bar(r.x() + 3, r.y() + r.height() / 2 - 1.5, r.width() - 6, 3);
    painter.fillRect(bar, barColor());
    QRectF filled = bar;
    // Measured from the control's width, not r's. At width 114 and full value the fill ends at
    // 103, just under the knob's circle, which starts at 102.
    filled.setWidth(fraction() * (width() - 8 - 6));
    painter.fillRect(filled, barColor());
}

void XXFontSizeProgressCell::drawKnob(QPainter &painter, const QRectF &r) const
{
    QPainterPath circle;
    circle.addRoundedRect(QRectF(r.x() + r.width() / 2 - 5, r.y() + r.height() / 2 - 5, 10, 10), 5, 5);
    painter.fillPath(circle, QColor::fromRgbF(1, 1, 1, 1));
}

void XXFontSizeProgressCell::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    drawBarInside(painter, barRect(), true);
    drawKnob(painter, knobRect());
}

void XXFontSizeProgressCell::setValueAt(double x)
{
    const double span = width() - kKnobTrackWidth;
    // Inverse of knobRect: the knob's centre lands on the pointer. With width 114 and range 10 to
    // 20, x = 57 gives (57 - 7) / 100 = 0.5, hence 15.
    const double f = span > 0 ? std::clamp((x - kKnobTrackWidth / 2) / span, 0.0, 1.0) : 0.0;
    setValue(minimum() + int(std::lround(f * (maximum() - minimum()))));
}

void XXFontSizeProgressCell::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Marks the drag that the move and release handlers check for.
    setSliderDown(true);
    setValueAt(event->position().x());
    event->accept();
}

void XXFontSizeProgressCell::mouseMoveEvent(QMouseEvent *event)
{
    if (!isSliderDown()) {
        event->ignore();
        return;
    }
    setValueAt(event->position().x());
    event->accept();
}

void XXFontSizeProgressCell::mouseReleaseEvent(QMouseEvent *event)
{
    if (!isSliderDown()) {
        event->ignore();
        return;
    }
    // Set before the slider is let go, so sliderReleased listeners see the final value.
    setValueAt(event->position().x());
    setSliderDown(false);
    event->accept();
}

} // namespace kv::media
