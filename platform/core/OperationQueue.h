#pragma once

#include <QString>
#include <QThreadPool>

#include <functional>

namespace kv {

// An operation queue that runs at most `width` operations at once on its own threads.
class OperationQueue
{
public:
    explicit OperationQueue(int width, QString name = {});
    ~OperationQueue(); // waits for the operations that run

    OperationQueue(const OperationQueue &) = delete;
    OperationQueue &operator=(const OperationQueue &) = delete;

    int width() const;
    void addOperation(std::function<void()> operation);
    // Waits until every operation added so far has finished; false when the time ran out.
    bool waitUntilAllOperationsAreFinished(int msecs = -1);

private:
    QThreadPool m_pool;
};

} // namespace kv
