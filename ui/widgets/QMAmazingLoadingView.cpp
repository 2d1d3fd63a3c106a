/*
 * Draws one of three layered loading animations and fades it out when stopped. Starting builds a
 * tree of layers under m_root if none stands and runs one looping clock. A tick only asks for a
 * repaint, and painting works out the state of the layers from the clock's time. Stopping fades
 * the opacity effect, and the end of that fade clears the tree and pauses the clock. Type, tint
 * and size are read when the tree is built, so a change made while it stands shows only after the
 * next build.
 */
#include "ui/widgets/QMAmazingLoadingView.h"

#include "platform/core/SystemLog.h"
#include "ui/widgets/QMAmazingLoadingMusicsAnimation.h"
#include "ui/widgets/QMAmazingLoadingSkypeAnimation.h"
#include "ui/widgets/QMAmazingLoadingStarAnimation.h"

#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QVariantAnimation>

#include <cmath>

namespace {

// Every animation's period (4 s, 0.8 s, 0.8 s there and back, 1 s) divides one minute, so
// a clock that loops every minute never shows a seam.
constexpr int kClockLoopMs = 60000;

// Multiplies channel by channel, alpha included, so alpha 0.5 by alpha 0.8 gives 0.4. An invalid
// `by` stands for no tint.
QColor multiplied(const QColor &color, const QColor &by)
{
    if (!by.isValid())
        return color;
    return QColor::fromRgbF(color.redF() * by.redF(), color.greenF() * by.greenF(), color.blueF() * by.blueF(),
                            color.alphaF() * by.alphaF());
}

} // namespace

QColor QMAmazingLoadingView::defaultLoadingTintColor()
{
    return QColor::fromRgbF(0.049f, 0.849f, 1.0f, 1.0f);
}

QMAmazingLoadingView::QMAmazingLoadingView(unsigned type, QWidget *parent)
    : QMAmazingLoadingView(type, defaultLoadingTintColor(), kDefaultSize, parent)
{
}

QMAmazingLoadingView::QMAmazingLoadingView(unsigned type, const QColor &loadingTintColor, QWidget *parent)
    : QMAmazingLoadingView(type, loadingTintColor, kDefaultSize, parent)
{
}

QMAmazingLoadingView::QMAmazingLoadingView(unsigned type, const QColor &loadingTintColor, double size,
                                           QWidget *parent)
    : QWidget(parent), m_type(type), m_loadingTintColor(loadingTintColor), m_size(kDefaultSize)
{
    // m_size already holds the default, so a value that setSize() refuses leaves the view at 60.
    setSize(size);
    m_clock = new QVariantAnimation(this);
    m_clock->setStartValue(0.0);
    m_clock->setEndValue(1.0);
    m_clock->setDuration(kClockLoopMs);
    m_clock->setLoopCount(-1);
    // The animated value itself is not used: it only triggers repaints, while the time is read
    // from the clock in presentationTime().
    connect(m_clock, &QVariantAnimation::valueChanged, this, [this] { update(); });
    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(1.0);
    setGraphicsEffect(m_opacity);
    setupFadeOutState();
}

QMAmazingLoadingView::~QMAmazingLoadingView() = default;

void QMAmazingLoadingView::setSize(double size)
{
    if (!std::isfinite(size) || size < 0) {
        kv::SystemLog::write(QStringLiteral("QMAmazingLoadingView: size %1 refused").arg(size));
        return;
    }
    m_size = size;
}

void QMAmazingLoadingView::setBackgroundColor(const QColor &)
{
    kv::SystemLog::write(QStringLiteral("请不要设置View的背景颜色，请使用setBackgroundTintColor:方法"));
}

std::unique_ptr<QMAmazingLoadingAnimationProtocol>
QMAmazingLoadingView::amazingLoadingAnimationForAnimationType(unsigned type)
{
    switch (type) {
    case 0:
        return std::make_unique<QMAmazingLoadingStarAnimation>();
    case 1:
        return std::make_unique<QMAmazingLoadingMusicsAnimation>();
    case 2:
        return std::make_unique<QMAmazingLoadingSkypeAnimation>();
    default:
        return nullptr;
    }
}

