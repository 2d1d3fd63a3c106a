#include "ui/widgets/ZNSwitch.h"

#include "platform/core/SystemLog.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QStyleHints>
#include <QVariantAnimation>

namespace {

const char *const kPropagateName = "ZNSwitch::propagateValue";

QEasingCurve overshootCurve()
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(QPointF(0.25, 1.5), QPointF(0.5, 1.0), QPointF(1.0, 1.0));
    return curve;
}

// The check box that assistive technology sees.
class ZNSwitchAccessible final : public QAccessibleWidget, public QAccessibleValueInterface
{
public:
    explicit ZNSwitchAccessible(ZNSwitch *sw) : QAccessibleWidget(sw, QAccessible::CheckBox) {}

    ZNSwitch *switchView() const { return static_cast<ZNSwitch *>(widget()); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        if (type == QAccessible::ValueInterface)
            return static_cast<QAccessibleValueInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.checkable = true;
        s.checked = switchView()->checked();
        s.disabled = !switchView()->isEnabled();
        return s;
    }

    int childCount() const override { return 0; }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (!names.contains(pressAction()))
            names << pressAction();
        return names;
    }

    void doAction(const QString &actionName) override
    {
        if (actionName == pressAction())
            switchView()->accessibilityPress();
        else
            QAccessibleWidget::doAction(actionName);
    }

    QVariant currentValue() const override { return switchView()->checked() ? 1 : 0; }
    void setCurrentValue(const QVariant &value) override { switchView()->accessibilitySetValue(value.toBool()); }
    QVariant maximumValue() const override { return 1; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 1; }
};

QAccessibleInterface *switchAccessibleFactory(const QString &className, QObject *object)
{
    if (className == QLatin1String("ZNSwitch") && object && object->isWidgetType())
        return new ZNSwitchAccessible(static_cast<ZNSwitch *>(object));
    return nullptr;
}

} // namespace

ZNSwitch::ZNSwitch(QWidget *parent) : QWidget(parent)
{
    static const bool factoryInstalled = [] {
        QAccessible::installFactory(switchAccessibleFactory);
        return true;
    }();
    Q_UNUSED(factoryInstalled);

    // Keyboard focus follows the platform's full-keyboard-access setting.
    const bool fullKeyboardAccess = QGuiApplication::styleHints()->tabFocusBehavior() == Qt::TabFocusAllControls;
    setFocusPolicy(fullKeyboardAccess ? Qt::StrongFocus : Qt::ClickFocus);
    setAttribute(Qt::WA_OpaquePaintEvent, false);

    m_knobAnimation = new QVariantAnimation(this);
    m_knobAnimation->setDuration(kAnimationDurationMs);
    connect(m_knobAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setKnobFrame(value.toRectF()); });
    m_colorAnimation = new QVariantAnimation(this);
    m_colorAnimation->setDuration(kAnimationDurationMs);
    connect(m_colorAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setTrackColor(value.value<QColor>()); });

    m_trackColor = offColor();
    reloadLayerSize();
    reloadLayer();
}

ZNSwitch::~ZNSwitch() = default;

QColor ZNSwitch::onColor()
{
    return QColor::fromRgbF(58 / 255.0f, 151 / 255.0f, 245 / 255.0f, 1.0f);
}

QColor ZNSwitch::offColor()
{
    return QColor::fromRgbF(0.8f, 0.8f, 0.8f, 1.0f);
}

void ZNSwitch::setChecked(bool checked)
{
    if (checked != m_checked) {
        m_checked = checked;
        propagateValue(QVariant(checked), QStringLiteral("checked"));
    }
    reloadLayer();
}

void ZNSwitch::setEnabled(bool enabled)
{
    m_enabled = enabled;
    reloadLayer();
}

QRectF ZNSwitch::rectForKnob() const
{
    const double W = width();
    const double H = height();
    const double w = (W - 2) / (m_active ? kDecreasedGoldenRatio : kGoldenRatio);
    const double h = knobHeightForSize(QSizeF(W, H));
    const bool left = (!m_dragged && !m_checked) || (m_dragged && !m_draggingTowardsOn);
    const double x = left ? 1 : W - w - 1;
    // One point from the bottom, as from the top: the knob is centred across the track.
    return QRectF(x, 1, w, h);
}

void ZNSwitch::setKnobFrame(const QRectF &frame)
{
    m_knobFrame = frame;
    update();
}

void ZNSwitch::setTrackColor(const QColor &color)
{
    m_trackColor = color;
    update();
}

void ZNSwitch::reloadLayer()
{
    const bool on = (m_dragged && m_draggingTowardsOn) || (!m_dragged && m_checked);
    const QColor color = on ? onColor() : offColor();
    m_colorAnimation->stop();
    if (color != m_trackColor) {
        m_colorAnimation->setEasingCurve(m_dragged ? QEasingCurve(QEasingCurve::Linear) : overshootCurve());
        m_colorAnimation->setStartValue(m_trackColor);
        m_colorAnimation->setEndValue(color);
        m_colorAnimation->start();
    }
    const QRectF target = rectForKnob();
    m_knobAnimation->stop();
    if (target != m_knobFrame) {
        m_knobAnimation->setEasingCurve(m_dragged ? QEasingCurve(QEasingCurve::Linear) : overshootCurve());
        m_knobAnimation->setStartValue(m_knobFrame);
        m_knobAnimation->setEndValue(target);
        m_knobAnimation->start();
    }
    update();
}

