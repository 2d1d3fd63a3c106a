/*
 * Shows either a spinning wheel of fading spokes or a ring of spokes filled up to a progress
 * value. The spokes are rendered once into m_content, and spinning only turns that image, so a
 * frame costs no path work. Setters store their value and then call the reload step it affects:
 * the image, the spin animation or the visibility. A property that changes the look of the spokes
 * therefore has to go through reloadIndicatorContent() to be seen.
 */
#include "ui/widgets/ZNProgressIndicator.h"

#include "platform/core/SystemLog.h"

#include <QPainter>
#include <QVariantAnimation>

#include <cmath>
#include <numbers>

ZNProgressIndicator::ZNProgressIndicator(QWidget *parent) : QWidget(parent)
{
    // Has to exist before the reload calls below, which use it without a null check.
    m_spin = new QVariantAnimation(this);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(1.0);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this] { update(); });
    reloadIndicatorContent();
    reloadAnimation();
    reloadVisibility();
}

void ZNProgressIndicator::setIndeterminate(bool indeterminate)
{
    // The flag is stored first, because setAnimates() redraws the spokes and decides visibility
    // from it.
    m_indeterminate = indeterminate;
    if (!indeterminate)
        setAnimates(false);
}

void ZNProgressIndicator::setProgress(double progress)
{
    // The test is negated so that NaN is refused as well.
    if (!(progress >= 0 && progress <= 1)) {
        kv::SystemLog::write(QStringLiteral(
            "Invalid `progress` property value: `progress` property needs to be between 0 and 1"));
        return;
    }
    m_progress = progress;
    // The indeterminate wheel does not depend on progress, so the value is just kept.
    if (!m_indeterminate)
        reloadIndicatorContent();
}

void ZNProgressIndicator::setAnimates(bool animates)
{
    m_animates = animates;
    reloadIndicatorContent();
    reloadAnimation();
    reloadVisibility();
}

void ZNProgressIndicator::setHideWhenStopped(bool hide)
{
    m_hideWhenStopped = hide;
    reloadVisibility();
}

void ZNProgressIndicator::setLengthOfLine(double length)
{
    if (!std::isfinite(length))
        return;
    m_lengthOfLine = length;
    reloadIndicatorContent();
}

void ZNProgressIndicator::setWidthOfLine(double width)
{
    if (!std::isfinite(width))
        return;
    m_widthOfLine = width;
    reloadIndicatorContent();
}

void ZNProgressIndicator::setInnerMargin(double margin)
{
    if (!std::isfinite(margin))
        return;
    m_innerMargin = margin;
    reloadIndicatorContent();
}

void ZNProgressIndicator::setNumberOfLines(quint64 lines)
{
    // The count divides the full turn and the fade of the spokes, so it must not be zero.
    if (lines == 0) {
        kv::SystemLog::write(QStringLiteral("ZNProgressIndicator: numberOfLines 0 refused"));
        return;
    }
    m_numberOfLines = lines;
    reloadIndicatorContent();
    reloadAnimation();
}

void ZNProgressIndicator::setAnimationDuration(double seconds)
{
    // The duration is a divisor in angleAtTime(), so zero, negative and non-finite values are
    // dropped.
    if (!(seconds > 0) || !std::isfinite(seconds))
        return;
    m_animationDuration = seconds;
    reloadAnimation();
}

void ZNProgressIndicator::setSteppedAnimation(bool stepped)
{
    m_steppedAnimation = stepped;
    reloadAnimation();
}

void ZNProgressIndicator::setColor(const QColor &color)
{
    m_color = color.isValid() ? color : QColor(Qt::black);
    reloadIndicatorContent();
}

