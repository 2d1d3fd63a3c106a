#include "sim/transfer/SimTransferModule.h"

#include "sim/common/SimPorts.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <utility>

#include <unistd.h>

namespace kv::sim {

SimTransferModule::SimTransferModule(std::shared_ptr<SimBoxState> box)
    : m_box(box ? std::move(box) : std::make_shared<SimBoxState>())
    , m_names([this](const QString &part) {
        return std::any_of(m_orphanParts.cbegin(), m_orphanParts.cend(),
                           [&part](const OrphanPart &orphan) { return orphan.part == part; });
    })
{
    m_journal.setSnapshot([this](const SimTransferJournal::Known &written) {
        SimTransferJournal::Changes changes = journalSnapshot(written);
        // A deleted upload still on its thread is owed from its delete on: the owed list names
        // it before a journal written without the task does (the snapshot is taken, not yet
        // written).
        m_boxPartials.writeOwed();
        return changes;
    });
}

SimTransferParts::Ties SimTransferModule::partTies()
{
    SimTransferParts::Ties ties;
    ties.mutex = &m_mutex;
    ties.journalChanged = [this](const TaskPtr &task) { journalChanged(task); };
    ties.names = &m_names;
    ties.runAside = [this](std::function<void()> job) { return m_workers.post(std::move(job)); };
    ties.settled = [this](const QStringList &parts, const QHash<QString, QString> &ids) { partsSettled(parts, ids); };
    return ties;
}

void SimTransferModule::owePartsOf(const Task &task)
{
    // What the box holds of an upload still on its thread is owed too: the journal, written
    // without the task from now on, no longer names its token (once back, its thread asks the
    // box to drop it).
    if (task.onThread) {
        if (auto partial = SimBoxPartials::of(task, m_route))
            m_boxPartials.owe(*partial);
    }
    owePartsOf(task.parts, task.partIds);
}

void SimTransferModule::owePartsOf(const QStringList &parts, const QHash<QString, QString> &ids)
{
    for (const QString &part : parts) {
        const QString made = ids.value(part);
        const auto known = std::find_if(m_orphanParts.begin(), m_orphanParts.end(),
                                        [&part](const OrphanPart &orphan) { return orphan.part == part; });
        if (known != m_orphanParts.end()) {
            known->id = made; // as the part is now: a digest proof follows its first bytes
            continue;
        }
        if (m_orphanParts.size() >= kMostOrphanParts) {
            qWarning("transfer service: more than %lld part files are owed a removal: %s is left where it is",
                     static_cast<long long>(kMostOrphanParts), qUtf8Printable(m_orphanParts.constFirst().part));
            m_orphanParts.removeFirst();
        }
        m_orphanParts.append({part, QFileInfo(part).path(), made, -1, m_nextTaskId++});
        m_names.noteOwedPart(part);
    }
    if (!parts.isEmpty())
        journalChanged();
}

void SimTransferModule::dropPartsPassedOver(const TaskPtr &task, const QStringList &parts)
{
    Leftovers leftovers;
    {
        QMutexLocker locker(&m_mutex);
        for (const QString &part : parts) {
            if (task->parts.removeAll(part) == 0)
                continue; // no longer the task's
            leftovers.parts.append(part);
            leftovers.partIds.insert(part, task->partIds.take(part));
            task->partFor.remove(part);
            task->partSources.remove(part);
        }
        owePartsOf(leftovers.parts, leftovers.partIds);
    }
    dropLeftovers(leftovers);
}

void SimTransferModule::partsSettled(const QStringList &parts, const QHash<QString, QString> &ids)
{
    QMutexLocker locker(&m_mutex);
    const qsizetype settled = m_orphanParts.removeIf([&](const OrphanPart &orphan) {
        return parts.contains(orphan.part) && orphan.id == ids.value(orphan.part);
    });
    if (settled > 0)
        journalChanged();
}

SimTransferModule::~SimTransferModule()
{
    // No run is let go from here on: the workers wind every one down below.
    m_stallWatch.stop();
    {
        QMutexLocker locker(&m_mutex);
        m_closing = true;
        m_boxPartials.close();
        for (const TaskPtr &task : std::as_const(m_tasks))
            task->cancel = true;
        for (const TaskPtr &task : std::as_const(m_downloads))
            task->cancel = true;
    }
    // Transfers handed to the workers run to their end, cancelled; nothing new starts.
    m_workers.close();
    leaveNoPartsBehind();
    // The journal's last write holds what the transfers left when they stopped.
    m_journal.stop();
    std::unique_ptr<SimHttpServer> server;
    {
        QMutexLocker locker(&m_mutex);
        server.swap(m_server);
    }
    server.reset();
    m_socket.stop();
}

// ---------------------------------------------------------------- box folder

QString SimTransferModule::boxFolder() const
{
    return m_box->files().storageRoot();
}

void SimTransferModule::setBoxFolder(const QString &folder)
{
    m_box->files().setStorageRoot(folder);
}

QString SimTransferModule::boxFilePath(const QString &boxPath) const
{
    if (boxPath.split(u'/', Qt::SkipEmptyParts).isEmpty())
        return {};
    return m_box->files().localPath(boxPath).value_or(QString());
}

void SimTransferModule::setFreeSpaceProbe(std::function<qint64(const QString &folder)> probe)
{
    QMutexLocker locker(&m_mutex);
    m_freeSpace = std::move(probe);
}

// ---------------------------------------------------------------- transfer server

quint16 SimTransferModule::holdServerPort(QString *why)
{
    QMutexLocker locker(&m_mutex);
    if (m_server && m_server->isListening())
        return m_serverHeld ? m_server->port() : 0;
    auto server = std::make_unique<SimHttpServer>();
    if (!server->start(QHostAddress::LocalHost, 0)) {
        if (why)
            *why = QStringLiteral("the transfer service cannot listen: ") + localPortsExhaustedText();
        return 0;
    }
    m_httpFace.installOn(*server, server->port());
    m_server = std::move(server);
    m_serverHeld = true;
    m_serverStarted = false;
    return m_server->port();
}

qint32 SimTransferModule::initHttpServer(qint32 port, const QString &dbPath)
{
    if (port <= 0 || port > 65535)
        return kBadArgument;
    const auto failed = [this](const QString &why) {
        qWarning("simulated transfer service did not start: %s", qPrintable(why));
        QMutexLocker locker(&m_mutex);
        m_startFailure = why;
        return kPortUnavailable;
    };
    {
        QMutexLocker locker(&m_mutex);
        if (m_server && m_server->isListening() && !m_serverHeld)
            return m_server->port() == port ? 0 : kPortUnavailable;
        const quint16 held = m_server && m_serverHeld ? m_server->port() : 0;
        if (held != 0 && held != port) {
            locker.unlock();
            return failed(QStringLiteral("port %1 was asked for, while the service holds port %2").arg(port).arg(held));
        }
    }
    // What a kill cut off comes back before the service answers anyone.
    restoreJournal(dbPath);
    QMutexLocker locker(&m_mutex);
    if (m_server && m_server->isListening() && !m_serverHeld)
        return m_server->port() == port ? 0 : kPortUnavailable;
    std::unique_ptr<SimHttpServer> fresh;
    if (!m_serverHeld) {
        fresh = std::make_unique<SimHttpServer>();
        m_httpFace.installOn(*fresh, static_cast<quint16>(port));
        // Only the loopback address: the server reads the computer's files.
        if (!fresh->start(QHostAddress::LocalHost, static_cast<quint16>(port))) {
            locker.unlock();
            return failed(QStringLiteral("the transfer service cannot listen: ")
                          + localPortTakenText(static_cast<quint16>(port)));
        }
    }
    // The engine opens the service's WebSocket with its HTTP side; without it the page hears
    // of no task, so a WebSocket that cannot listen fails the start as well. A held server
    // stays held for the next try.
    const quint16 socketPort = m_socketPort;
    if (socketPort != 0) {
        locker.unlock();
        QString why;
        if (!m_socket.start(socketPort, &why))
            return failed(why);
        locker.relock();
    }
    if (fresh)
        m_server = std::move(fresh);
    m_serverHeld = false;
    m_serverStarted = true;
    m_startFailure.clear();
    return 0;
}

QString SimTransferModule::startFailure() const
{
    QMutexLocker locker(&m_mutex);
    return m_startFailure;
}

void SimTransferModule::setSocketPort(quint16 port)
{
    QMutexLocker locker(&m_mutex);
    m_socketPort = port;
}

void SimTransferModule::openTransmitLog(const QString &dbPath)
{
    QMutexLocker locker(&m_mutex);
    m_transmitLog = dbPath;
}

void SimTransferModule::destroyHttpServer()
{
    std::unique_ptr<SimHttpServer> server;
    QStringList orders;
    {
        QMutexLocker locker(&m_mutex);
        server.swap(m_server);
        m_serverStarted = false;
        m_serverHeld = false;
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            if (task->viaServer)
                task->cancel = true;
        }
        // Tasks waiting their turn stay waiting, for the next "init" of a service started again.
        for (Turns &turns : m_turns) {
            for (const TaskPtr &task : std::as_const(turns.waiting))
                task->queued = false;
            turns.waiting.clear();
        }
        orders = m_httpFace.takeLastOrders();
    }
    if (!server) {
        flushJournal();
        return;
    }
    const quint16 port = server->port();
    server.reset();
    // The client quits after this: what the journal holds so far is on the disk.
    flushJournal();
    // The service's own log: whoever ended it can tell whether it was stopped and told to let
    // go of the box first ("stop", "deinit"), as an application that quits in order does.
    qInfo("simulated transfer service on port %u closed; its last orders: %s", unsigned(port),
          orders.isEmpty() ? "none" : qPrintable(orders.join(QStringLiteral(", "))));
}

