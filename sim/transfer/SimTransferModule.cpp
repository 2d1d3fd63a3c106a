#include "sim/transfer/SimTransferModule.h"

#include "sim/common/SimHttpServer.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMutexLocker>
#include <QSaveFile>

namespace kv::sim {

namespace {

constexpr qint64 kChunkBytes = 1024 * 1024;

enum TaskType : qint32 { Upload = 1, Download = 2, CopyMove = 3, Backup = 4 };
enum TaskStatus : qint32 { Waiting = 0, Running = 1, Paused = 2, Finished = 3, Failed = 4 };

HttpResponse jsonAnswer(const QVariantMap &body, int status = 200)
{
    return HttpResponse::json(QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact), status);
}

HttpResponse codeAnswer(qint32 code, int status = 200)
{
    return jsonAnswer({{QStringLiteral("code"), code}}, status);
}

} // namespace

struct SimTransferModule::Task
{
    qint32 taskId = 0;
    qint32 taskType = Upload;
    bool viaServer = false; // added through the transfer server: read with its callbacks
    QVariantMap info;       // what it was added with
    std::atomic<bool> cancel{false};
    // Guarded by the module's mutex:
    qint32 status = Waiting;
    qint32 errorCode = 0;
    quint64 totalBytes = 0;
    quint64 completedBytes = 0;
    qint64 addTime = 0;
    qint64 completedTime = 0;
    bool running = false;

    QVariantMap dictionary() const
    {
        QVariantMap d = info;
        d.insert(QStringLiteral("taskId"), taskId);
        d.insert(QStringLiteral("taskType"), taskType);
        d.insert(QStringLiteral("taskStatus"), status);
        d.insert(QStringLiteral("errorCode"), errorCode);
        d.insert(QStringLiteral("total_bytes"), totalBytes);
        d.insert(QStringLiteral("completed_bytes"), completedBytes);
        d.insert(QStringLiteral("add_time"), addTime);
        d.insert(QStringLiteral("completed_time"), completedTime);
        d.insert(QStringLiteral("total_fileCount"), 1);
        d.insert(QStringLiteral("completed_fileCount"), status == Finished ? 1 : 0);
        return d;
    }
};

SimTransferModule::SimTransferModule(std::shared_ptr<SimBoxState> box)
    : m_box(box ? std::move(box) : std::make_shared<SimBoxState>())
{
}

