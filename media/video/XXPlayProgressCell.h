#pragma once

#include <QObject>
#include <QPointer>
#include <QRectF>
#include <QSlider>

class QPainter;

namespace kv::media {

// The look of a play-progress slider: a thin grey track, its played part in the progress
// blue, and a round white knob. It paints the slider it is given (its control view) in
// place of the style's drawing; value and range are the slider's.
class XXPlayProgressCell : public QObject
{
    Q_OBJECT

public:
    explicit XXPlayProgressCell(QSlider *controlView);

    QSlider *controlView() const { return m_controlView.data(); }

    // The track and its played part for the bar rectangle r. The played width is measured on
    // the control view's width (less 8 and 6), not on the track's.
    QRectF trackRect(const QRectF &r) const;
    QRectF playedRect(const QRectF &r) const;
    // Where the knob goes along r for the current value.
    QRectF knobRect(const QRectF &r) const;

    void drawBarInside(QPainter &painter, const QRectF &r, bool flipped) const;
    void drawKnob(QPainter &painter, const QRectF &r) const;

    static constexpr double kKnobDiameter = 10;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    double fraction() const;

    QPointer<QSlider> m_controlView;
};

} // namespace kv::media
