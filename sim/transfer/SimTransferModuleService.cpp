// The local transfer service's protocol: POST "/middleware/transfer/v1/task?opt=…" with a
// JSON body, answered {"error_code": …, "data": …}. Only requests addressed to the service
// itself get this far: a foreign Host, any Origin and any body that is not JSON are refused
// first, so no web page can add a task.

#include "sim/transfer/SimTransferModule.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSet>

#include <algorithm>
#include <utility>

namespace kv::sim {

namespace {

const QString kTaskPath = QStringLiteral("/middleware/transfer/v1/task");
constexpr qsizetype kMaxSourcesPerAdd = 1000;

// The service's task types.
enum ServiceType : qint32 { ServiceDownload = 0, ServiceUpload = 1, ServiceCopy = 3, ServiceMove = 4 };

HttpResponse reply(qint32 errorCode, const QVariant &data = {}, int status = 200)
{
    QJsonObject object{{QStringLiteral("error_code"), errorCode}};
    if (data.isValid())
        object.insert(QStringLiteral("data"), QJsonValue::fromVariant(data));
    return HttpResponse::json(QJsonDocument(object).toJson(QJsonDocument::Compact), status);
}

bool isNumber(const QVariant &value)
{
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return true;
    default:
        return false;
    }
}

// A number of the body, or the fallback when it is absent; none when it is of another type.
std::optional<qint64> numberOf(const QVariantMap &body, const QString &key, qint64 fallback)
{
    if (!body.contains(key))
        return fallback;
    const QVariant value = body.value(key);
    if (!isNumber(value))
        return std::nullopt;
    return value.toLongLong();
}

bool isJsonContentType(const QByteArray &contentType)
{
    const QByteArray type = contentType.split(';').constFirst().trimmed().toLower();
    return type == "application/json";
}

} // namespace

void SimTransferModule::installRoutes(SimHttpServer &server, quint16 port)
{
    // One handler for every path: the Host and Origin checks come before anything else.
    server.route(QByteArray(), QStringLiteral("/*"),
                 [this, port](const HttpRequest &request) { return serve(request, port); });
}

HttpResponse SimTransferModule::serve(const HttpRequest &request, quint16 port)
{
    bool hasHost = false;
    for (const auto &[name, value] : request.headers) {
        if (name.compare("Host", Qt::CaseInsensitive) == 0)
            hasHost = true;
    }
    if (hasHost) {
        const QByteArray host = request.header("Host").toLower();
        const QByteArray portText = QByteArray::number(port);
        if (host != "127.0.0.1:" + portText && host != "localhost:" + portText)
            return reply(kBadArgument, {}, 403);
    }
    for (const auto &[name, value] : request.headers) {
        if (name.compare("Origin", Qt::CaseInsensitive) == 0)
            return reply(kBadArgument, {}, 403); // a web page is speaking
    }
    if (request.path != kTaskPath)
        return reply(kNoSuchOperation, {}, 404);
    if (request.method != "POST")
        return reply(kBadArgument, {}, 405);
    if (request.body.size() > kMaxServiceBodyBytes)
        return reply(kBodyTooLarge, {}, 413);
    if (!isJsonContentType(request.header("Content-Type")))
        return reply(kBadArgument, {}, 415);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return reply(kBadArgument, {}, 400);
    {
        QMutexLocker locker(&m_mutex);
        if (!m_serverStarted)
            return reply(kNotStarted, {}, 503);
    }
    return serveOperation(request.query().queryItemValue(QStringLiteral("opt")), document.object().toVariantMap());
}

std::optional<SimTransferModule::ServiceRoute> SimTransferModule::serviceRoute() const
{
    QMutexLocker locker(&m_mutex);
    return m_route;
}

