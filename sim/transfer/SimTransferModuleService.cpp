// The local transfer service's operations on its tasks, as its HTTP face (SimTransferHttpFace)
// calls them once it has checked a request and parsed its body.

#include "sim/transfer/SimTransferModule.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace kv::sim {

bool SimTransferModule::serving() const
{
    QMutexLocker locker(&m_mutex);
    return m_serverStarted;
}

bool SimTransferModule::isBoxPath(const QString &boxPath) const
{
    // A path with a link on its way names a place in the box all the same: the task is taken,
    // and fails for the link in words of its own, as one whose name is a link does.
    return !boxPath.split(u'/', Qt::SkipEmptyParts).isEmpty() && m_box->files().place(boxPath).local.has_value();
}

std::optional<SimTransferRoute> SimTransferModule::serviceRoute() const
{
    QMutexLocker locker(&m_mutex);
    return m_route;
}

void SimTransferModule::setDeviceInfo(const QString &userId, const QString &deviceId)
{
    QMutexLocker locker(&m_mutex);
    m_serviceUserId = userId;
    m_serviceDeviceId = deviceId;
}

void SimTransferModule::initRoad(const SimTransferRoute &road)
{
    QList<TaskPtr> resume;
    // Each with the way it was told to run: one taken up where it stopped ("start", a
    // journal) goes on from its bytes, one told to begin anew ("retry", "add") does.
    QList<std::pair<TaskPtr, bool>> waiting;
    {
        QMutexLocker locker(&m_mutex);
        m_route = road;
        resume = std::exchange(m_pausedByDeinit, {});
        resume += tasksToResumeOnInit(resume);
        // The line is laid out anew below, in the order the tasks were added, those taken
        // up again among them: none of those waiting starts ahead of a transfer the road's
        // going away paused.
        for (Turns &turns : m_turns) {
            for (const TaskPtr &task : turns.waiting)
                task->queued = false;
            turns.waiting.clear();
        }
        // Sets, not list scans: a journal may bring back tens of thousands of tasks.
        QSet<const Task *> resuming;
        for (const TaskPtr &task : std::as_const(resume))
            resuming.insert(task.get());
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            if (task->viaServer && task->status == Waiting && !task->running && !task->queued
                && !resuming.contains(task.get()))
                waiting.append({task, task->resume});
        }
    }
    // The client names the road once it is signed in and its bookmark store answers.
    removeOrphanParts();
    m_boxPartials.dropOwed(serviceRoute());
    QList<TaskPtr> takeUp;
    {
        QMutexLocker locker(&m_mutex);
        // Transfers paused by deinit may still be winding down.
        QList<TaskPtr> windingDown;
        for (const TaskPtr &task : std::as_const(resume)) {
            if (task->running)
                windingDown.append(task);
        }
        const QDeadlineTimer deadline(5000);
        while (!windingDown.isEmpty() && !deadline.hasExpired()) {
            m_taskChanged.wait(&m_mutex, deadline);
            windingDown.removeIf([](const TaskPtr &task) { return !task->running; });
        }
        QSet<const Task *> listed;
        for (const TaskPtr &task : std::as_const(m_tasks))
            listed.insert(task.get());
        for (const TaskPtr &task : std::as_const(resume)) {
            const bool lostTheBox = task->status == Failed && task->errorCode == kRoadFailed;
            if (listed.contains(task.get()) && !task->running && (task->status == Paused || lostTheBox))
                takeUp.append(task);
        }
    }
    // They wait their turn with the rest, in the order they were added: a journal of a whole
    // photo library comes back a few transfers at a time.
    QList<std::pair<TaskPtr, bool>> line = waiting;
    for (const TaskPtr &task : std::as_const(takeUp))
        line.append({task, true});
    std::stable_sort(line.begin(), line.end(),
                     [](const auto &a, const auto &b) { return a.first->taskId < b.first->taskId; });
    for (const auto &[task, resumed] : std::as_const(line))
        launchService(task, resumed);
    // What waited for the road while "deinit" had taken it goes on.
    serviceNext();
}

void SimTransferModule::deinitRoad()
{
    QList<TaskPtr> paused;
    {
        QMutexLocker locker(&m_mutex);
        m_route.reset();
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            if (!task->viaServer || !task->running)
                continue;
            task->cancel = true;
            task->status = Paused;
            paused.append(task);
            if (!m_pausedByDeinit.contains(task))
                m_pausedByDeinit.append(task);
        }
    }
    for (const TaskPtr &task : std::as_const(paused))
        serviceChanged(task);
}

void SimTransferModule::Turns::enqueue(const TaskPtr &task)
{
    // Task numbers follow the order the tasks were added in (those a journal brings back, in
    // the order their first run added them): a line in that order puts a transfer a road
    // change or a restart paused before everything added after it.
    const auto at = std::upper_bound(waiting.begin(), waiting.end(), task->taskId,
                                     [](qint32 id, const TaskPtr &waiter) { return id < waiter->taskId; });
    waiting.insert(at, task);
}

