#pragma once

#include <QImage>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include <functional>

class QVariantAnimation;

namespace kv::media {

// One picture of the record player, placed as a layer is: a frame in the desk's own
// frame (points, y upwards, origin at the bottom-left corner), an anchor point inside it
// (0..1 each way) about which it turns, a model angle (radians, counter-clockwise as y
// points up, so a falling angle turns clockwise on screen) and at most one step animation
// under a key. While the animation runs, and after it ends (it keeps its end value, as a
// forward-filled animation does), the picture shows the animation's angle; removing it
// shows the model angle again.
class XXCoverLayer : public QObject
{
    Q_OBJECT

public:
    using StopBlock = std::function<void(QVariantAnimation *animation, bool finished)>;

    XXCoverLayer(QWidget *desk, const QRectF &frame, const QPointF &anchorPoint = {0.5, 0.5});

    QRectF frame() const { return m_frame; }
    QPointF anchorPoint() const { return m_anchorPoint; }
    // Where the anchor point lies in the desk's frame.
    QPointF position() const;

    QImage contents() const { return m_contents; }
    void setContents(const QImage &image);
    double cornerRadius() const { return m_cornerRadius; }
    void setCornerRadius(double radius);

    double transform() const { return m_transform; }
    void setTransform(double angle);
    // The angle on screen: the animation's, else the model's.
    double presentationAngle() const;

    // Replaces the animation held under `key` with a step from one angle to another; when it
    // comes to its end, `stopped` is called with it and YES. Removing it calls nothing.
    QVariantAnimation *addRotationAnimation(const QString &key, double from, double to, int durationMs,
                                            StopBlock stopped);
    QVariantAnimation *animationForKey(const QString &key) const;
    void removeAnimationForKey(const QString &key);
    void removeAllAnimations();

private:
    QWidget *m_desk;
    QRectF m_frame;
    QPointF m_anchorPoint;
    QImage m_contents;
    double m_cornerRadius = 0;
    double m_transform = 0;
    QString m_animationKey;
    QPointer<QVariantAnimation> m_animation;
};

// The record player in the middle of the music window: the desk's own backdrop and the
// layers added to it, painted in order. GUI thread only.
class XXMusicCoverDeskView : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kSide = 408;

    explicit XXMusicCoverDeskView(QWidget *parent = nullptr);

    void setBackdrop(const QImage &image);
    QImage backdrop() const { return m_backdrop; }
    XXCoverLayer *addSublayer(const QRectF &frame, const QPointF &anchorPoint = {0.5, 0.5});
    const QList<XXCoverLayer *> &sublayers() const { return m_sublayers; }

    // A point of the desk's frame (y up) in the view's own coordinates (y down).
    QPointF toView(const QPointF &deskPoint) const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QImage m_backdrop;
    QList<XXCoverLayer *> m_sublayers;
};

} // namespace kv::media