qint32 SimTransferModule::startHttpServer()
{
    QMutexLocker locker(&m_mutex);
    if (!m_server || m_serverHeld)
        return kNotStarted;
    m_serverStarted = true;
    return 0;
}

void SimTransferModule::stopHttpServer()
{
    QMutexLocker locker(&m_mutex);
    m_serverStarted = false;
}

quint16 SimTransferModule::serverPort() const
{
    QMutexLocker locker(&m_mutex);
    return m_server && m_server->isListening() ? m_server->port() : 0;
}

std::optional<QString> SimTransferModule::transmitLog() const
{
    QMutexLocker locker(&m_mutex);
    return m_transmitLog;
}

// ---------------------------------------------------------------- modules

qint32 SimTransferModule::cloudTaskInit(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock)
{
    if (dbPath.isEmpty() || type != 1)
        return kBadArgument;
    QMutexLocker locker(&m_mutex);
    m_cloudTaskStarted = true;
    m_cloudTaskBlock = std::move(eventBlock);
    return 0;
}

void SimTransferModule::cloudTaskDestroy()
{
    QMutexLocker locker(&m_mutex);
    m_cloudTaskStarted = false;
    m_cloudTaskBlock = nullptr;
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (!task->viaServer)
            task->cancel = true;
    }
}