QList<SimTransferModule::TaskPtr> SimTransferModule::tasksToResumeOnInit(const QList<TaskPtr> &already) const
{
    // Called with the mutex held.
    QList<TaskPtr> found;
    for (const TaskPtr &task : m_tasks) {
        if (task->viaServer && !task->running && task->status == Failed && task->errorCode == kRoadFailed
            && !already.contains(task))
            found.append(task);
    }
    return found;
}

QVariantList SimTransferModule::listTasks(const TaskFilter &filter, qint64 offset, qint64 length) const
{
    QVariantList rows;
    qint64 index = 0;
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (!task->viaServer
            || !filter.selects(task->status == Finished, task->info.value(QStringLiteral("serviceType")).toInt(),
                               task->info.value(QStringLiteral("userId")).toString(),
                               task->info.value(QStringLiteral("deviceId")).toString()))
            continue;
        if (index++ < offset)
            continue;
        if (rows.size() >= length)
            break;
        rows.append(task->row());
    }
    return rows;
}

qint64 SimTransferModule::countTasks(const TaskFilter &filter) const
{
    qint64 count = 0;
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (task->viaServer
            && filter.selects(task->status == Finished, task->info.value(QStringLiteral("serviceType")).toInt(),
                              task->info.value(QStringLiteral("userId")).toString(),
                              task->info.value(QStringLiteral("deviceId")).toString()))
            ++count;
    }
    return count;
}

qint32 SimTransferModule::orderTasks(SimTransferHttpFace::TaskOrder order, const QList<qint64> &ids)
{
    using Order = SimTransferHttpFace::TaskOrder;
    const QList<TaskPtr> tasks = serviceTasks(ids);
    if (tasks.size() < ids.size())
        return kNoSuchTask;
    // Places a "stop" or "del" gives back go to the next in line only once every task it
    // names is stopped or deleted: a quit's "stop" of everything starts none of those still
    // waiting, just to stop it.
    bool placesFreed = false;
    QList<qint32> deleted;
    for (const TaskPtr &task : tasks) {
        QMutexLocker locker(&m_mutex);
        if (order == Order::Start || order == Order::Retry) {
            // retry takes up only what failed; start whatever has not finished
            if (task->running || task->status == Finished || (order == Order::Retry && task->status != Failed))
                continue;
            locker.unlock();
            // start takes up a stopped task where it was; retry begins a failed one anew
            launchService(task, order == Order::Start);
        } else if (order == Order::Stop) {
            task->cancel = true;
            task->queued = false; // a task waiting its turn gives it up
            // A task that failed or finished has nothing to stop: it keeps its state (and
            // a failed one its cause), through a restart as well.
            if (task->status != Finished && task->status != Failed) {
                // Stopped by the user: neither the next "init" nor a restart takes it up.
                task->status = Paused;
                task->userPaused = true;
                m_pausedByDeinit.removeAll(task);
                journalChanged();
            }
            placesFreed = letGoOfRun(task) || placesFreed; // its place goes now, even from a thread that hangs
            locker.unlock();
            serviceChanged(task);
        } else {
            locker.unlock();
            placesFreed = deleteServiceTask(task) || placesFreed;
            deleted.append(task->taskId);
        }
    }
    rowsGone(deleted);
    if (placesFreed)
        serviceNext();
    if (order == Order::Delete)
        m_socket.listChanged();
    return 0;
}

void SimTransferModule::clearTasks(const TaskFilter &filter)
{
    Leftovers leftovers;
    bool freed = false;
    QList<qint32> clearedIds;
    QMutexLocker locker(&m_mutex);
    m_tasks.removeIf([&](const TaskPtr &task) {
        if (!task->viaServer)
            return false;
        const bool cleared = filter.selects(task->status == Finished,
                                            task->info.value(QStringLiteral("serviceType")).toInt(), {}, {});
        if (cleared) { // a cleared task takes its part files along, and gives back what it held
            task->queued = false;
            task->deleted = true;
            freed = letGoOfRun(task) || freed; // a running one as "del" does
            if (!task->onThread) // else its thread, once back, does it
                takeLeftovers(*task, leftovers);
            else
                owePartsOf(*task); // owed from now on, whenever its thread is back
            clearedIds.append(task->taskId);
        }
        return cleared;
    });
    journalChanged();
    locker.unlock();
    rowsGone(clearedIds);
    dropLeftovers(leftovers);
    if (freed)
        serviceNext();
    m_socket.listChanged();
}

qint32 SimTransferModule::startServiceBackup(qint32 backupType, const QString &deviceId, const QString &userId,
                                             const QString &desPath, qint32 bucketId)
{
    return startBackup(backupType, 0, deviceId, userId, desPath, bucketId, {});
}

