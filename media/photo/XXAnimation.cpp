/*
 * Steps a progress from 0 to 1 with a QVariantAnimation and passes it to the delegate, which can
 * refuse the start, hears the values while the run lasts and is told when it ends.
 */
#include "media/photo/XXAnimation.h"

namespace kv::media {

XXAnimation::XXAnimation(QObject *parent) : QObject(parent)
{
    m_animation.setStartValue(0.0);
    m_animation.setEndValue(1.0);
    m_animation.setDuration(240);
    connect(&m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        if (m_running)
            setCurrentProgress(float(value.toDouble()));
    });
    connect(&m_animation, &QVariantAnimation::finished, this, [this] {
        if (!m_running)
            return;
        if (m_progress < 1.0f)
            setCurrentProgress(1.0f);
        // Cleared before the delegate is told, so isAnimating() is already false inside
        // animationDidEnd.
        m_running = false;
        if (m_delegate)
            m_delegate->animationDidEnd(this);
    });
}

void XXAnimation::startAnimation()
{
    if (m_running)
        return;
    if (m_delegate && !m_delegate->animationShouldStart(this))
        return;
    // Set before start(), which can emit a value at once; the handler drops values while this is
    // false.
    m_running = true;
    m_progress = 0;
    m_animation.start();
}

void XXAnimation::setCurrentProgress(float progress)
{
    m_progress = progress;
    if (m_delegate)
        m_delegate->animationProgressDidChanged(this, progress);
}

void XXAnimation::finish()
{
    if (m_running)
        m_animation.setCurrentTime(m_animation.duration()); // emits finished
}

} // namespace kv::media