qint32 SimTransferModule::copyMoveInit(const QString &userName, KVPPCEventBlock eventBlock)
{
    if (userName.isEmpty())
        return kBadArgument;
    QMutexLocker locker(&m_mutex);
    m_copyMoveStarted = true;
    m_copyMoveBlock = std::move(eventBlock);
    return 0;
}

void SimTransferModule::copyMoveDestroy()
{
    QMutexLocker locker(&m_mutex);
    m_copyMoveStarted = false;
    m_copyMoveBlock = nullptr;
}

// ---------------------------------------------------------------- tasks

SimTransferModule::TaskPtr SimTransferModule::makeTask(const QVariantMap &info, bool viaServer, qint32 taskType)
{
    auto task = std::make_shared<Task>();
    task->info = info;
    task->taskType = taskType;
    task->viaServer = viaServer;
    task->addTime = QDateTime::currentSecsSinceEpoch();
    QMutexLocker locker(&m_mutex);
    task->taskId = m_nextTaskId++;
    task->listed = true;
    m_tasks.append(task);
    return task;
}

SimTransferModule::TaskPtr SimTransferModule::findTask(qint32 taskId) const
{
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : m_tasks) {
        if (task->taskId == taskId)
            return task;
    }
    return nullptr;
}

KVPPCResult SimTransferModule::taskList(qint32 startIndex, qint32 count, const QString &userId,
                                        const QString &deviceId) const
{
    QMutexLocker locker(&m_mutex);
    if (!m_cloudTaskStarted)
        return {kNotStarted, {}};
    QVariantList list;
    qint32 index = 0;
    for (const TaskPtr &task : m_tasks) {
        if (task->viaServer || task->taskType == CopyMove || task->taskType == Backup)
            continue;
        if (!userId.isEmpty() && task->info.value(QStringLiteral("userId")).toString() != userId)
            continue;
        if (!deviceId.isEmpty() && task->info.value(QStringLiteral("deviceId")).toString() != deviceId)
            continue;
        if (index++ < startIndex)
            continue;
        if (count > 0 && list.size() >= count)
            break;
        list.append(task->dictionary());
    }
    return {0, list};
}

