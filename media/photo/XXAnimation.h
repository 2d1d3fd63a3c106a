#pragma once

#include <QObject>
#include <QVariantAnimation>

namespace kv::media {

class XXAnimation;

class XXAnimationDelegate
{
public:
    virtual ~XXAnimationDelegate() = default;
    virtual bool animationShouldStart(XXAnimation *animation) = 0;
    virtual void animationProgressDidChanged(XXAnimation *animation, float progress) = 0;
    virtual void animationDidEnd(XXAnimation *animation) = 0;
};

// A progress from 0 to 1 over its duration that reports every step to its delegate. It runs
// on the event loop (nothing waits for it); the owner refuses new work while it runs.
class XXAnimation : public QObject
{
    Q_OBJECT
public:
    explicit XXAnimation(QObject *parent = nullptr);

    // Not retained; it must outlive the animation.
    void setXXDelegate(XXAnimationDelegate *delegate) { m_delegate = delegate; }
    XXAnimationDelegate *XXDelegate() const { return m_delegate; }
    void setDuration(int milliseconds) { m_animation.setDuration(milliseconds); }
    int duration() const { return m_animation.duration(); }

    void startAnimation();
    bool isAnimating() const { return m_running; }
    float currentProgress() const { return m_progress; }
    void setCurrentProgress(float progress);
    // Runs the remaining steps at once and ends (used when the window goes away mid-slide).
    void finish();

private:
    QVariantAnimation m_animation;
    XXAnimationDelegate *m_delegate = nullptr;
    float m_progress = 0;
    bool m_running = false;
};

} // namespace kv::media
