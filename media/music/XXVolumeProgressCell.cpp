/*
 * Paints a volume slider in place of its usual look: the filter catches the slider's paint event
 * and draws track, filled part and knob in that order, each over the one before.
 */
#include "media/music/XXVolumeProgressCell.h"

#include <QEvent>
#include <QPainter>

namespace kv::media {

XXVolumeProgressCell::XXVolumeProgressCell(QSlider *controlView) : XXPlayProgressCell(controlView) {}

void XXVolumeProgressCell::drawBarInside(QPainter &painter, const QRectF &r, bool) const
{
    // Plain rectangles: the ends are not rounded.
    painter.fillRect(trackRect(r), trackColor());
    painter.fillRect(playedRect(r), filledColor());
}

bool XXVolumeProgressCell::eventFilter(QObject *watched, QEvent *event)
{
    QSlider *slider = controlView();
    if (watched != slider || event->type() != QEvent::Paint)
        return false;
    QPainter painter(slider);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF bounds = slider->rect();
    drawBarInside(painter, bounds, false);
    drawKnob(painter, knobRect(bounds));
    // Stops the event here; otherwise the slider would paint its own look over this one.
    return true;
}

} // namespace kv::media