KVPPCResult SimTransferModule::copyMoveTaskList(qint32 startIndex, qint32 count) const
{
    QMutexLocker locker(&m_mutex);
    if (!m_copyMoveStarted)
        return {kNotStarted, {}};
    QVariantList list;
    qint32 index = 0;
    for (const TaskPtr &task : m_tasks) {
        if (task->taskType != CopyMove || index++ < startIndex)
            continue;
        if (count > 0 && list.size() >= count)
            break;
        list.append(task->dictionary());
    }
    return {0, list};
}

qint32 SimTransferModule::addTasks(const QVariantList &taskInfos)
{
    {
        QMutexLocker locker(&m_mutex);
        if (!m_cloudTaskStarted)
            return kNotStarted;
    }
    for (const QVariant &entry : taskInfos) {
        if (entry.typeId() != QMetaType::QVariantMap)
            return kBadArgument;
        const QVariantMap info = entry.toMap();
        const qint32 type = info.value(QStringLiteral("taskType")).toInt();
        if (type < Upload || type > CopyMove)
            return kBadArgument;
        // The box side of a task names one of the box's spaces.
        if (type != Upload && !m_box->isBucket(info.value(QStringLiteral("srcBuckedId")).toLongLong()))
            return kNoSuchBucket;
        if (type != Download && !m_box->isBucket(info.value(QStringLiteral("desBuckedId")).toLongLong()))
            return kNoSuchBucket;
    }
    for (const QVariant &entry : taskInfos) {
        const QVariantMap info = entry.toMap();
        makeTask(info, false, info.value(QStringLiteral("taskType")).toInt());
    }
    return 0;
}

qint32 SimTransferModule::startTask(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock)
{
    const TaskPtr task = findTask(taskInfo.value(QStringLiteral("taskId")).toInt());
    if (!task)
        return kNoSuchTask;
    {
        QMutexLocker locker(&m_mutex);
        if (task->running || task->status == Finished)
            return 0;
    }
    launch(task, std::move(eventBlock));
    return 0;
}

qint32 SimTransferModule::stopTask(const QVariantMap &taskInfo)
{
    const TaskPtr task = findTask(taskInfo.value(QStringLiteral("taskId")).toInt());
    if (!task)
        return kNoSuchTask;
    QMutexLocker locker(&m_mutex);
    task->cancel = true;
    if (task->status != Finished)
        task->status = Paused;
    return 0;
}

qint32 SimTransferModule::stopAllTasks(const QString &userId, const QString &deviceId, qint32 taskType)
{
    Q_UNUSED(userId);
    Q_UNUSED(deviceId);
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (task->taskType == taskType && task->status != Finished) {
            task->cancel = true;
            task->status = Paused;
        }
    }
    return 0;
}

qint32 SimTransferModule::deleteTask(qint32 taskType, qint32 taskId)
{
    QMutexLocker locker(&m_mutex);
    for (qsizetype i = 0; i < m_tasks.size(); ++i) {
        if (m_tasks[i]->taskId == taskId && m_tasks[i]->taskType == taskType) {
            const bool viaServer = m_tasks[i]->viaServer;
            m_tasks[i]->cancel = true;
            m_tasks[i]->deleted = true;
            m_tasks.removeAt(i);
            locker.unlock();
            if (viaServer)
                rowsGone({taskId});
            return 0;
        }
    }
    return kNoSuchTask;
}

