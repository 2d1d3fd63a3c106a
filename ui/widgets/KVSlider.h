#pragma once

#include <QColor>
#include <QRectF>
#include <QWidget>

#include <functional>

// The media windows' slider: a flat track, a selected part growing from one end to the
// value, an optional cached part and a round knob that grows under the pointer. Horizontal
// (from the left) or vertical (from the bottom). The parts are kept as frames in points and
// painted; the slider's own coordinates run from the top-left corner.
class KVSlider : public QWidget
{
    Q_OBJECT

public:
    struct Part
    {
        bool exists = false;
        QRectF frame;
        QColor backgroundColor;
        double cornerRadius = 0;
        double borderWidth = 0;
        QColor borderColor; // invalid: no border
    };

    // As the sliders laid out in interface files start: no cached part until a cache value
    // is set.
    explicit KVSlider(QWidget *parent = nullptr);
    // As a slider made in code starts: at the frame, with an empty cached part when the
    // frame has a height.
    KVSlider(const QRect &frame, QWidget *parent);

    float value() const { return m_value; }
    // Refuses values outside minValue..maxValue (and NaN); snaps to either end within 0.01.
    void setValue(float value);
    float cacheValue() const { return m_cacheValue; }
    void setCacheValue(float value);
    float minValue() const { return m_minValue; }
    void setMinValue(float value);
    float maxValue() const { return m_maxValue; }
    // maxValue divides every mapping: 0 or less is refused with a log line.
    void setMaxValue(float value);
    bool isVertical() const { return m_vertical; }
    void setIsVertical(bool vertical) { m_vertical = vertical; }
    bool isDragged() const { return m_dragged; }
    bool enable() const { return m_enable; }
    void setEnable(bool enable) { m_enable = enable; }

    QColor selectColor() const { return m_selectColor; }
    void setSelectColor(const QColor &color);
    QColor unSelectColor() const { return m_unSelectColor; }
    void setUnSelectColor(const QColor &color);
    QColor cachColor() const { return m_cachColor; }
    void setCachColor(const QColor &color);
    QColor valueColor() const { return m_valueColor; }
    void setValueColor(const QColor &color);

    using ChangeValueBlock = std::function<void(float)>;
    void setChangeValueBlock(ChangeValueBlock block) { m_changeValueBlock = std::move(block); }

    void updatePadding(double padding);

    const Part &unSelectView() const { return m_track; }
    const Part &cacheView() const { return m_cache; }
    const Part &selectView() const { return m_select; }
    const Part &valueView() const { return m_knob; }
    double padding() const { return m_padding; }
    double dotHeight() const { return m_dotHeight; }

    void layout();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    double length() const;
    double thickness() const;
    float valueAt(QPointF point) const;
    QRectF knobHitRect() const;
    bool inTrackBand(QPointF point) const;
    double across(QPointF point) const;
    void mouseMoved(QPointF point);
    void mouseExited(QPointF point);
    void setKnobSize(double size);
    void colourPart(QColor &stored, Part &part, const QColor &color);
    void report();

    float m_value = 0;
    float m_cacheValue = 0;
    float m_minValue = 0;
    float m_maxValue = 100;
    bool m_vertical = false;
    bool m_dragged = false;
    bool m_enable = true;
    QColor m_selectColor;
    QColor m_unSelectColor;
    QColor m_cachColor;
    QColor m_valueColor;
    ChangeValueBlock m_changeValueBlock;

    double m_padding = 4;
    double m_dotHeight = 6;
    double m_defaultDocHeight = 6;
    double m_hoverDocHeight = 10;

    Part m_track;
    Part m_cache;
    Part m_select;
    Part m_knob;
};
