/*
 * Draws a backdrop and, over it, a stack of pictures that can each be turned about an anchor
 * point. Layer setters store a value and ask the desk to repaint; painting then reads each layer's
 * frame, anchor and current angle afresh. A layer holds its rotation step through a guarded
 * pointer even after the step has ended, so the angle on screen comes from that step until it is
 * removed. Layers work with y upwards, and painting converts to the widget's y-down coordinates.
 */
#include "media/music/XXMusicCoverDeskView.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>
#include <numbers>

namespace kv::media {

XXCoverLayer::XXCoverLayer(QWidget *desk, const QRectF &frame, const QPointF &anchorPoint)
    : QObject(desk), m_desk(desk), m_frame(frame), m_anchorPoint(anchorPoint)
{
}

QPointF XXCoverLayer::position() const
{
    // A frame at (10, 20) of 100 by 50 with anchor (0.5, 0.5) gives (60, 45).
    return {m_frame.x() + m_anchorPoint.x() * m_frame.width(), m_frame.y() + m_anchorPoint.y() * m_frame.height()};
}

void XXCoverLayer::setContents(const QImage &image)
{
    m_contents = image;
    m_desk->update();
}

void XXCoverLayer::setCornerRadius(double radius)
{
    m_cornerRadius = radius;
    m_desk->update();
}

void XXCoverLayer::setTransform(double angle)
{
    m_transform = angle;
    m_desk->update();
}

double XXCoverLayer::presentationAngle() const
{
    if (!m_animation)
        return m_transform;
    // Before its first frame the step shows where it starts; after its end, where it ended.
    if (m_animation->state() == QAbstractAnimation::Stopped)
        return m_animation->currentTime() >= m_animation->duration() ? m_animation->endValue().toDouble()
                                                                    : m_animation->startValue().toDouble();
    return m_animation->currentValue().toDouble();
}

QVariantAnimation *XXCoverLayer::addRotationAnimation(const QString &key, double from, double to, int durationMs,
                                                      StopBlock stopped)
{
    // A step under the same key is dropped first, so its end handler cannot fire after the new
    // step has begun.
    removeAnimationForKey(key);
    auto *animation = new QVariantAnimation(this);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(durationMs);
    QObject::connect(animation, &QVariantAnimation::valueChanged, m_desk, [desk = m_desk] { desk->update(); });
    // The layer is the receiver here, which is what lets removeAllAnimations cut this handler off
    // with disconnect(this).
    QObject::connect(animation, &QVariantAnimation::finished, this, [animation, stopped = std::move(stopped)] {
        if (stopped)
            stopped(animation, true);
    });
    m_animationKey = key;
    // Stored before start(), so code that runs from within start() already finds the step through
    // the layer.
    m_animation = animation;
    animation->start();
    m_desk->update();
    return animation;
}

QVariantAnimation *XXCoverLayer::animationForKey(const QString &key) const
{
    return key == m_animationKey ? m_animation.data() : nullptr;
}

void XXCoverLayer::removeAnimationForKey(const QString &key)
{
    if (key == m_animationKey)
        removeAllAnimations();
}

void XXCoverLayer::removeAllAnimations()
{
    if (!m_animation)
        return;
    // Taken away without a word: only a step that runs to its end chains the next one.
    QVariantAnimation *animation = m_animation;
    m_animation = nullptr;
    m_animationKey.clear();
    // Disconnecting comes before stop(), so stopping cannot reach the end handler.
    animation->disconnect(this);
    animation->stop();
    // Deletion waits for the event loop because the end handler may itself add the next step,
    // which removes this one while its signal is still being delivered.
    animation->deleteLater();
    m_desk->update();
}

XXMusicCoverDeskView::XXMusicCoverDeskView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    resize(kSide, kSide);
}

void XXMusicCoverDeskView::setBackdrop(const QImage &image)
{
    m_backdrop = image;
    update();
}

XXCoverLayer *XXMusicCoverDeskView::addSublayer(const QRectF &frame, const QPointF &anchorPoint)
{
    // The desk is the layer's QObject parent and deletes it; the list only refers to it and fixes
    // the painting order, later layers on top.
    auto *layer = new XXCoverLayer(this, frame, anchorPoint);
    m_sublayers.append(layer);
    update();
    return layer;
}

QPointF XXMusicCoverDeskView::toView(const QPointF &deskPoint) const
{
    // At a height of 408, desk point (204, 300) becomes view point (204, 108).
    return {deskPoint.x(), double(height()) - deskPoint.y()};
}

void XXMusicCoverDeskView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Drawn before the flip below, so it stays upright; it is stretched to the whole widget.
    if (!m_backdrop.isNull())
        painter.drawImage(QRectF(rect()), m_backdrop);
    // The layers' own frame: y upwards from the bottom edge.
    painter.translate(0, height());
    painter.scale(1, -1);
    for (const XXCoverLayer *layer : m_sublayers) {
        if (layer->contents().isNull())
            continue;
        const QRectF frame = layer->frame();
        const QPointF anchor = layer->anchorPoint();
        // Keeps this layer's rotation and clip from carrying over to the next one.
        painter.save();
        painter.translate(layer->position());
        painter.rotate(layer->presentationAngle() * 180.0 / std::numbers::pi);
        // The layer's bounds about its anchor point; its picture stands upright in them.
        const QRectF bounds(-anchor.x() * frame.width(), -anchor.y() * frame.height(), frame.width(),
                            frame.height());
        if (layer->cornerRadius() > 0) {
            // The radius is limited to half the shorter side: 80 on a 100 by 60 frame becomes 30.
            const double radius = std::min({layer->cornerRadius(), frame.width() / 2, frame.height() / 2});
            QPainterPath clip;
            clip.addRoundedRect(bounds, radius, radius);
            painter.setClipPath(clip);
        }
        // Moves the origin to the top-left corner of the bounds and flips y back, since the image
        // would otherwise come out upside down. The clip was set before this, in the rotated
        // frame, so it turns with the picture.
        painter.translate(bounds.x(), bounds.y() + bounds.height());
        painter.scale(1, -1);
        painter.drawImage(QRectF(0, 0, frame.width(), frame.height()), layer->contents());
        painter.restore();
    }
}

} // namespace kv::media
