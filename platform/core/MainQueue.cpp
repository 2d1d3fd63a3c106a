#include "platform/core/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kv {

namespace {

// The work itself waits here, under a standard mutex, and each posted event takes the oldest
// item: whatever a thread wrote before posting is ordered before the work runs in a way a
// data-race checker can see, which Qt's own event queue lock is not.
struct Pending
{
    std::mutex mutex;
    std::deque<std::function<void()>> work;
};

Pending &pending()
{
    static Pending queue;
    return queue;
}

void runOldest()
{
    std::function<void()> next;
    {
        const std::lock_guard<std::mutex> lock(pending().mutex);
        if (pending().work.empty())
            return;
        next = std::move(pending().work.front());
        pending().work.pop_front();
    }
    next();
}

// Workers waiting in sync for the main thread, and whether the main loop has ended.
struct Waiters
{
    std::mutex mutex;
    std::condition_variable changed;
    bool loopEnded = false;
};

Waiters &syncWaiters()
{
    static Waiters waiters;
    return waiters;
}

// From the application object's start: the end of its main loop releases every waiter.
void watchMainLoop()
{
    QCoreApplication *app = QCoreApplication::instance();
    QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] {
        Waiters &waiters = syncWaiters();
        const std::lock_guard<std::mutex> lock(waiters.mutex);
        waiters.loopEnded = true;
        waiters.changed.notify_all();
    });
}
Q_COREAPP_STARTUP_FUNCTION(watchMainLoop)

} // namespace

void MainQueue::post(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return; // no event loop will ever run it
    {
        const std::lock_guard<std::mutex> lock(pending().mutex);
        pending().work.push_back(std::move(work));
    }
    QMetaObject::invokeMethod(app, &runOldest, Qt::QueuedConnection);
}

void MainQueue::sync(const std::function<void()> &work)
{
    // Without an application no main loop would ever run it: it runs here instead.
    QCoreApplication *app = QCoreApplication::instance();
    if (isMainThread() || !app) {
        work();
        return;
    }
    Waiters &waiters = syncWaiters();
    std::unique_lock<std::mutex> lock(waiters.mutex);
    if (waiters.loopEnded)
        return;
    auto done = std::make_shared<bool>(false);
    // The work is the posted call's own copy, and is dropped once the loop has ended: its
    // waiter has been let go by then, and what it refers to may be gone.
    post([work, done] {
        Waiters &all = syncWaiters();
        {
            const std::lock_guard<std::mutex> ended(all.mutex);
            if (all.loopEnded)
                return;
        }
        work();
        const std::lock_guard<std::mutex> finished(all.mutex);
        *done = true;
        all.changed.notify_all();
    });
    waiters.changed.wait(lock, [&] { return *done || waiters.loopEnded; });
}

bool MainQueue::isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace kv