HttpResponse SimTransferModule::serveRoute(const QString &opt, const QVariantMap &body)
{
    if (opt == QLatin1String("set_device_info")) {
        const QVariant user = body.value(QStringLiteral("user_id"));
        const QVariant device = body.value(QStringLiteral("device_id"));
        if (user.typeId() != QMetaType::QString || device.typeId() != QMetaType::QString)
            return reply(kBadArgument);
        QMutexLocker locker(&m_mutex);
        m_serviceUserId = user.toString();
        m_serviceDeviceId = device.toString();
        return reply(0);
    }
    if (opt == QLatin1String("init")) {
        const QVariant ip = body.value(QStringLiteral("ip"));
        const auto port = numberOf(body, QStringLiteral("port"), -1);
        const QVariant kid = body.value(QStringLiteral("kid"));
        if (ip.typeId() != QMetaType::QString || ip.toString().isEmpty() || !port || *port < 1 || *port > 65535
            || kid.typeId() != QMetaType::QString)
            return reply(kBadArgument);
        QList<TaskPtr> resume;
        // Each with the way it was told to run: one taken up where it stopped ("start", a
        // journal) goes on from its bytes, one told to begin anew ("retry", "add") does.
        QList<std::pair<TaskPtr, bool>> waiting;
        {
            QMutexLocker locker(&m_mutex);
            m_route = ServiceRoute{ip.toString(), static_cast<quint16>(*port), kid.toString()};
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
        return reply(0);
    }
    // deinit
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
    return reply(0);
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

HttpResponse SimTransferModule::serveOperation(const QString &opt, const QVariantMap &body)
{
    // What the service was told, for the line it writes as it closes; questions that change
    // nothing (the polls) are left out, so the last orders are still there at the end.
    if (opt != QLatin1String("get_list") && opt != QLatin1String("get_count_by_type")
        && opt != QLatin1String("query_backup")) {
        QMutexLocker locker(&m_mutex);
        m_lastOrders.append(opt.left(32));
        while (m_lastOrders.size() > kKeptOrders)
            m_lastOrders.removeFirst();
    }
    if (opt == QLatin1String("set_device_info") || opt == QLatin1String("init") || opt == QLatin1String("deinit"))
        return serveRoute(opt, body);
    if (opt == QLatin1String("get_list") || opt == QLatin1String("get_count_by_type")) {
        const bool countOnly = opt == QLatin1String("get_count_by_type");
        const auto status = numberOf(body, QStringLiteral("task_status"), 0);
        const auto type = numberOf(body, QStringLiteral("task_type"), 2);
        const auto offset = numberOf(body, QStringLiteral("offset"), 0);
        const auto length = numberOf(body, QStringLiteral("len"), 1000);
        if (!status || !type || !offset || !length || *offset < 0 || *length < 0)
            return reply(kBadArgument);
        const QString userId = body.value(QStringLiteral("user_id")).toString();
        const QString deviceId = body.value(QStringLiteral("device_id")).toString();
        QVariantList rows;
        qint64 index = 0;
        qint64 count = 0;
        QMutexLocker locker(&m_mutex);
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            if (!task->viaServer)
                continue;
            // task_status 1 asks for what is not finished, 2 for what is; task_type 2 for
            // uploads and downloads; anything else takes all.
            const bool finished = task->status == Finished;
            if ((*status == 1 && finished) || (*status == 2 && !finished))
                continue;
            const qint32 serviceType = task->info.value(QStringLiteral("serviceType")).toInt();
            if (*type == 2 ? serviceType > ServiceUpload : (*type >= 0 && *type <= 4 && *type != serviceType))
                continue;
            if (!userId.isEmpty() && task->info.value(QStringLiteral("userId")).toString() != userId)
                continue;
            if (!deviceId.isEmpty() && task->info.value(QStringLiteral("deviceId")).toString() != deviceId)
                continue;
            if (countOnly) {
                ++count;
                continue;
            }
            if (index++ < *offset)
                continue;
            if (rows.size() >= *length)
                break;
            rows.append(task->row());
        }
        if (countOnly)
            return reply(0, QVariantMap{{QStringLiteral("count"), count}});
        return reply(0, QVariantMap{{QStringLiteral("task_list"), rows}});
    }
    if (opt == QLatin1String("add"))
        return addServiceTasks(body);
    if (opt == QLatin1String("start") || opt == QLatin1String("stop") || opt == QLatin1String("del")
        || opt == QLatin1String("retry")) {
        const QVariant list = body.value(QStringLiteral("task_list"));
        if (list.typeId() != QMetaType::QVariantList)
            return reply(kBadArgument);
        const QList<TaskPtr> tasks = serviceTasks(list);
        if (tasks.size() < list.toList().size())
            return reply(kNoSuchTask);
        // Places a "stop" or "del" gives back go to the next in line only once every task it
        // names is stopped or deleted: a quit's "stop" of everything starts none of those still
        // waiting, just to stop it.
        bool placesFreed = false;
        for (const TaskPtr &task : tasks) {
            QMutexLocker locker(&m_mutex);
            if (opt == QLatin1String("start") || opt == QLatin1String("retry")) {
                // retry takes up only what failed; start whatever has not finished
                if (task->running || task->status == Finished
                    || (opt == QLatin1String("retry") && task->status != Failed))
                    continue;
                locker.unlock();
                // start takes up a stopped task where it was; retry begins a failed one anew
                launchService(task, opt == QLatin1String("start"));
            } else if (opt == QLatin1String("stop")) {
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
            }
        }
        if (placesFreed)
            serviceNext();
        if (opt == QLatin1String("del"))
            m_socket.listChanged();
        return reply(0);
    }
    if (opt == QLatin1String("clear")) {
        const auto status = numberOf(body, QStringLiteral("task_status"), 2);
        const auto type = numberOf(body, QStringLiteral("task_type"), 2);
        if (!status || !type)
            return reply(kBadArgument);
        QStringList owedClose;
        QStringList parts;
        QHash<QString, QString> partIds;
        QList<BoxPartial> boxPartials;
        bool freed = false;
        QMutexLocker locker(&m_mutex);
        m_tasks.removeIf([&](const TaskPtr &task) {
            if (!task->viaServer)
                return false;
            const bool finished = task->status == Finished;
            if ((*status == 1 && finished) || (*status == 2 && !finished))
                return false;
            const qint32 serviceType = task->info.value(QStringLiteral("serviceType")).toInt();
            const bool cleared =
                *type == 2 ? serviceType <= ServiceUpload : (*type < 0 || *type > 4 || *type == serviceType);
            if (cleared) { // a cleared task takes its part files along, and gives back what it held
                task->queued = false;
                task->deleted = true;
                freed = letGoOfRun(task) || freed; // a running one as "del" does
                if (!task->onThread) { // else its thread, once back, does it
                    parts += std::exchange(task->parts, {});
                    partIds.insert(std::exchange(task->partIds, {}));
                    task->partFor.clear();
                    owedClose += std::exchange(task->owedClose, {});
                    if (auto partial = takeBoxPartial(*task))
                        boxPartials.append(*partial);
                }
            }
            return cleared;
        });
        journalChanged();
        locker.unlock();
        dropParts(parts, partIds);
        m_boxPartials.drop(boxPartials);
        closeLocalItems(owedClose);
        if (freed)
            serviceNext();
        m_socket.listChanged();
        return reply(0);
    }
    if (opt == QLatin1String("backup_start")) {
        const auto backupType = numberOf(body, QStringLiteral("backup_type"), 0);
        const auto bucket = numberOf(body, QStringLiteral("bucket_id"), -1);
        const QVariant desPath = body.value(QStringLiteral("des_path"));
        if (!backupType || !bucket || desPath.typeId() != QMetaType::QString)
            return reply(kBadArgument);
        return reply(startBackup(static_cast<qint32>(*backupType), 0, body.value(QStringLiteral("device_id")).toString(),
                                 body.value(QStringLiteral("user_id")).toString(), desPath.toString(),
                                 static_cast<qint32>(*bucket), {}));
    }
    if (opt == QLatin1String("query_backup")) {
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
        return reply(0, QVariantMap{{QStringLiteral("task_list"), rows}});
    }
    if (opt == QLatin1String("backup_stop")) {
        const auto id = numberOf(body, QStringLiteral("id"), -1);
        return id ? reply(stopBackupTask(static_cast<qint32>(*id))) : reply(kBadArgument);
    }
    if (opt == QLatin1String("backup_clear")) {
        const auto backupType = numberOf(body, QStringLiteral("backup_type"), -1);
        return backupType ? reply(clearBackupTasks(static_cast<qint32>(*backupType))) : reply(kBadArgument);
    }
    return reply(kNoSuchOperation);
}

HttpResponse SimTransferModule::addServiceTasks(const QVariantMap &body)
{
    const auto type = numberOf(body, QStringLiteral("task_type"), -1);
    const QVariant desPath = body.value(QStringLiteral("des_path"));
    const QVariant list = body.value(QStringLiteral("task_list"));
    if (!type || (*type != ServiceDownload && *type != ServiceUpload && *type != ServiceCopy && *type != ServiceMove)
        || desPath.typeId() != QMetaType::QString || list.typeId() != QMetaType::QVariantList
        || list.toList().size() > kMaxSourcesPerAdd)
        return reply(kBadArgument);
    const QString destination = desPath.toString();
    // The destination: a folder of the computer for a download, of the box otherwise.
    if (*type == ServiceDownload) {
        if (!QDir::isAbsolutePath(destination) || !QFileInfo(destination).isDir())
            return reply(kRefusedTarget);
    } else if (destination != u'/' && boxFilePath(destination).isNull()) {
        return reply(kBadArgument);
    }
    QList<QVariantMap> infos;
    for (const QVariant &entry : list.toList()) {
        const QVariantMap source = entry.toMap();
        const QVariant path = source.value(QStringLiteral("path"));
        const auto isDir = numberOf(source, QStringLiteral("is_dir"), 0);
        if (entry.typeId() != QMetaType::QVariantMap || path.typeId() != QMetaType::QString || !isDir
            || path.toString().isEmpty())
            return reply(kBadArgument);
        if (*type == ServiceUpload ? !QDir::isAbsolutePath(path.toString()) : boxFilePath(path.toString()).isNull())
            return reply(kBadArgument);
        QVariantMap info{{QStringLiteral("srcPath"), path},
                         {QStringLiteral("desPath"), destination},
                         {QStringLiteral("sourceFileIsDir"), *isDir == 1},
                         {QStringLiteral("serviceType"), static_cast<qint32>(*type)}};
        {
            QMutexLocker locker(&m_mutex);
            info.insert(QStringLiteral("userId"), m_serviceUserId);
            info.insert(QStringLiteral("deviceId"), m_serviceDeviceId);
        }
        infos.append(info);
    }
    QVariantList ids;
    const qint32 taskType = *type == ServiceUpload ? Upload : *type == ServiceDownload ? Download : CopyMove;
    for (const QVariantMap &info : std::as_const(infos)) {
        // A single file's size, as the box (for a download) or the disk (an upload) has it now.
        qint64 size = -1;
        if (!info.value(QStringLiteral("sourceFileIsDir")).toBool() && (taskType == Upload || taskType == Download)) {
            const QString src = info.value(QStringLiteral("srcPath")).toString();
            const QFileInfo source(taskType == Download ? boxFilePath(src) : src);
            if (source.isFile())
                size = source.size();
        }
        const TaskPtr task = makeTask(info, true, taskType);
        if (size >= 0) {
            QMutexLocker locker(&m_mutex);
            task->expectedBytes = static_cast<quint64>(size);
        }
        ids.append(task->taskId);
        launchService(task, false);
    }
    // Answered once the journal holds them, when it is that far behind (SimTransferJournal::added):
    // a kill then loses at most a few acknowledged tasks, however loaded the machine.
    if (taskType == Upload || taskType == Download)
        m_journal.added(ids.size());
    m_socket.listChanged();
    return reply(0, QVariantMap{{QStringLiteral("task_ids"), ids}});
}

QList<SimTransferModule::TaskPtr> SimTransferModule::serviceTasks(const QVariant &list) const
{
    QList<TaskPtr> found;
    QMutexLocker locker(&m_mutex);
    const QVariantList entries = list.toList();
    if (entries.isEmpty()) { // an empty list means every task of the service
        for (const TaskPtr &task : m_tasks) {
            if (task->viaServer)
                found.append(task);
        }
        return found;
    }
    for (const QVariant &entry : entries) {
        const QVariant id = entry.typeId() == QMetaType::QVariantMap ? entry.toMap().value(QStringLiteral("id")) : entry;
        if (!isNumber(id))
            continue;
        for (const TaskPtr &task : m_tasks) {
            if (task->viaServer && task->taskId == id.toLongLong())
                found.append(task);
        }
    }
    return found;
}

bool SimTransferModule::deleteServiceTask(const TaskPtr &task)
{
    QStringList owedClose;
    QStringList parts;
    QHash<QString, QString> partIds;
    std::optional<BoxPartial> boxPartial;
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
        if (!task->onThread) {
            parts = std::exchange(task->parts, {});
            partIds = std::exchange(task->partIds, {});
            task->partFor.clear();
            owedClose = std::exchange(task->owedClose, {});
            boxPartial = takeBoxPartial(*task);
        }
        journalChanged();
        m_taskChanged.wakeAll();
    }
    dropParts(parts, partIds);
    if (boxPartial)
        m_boxPartials.drop({*boxPartial});
    closeLocalItems(owedClose);
    return freed;
}

} // namespace kv::sim