qint32 SimTransferModule::deleteCopyMoveTasks(const QVariantList &taskIds)
{
    qint32 result = 0;
    for (const QVariant &id : taskIds) {
        if (deleteTask(CopyMove, id.toInt()) != 0)
            result = kNoSuchTask;
    }
    return result;
}

qint32 SimTransferModule::waitTask(const QVariantMap &taskInfo)
{
    const TaskPtr task = findTask(taskInfo.value(QStringLiteral("taskId")).toInt());
    if (!task)
        return kNoSuchTask;
    QMutexLocker locker(&m_mutex);
    if (task->status != Finished && !task->running)
        task->status = Waiting;
    return 0;
}

qint32 SimTransferModule::waitAllTasks(const QString &userId, const QString &deviceId, qint32 taskType)
{
    Q_UNUSED(userId);
    Q_UNUSED(deviceId);
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : std::as_const(m_tasks)) {
        if (task->taskType == taskType && task->status != Finished && !task->running)
            task->status = Waiting;
    }
    return 0;
}

qint32 SimTransferModule::cleanTask(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock)
{
    const TaskPtr task = findTask(taskInfo.value(QStringLiteral("taskId")).toInt());
    if (!task)
        return kNoSuchTask;
    {
        QMutexLocker locker(&m_mutex);
        task->cancel = true;
        task->deleted = true;
        m_tasks.removeAll(task);
    }
    if (task->viaServer)
        rowsGone({task->taskId});
    sendTaskEvent(task, eventBlock);
    return 0;
}

std::optional<QVariantMap> SimTransferModule::waitForTask(qint32 taskId, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&m_mutex);
    TaskPtr found;
    for (const TaskPtr &task : m_tasks) {
        if (task->taskId == taskId)
            found = task;
    }
    // Looked up once: every task that ends wakes this wait, and the list may be long.
    for (;;) {
        if (!found || found->deleted)
            return std::nullopt;
        if (!found->running && (found->status == Finished || found->status == Failed))
            return found->dictionary();
        if (!m_taskChanged.wait(&m_mutex, deadline))
            return std::nullopt;
    }
}

// ---------------------------------------------------------------- transfers

void SimTransferModule::setWorkerStarter(SimTransferWorkers::Starter starter)
{
    m_workers.setStarter(std::move(starter));
}

void SimTransferModule::launch(const TaskPtr &task, KVPPCEventBlock eventBlock)
{
    QMutexLocker locker(&m_mutex);
    if (m_closing || beginRun(task, eventBlock))
        return;
    locker.unlock();
    qWarning("transfer service: no thread could be had for task %d: it fails with %d", task->taskId, kNoWorker);
    finish(task, kNoWorker, eventBlock);
}

bool SimTransferModule::beginRun(const TaskPtr &task, KVPPCEventBlock eventBlock)
{
    // Called with the mutex held.
    task->running = true;
    task->userPaused = false;
    task->pausedAtQuit = false;
    task->status = Running;
    task->errorCode = 0;
    ++task->runId;
    // A run holding one of the service's places is watched from now on, the time it waits
    // for a thread included: a place is for moving bytes.
    task->stallWindow = {SimTransferStallWatch::now(), task->movedBytes};
    // Not a copy or a move, though: the box does that work on its own disk, and a move is a
    // rename, with no bytes to count at all; judged by bytes, a copy of a large file would
    // fail while it carried on and completed. Copies and moves wait in a line of their own,
    // so none keeps an upload or a download waiting, and "stop" still gives their place back.
    if (task->holdsTurn && task->taskType != CopyMove) {
        if (!m_placed.contains(task))
            m_placed.append(task);
        m_stallWatch.wake();
    }
    if (task->onThread) {
        // A run let go has not come back from its thread yet (a local read or write that
        // hangs): this one starts when it has, so no two threads ever work on one task.
        task->waitsForThread = true;
        task->waitingBlock = std::move(eventBlock);
        return true;
    }
    return startRun(task, std::move(eventBlock));
}

