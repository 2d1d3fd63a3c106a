#pragma once

#include <QRectF>
#include <QSlider>

class QPainter;

namespace kv::media {

// The subtitle panel's font-size slider, drawn flat: a thin light bar, the part up to the
// value filled in the same colour, and a small white round knob. Horizontal; the value moves
// in whole steps between the minimum and the maximum and follows a click or a drag.
class XXFontSizeProgressCell : public QSlider
{
    Q_OBJECT

public:
    static constexpr double kKnobTrackWidth = 14; // the knob's rectangle; the fill runs over width - 14

    explicit XXFontSizeProgressCell(QWidget *parent = nullptr);

    // The bar inside r: a 3-point bar across r less 3 points at each end, and over it the
    // part up to the value, f x (control width - 14) wide.
    void drawBarInside(QPainter &painter, const QRectF &r, bool flipped) const;
    // A 10 x 10 white circle centred in r.
    void drawKnob(QPainter &painter, const QRectF &r) const;

    // Where the bar and the knob are drawn now, in the slider's own coordinates.
    QRectF barRect() const;
    QRectF knobRect() const;
    // The filled part of the bar for the current value.
    QRectF filledBarRect() const;

    static QColor barColor();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double fraction() const;
    void setValueAt(double x);
};

} // namespace kv::media
