#pragma once

#include <QAnimationDriver>

#include <chrono>

namespace kv::test {

// Qt's animation clock under the test's hand. While one is alive every QAbstractAnimation
// of the process (property animations, groups, variant animations) only moves when the
// test calls advance(), in frames of at most `frame` so that finished signals and group
// hand-overs happen in order.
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
};

} // namespace kv::test
