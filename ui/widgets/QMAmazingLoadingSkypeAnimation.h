#pragma once

#include "ui/widgets/QMAmazingLoadingAnimationProtocol.h"

#include <QEasingCurve>

// Type 2: five bubbles circling the centre, growing and shrinking on their way.
class QMAmazingLoadingSkypeAnimation final : public QMAmazingLoadingAnimationProtocol
{
public:
    static constexpr int kBubbleCount = 5;

    QMLayer *layer = nullptr;
    QSizeF size;
    QSizeF bubbleSize;

    // Always one second (a stored value is never read).
    double timeInterval() const { return 1.0; }
    void setTimeInterval(double interval) { m_timeInterval = interval; }

    void configureAnimationInLayer(QMLayer &layer, QSizeF size, const QColor &tintColor) override;
    QMLayer *bubbleWithTimingFunction(const QEasingCurve &timing, double initialScale, double finalScale,
                                      const QColor &tintColor, QMLayer &layer);

private:
    double m_timeInterval = 1.0;
};
