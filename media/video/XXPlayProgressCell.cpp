/*
 * Paints a slider in place of its style by filtering the slider's events. Each paint event draws
 * the track, the played part and the knob afresh from the slider's current value, so no drawing
 * state has to be kept in step.
 */
#include "media/video/XXPlayProgressCell.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

namespace kv::media {

XXPlayProgressCell::XXPlayProgressCell(QSlider *controlView) : QObject(controlView), m_controlView(controlView)
{
    if (controlView)
        controlView->installEventFilter(this);
}

double XXPlayProgressCell::fraction() const
{
    if (!m_controlView)
        return 0;
    // Converting before subtracting keeps a wide range from overflowing int; an empty range yields
    // 0 instead of a division by zero.
    const double range = double(m_controlView->maximum()) - double(m_controlView->minimum());
    if (range <= 0)
        return 0;
    return (double(m_controlView->value()) - double(m_controlView->minimum())) / range;
}

QRectF XXPlayProgressCell::trackRect(const QRectF &r) const
{
    return {r.x() + 3, r.y() + r.height() / 2 - 1.5, r.width() - 6, 3};
}

QRectF XXPlayProgressCell::playedRect(const QRectF &r) const
{
    const QRectF track = trackRect(r);
    const double controlWidth = m_controlView ? double(m_controlView->width()) : 0;
    // At half of a slider 214 wide this is 0.5 * (214 - 14) = 100.
    return {track.x(), track.y(), fraction() * (controlWidth - 8 - 6), 3};
}

QRectF XXPlayProgressCell::knobRect(const QRectF &r) const
{
    // The box travels the width less its own side, so it stays within r at both ends.
    const double side = std::min(r.height(), 2 * kKnobDiameter);
    return {r.x() + fraction() * (r.width() - side), r.y() + (r.height() - side) / 2, side, side};
}

void XXPlayProgressCell::drawBarInside(QPainter &painter, const QRectF &r, bool) const
{
    painter.fillRect(trackRect(r), QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f));
    painter.fillRect(playedRect(r), QColor::fromRgbF(113 / 255.0f, 190 / 255.0f, 225 / 255.0f, 1.0f));
}

void XXPlayProgressCell::drawKnob(QPainter &painter, const QRectF &r) const
{
    const QRectF circle(r.center().x() - kKnobDiameter / 2, r.center().y() - kKnobDiameter / 2, kKnobDiameter,
                        kKnobDiameter);
    QPainterPath path;
    path.addRoundedRect(circle, kKnobDiameter / 2, kKnobDiameter / 2);
    painter.fillPath(path, QColor::fromRgbF(1, 1, 1, 1));
}

bool XXPlayProgressCell::eventFilter(QObject *watched, QEvent *event)
{
    // Other events pass through, so the slider still handles its input.
    if (watched != m_controlView || event->type() != QEvent::Paint)
        return false;
    QPainter painter(m_controlView);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = m_controlView->rect();
    drawBarInside(painter, bounds, false);
    drawKnob(painter, knobRect(bounds));
    // Returning true keeps the slider's own painting from covering this.
    return true;
}

} // namespace kv::media
