#include "platform/core/OperationQueue.h"

namespace kv {

OperationQueue::OperationQueue(int width, QString name)
{
    m_pool.setMaxThreadCount(width < 1 ? 1 : width);
    m_pool.setObjectName(std::move(name));
    // Operations may block on the network; threads need not be kept hot when idle.
    m_pool.setExpiryTimeout(30000);
}

OperationQueue::~OperationQueue()
{
    m_pool.waitForDone();
}

int OperationQueue::width() const
{
    return m_pool.maxThreadCount();
}

void OperationQueue::addOperation(std::function<void()> operation)
{
    m_pool.start(std::move(operation));
}

bool OperationQueue::waitUntilAllOperationsAreFinished(int msecs)
{
    return m_pool.waitForDone(msecs);
}

} // namespace kv
