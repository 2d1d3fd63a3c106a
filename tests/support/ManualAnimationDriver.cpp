#include "tests/support/ManualAnimationDriver.h"

#include <QCoreApplication>
#include <QVariantAnimation>

#include <algorithm>

namespace kv::test {

ManualAnimationDriver::ManualAnimationDriver(std::chrono::milliseconds frame)
    : m_frame(std::max(frame, std::chrono::milliseconds(1)))
{
    install();
    m_anchor = std::make_unique<QVariantAnimation>();
    m_anchor->setStartValue(0);
    m_anchor->setEndValue(1);
    m_anchor->setDuration(1000);
    m_anchor->setLoopCount(-1);
    m_anchor->start();
    // Starting happens on the next turn of the event loop; the tick after it moves Qt's
    // last tick onto this clock.
    QCoreApplication::sendPostedEvents();
    if (isRunning())
        advanceAnimation();
}

ManualAnimationDriver::~ManualAnimationDriver()
{
    m_anchor.reset();
    uninstall();
}

void ManualAnimationDriver::start()
{
    // The animation timer reads elapsed() relative to the moment the driver started.
    m_elapsed = 0;
    QAnimationDriver::start();
}

qint64 ManualAnimationDriver::elapsed() const
{
    return m_elapsed;
}

void ManualAnimationDriver::advance()
{
    advanceAnimation();
}

void ManualAnimationDriver::advance(std::chrono::milliseconds by)
{
    QCoreApplication::sendPostedEvents();
    qint64 left = by.count();
    while (left > 0) {
        const qint64 step = std::min<qint64>(left, m_frame.count());
        m_elapsed += step;
        left -= step;
        if (isRunning())
            advanceAnimation();
        // Animations started by a finished one begin on the next turn of the event loop.
        QCoreApplication::sendPostedEvents();
    }
}

} // namespace kv::test
