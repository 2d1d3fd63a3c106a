// No transfer of the service holds a place for ever. A run that moves less than the stall
// floor over its span fails with kStalled and its place goes to the next in line; "stop",
// "del" and "clear" give a running task's place back at once. Either way the run is let go
// whatever its thread is doing: a thread stuck in a local read or write (a hard-mounted
// network folder gone away) may come back much later, or never.
//
// A thread let go still counts among the workers' threads (at most kMaxWorkerThreads) until
// it comes back: the bound holds, and with every thread stuck a new run waits for one, which
// the stall watch judges as it judges any run that holds a place without moving. When the
// thread comes back it finds its run no longer the task's current one and changes nothing (a
// download let go as its last bytes came puts no file in the user's folder either);
// a run asked for meanwhile ("start", "retry", "init") waits for it, holding its place, so no
// two threads ever work on one task; what a deleted task's thread made or held while it was
// out (a part file, an open grant) goes when it is back, so the service never touches a disk
// that hangs from a thread of its own.

#include "sim/transfer/SimTransferModule.h"

#include <QMutexLocker>

#include <utility>

namespace kv::sim {

void SimTransferModule::setStallLimit(SimTransferStallWatch::Limit limit)
{
    m_stallWatch.setLimit(limit);
}

bool SimTransferModule::letGoOfRun(const TaskPtr &task)
{
    // Called with the mutex held.
    if (!task->running)
        return false;
    task->cancel = true; // a thread that is not stuck winds down at once
    task->running = false;
    task->waitsForThread = false;
    task->waitingBlock = nullptr;
    ++task->runId;
    m_taskChanged.wakeAll();
    if (!std::exchange(task->holdsTurn, false))
        return false;
    --turnsOf(*task).running;
    return true;
}

bool SimTransferModule::watchStalls(qint64 nowMs)
{
    const SimTransferStallWatch::Limit limit = m_stallWatch.limit();
    QList<TaskPtr> stalled;
    bool freed = false;
    bool watching = false;
    qsizetype unsaid = 0;
    bool say = false;
    {
        QMutexLocker locker(&m_mutex);
        if (m_closing)
            return false;
        m_placed.removeIf([](const TaskPtr &task) { return !task->holdsTurn || !task->running; });
        for (const TaskPtr &task : std::as_const(m_placed)) {
            if (!SimTransferStallWatch::stalled(task->stallWindow, nowMs, task->movedBytes, limit))
                continue;
            // One already told to stop (a "deinit") keeps what it was told; any other fails.
            if (task->status == Running) {
                task->status = Failed;
                task->errorCode = kStalled;
            }
            freed = letGoOfRun(task) || freed;
            stalled.append(task);
        }
        m_placed.removeIf([](const TaskPtr &task) { return !task->holdsTurn || !task->running; });
        watching = !m_placed.isEmpty();
        if (!stalled.isEmpty()) {
            journalChanged();
            // A line a second at most: a box that stalls a whole queue is said once, counted.
            say = m_stallLoggedMs < 0 || nowMs - m_stallLoggedMs >= 1000;
            if (say) {
                m_stallLoggedMs = nowMs;
                unsaid = std::exchange(m_stallUnsaid, 0);
            } else {
                m_stallUnsaid += stalled.size();
            }
        }
    }
    if (say)
        qWarning("transfer service: task %d moved less than %lld bytes a second over %lld ms: it fails with %d and "
                 "gives its place to the next (%lld more such since the last line)",
                 stalled.constFirst()->taskId, static_cast<long long>(limit.floorBytesPerSecond),
                 static_cast<long long>(limit.spanMs), kStalled,
                 static_cast<long long>(unsaid + stalled.size() - 1));
    for (const TaskPtr &task : std::as_const(stalled))
        serviceChanged(task);
    if (freed)
        serviceNext();
    return watching;
}

} // namespace kv::sim
