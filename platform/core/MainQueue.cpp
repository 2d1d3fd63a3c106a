#include "platform/core/MainQueue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QSemaphore>
#include <QThread>

namespace kv {

void MainQueue::post(std::function<void()> work)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return; // no event loop will ever run it
    QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

void MainQueue::sync(const std::function<void()> &work)
{
    if (isMainThread()) {
        work();
        return;
    }
    QSemaphore done;
    post([&] {
        work();
        done.release();
    });
    done.acquire();
}

bool MainQueue::isMainThread()
{
    QCoreApplication *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace kv