void QMAmazingLoadingView::startAnimating()
{
    if (m_animating)
        return;
    // A start during the fade of an earlier stop keeps the drawing: the fade's end must not
    // clear what now runs again.
    if (m_fadeOut && m_fadeOut->state() == QAbstractAnimation::Running) {
        // Stopping a fade before its end does not emit finished(), so animationDidStop() is not
        // run and the opacity has to be put back here.
        m_fadeOut->stop();
        m_opacity->setOpacity(1.0);
    }
    // After an interrupted fade the layers are still here and the clock is still running, so the
    // motion carries on without a restart.
    if (m_root.sublayers.empty())
        setupAnimation();
    setupNormalState();
    m_animating = true;
}

void QMAmazingLoadingView::setupAnimation()
{
    m_root.removeAllSublayers();
    // The builder is destroyed when this function returns, so whatever it sets up has to live on
    // in the layers under m_root. An unknown type gives null and leaves the tree empty.
    std::unique_ptr<QMAmazingLoadingAnimationProtocol> animation = amazingLoadingAnimationForAnimationType(m_type);
    // Has to come before the build: types 0 and 1 replace m_size with 200 and 60, so a size given
    // by the caller counts only for other types.
    setupAmazingLoadingSizeWithAnimationType(m_type);
    if (animation) {
        setupFadeOutState();
        // The view's bounds are read once, at build time, so the view needs its final size before
        // it starts.
        m_root.setFrame(QRectF(0, 0, width(), height()));
        animation->configureAnimationInLayer(m_root, QSizeF(m_size, m_size), m_loadingTintColor);
        // The new layers' animations begin now.
        m_clock->stop();
    }
}

void QMAmazingLoadingView::setupAmazingLoadingSizeWithAnimationType(unsigned type)
{
    if (type == 0)
        m_size = 200;
    else if (type == 1)
        m_size = 60;
}

void QMAmazingLoadingView::setupNormalState()
{
    m_root.backgroundColor = m_backgroundTintColor;
    m_speed = 1.0;
    m_root.opacity = 1.0;
    // A fresh build leaves the clock stopped, so start() counts from zero. With an unknown type
    // nothing stops the clock, so a second start finds it paused and resumes it. A clock still
    // running after an interrupted fade is left alone.
    if (m_clock->state() == QAbstractAnimation::Paused)
        m_clock->resume();
    else if (m_clock->state() == QAbstractAnimation::Stopped)
        m_clock->start();
    update();
}

void QMAmazingLoadingView::setupFadeOutState()
{
    m_root.backgroundColor = Qt::transparent;
    m_root.removeAllSublayers();
    m_speed = 0;
    // Pausing ends the ticks, and with them the repaints, while there is nothing to draw.
    if (m_clock && m_clock->state() == QAbstractAnimation::Running)
        m_clock->pause();
    update();
}

void QMAmazingLoadingView::stopAnimating()
{
    if (!m_animating)
        return;
    // The clock is not touched here, so the drawing keeps moving while it fades. Since m_animating
    // goes false at once, a new start can cut in before the fade ends.
    QPropertyAnimation *fade = fadeOutAnimation();
    fade->stop();
    fade->start();
    m_animating = false;
}

QPropertyAnimation *QMAmazingLoadingView::fadeOutAnimation()
{
    if (!m_fadeOut) {
        m_fadeOut = fadeAnimationWithOpacity(0.0);
        // Connected only when the fade is created; connecting on each stop would run the clean-up
        // several times per fade.
        connect(m_fadeOut, &QAbstractAnimation::finished, this, [this] { animationDidStop(true); });
    }
    return m_fadeOut;
}

QPropertyAnimation *QMAmazingLoadingView::fadeAnimationWithOpacity(double opacity)
{
    // No start value is set, so Qt takes the opacity found when the animation leaves the stopped
    // state.
    auto *fade = new QPropertyAnimation(m_opacity, "opacity", this);
    fade->setDuration(kFadeDurationMs);
    fade->setEndValue(opacity);
    return fade;
}

void QMAmazingLoadingView::animationDidStop(bool)
{
    setupFadeOutState();
    // The fade is not kept once it ends: the cleared view is drawn at full opacity again.
    m_opacity->setOpacity(1.0);
}

double QMAmazingLoadingView::presentationTime() const
{
    if (m_clock->state() == QAbstractAnimation::Stopped)
        return 0;
    return m_clock->currentLoopTime() / 1000.0;
}

