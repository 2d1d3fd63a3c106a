#pragma once

#include "ui/widgets/ZNGeometry.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <vector>

class QVariantAnimation;

// A spinner of short rounded spokes in a circle. Indeterminate: the spokes fade around the
// circle and the picture turns clockwise, by default one spoke at a time. Determinate: as
// many spokes in full colour as the progress fills.
class ZNProgressIndicator : public QWidget
{
    Q_OBJECT

public:
    struct Spoke
    {
        int index = 0;
        ZNPathRef path; // y-up coordinates of the view's bounds
        QColor color;
    };

    explicit ZNProgressIndicator(QWidget *parent = nullptr);

    bool isIndeterminate() const { return m_indeterminate; }
    void setIndeterminate(bool indeterminate);
    double progress() const { return m_progress; }
    // Values outside 0..1 are refused with a log line.
    void setProgress(double progress);
    bool animates() const { return m_animates; }
    void setAnimates(bool animates);
    bool hideWhenStopped() const { return m_hideWhenStopped; }
    void setHideWhenStopped(bool hide);
    double lengthOfLine() const { return m_lengthOfLine; }
    void setLengthOfLine(double length);
    double widthOfLine() const { return m_widthOfLine; }
    void setWidthOfLine(double width);
    double innerMargin() const { return m_innerMargin; }
    void setInnerMargin(double margin);
    quint64 numberOfLines() const { return m_numberOfLines; }
    // 0 is refused with a log line: the spoke angles divide by it.
    void setNumberOfLines(quint64 lines);
    double animationDuration() const { return m_animationDuration; }
    void setAnimationDuration(double seconds);
    bool steppedAnimation() const { return m_steppedAnimation; }
    void setSteppedAnimation(bool stepped);
    QColor color() const { return m_color; }
    void setColor(const QColor &color);

    // The spokes of the current picture, in drawing order.
    std::vector<Spoke> spokes() const;
    QImage progressImage() const;
    // The picture's turn now, in radians (negative: clockwise), and at a time into a cycle.
    double currentAngle() const;
    double angleAtTime(double seconds) const;
    bool isSpinning() const;

    void reloadIndicatorContent();
    void reloadAnimation();
    void reloadVisibility();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    bool m_indeterminate = true;
    double m_progress = 0;
    bool m_animates = true;
    bool m_hideWhenStopped = true;
    double m_lengthOfLine = 6;
    double m_widthOfLine = 3;
    double m_innerMargin = 4;
    quint64 m_numberOfLines = 8;
    double m_animationDuration = 0.6;
    bool m_steppedAnimation = true;
    QColor m_color = Qt::black;
    QImage m_content;
    QVariantAnimation *m_spin = nullptr;
};