bool SimTransferModule::startRun(const TaskPtr &task, KVPPCEventBlock eventBlock)
{
    // Called with the mutex held.
    task->cancel = false;
    task->errList.clear();
    task->leftLinks.clear();
    task->leftLinksMore = 0;
    task->beganAgain = 0;
    task->waitingForBox = false;
    // A run taken up again shows where the last one stopped until it knows better. The files
    // a folder's earlier runs put in place stay there, whichever way it runs again: a run
    // begun anew takes up only the rest, and lands no second copy of any.
    if (!task->resume) {
        task->completedFiles = 0;
        task->completedBytes = 0;
        task->totalFiles = 0;
        // Parts an earlier run left are bounded by its total in the journal until this run
        // knows its own (a folder's only from the box's listing): a total of 0 meanwhile would
        // make them larger than their task after a kill, no longer provably the service's, and
        // leave them in the user's folder for good.
        if (task->parts.isEmpty())
            task->totalBytes = 0;
    }
    // So are they after it: a total it learns smaller than a part it still holds (a file gone
    // from the box, its part dropped only once the rest is done; a file that shrank, its part
    // not cut back yet) would do the same to a kill in that moment.
    task->partsBound = task->parts.isEmpty() ? 0 : std::max(task->partsBound, task->totalBytes);
    task->startSpeedWindow();
    if (task->viaServer)
        journalChanged(task); // a kill from here on leaves it cut off, not failed
    task->onThread = true;
    const quint64 runId = task->runId;
    if (m_workers.post([this, task, runId, eventBlock = std::move(eventBlock)] { runTransfer(task, runId, eventBlock); }))
        return true;
    task->onThread = false;
    return false;
}

void SimTransferModule::runTransfer(const TaskPtr &task, quint64 runId, KVPPCEventBlock eventBlock)
{
    {
        QMutexLocker locker(&m_mutex);
        if (task->runId != runId) {
            // Let go while it waited for a thread: there is nothing to do.
            locker.unlock();
            finish(task, kCancelled, eventBlock, runId);
            return;
        }
    }
    sendTaskEvent(task, eventBlock);
    if (task->viaServer)
        serviceChanged(task);
    qint32 code = kBadArgument;
    switch (task->taskType) {
    case Upload:
        code = upload(task);
        break;
    case Download:
        code = task->viaServer ? serviceDownload(task) : download(task, eventBlock);
        break;
    case CopyMove:
        code = copyOrMove(task);
        break;
    case Backup:
        code = backup(task);
        break;
    default:
        break;
    }
    finish(task, code, eventBlock, runId);
}

void SimTransferModule::finish(const TaskPtr &task, qint32 code, const KVPPCEventBlock &eventBlock,
                               std::optional<quint64> runId)
{
    Leftovers leftovers;
    bool turnEnded = false;
    {
        QMutexLocker locker(&m_mutex);
        if (runId && *runId != task->runId) {
            // A run let go, back from its thread at last. Whoever let it go gave its place back
            // and said what became of the task; its thread is free for the task again.
            task->onThread = false;
            KVPPCEventBlock waitingBlock = std::exchange(task->waitingBlock, {});
            if (std::exchange(task->waitsForThread, false)) {
                if (!m_closing && startRun(task, waitingBlock))
                    return;
                // Nothing more runs now: the run that waited ends as the others do.
                locker.unlock();
                finish(task, m_closing ? kCancelled : kNoWorker, waitingBlock);
                return;
            }
            if (task->deleted) // what it made or held while it was out goes now
                takeLeftovers(*task, leftovers);
            if (task->viaServer)
                journalChanged(task);
            m_taskChanged.wakeAll();
            locker.unlock();
            dropLeftovers(leftovers);
            return;
        }
        task->running = false;
        if (!runId)
            task->waitsForThread = false; // a run that never reached a thread
        else
            task->onThread = false;
        if (std::exchange(task->holdsTurn, false)) {
            --turnsOf(*task).running;
            turnEnded = true;
        }
        task->errorCode = code;
        if (code == 0) {
            task->status = Finished;
            task->completedTime = QDateTime::currentSecsSinceEpoch();
        } else if (code == kCancelled) {
            if (task->status == Running)
                task->status = Paused;
        } else {
            task->status = Failed;
        }
        m_downloads.remove(task->info.value(QStringLiteral("taskFlag")).toInt());
        if (task->deleted && !task->onThread) // taken off the list while it ran: nothing of it stays behind
            takeLeftovers(*task, leftovers);
        if (task->viaServer)
            journalChanged(task);
        m_taskChanged.wakeAll();
    }
    dropLeftovers(leftovers);
    if (task->viaServer)
        serviceChanged(task);
    if (turnEnded)
        serviceNext(); // the next waiting task of its kind
    if (eventBlock && task->info.contains(QStringLiteral("taskFlag"))) {
        QMutexLocker locker(&m_mutex);
        const QVariantMap event{{QStringLiteral("taskFlag"), task->info.value(QStringLiteral("taskFlag"))},
                                {QStringLiteral("status"), code == 0 ? 2 : 3},
                                {QStringLiteral("total_progress"), task->shownTotal()},
                                {QStringLiteral("cur_progress"), task->shownCompleted()},
                                {QStringLiteral("errorCode"), code}};
        locker.unlock();
        eventBlock(event);
        return;
    }
    sendTaskEvent(task, eventBlock);
}

