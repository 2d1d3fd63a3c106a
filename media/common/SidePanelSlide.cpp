/*
 * Animates the panel's pos between its resting point and a point one panel width to the right,
 * with the caller's callbacks hung on the animation's own signals.
 */
#include "media/common/SidePanelSlide.h"

#include <QEasingCurve>
#include <QPropertyAnimation>
#include <QWidget>

namespace kv::media {

namespace {

constexpr int kSlideDurationMs = 250;

// The desktop's timing curves as cubic Béziers.
QEasingCurve timing(QPointF c1, QPointF c2)
{
    QEasingCurve curve(QEasingCurve::BezierSpline);
    curve.addCubicBezierSegment(c1, c2, QPointF(1, 1));
    return curve;
}

} // namespace

QPropertyAnimation *startSidePanelSlide(QWidget *panel, QObject *owner, bool in, QPoint resting, const QByteArray &key,
                                        const std::function<void()> &started, const std::function<void()> &finished)
{
    // The width is read once, so the panel needs its final size before the call: resting x 700 and
    // width 300 start or end the slide at x 1000.
    const QPoint away(resting.x() + panel->width(), resting.y());
    auto *animation = new QPropertyAnimation(panel, "pos", owner);
    animation->setObjectName(QString::fromLatin1(key));
    animation->setDuration(kSlideDurationMs);
    animation->setStartValue(in ? away : resting);
    animation->setEndValue(in ? resting : away);
    animation->setEasingCurve(in ? timing(QPointF(0.42, 0), QPointF(1, 1)) : timing(QPointF(0.42, 0), QPointF(0.58, 1)));
    // Connected before start(), which enters Running before it returns; connected afterwards,
    // `started` would miss that change.
    QObject::connect(animation, &QAbstractAnimation::stateChanged, owner,
                     [started](QAbstractAnimation::State state, QAbstractAnimation::State) {
                         if (state == QAbstractAnimation::Running && started)
                             started();
                     });
    QObject::connect(animation, &QAbstractAnimation::finished, owner, [finished] {
        if (finished)
            finished();
    });
    // A stop() before the end deletes the animation without `finished` running. The returned
    // pointer dangles once that deletion happens.
    animation->start(QAbstractAnimation::DeleteWhenStopped);
    return animation;
}

} // namespace kv::media
