#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QThread>

namespace kv::test {

// Runs the event loop until `condition` holds or the time runs out; answers whether it held.
// Tests wait on conditions this way instead of sleeping for a fixed time. The first time the
// condition holds is the answer: a condition may take what it saw (reap a child, read a
// line), so it is never asked again after it held. The default time is a guard against a
// hang, not a measure: a passing wait ends when its condition holds, and a sanitizer build on
// a busy machine takes seconds for what takes milliseconds alone.
template<typename Condition>
bool waitUntil(Condition condition, int timeoutMs = 30000)
{
    QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (condition())
            return true;
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (condition())
            return true;
        QThread::usleep(200);
    }
}

// Runs the event loop until everything posted so far has run.
inline void drainEvents()
{
    for (int i = 0; i < 3; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace kv::test