void SimTransferModule::takeLeftovers(Task &task, Leftovers &into)
{
    // Called with the mutex held.
    owePartsOf(task);
    into.parts += std::exchange(task.parts, {});
    into.partIds.insert(std::exchange(task.partIds, {}));
    task.partFor.clear();
    into.owedClose += std::exchange(task.owedClose, {});
    if (auto partial = SimBoxPartials::take(task, m_route))
        into.boxPartials.append(*partial);
    else if (task.taskType == Upload && task.status == Finished && !task.uploadToken.isEmpty())
        m_boxPartials.settled({{}, task.sentFile, task.uploadToken}); // put in place before its thread saw the delete
}

void SimTransferModule::dropLeftovers(const Leftovers &leftovers)
{
    m_parts.dropParts(leftovers.parts, leftovers.partIds);
    m_boxPartials.drop(leftovers.boxPartials);
    SimTransferLocalSources::closeItems(leftovers.owedClose);
}

void SimTransferModule::sendTaskEvent(const TaskPtr &task, const KVPPCEventBlock &eventBlock) const
{
    if (task->info.contains(QStringLiteral("taskFlag")))
        return; // downloads report progress, not task states
    QVariantMap event;
    KVPPCEventBlock block = eventBlock;
    {
        QMutexLocker locker(&m_mutex);
        event = task->dictionary();
        if (!block && !task->viaServer)
            block = task->taskType == CopyMove ? KVPPCEventBlock() : m_cloudTaskBlock;
        if (!block && task->taskType == CopyMove && m_copyMoveBlock) {
            block = m_copyMoveBlock;
            event = {{QStringLiteral("taskList"), QVariantList{event}}};
        }
    }
    if (block)
        block(event);
}

// ---------------------------------------------------------------- downloads

qint32 SimTransferModule::downloadFile(const QString &path, qint32 bucketId, const QString &desPath, qint32 taskFlag,
                                       KVPPCEventBlock eventBlock)
{
    if (path.isEmpty() || desPath.isEmpty() || taskFlag == 0)
        return kBadArgument;
    if (!m_box->isBucket(bucketId))
        return kNoSuchBucket;
    if (!QFileInfo(boxFilePath(path)).isFile())
        return kNoSuchFile;
    auto task = std::make_shared<Task>();
    task->taskType = Download;
    // The destination is a file path: its folder is the task's folder, its name the target.
    task->info = {{QStringLiteral("srcPath"), path},
                  {QStringLiteral("desPath"), QFileInfo(desPath).path()},
                  {QStringLiteral("targetName"), QFileInfo(desPath).fileName()},
                  {QStringLiteral("taskFlag"), taskFlag}};
    {
        QMutexLocker locker(&m_mutex);
        if (m_downloads.contains(taskFlag))
            return kBadArgument;
        task->taskId = m_nextTaskId++;
        m_downloads.insert(taskFlag, task);
    }
    launch(task, std::move(eventBlock));
    return 0;
}