void ZNSwitch::reloadLayerSize()
{
    m_knobAnimation->stop();
    setKnobFrame(rectForKnob());
}

void ZNSwitch::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    reloadLayerSize();
}

void ZNSwitch::paintEvent(QPaintEvent *)
{
    const QRectF bounds(rect());
    if (bounds.isEmpty())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(rootOpacity());
    QPainterPath track;
    const double radius = bounds.height() / 2;
    track.addRoundedRect(bounds, radius, radius);
    painter.fillPath(track, m_trackColor);
    // The border is drawn in the track colour, one point wide inside the edge.
    QPainterPath border;
    border.addRoundedRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
    painter.strokePath(border, QPen(m_trackColor, kBorderLineWidth));

    const QRectF knob = m_knobFrame;
    const double knobRadius = knob.height() / 2;
    // Drop shadow two points below, faint.
    QPainterPath shadow;
    shadow.addRoundedRect(knob.translated(0, 2), knobRadius, knobRadius);
    painter.fillPath(shadow, QColor(0, 0, 0, 77));
    QPainterPath face;
    face.addRoundedRect(knob, knobRadius, knobRadius);
    painter.fillPath(face, Qt::white);

    if (hasFocus()) {
        // The focus ring follows the switch's outline: a rounded rectangle of the bounds
        // with both radii half the height.
        painter.setOpacity(1.0);
        QPainterPath ring;
        ring.addRoundedRect(bounds.adjusted(1, 1, -1, -1), radius - 1, radius - 1);
        QColor highlight = palette().color(QPalette::Highlight);
        highlight.setAlphaF(0.6f);
        painter.strokePath(ring, QPen(highlight, 2));
    }
}

void ZNSwitch::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void ZNSwitch::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

void ZNSwitch::mousePressEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_enabled)
        return;
    m_active = true;
    reloadLayer();
}

void ZNSwitch::mouseMoveEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_enabled || event->buttons() == Qt::NoButton)
        return;
    m_dragged = true;
    m_draggingTowardsOn = event->position().x() >= width() / 2.0;
    reloadLayer();
}

void ZNSwitch::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_enabled)
        return;
    m_active = false;
    const bool before = m_checked;
    const bool next = m_dragged ? m_draggingTowardsOn : !m_checked;
    setChecked(next);
    if (m_checked != before)
        invokeTargetAction();
    m_dragged = false;
    m_draggingTowardsOn = false;
    reloadLayer();
}

void ZNSwitch::moveLeft()
{
    if (m_checked) {
        setChecked(false);
        invokeTargetAction();
    }
}

void ZNSwitch::moveRight()
{
    if (!m_checked) {
        setChecked(true);
        invokeTargetAction();
    }
}

bool ZNSwitch::performKeyEquivalent(QKeyEvent *event)
{
    if (!event || !hasFocus() || event->key() != Qt::Key_Space)
        return false;
    setChecked(!m_checked);
    invokeTargetAction();
    return true;
}

void ZNSwitch::keyPressEvent(QKeyEvent *event)
{
    if (performKeyEquivalent(event)) {
        event->accept();
        return;
    }
    switch (event->key()) {
    case Qt::Key_Left:
        moveLeft();
        event->accept();
        return;
    case Qt::Key_Right:
        moveRight();
        event->accept();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void ZNSwitch::accessibilityPress()
{
    setChecked(!m_checked);
    invokeTargetAction();
}

void ZNSwitch::accessibilitySetValue(bool value)
{
    const bool before = m_checked;
    setChecked(value);
    if (m_checked != before)
        invokeTargetAction();
}

void ZNSwitch::invokeTargetAction()
{
    if (!m_targetAction.action.isEmpty())
        m_targetAction.send(this);
}

void ZNSwitch::bind(const QString &binding, const ZNSwitchBinding &info)
{
    if (binding.isEmpty()) {
        kv::SystemLog::write(QStringLiteral("Invalid parameter not satisfying: binding != nil"));
        return;
    }
    m_bindings[binding] = info;
}

void ZNSwitch::unbind(const QString &binding)
{
    m_bindings.erase(binding);
}

void ZNSwitch::propagateValue(const QVariant &value, const QString &binding)
{
    if (binding.isEmpty()) {
        kv::SystemLog::write(QStringLiteral("Invalid parameter not satisfying: binding != nil"));
        return;
    }
    const auto found = m_bindings.find(binding);
    if (found == m_bindings.end())
        return;
    const ZNSwitchBinding &info = found->second;
    QVariant newValue = value;
    if (info.valueTransformer) {
        if (info.valueTransformer->allowsReverseTransformation && info.valueTransformer->reverseTransformedValue) {
            newValue = info.valueTransformer->reverseTransformedValue(value);
        } else {
            kv::SystemLog::write(QStringLiteral("WARNING: binding \"%1\" has value transformer, but it doesn't allow "
                                                "reverse transformations in %2")
                                     .arg(binding, QLatin1String(kPropagateName)));
        }
    }
    if (!info.observedObject) {
        kv::SystemLog::write(QStringLiteral("ERROR: NSObservedObjectKey was nil for binding \"%1\" in %2")
                                 .arg(binding, QLatin1String(kPropagateName)));
        return;
    }
    if (info.observedKeyPath.isEmpty()) {
        kv::SystemLog::write(QStringLiteral("ERROR: NSObservedKeyPathKey was nil for binding \"%1\" in %2")
                                 .arg(binding, QLatin1String(kPropagateName)));
        return;
    }
    info.observedObject->setProperty(info.observedKeyPath.constData(), newValue);
}
