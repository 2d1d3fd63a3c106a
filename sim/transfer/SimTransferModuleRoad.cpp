// How the transfer service's tasks reach the box: only over the road its last "init" named,
// the box's private-protocol port (or a tunnel's tcp port that leads there), each task of a kind
// in its turn. An upload goes over it as SimTransferUploadRoad sends it, a download as
// SimTransferDownloadRoad fetches it; either is taken up again from the byte reached when a run
// was cut short by "deinit", "stop" or a kill, and only while its source is still what those
// bytes came from.

#include "sim/transfer/SimTransferModule.h"

#include <QDateTime>
#include <QMutexLocker>

#include <utility>

namespace kv::sim {

void SimTransferModule::launchService(const TaskPtr &task, bool resume)
{
    {
        QMutexLocker locker(&m_mutex);
        if (m_closing || task->running || task->queued || task->status == Finished)
            return;
        task->resume = resume;
        task->status = Waiting; // for the road to the box, or for its turn
        journalChanged(task);
        if (m_route) {
            task->queued = true;
            turnsOf(*task).enqueue(task);
        }
    }
    serviceNext();
    {
        QMutexLocker locker(&m_mutex);
        if (task->running)
            return; // its run tells of it
    }
    serviceChanged(task);
}

SimTransferModule::Turns &SimTransferModule::turnsOf(const Task &task)
{
    return m_turns[task.taskType == Upload ? 0 : task.taskType == Download ? 1 : 2];
}

void SimTransferModule::serviceNext()
{
    QMutexLocker locker(&m_mutex);
    if (m_dispatching) {
        // Another thread is at it: it looks again before it stops.
        m_dispatchAgain = true;
        return;
    }
    m_dispatching = true;
    for (;;) {
        m_dispatchAgain = false;
        TaskPtr refused;
        // Nothing starts without a road to the box, nor once the service is gone.
        const bool open = !m_closing && m_route && m_server;
        for (Turns &turns : m_turns) {
            while (open && !refused && turns.running < kMaxRunningTransfers && !turns.waiting.empty()) {
                const TaskPtr task = std::move(turns.waiting.front());
                turns.waiting.pop_front();
                if (!task->queued || task->deleted)
                    continue; // stopped, deleted or cleared while it waited
                task->queued = false;
                task->road = m_route;
                task->holdsTurn = true;
                ++turns.running;
                if (!beginRun(task, {}))
                    refused = task;
            }
        }
        if (refused) {
            // No thread for it: it fails, and the next one is tried (its finish only asks
            // this loop to look again).
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            const bool say = now - m_noWorkerLoggedMs >= 1000;
            const qsizetype unsaid = say ? std::exchange(m_noWorkerUnsaid, 0) : m_noWorkerUnsaid++;
            if (say)
                m_noWorkerLoggedMs = now;
            locker.unlock();
            if (say)
                qWarning("transfer service: no thread could be had for task %d: it fails with %d (%lld more "
                         "since the last such line)",
                         refused->taskId, kNoWorker, static_cast<long long>(unsaid));
            finish(refused, kNoWorker, {});
            locker.relock();
            continue;
        }
        if (!m_dispatchAgain)
            break;
    }
    m_dispatching = false;
}

void SimTransferModule::serviceChanged(const TaskPtr &task)
{
    QMutexLocker pushing(&m_pushMutex);
    QVariantMap row;
    QString userId;
    QString deviceId;
    {
        QMutexLocker locker(&m_mutex);
        if (task->deleted) {
            // Its run winding down after a deletion: the page has let go of it, and a row
            // kept for it now would stay until the service stops.
            locker.unlock();
            m_socket.tasksGone({task->taskId});
            return;
        }
        row = task->row();
        userId = task->info.value(QStringLiteral("userId")).toString();
        deviceId = task->info.value(QStringLiteral("deviceId")).toString();
    }
    m_socket.taskChanged(task->taskId, userId, deviceId, row);
}

void SimTransferModule::rowsGone(const QList<qint32> &taskIds)
{
    if (taskIds.isEmpty())
        return;
    // After any row read before the deletion: pushes of one task are handed over in turn.
    QMutexLocker pushing(&m_pushMutex);
    m_socket.tasksGone(taskIds);
}

SimBoxRoad SimTransferModule::roadOf(const TaskPtr &task) const
{
    QMutexLocker locker(&m_mutex);
    const SimTransferRoute route = task->road.value_or(SimTransferRoute());
    return SimBoxRoad({route.ip, route.port, route.kid}, task->cancel);
}

SimBoxRoad SimTransferModule::watchedRoadOf(const TaskPtr &task)
{
    SimBoxRoad road = roadOf(task);
    road.setWaitingWatch([this, task](bool waiting) {
        {
            QMutexLocker locker(&m_mutex);
            task->waitingForBox = waiting;
        }
        serviceChanged(task);
    });
    road.setAtWorkWatch([this, task] {
        QMutexLocker locker(&m_mutex);
        task->movedBytes += SimTransferTask::kBoxAtWorkMovedBytes;
    });
    return road;
}

SimTransferUploadRoad::Ties SimTransferModule::uploadRoadTies()
{
    SimTransferUploadRoad::Ties ties;
    ties.mutex = &m_mutex;
    ties.journalChanged = [this] { journalChanged(); };
    ties.serviceChanged = [this](const TaskPtr &task) { serviceChanged(task); };
    ties.roadOf = [this](const TaskPtr &task) { return watchedRoadOf(task); };
    return ties;
}

SimTransferDownloadRoad::Ties SimTransferModule::downloadRoadTies()
{
    SimTransferDownloadRoad::Ties ties;
    ties.mutex = &m_mutex;
    ties.serviceChanged = [this](const TaskPtr &task) { serviceChanged(task); };
    ties.roadOf = [this](const TaskPtr &task) { return watchedRoadOf(task); };
    ties.parts = &m_parts;
    ties.freeSpaceProbe = [this] {
        QMutexLocker locker(&m_mutex);
        return m_freeSpace;
    };
    ties.failItem = [this](const TaskPtr &task, qint32 code, bool isDir, const QString &path) {
        failItem(task, code, isDir, path);
    };
    ties.itemsOutcome = [this](const TaskPtr &task) { return itemsOutcome(task); };
    ties.dropPassedOver = [this](const TaskPtr &task, const QStringList &parts) { dropPartsPassedOver(task, parts); };
    ties.landed = [](const QString &file) {
        const LocalStreams streams = SimTransferLocalSources::streams(true);
        if (streams.notify)
            streams.notify(false, file.toUtf8().constData());
    };
    ties.journalMarked = [this] { return m_journal.marked(); };
    ties.journalHolds = [this](quint64 change) { return m_journal.holds(change); };
    ties.journalWaitFor = [this](quint64 change, bool hurry) { m_journal.waitFor(change, hurry); };
    ties.giveBackTurn = [this](const TaskPtr &task, quint64 runId) {
        {
            QMutexLocker locker(&m_mutex);
            if (task->runId != runId || !std::exchange(task->holdsTurn, false))
                return; // let go meanwhile: whoever let it go gave its place back
            --turnsOf(*task).running;
        }
        serviceNext();
    };
    ties.maxListedFiles = kMaxWalkEntries;
    return ties;
}

} // namespace kv::sim
