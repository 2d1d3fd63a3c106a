#pragma once

#include "ui/widgets/KVTargetAction.h"

#include <QColor>
#include <QPointer>
#include <QRectF>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>

class QVariantAnimation;

// Where a switch's binding writes its state: a property of an object, through an optional
// transformer that may or may not turn values back.
struct ZNSwitchBinding
{
    struct Transformer
    {
        bool allowsReverseTransformation = false;
        std::function<QVariant(const QVariant &)> reverseTransformedValue;
    };

    QPointer<QObject> observedObject;
    QByteArray observedKeyPath;
    std::optional<Transformer> valueTransformer;
};

// An on/off switch: a rounded track, grey when off and blue when on, and a white knob that
// slides between the ends. Toggles on a click, follows a drag, answers space and the arrow
// keys, sends its action when the user changes it, writes "checked" back through its
// binding and presents itself to accessibility as a check box.
//
// Its enabled state is its own: a disabled switch still takes keys and the accessibility
// press, so it never disables the widget underneath.
class ZNSwitch : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QRectF knobFrame READ knobFrame WRITE setKnobFrame)
    Q_PROPERTY(QColor trackColor READ trackColor WRITE setTrackColor)

public:
    static constexpr double kBorderLineWidth = 1;
    static constexpr double kGoldenRatio = 1.6180340051651;
    static constexpr double kDecreasedGoldenRatio = 1.38;
    static constexpr int kAnimationDurationMs = 400;

    explicit ZNSwitch(QWidget *parent = nullptr);
    ~ZNSwitch() override;

    bool checked() const { return m_checked; }
    void setChecked(bool checked);
    bool isEnabled() const { return m_enabled; }
    void setEnabled(bool enabled);

    void setTarget(QObject *target) { m_targetAction.target = target; }
    QObject *target() const { return m_targetAction.target.data(); }
    void setAction(const QByteArray &action) { m_targetAction.action = action; }
    QByteArray action() const { return m_targetAction.action; }

    bool isActive() const { return m_active; }
    bool hasDragged() const { return m_dragged; }
    bool isDraggingTowardsOn() const { return m_draggingTowardsOn; }

    static QColor onColor();
    static QColor offColor();

    // The knob's resting place for the current state, in points from the top-left.
    QRectF rectForKnob() const;
    static double knobHeightForSize(QSizeF size) { return size.height() - 2; }
    // What is drawn now (moving while an animation runs).
    QRectF knobFrame() const { return m_knobFrame; }
    QColor trackColor() const { return m_trackColor; }
    double rootOpacity() const { return m_enabled ? 1.0 : 0.5; }

    void bind(const QString &binding, const ZNSwitchBinding &info);
    void unbind(const QString &binding);
    void propagateValue(const QVariant &value, const QString &binding);

    void moveLeft();
    void moveRight();
    // Space toggles while the switch has the keyboard focus; answers whether it took the key.
    bool performKeyEquivalent(QKeyEvent *event);
    // The accessibility press: toggles and sends the action, enabled or not.
    void accessibilityPress();
    // The accessibility value: sets the state and sends the action when it changed.
    void accessibilitySetValue(bool value);

    void invokeTargetAction();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void setKnobFrame(const QRectF &frame);
    void setTrackColor(const QColor &color);
    void reloadLayer();
    void reloadLayerSize();

    bool m_checked = false;
    bool m_enabled = true;
    bool m_active = false;
    bool m_dragged = false;
    bool m_draggingTowardsOn = false;
    QRectF m_knobFrame;
    QColor m_trackColor;
    QVariantAnimation *m_knobAnimation = nullptr;
    QVariantAnimation *m_colorAnimation = nullptr;
    KVTargetAction m_targetAction;
    std::map<QString, ZNSwitchBinding> m_bindings;
};