QVariantList SimTransferModule::backupRows() const
{
    QVariantList rows;
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (task->taskType != Backup)
            continue;
        QVariantMap row = task->row();
        row.insert(QStringLiteral("backup_type"), task->info.value(QStringLiteral("backupType")));
        row.insert(QStringLiteral("complete_date"), row.take(QStringLiteral("completed_date")));
        rows.append(row);
    }
    return rows;
}

qint32 SimTransferModule::stopServiceBackup(qint32 taskId)
{
    return stopBackupTask(taskId);
}

qint32 SimTransferModule::clearServiceBackups(qint32 backupType)
{
    return clearBackupTasks(backupType);
}

QVariantList SimTransferModule::addServiceTasks(ServiceType type, const QString &destination,
                                                const QList<SimTransferHttpFace::Source> &sources)
{
    QList<QVariantMap> infos;
    for (const SimTransferHttpFace::Source &source : sources) {
        QVariantMap info{{QStringLiteral("srcPath"), source.path},
                         {QStringLiteral("desPath"), destination},
                         {QStringLiteral("sourceFileIsDir"), source.isDir},
                         {QStringLiteral("serviceType"), static_cast<qint32>(type)}};
        {
            QMutexLocker locker(&m_mutex);
            info.insert(QStringLiteral("userId"), m_serviceUserId);
            info.insert(QStringLiteral("deviceId"), m_serviceDeviceId);
        }
        infos.append(info);
    }
    QVariantList ids;
    const qint32 taskType = type == SimTransferHttpFace::ServiceUpload     ? Upload
                            : type == SimTransferHttpFace::ServiceDownload ? Download
                                                                           : CopyMove;
    for (const QVariantMap &info : std::as_const(infos)) {
        // A single file's size, as the box (for a download) or the disk (an upload) has it now.
        qint64 size = -1;
        if (!info.value(QStringLiteral("sourceFileIsDir")).toBool() && (taskType == Upload || taskType == Download)) {
            const QString src = info.value(QStringLiteral("srcPath")).toString();
            if (taskType == Download) {
                // Of the file the box would serve: a link at its name, whose download fails, has
                // no size of where it leads taken for the task's.
                SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
                const int opened = boxFilePath(src).isNull() ? -1 : m_box->files().openItem(src, &way);
                struct stat status {};
                if (opened >= 0 && ::fstat(opened, &status) == 0 && S_ISREG(status.st_mode))
                    size = status.st_size;
                if (opened >= 0)
                    ::close(opened);
            } else if (const QFileInfo source(src); source.isFile()) {
                size = source.size();
            }
        }
        const TaskPtr task = makeTask(info, true, taskType);
        if (size >= 0) {
            QMutexLocker locker(&m_mutex);
            task->expectedBytes = static_cast<quint64>(size);
        }
        if (taskType == Download && info.value(QStringLiteral("sourceFileIsDir")).toBool()) {
            // Its files land in a folder of its own, chosen as it first runs.
            QMutexLocker locker(&m_mutex);
            task->choosesFolder = true;
            journalChanged(task);
        }
        ids.append(task->taskId);
        launchService(task, false);
    }
    // Answered once the journal holds them, when it is that far behind (SimTransferJournal::added):
    // a kill then loses at most a few acknowledged tasks, however loaded the machine.
    if (taskType == Upload || taskType == Download)
        m_journal.added(ids.size());
    m_socket.listChanged();
    return ids;
}

QList<SimTransferModule::TaskPtr> SimTransferModule::serviceTasks(const QList<qint64> &ids) const
{
    QList<TaskPtr> found;
    QMutexLocker locker(&m_mutex);
    if (ids.isEmpty()) { // an empty list means every task of the service
        for (const TaskPtr &task : m_tasks) {
            if (task->viaServer)
                found.append(task);
        }
        return found;
    }
    for (const qint64 id : ids) {
        for (const TaskPtr &task : m_tasks) {
            if (task->viaServer && task->taskId == id)
                found.append(task);
        }
    }
    return found;
}

bool SimTransferModule::deleteServiceTask(const TaskPtr &task)
{
    Leftovers leftovers;
    bool freed = false;
    {
        QMutexLocker locker(&m_mutex);
        task->cancel = true;
        task->deleted = true;
        freed = letGoOfRun(task); // its place goes now, even from a thread that hangs
        m_tasks.removeAll(task);
        m_pausedByDeinit.removeAll(task);
        // A transfer's thread still holds its part open and its local items: finish() removes
        // and closes them when it is back.
        if (!task->onThread)
            takeLeftovers(*task, leftovers);
        else
            owePartsOf(*task); // owed from now on, whenever its thread is back
        journalChanged();
        m_taskChanged.wakeAll();
    }
    dropLeftovers(leftovers);
    return freed;
}

} // namespace kv::sim
