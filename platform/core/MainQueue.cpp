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
    if (isMainThread() || !QCoreApplication::instance()) {
        work();
        return;
    }
    struct Done
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    post([&work, done] {
        work();
        const std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->changed.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    done->changed.wait(lock, [&] { return done->done; });
}

bool MainQueue::isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace kv
