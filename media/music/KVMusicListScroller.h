#pragma once

#include <QAbstractSlider>
#include <QColor>
#include <QLinearGradient>
#include <QRectF>
#include <QString>

#include <functional>

class QPainter;
class QPainterPath;

namespace kv::media {

// The play list's scroller: a dark track with a rounded grey knob, drawn with gradients,
// and arrow buttons placed as the desktop's scroll-arrow setting says ("DoubleMax": both at
// the maximum end, "Single": one at each end, "None"). It lies over the list's content
// (KVMusicListScrollView). The value is the scroll offset in points; the page step is the
// visible length. GUI thread only.
class KVMusicListScroller : public QAbstractSlider
{
    Q_OBJECT

public:
    // The scroller's parts, numbered as the desktop's scrollers number them.
    enum Part : int {
        NoPart = 0,
        DecrementPage = 1,
        Knob = 2,
        IncrementPage = 3,
        DecrementLine = 4,
        IncrementLine = 5,
        KnobSlot = 6,
    };
    enum Arrow : int { IncrementArrow = 0, DecrementArrow = 1 };
    // usableParts(): nothing, the arrows only, or every part.
    enum UsableParts : int { NoScrollerParts = 0, OnlyScrollerArrows = 1, AllScrollerParts = 2 };

    static constexpr double kThickness = 12;
    static constexpr double kMinKnobLength = 18;

    explicit KVMusicListScroller(QWidget *parent = nullptr);

    // YES only for this very class, never for a subclass.
    bool isCompatibleWithOverlayScrollers() const;
    bool isHoriz() const;

    // The arrow setting: 0 default (the desktop's layout), 1 minimum end (the layout in use
    // stays), 2 none.
    int arrowsPosition() const { return m_arrowsPosition; }
    void setArrowsPosition(int position);
    // The layout the last drawing used; null before the first drawing.
    QString arrowPosition() const { return m_arrowPosition; }

    // The desktop's scroll-arrow setting, the global "AppleScrollBarVariant". Linux has
    // none, so the key is absent and the layout is "DoubleMax"; tests give their own.
    using GlobalVariantReader = std::function<QString()>;
    static void setGlobalVariantReader(GlobalVariantReader reader);
    static QString globalScrollBarVariant();

    // The part's rect in the scroller's coordinates; empty where the part is not shown.
    QRectF rectForPart(Part part) const;
    int usableParts() const;
    // The part the pointer pressed (its arrow shows pushed while held); NoPart otherwise.
    Part hitPart() const { return m_hitPart; }
    // Whether the last drawing showed the arrow pushed.
    bool arrowDrawnPushed(Arrow arrow) const { return m_drawnPushed[arrow]; }

    // Colours and gradients of the drawing (device RGB).
    static QColor scrollerStroke();
    static QGradientStops scrollerKnobGradient();
    static QGradientStops scrollerTrackGradient();
    static QGradientStops scrollerArrowNormalGradient();
    static QGradientStops scrollerArrowPushedGradient();
    static double scrollerAlphaValue() { return 0.5; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

    // The drawing steps; each draws in the vertical form (a horizontal scroller is drawn
    // through a transposed painter).
    virtual void drawKnob(QPainter &painter);
    virtual void drawKnobSlotInRect(QPainter &painter, const QRectF &slotRect, bool highlight);
    virtual void drawArrow(QPainter &painter, Arrow arrow, int highlightPart);
    void drawArrow(QPainter &painter, Arrow arrow, bool highlight);
    virtual void drawDecrementArrow(QPainter &painter, bool pushed);
    virtual void drawIncrementArrow(QPainter &painter, bool pushed);

private:
    struct Span
    {
        double start = 0;
        double length = 0;
        bool isEmpty() const { return length <= 0; }
    };
    // The layout along the scroller's long axis, before usability is applied.
    struct Layout
    {
        Span decrement;
        Span increment;
        Span slot;
        Span knob;
    };

    QString layoutName() const;
    Layout layout() const;
    double lengthAlong() const;
    double thickness() const;
    QRectF rectOf(const Span &span) const;
    // Rects in the vertical form of the drawing (long axis down).
    QRectF verticalRect(Part part) const;
    QSizeF verticalSize() const;
    Part partAt(QPointF point) const;
    int valueAt(double along) const;

    int m_arrowsPosition = 0;
    QString m_arrowPosition;
    Part m_hitPart = NoPart;
    bool m_drawnPushed[2] = {false, false};
    double m_dragOffset = -1;
};

} // namespace kv::media