double QMAmazingLoadingView::viewOpacity() const
{
    return m_opacity->opacity();
}

void QMAmazingLoadingView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The root goes through no drawLayer() call: it gives only its background, filled before the
    // flip, and its list of sublayers.
    if (m_root.backgroundColor.isValid() && m_root.backgroundColor.alpha() > 0)
        painter.fillRect(rect(), m_root.backgroundColor);
    // The drawing is laid out with y growing upward from the bottom edge.
    painter.setTransform(QTransform(1, 0, 0, -1, 0, height()));
    const double time = presentationTime();
    for (const auto &sublayer : m_root.sublayers)
        drawLayer(painter, *sublayer, time, QColor());
}

void QMAmazingLoadingView::drawLayer(QPainter &painter, const QMLayer &layer, double time,
                                     const QColor &multiply) const
{
    // A layer with no opacity is skipped together with everything below it.
    const QMLayer::Presentation p = layer.presentationAt(time);
    if (!p.visible)
        return;
    painter.save();
    // Each call acts on points before the transforms already set: they are scaled, then take the
    // layer's own transform, then move to its position. The origin is the layer's centre at this
    // stage, so scaling and turning happen about it.
    painter.translate(p.position);
    painter.setTransform(layer.transform * painter.transform());
    painter.scale(p.scale, p.scale);
    painter.setOpacity(painter.opacity() * std::clamp(p.opacity, 0.0, 1.0));
    const QSizeF b = layer.boundsSize;
    const QRectF local(-b.width() / 2, -b.height() / 2, b.width(), b.height());
    if (layer.backgroundColor.isValid() && layer.backgroundColor.alpha() > 0) {
        QPainterPath shape;
        shape.addRoundedRect(local, layer.cornerRadius, layer.cornerRadius);
        painter.fillPath(shape, multiplied(layer.backgroundColor, multiply));
    }
    if (layer.kind == QMLayer::Kind::Text && !layer.string.isEmpty()) {
        painter.save();
        painter.scale(1, -1); // text stands upright
        QFont font(QStringLiteral("Arial"));
        font.setItalic(true);
        font.setPixelSize(std::max(1, static_cast<int>(layer.fontSize)));
        painter.setFont(font);
        painter.setPen(multiplied(layer.foregroundColor, multiply));
        // The second flip mirrors the box as well, so its top edge is at -local.bottom(): a box 40
        // high runs from -20 down to 20.
        painter.drawText(QRectF(local.x(), -local.bottom(), local.width(), local.height()),
                         Qt::AlignHCenter | Qt::AlignTop, layer.string);
        painter.restore();
    }
    // From here the origin is the minimum corner of the bounds, where sublayer positions start.
    // The clip comes after the background and text, so it limits only sublayers.
    painter.translate(local.topLeft());
    if (layer.masksToBounds)
        painter.setClipRect(QRectF(QPointF(0, 0), b), Qt::IntersectClip);
    if (layer.kind == QMLayer::Kind::Replicator) {
        // Tints of nested replicators multiply. If only one is valid it is used as it stands; if
        // none is, the sublayers keep their own colours.
        const QColor instanceMultiply = multiply.isValid() && layer.instanceColor.isValid()
                                            ? multiplied(layer.instanceColor, multiply)
                                            : (layer.instanceColor.isValid() ? layer.instanceColor : multiply);
        // Instance i gets instanceTransform applied i times and runs i * instanceDelay behind.
        // With a delay of 0.1 at time 0.25, instances 0 to 2 are at 0.25, 0.15 and 0.05; instance
        // 3 is at -0.05, so its animations have not begun and it shows its resting values.
        QTransform instance;
        for (int i = 0; i < layer.instanceCount; ++i) {
            painter.save();
            painter.setTransform(instance * painter.transform());
            for (const auto &sublayer : layer.sublayers)
                drawLayer(painter, *sublayer, time - i * layer.instanceDelay, instanceMultiply);
            painter.restore();
            instance = layer.instanceTransform * instance;
        }
    } else {
        for (const auto &sublayer : layer.sublayers)
            drawLayer(painter, *sublayer, time, multiply);
    }
    painter.restore();
}
