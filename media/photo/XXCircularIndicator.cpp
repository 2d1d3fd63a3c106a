#include "media/photo/XXCircularIndicator.h"

#include <QPainter>
#include <QPen>
#include <QVariantAnimation>

#include <numbers>

namespace kv::media {

XXCircularIndicator::XXCircularIndicator(QWidget *parent)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_animation = new QVariantAnimation(this);
    m_animation->setDuration(kStepMs);
    m_animation->setEasingCurve(QEasingCurve::Linear);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_presentationAngle = value.toDouble();
        update();
    });
    // Each step hands over to the next until stopped; a stop removes the step first, so
    // this sees no finish then.
    connect(m_animation, &QVariantAnimation::finished, this, [this] {
        if (!m_stop)
            step();
    });
}

XXCircularIndicator::~XXCircularIndicator()
{
    m_stop = true;
    m_animation->stop();
}

bool XXCircularIndicator::isSpinning() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void XXCircularIndicator::startAnimation()
{
    m_stop = false;
    step();
}

void XXCircularIndicator::stopAnimation()
{
    m_stop = true;
    m_animation->stop();
    // Without its animation the ring stands unrotated again.
    m_presentationAngle = 0.0;
    update();
}

void XXCircularIndicator::step()
{
    const double from = m_rotateValue;
    m_rotateValue -= std::numbers::pi / 2;
    m_animation->stop();
    m_animation->setStartValue(from);
    m_animation->setEndValue(m_rotateValue);
    m_presentationAngle = from;
    m_animation->start();
}

void XXCircularIndicator::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double s = m_squarewidth;
    // The ring's square is centred on the view; a y-up angle turns the other way on screen.
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(-m_presentationAngle * 180.0 / std::numbers::pi);
    const double radius = (s - 6) / 2;
    QPen pen(circleColor(), 3.0);
    pen.setCapStyle(Qt::FlatCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // From three o'clock counter-clockwise over 70 % of the circle: open over the rest.
    painter.drawArc(QRectF(-radius, -radius, 2 * radius, 2 * radius), 0, qRound(m_progress * 360 * 16));
}

} // namespace kv::media