SimTransferModule::~SimTransferModule()
{
    std::vector<std::thread> workers;
    {
        QMutexLocker locker(&m_mutex);
        m_closing = true;
        for (const TaskPtr &task : std::as_const(m_tasks))
            task->cancel = true;
        for (const TaskPtr &task : std::as_const(m_downloads))
            task->cancel = true;
        workers.swap(m_workers);
    }
    for (std::thread &worker : workers)
        worker.join();
    std::unique_ptr<SimHttpServer> server;
    {
        QMutexLocker locker(&m_mutex);
        server.swap(m_server);
    }
    server.reset();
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

// ---------------------------------------------------------------- transfer server

qint32 SimTransferModule::initHttpServer(qint32 port, const QString &dbPath)
{
    Q_UNUSED(dbPath);
    if (port <= 0 || port > 65535)
        return kBadArgument;
    QMutexLocker locker(&m_mutex);
    if (m_server && m_server->isListening())
        return m_server->port() == port ? 0 : kPortUnavailable;
    auto server = std::make_unique<SimHttpServer>();
    installRoutes(*server, static_cast<quint16>(port));
    // Only the loopback address: the server reads the computer's files.
    if (!server->start(QHostAddress::LocalHost, static_cast<quint16>(port)))
        return kPortUnavailable;
    m_server = std::move(server);
    m_serverStarted = true;
    return 0;
}

void SimTransferModule::openTransmitLog(const QString &dbPath)
{
    QMutexLocker locker(&m_mutex);
    m_transmitLog = dbPath;
}

void SimTransferModule::destroyHttpServer()
{
    std::unique_ptr<SimHttpServer> server;
    {
        QMutexLocker locker(&m_mutex);
        server.swap(m_server);
        m_serverStarted = false;
        for (const TaskPtr &task : std::as_const(m_tasks)) {
            if (task->viaServer)
                task->cancel = true;
        }
    }
    server.reset();
}

qint32 SimTransferModule::startHttpServer()
{
    QMutexLocker locker(&m_mutex);
    if (!m_server)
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

void SimTransferModule::installRoutes(SimHttpServer &server, quint16 port)
{
    // One handler for every path: the Host check comes before anything else is looked at.
    server.route(QByteArray(), QStringLiteral("/*"), [this, port](const HttpRequest &request) -> HttpResponse {
        const QByteArray host = request.header("Host").toLower();
        const QByteArray portText = QByteArray::number(port);
        if (host != "127.0.0.1:" + portText && host != "localhost:" + portText)
            return codeAnswer(kBadArgument, 403);
        {
            QMutexLocker locker(&m_mutex);
            if (!m_serverStarted)
                return codeAnswer(kNotStarted, 503);
        }
        if (request.method == "GET" && request.path == QLatin1String("/transfer/tasks")) {
            QVariantList tasks;
            QMutexLocker locker(&m_mutex);
            for (const TaskPtr &task : std::as_const(m_tasks)) {
                if (task->viaServer)
                    tasks.append(task->dictionary());
            }
            return jsonAnswer({{QStringLiteral("code"), 0}, {QStringLiteral("taskList"), tasks}});
        }
        if (request.method == "GET" && request.path == QLatin1String("/transfer/task")) {
            const TaskPtr task = findTask(request.query().queryItemValue(QStringLiteral("taskId")).toInt());
            if (!task)
                return codeAnswer(kNoSuchTask, 404);
            QMutexLocker locker(&m_mutex);
            QVariantMap body = task->dictionary();
            body.insert(QStringLiteral("code"), 0);
            return jsonAnswer(body);
        }
        if (request.method == "POST"
            && (request.path == QLatin1String("/transfer/upload") || request.path == QLatin1String("/transfer/download"))) {
            QJsonParseError error;
            const QJsonDocument document = QJsonDocument::fromJson(request.body, &error);
            if (error.error != QJsonParseError::NoError || !document.isObject())
                return codeAnswer(kBadArgument, 400);
            QVariantMap info = document.object().toVariantMap();
            const QVariant src = info.value(QStringLiteral("srcPath"));
            const QVariant des = info.value(QStringLiteral("desPath"));
            if (src.typeId() != QMetaType::QString || des.typeId() != QMetaType::QString)
                return codeAnswer(kBadArgument, 400);
            info.insert(QStringLiteral("taskType"),
                        request.path == QLatin1String("/transfer/upload") ? qint32(Upload) : qint32(Download));
            const TaskPtr task = makeTask(info, true);
            launch(task, {});
            return jsonAnswer({{QStringLiteral("code"), 0}, {QStringLiteral("taskId"), task->taskId}});
        }
        return codeAnswer(kBadArgument, 404);
    });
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

SimTransferModule::TaskPtr SimTransferModule::makeTask(const QVariantMap &info, bool viaServer)
{
    auto task = std::make_shared<Task>();
    task->info = info;
    task->taskType = info.value(QStringLiteral("taskType")).toInt();
    task->viaServer = viaServer;
    task->addTime = QDateTime::currentSecsSinceEpoch();
    QMutexLocker locker(&m_mutex);
    task->taskId = m_nextTaskId++;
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
        const qint32 type = entry.toMap().value(QStringLiteral("taskType")).toInt();
        if (type < Upload || type > CopyMove)
            return kBadArgument;
    }
    for (const QVariant &entry : taskInfos)
        makeTask(entry.toMap(), false);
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
            m_tasks[i]->cancel = true;
            m_tasks.removeAt(i);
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
        m_tasks.removeAll(task);
    }
    sendTaskEvent(task, eventBlock);
    return 0;
}

std::optional<QVariantMap> SimTransferModule::waitForTask(qint32 taskId, int timeoutMs) const
{
    QDeadlineTimer deadline(timeoutMs);
    QMutexLocker locker(&m_mutex);
    for (;;) {
        TaskPtr found;
        for (const TaskPtr &task : m_tasks) {
            if (task->taskId == taskId)
                found = task;
        }
        if (!found)
            return std::nullopt;
        if (!found->running && (found->status == Finished || found->status == Failed))
            return found->dictionary();
        if (!m_taskChanged.wait(&m_mutex, deadline))
            return std::nullopt;
    }
}

// ---------------------------------------------------------------- transfers

void SimTransferModule::launch(const TaskPtr &task, KVPPCEventBlock eventBlock)
{
    QMutexLocker locker(&m_mutex);
    if (m_closing)
        return;
    task->cancel = false;
    task->running = true;
    task->status = Running;
    m_workers.emplace_back([this, task, eventBlock = std::move(eventBlock)] { runTransfer(task, eventBlock); });
}

void SimTransferModule::runTransfer(const TaskPtr &task, KVPPCEventBlock eventBlock)
{
    sendTaskEvent(task, eventBlock);
    qint32 code = kBadArgument;
    if (task->taskType == Upload)
        code = upload(task, eventBlock);
    else if (task->taskType == Download)
        code = download(task, eventBlock);
    else if (task->taskType == CopyMove || task->taskType == Backup)
        code = 0;
    finish(task, code, eventBlock);
}

qint32 SimTransferModule::upload(const TaskPtr &task, const KVPPCEventBlock &eventBlock)
{
    const KVPPCEngine::RegisteredCallbacks callbacks = KVPPCEngine::registeredCallbacks();
    const auto open = task->viaServer ? callbacks.transferOpenStream : callbacks.taskOpenStream;
    const auto read = task->viaServer ? callbacks.transferReadStream : callbacks.taskReadStream;
    const auto close = task->viaServer ? callbacks.transferCloseStream : callbacks.taskCloseStream;
    const auto notify = task->viaServer ? callbacks.transferNotify : callbacks.taskNotify;
    if (!open || !read || !close)
        return kStreamOpenFailed;
    const QString localPath = task->info.value(QStringLiteral("srcPath")).toString();
    const QString target = boxFilePath(task->info.value(QStringLiteral("desPath")).toString());
    if (target.isNull())
        return kBadArgument;
    const QByteArray localBytes = localPath.toUtf8();
    const char *openedKey = open(localBytes.constData());
    if (!openedKey)
        return kStreamOpenFailed;
    // The key's text belongs to the client; keep a copy of our own.
    const QByteArray key(openedKey);

    QDir().mkpath(QFileInfo(target).absolutePath());
    QSaveFile out(target);
    qint32 code = 0;
    if (!out.open(QIODevice::WriteOnly)) {
        code = kWriteFailed;
    } else {
        QByteArray buffer(kChunkBytes, Qt::Uninitialized);
        for (;;) {
            if (task->cancel) {
                code = kCancelled;
                break;
            }
            const int64_t got = read(key.constData(), buffer.data(), static_cast<uint64_t>(buffer.size()));
            if (got < 0) {
                code = kStreamReadFailed; // never a finished file from a failed read
                break;
            }
            if (got == 0)
                break;
            if (out.write(buffer.constData(), got) != got) {
                code = kWriteFailed;
                break;
            }
            {
                QMutexLocker locker(&m_mutex);
                task->completedBytes += static_cast<quint64>(got);
                task->totalBytes = std::max(task->totalBytes, task->completedBytes);
            }
        }
        if (code == 0 && !out.commit())
            code = kWriteFailed;
        if (code != 0)
            out.cancelWriting();
    }
    close(key.constData());
    if (code == 0 && notify)
        notify(true, localBytes.constData());
    Q_UNUSED(eventBlock);
    return code;
}

qint32 SimTransferModule::download(const TaskPtr &task, const KVPPCEventBlock &eventBlock)
{
    const KVPPCEngine::RegisteredCallbacks callbacks = KVPPCEngine::registeredCallbacks();
    const auto notify = task->viaServer ? callbacks.transferNotify : callbacks.taskNotify;
    const QString source = boxFilePath(task->info.value(QStringLiteral("srcPath")).toString());
    const QString localPath = task->info.value(QStringLiteral("desPath")).toString();
    if (source.isNull() || localPath.isEmpty() || !QDir::isAbsolutePath(localPath))
        return kBadArgument;
    QFile in(source);
    if (!QFileInfo(source).isFile() || !in.open(QIODevice::ReadOnly))
        return kNoSuchFile;
    const quint64 total = static_cast<quint64>(in.size());
    {
        QMutexLocker locker(&m_mutex);
        task->totalBytes = total;
    }
    QSaveFile out(localPath);
    if (!out.open(QIODevice::WriteOnly))
        return kWriteFailed;
    QByteArray buffer(kChunkBytes, Qt::Uninitialized);
    quint64 done = 0;
    for (;;) {
        if (task->cancel) {
            out.cancelWriting();
            return kCancelled;
        }
        const qint64 got = in.read(buffer.data(), buffer.size());
        if (got < 0 || (got > 0 && out.write(buffer.constData(), got) != got)) {
            out.cancelWriting();
            return got < 0 ? kNoSuchFile : kWriteFailed;
        }
        if (got == 0)
            break;
        done += static_cast<quint64>(got);
        {
            QMutexLocker locker(&m_mutex);
            task->completedBytes = done;
        }
        if (eventBlock && task->info.contains(QStringLiteral("taskFlag"))) {
            eventBlock({{QStringLiteral("taskFlag"), task->info.value(QStringLiteral("taskFlag"))},
                        {QStringLiteral("status"), 1},
                        {QStringLiteral("total_progress"), total},
                        {QStringLiteral("cur_progress"), done}});
        }
    }
    if (!out.commit())
        return kWriteFailed;
    if (notify)
        notify(false, localPath.toUtf8().constData());
    return 0;
}

void SimTransferModule::finish(const TaskPtr &task, qint32 code, const KVPPCEventBlock &eventBlock)
{
    {
        QMutexLocker locker(&m_mutex);
        task->running = false;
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
        m_taskChanged.wakeAll();
    }
    if (eventBlock && task->info.contains(QStringLiteral("taskFlag"))) {
        QMutexLocker locker(&m_mutex);
        const QVariantMap event{{QStringLiteral("taskFlag"), task->info.value(QStringLiteral("taskFlag"))},
                                {QStringLiteral("status"), code == 0 ? 2 : 3},
                                {QStringLiteral("total_progress"), task->totalBytes},
                                {QStringLiteral("cur_progress"), task->completedBytes},
                                {QStringLiteral("errorCode"), code}};
        locker.unlock();
        eventBlock(event);
        return;
    }
    sendTaskEvent(task, eventBlock);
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
    Q_UNUSED(bucketId);
    if (path.isEmpty() || desPath.isEmpty() || taskFlag == 0)
        return kBadArgument;
    if (!QFileInfo(boxFilePath(path)).isFile())
        return kNoSuchFile;
    auto task = std::make_shared<Task>();
    task->taskType = Download;
    task->info = {{QStringLiteral("srcPath"), path},
                  {QStringLiteral("desPath"), desPath},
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
    QDir().mkpath(boxFilePath(backupPath));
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
                                  false);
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
        return task->taskType == Backup && task->info.value(QStringLiteral("backupType")).toInt() == backupType;
    });
    return 0;
}

} // namespace kv::sim
