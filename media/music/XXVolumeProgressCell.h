#pragma once

#include "media/video/XXPlayProgressCell.h"

namespace kv::media {

// A volume slider's look: the play-progress cell's thin track and white round knob, the
// track a translucent light grey and the part up to the value the same grey, opaque. It
// paints the slider it is given; value and range are the slider's.
class XXVolumeProgressCell : public XXPlayProgressCell
{
    Q_OBJECT

public:
    explicit XXVolumeProgressCell(QSlider *controlView);

    static QColor trackColor() { return QColor::fromRgbF(0.8f, 0.8f, 0.8f, 0.6f); }
    static QColor filledColor() { return QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f); }

    // The track across r, and over it the part up to the value, f x (control width - 14).
    void drawBarInside(QPainter &painter, const QRectF &r, bool flipped) const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

} // namespace kv::media
