#pragma once

#include <QAnimationDriver>

#include <chrono>
#include <memory>

class QVariantAnimation;

namespace kv::test {

// Qt's animation clock under the test's hand. While one is alive every QAbstractAnimation
// of the process (property animations, groups, variant animations) only moves when the
// test calls advance(), in frames of at most `frame` so that finished signals and group
// hand-overs happen in order.
//
// Qt's shared animation timer remembers its last tick on whichever clock ran before, and
// lets up to 50 ms between that tick and the moment a new animation joins flow into the new
// animation's first step. The driver therefore keeps Qt's timer running on its own clock
// from the start (an endless animation of its own) and ticks once at install, so every
// animation a test starts sees exactly the time the test advances and none of the real
// clock, however busy the machine.
class ManualAnimationDriver final : public QAnimationDriver
{
public:
    explicit ManualAnimationDriver(std::chrono::milliseconds frame = std::chrono::milliseconds(10));
    ~ManualAnimationDriver() override;

    ManualAnimationDriver(const ManualAnimationDriver &) = delete;
    ManualAnimationDriver &operator=(const ManualAnimationDriver &) = delete;

    // Delivers pending posted events (animations start on the next turn of the event loop),
    // then moves the clock forward by `by`.
    void advance(std::chrono::milliseconds by);
    void advance() override;
    qint64 elapsed() const override;

protected:
    void start() override;

private:
    std::chrono::milliseconds m_frame;
    qint64 m_elapsed = 0;
    std::unique_ptr<QVariantAnimation> m_anchor;
};

} // namespace kv::test