std::vector<ZNProgressIndicator::Spoke> ZNProgressIndicator::spokes() const
{
    std::vector<Spoke> result;
    const double w = width();
    const double h = height();
    if (w <= 0 || h <= 0)
        return result;
    QPainterPath base;
    const double radius = m_widthOfLine / 2;
    // In y-up coordinates this upright bar lies below the centre, its near end m_innerMargin away
    // from it. The half turn in spokeAt() brings spoke 0 to the top.
    base.addRoundedRect(QRectF(w / 2 - m_widthOfLine / 2, h / 2 - m_innerMargin - m_lengthOfLine, m_widthOfLine,
                               m_lengthOfLine),
                        radius, radius);
    const ZNPathRef basePath = std::make_shared<const QPainterPath>(base);
    const quint64 n = m_numberOfLines;
    const QPointF centre(w / 2, h / 2);
    auto spokeAt = [&](quint64 i) {
        // Angles grow counter-clockwise, so spoke i sits i/n of a turn to the left of the top.
        const float angle = static_cast<float>(std::numbers::pi + double(i) * 2 * std::numbers::pi / double(n));
        return zn_rotatedBezierPath(basePath, angle, centre);
    };
    if (m_indeterminate) {
        for (quint64 i = 0; i < n; ++i) {
            QColor color = m_color;
            // Spoke 0 is opaque and the others fade counter-clockwise: with 12 spokes, number 3
            // has alpha 0.75 and number 11 about 0.08. As the wheel turns clockwise, the faint
            // ones trail.
            color.setAlphaF(static_cast<float>(1.0 - double(i) / double(n)));
            result.push_back(Spoke{static_cast<int>(i), spokeAt(i), color});
        }
    } else {
        // Counting down from n fills the ring clockwise from the top, since spoke n coincides with
        // spoke 0. With 12 spokes and progress 0.25, k is 9 and spokes 12, 11 and 10 are drawn;
        // progress 0 draws none and 1 draws all 12.
        const double k = std::round(double(n) - double(n) * m_progress);
        for (double i = double(n); i > k; i -= 1)
            result.push_back(Spoke{static_cast<int>(i), spokeAt(static_cast<quint64>(i)), m_color});
    }
    return result;
}

QImage ZNProgressIndicator::progressImage() const
{
    // A zero width or height gives a null image, which paintEvent() skips.
    const QSize size(std::max(0, width()), std::max(0, height()));
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (size.isEmpty())
        return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The spokes are laid out with y growing upward; the image grows downward.
    painter.setTransform(QTransform(1, 0, 0, -1, 0, size.height()));
    for (const Spoke &spoke : spokes())
        painter.fillPath(*spoke.path, spoke.color);
    return image;
}

double ZNProgressIndicator::angleAtTime(double seconds) const
{
    const double duration = m_animationDuration;
    // The result of fmod takes the sign of the time, so a negative phase is moved up by one turn.
    double phase = std::fmod(seconds, duration) / duration;
    if (phase < 0)
        phase += 1;
    if (m_steppedAnimation) {
        // Each of the n angles holds for 1/n of a turn's time.
        const double n = double(m_numberOfLines);
        // With 12 lines and a duration of 1 s, time 0.3 gives 3.6, so step 3 and an angle of -π/2.
        // The cap covers a phase that rounds up to exactly 1.
        const double step = std::min(std::floor(phase * n), n - 1);
        return -std::numbers::pi * (2 / n) * step;
    }
    return -2 * std::numbers::pi * phase;
}

double ZNProgressIndicator::currentAngle() const
{
    if (!isSpinning())
        return 0;
    // The time runs on across loops and is reduced by the exact duration, so the whole
    // milliseconds used for the timer do not matter to the angle.
    return angleAtTime(m_spin->currentTime() / 1000.0);
}

bool ZNProgressIndicator::isSpinning() const
{
    return m_spin->state() == QAbstractAnimation::Running;
}

void ZNProgressIndicator::reloadIndicatorContent()
{
    m_content = progressImage();
    update();
}

void ZNProgressIndicator::reloadAnimation()
{
    // Stopping first means that a change made while spinning starts again from angle 0.
    m_spin->stop();
    // At least 1 ms, because a very short duration would round to 0.
    m_spin->setDuration(std::max(1, static_cast<int>(std::lround(m_animationDuration * 1000))));
    if (m_animates)
        m_spin->start();
    update();
}

void ZNProgressIndicator::reloadVisibility()
{
    // A determinate indicator stays visible when not animating, since it still has progress to
    // show. Showing again requires an earlier explicit show or hide: a new widget also reports
    // itself hidden, and must not pop up before its owner shows it.
    const bool hide = m_hideWhenStopped && !m_animates && m_indeterminate;
    if (hide)
        setHidden(true);
    else if (testAttribute(Qt::WA_WState_ExplicitShowHide) && isHidden())
        setHidden(false);
}

void ZNProgressIndicator::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // The image has the widget's size and is turned about its centre, so an old one would be off
    // centre.
    reloadIndicatorContent();
}

void ZNProgressIndicator::paintEvent(QPaintEvent *)
{
    if (m_content.isNull())
        return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QPointF centre(width() / 2.0, height() / 2.0);
    painter.translate(centre);
    // A negative angle turns clockwise on screen; Qt's rotate() turns clockwise for positive
    // degrees because its y axis points down.
    painter.rotate(-currentAngle() * 180 / std::numbers::pi);
    painter.translate(-centre);
    painter.drawImage(QPointF(0, 0), m_content);
}