qint32 SimTransferModule::cancelDownload(qint32 taskFlag)
{
    QMutexLocker locker(&m_mutex);
    const TaskPtr task = m_downloads.value(taskFlag);
    if (!task)
        return kNoSuchTask;
    task->cancel = true;
    return 0;
}

// ---------------------------------------------------------------- backup

void SimTransferModule::setBackupSources(BackupSources sources)
{
    QMutexLocker locker(&m_mutex);
    m_backupSources = std::move(sources);
}

qint32 SimTransferModule::verifyBackupEnvironment(const QString &phoneId, const QString &backupPath) const
{
    if (phoneId.isEmpty() || backupPath.isEmpty())
        return kBadArgument;
    QMutexLocker locker(&m_mutex);
    const auto it = m_backupEnvironments.constFind(phoneId);
    if (it == m_backupEnvironments.constEnd())
        return 1; // not set up yet
    return *it == backupPath ? 0 : 2; // set up, here or elsewhere
}

qint32 SimTransferModule::setBackupEnvironment(const QString &phoneId, const QString &backupPath)
{
    if (phoneId.isEmpty() || backupPath.isEmpty() || boxFilePath(backupPath).isNull())
        return kBadArgument;
    // Made one folder at a time, through no link: a link at its name or on its way, however
    // lately it came, makes it a path the service takes none of.
    SimBoxFiles::Way way = SimBoxFiles::Way::Refused;
    const int made = m_box->files().openFolder(backupPath, true, &way);
    if (made >= 0)
        ::close(made);
    else if (way == SimBoxFiles::Way::Link)
        return kBadArgument;
    QMutexLocker locker(&m_mutex);
    m_backupEnvironments.insert(phoneId, backupPath);
    return 0;
}

KVPPCResult SimTransferModule::singleBackupTask(qint32 type) const
{
    QMutexLocker locker(&m_mutex);
    for (const TaskPtr &task : m_tasks) {
        if (task->taskType == Backup && task->info.value(QStringLiteral("backupType")).toInt() == type)
            return {0, task->dictionary()};
    }
    return {kNoSuchTask, {}};
}

qint32 SimTransferModule::startBackup(qint32 backupType, qint32 handleType, const QString &deviceId,
                                      const QString &userId, const QString &desPath, qint32 desBuckedId,
                                      KVPPCEventBlock eventBlock)
{
    if (desPath.isEmpty() || boxFilePath(desPath).isNull())
        return kBadArgument;
    if (!m_box->isBucket(desBuckedId))
        return kNoSuchBucket;
    {
        QMutexLocker locker(&m_mutex);
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            if (task->taskType == Backup && task->info.value(QStringLiteral("backupType")).toInt() == backupType)
                return 0; // one backup task per kind
        }
    }
    const TaskPtr task = makeTask({{QStringLiteral("taskType"), qint32(Backup)},
                                   {QStringLiteral("backupType"), backupType},
                                   {QStringLiteral("handleType"), handleType},
                                   {QStringLiteral("deviceId"), deviceId},
                                   {QStringLiteral("userId"), userId},
                                   {QStringLiteral("desPath"), desPath},
                                   {QStringLiteral("desBuckedId"), desBuckedId}},
                                  false, Backup);
    launch(task, std::move(eventBlock));
    return 0;
}

qint32 SimTransferModule::stopBackupTask(qint32 taskId)
{
    const TaskPtr task = findTask(taskId);
    if (!task || task->taskType != Backup)
        return kNoSuchTask;
    QMutexLocker locker(&m_mutex);
    task->cancel = true;
    if (task->status != Finished)
        task->status = Paused;
    return 0;
}

qint32 SimTransferModule::clearBackupTasks(qint32 backupType)
{
    QMutexLocker locker(&m_mutex);
    m_tasks.removeIf([backupType](const TaskPtr &task) {
        const bool cleared = task->taskType == Backup && task->info.value(QStringLiteral("backupType")).toInt() == backupType;
        task->deleted = task->deleted || cleared;
        return cleared;
    });
    return 0;
}

} // namespace kv::sim
