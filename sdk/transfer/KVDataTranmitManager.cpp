// The facade's life, the transfer module, the engine's task operations, single-file
// download progress and the re-posted notifications.

#include "sdk/transfer/KVDataTranmitManager.h"

#include "platform/core/MainQueue.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/transfer/TransmitRowValues.h"

namespace {

// The engine's transfer buffer size the facade asks for at every module start.
constexpr quint64 kTcpSendBufferSize = 32768;

// Posts at once on the main thread; from any other thread the post waits for it.
void postOnMainThread(const QString &name, const QVariant &object)
{
    // On the main thread the observers have already run when this returns; callers on other
    // threads get no such promise.
    if (kv::MainQueue::isMainThread()) {
        kv::NotificationCenter::defaultCenter().post(name, object);
        return;
    }
    // Name and object are captured by value, because the caller's references may be gone by the
    // time the queue runs the block.
    kv::MainQueue::post([name, object] { kv::NotificationCenter::defaultCenter().post(name, object); });
}

} // namespace

// The download progress blocks; read and written on the main thread only. Queued work holds
// it weakly, so a facade that goes away leaves nothing behind to call.
struct KVDataTranmitManager::ProgressState
{
    // The key is the task flag as decimal text, such as "17". Registration, lookup and removal
    // must all use that same form or they miss each other.
    QHash<QString, KVProgressHandler> handlers;
};

// The progress state is created before the first observer is registered, so a handler that runs at
// once already finds m_progress set.
KVDataTranmitManager::KVDataTranmitManager()
    : m_progress(std::make_shared<ProgressState>())
{
    observe("KVFramework_TransmitTaskDidChangedNotifi", &KVDataTranmitManager::taskDidChanged);
    observe("KVFramework_TransmitFileDidComplateNotifi", &KVDataTranmitManager::transmitFileComplate);
    observe("KVFramework_TransmitBTaskDidChangedNotifi", &KVDataTranmitManager::bTaskDidChanged);
    observe("KVFramework_DownloadFileProgressNotifi", &KVDataTranmitManager::downloadFileProgress);
}

KVDataTranmitManager::~KVDataTranmitManager()
{
    // No handler runs once the observers are gone.
    m_observers.clear();
}

void KVDataTranmitManager::observe(const char *name, void (KVDataTranmitManager::*handler)(const kv::Notification &))
{
    // The closure holds a bare this, so the token must not outlive the facade. Keeping it in
    // m_observers lets the destructor end the observation while the other members still exist.
    m_observers.push_back(kv::NotificationCenter::defaultCenter().observe(
        QString::fromLatin1(name), [this, handler](const kv::Notification &notification) { (this->*handler)(notification); }));
}

// ---- notifications

void KVDataTranmitManager::taskDidChanged(const kv::Notification &notification)
{
    // The posted name differs from the observed one, so the re-post does not come back to this
    // handler. The object is passed on unchanged.
    postOnMainThread(QStringLiteral("KVDeviceTransmitTaskDidChangedNotification"), notification.object);
}

void KVDataTranmitManager::transmitFileComplate(const kv::Notification &notification)
{
    postOnMainThread(QStringLiteral("KVDeviceTransmitFileDidComplateNotification"), notification.object);
}

void KVDataTranmitManager::bTaskDidChanged(const kv::Notification &notification)
{
    postOnMainThread(QStringLiteral("KVDeviceTransmitBTaskDidChangedNotification"), notification.object);
}

void KVDataTranmitManager::downloadFileProgress(const kv::Notification &notification)
{
    // The event is unpacked on the posting thread; only four numbers and a weak pointer travel to
    // the main queue.
    const QVariantMap event = notification.object.toMap();
    const qint32 taskFlag = kv::transmit::numberOf<qint32>(event, QStringLiteral("taskFlag"));
    const qint32 status = kv::transmit::numberOf<qint32>(event, QStringLiteral("status"));
    const qint64 total = kv::transmit::numberOf<qint64>(event, QStringLiteral("total_progress"));
    const qint64 current = kv::transmit::numberOf<qint64>(event, QStringLiteral("cur_progress"));
    const std::weak_ptr<ProgressState> weak = m_progress;
    // This is posted even when already on the main thread. An event that arrives while
    // downloadFile() is still running there is thus looked up only after the block has been
    // registered.
    kv::MainQueue::post([weak, taskFlag, status, total, current] {
        const std::shared_ptr<ProgressState> progress = weak.lock();
        if (!progress)
            return;
        const QString key = QString::number(taskFlag);
        // The handler is copied out of the table, so it may cancel its own download or start
        // another while it runs without destroying the function being executed.
        const KVProgressHandler handler = progress->handlers.value(key);
        if (!handler)
            return;
        auto response = std::make_shared<KVResponseInfo>();
        // 51 is the command downloadFile() goes out with, so the block can match the event to its
        // own request.
        response->requestCommand = 51;
        response->taskFlagString = key;
        response->responseCode = 0;
        response->responseData = QVariantMap{{QStringLiteral("total_progress"), total},
                                             {QStringLiteral("cur_progress"), current}};
        // The block is called before the removal below, so the last event still reaches it. With
        // total 500, an event at 499 keeps the entry and one at 500 drops it; the status plays no
        // part in that.
        handler(status, response);
        // The engine still ends the download through its own reference to the block.
        if (total == current)
            progress->handlers.remove(key);
    });
}

// ---- the transfer module

KVResponseInfoPtr KVDataTranmitManager::startTransmitModuleWithDbPath(const QString &dbPath, const QString &username)
{
    // The pointer is read once into a local, so the check and the calls use the same engine even
    // if setSendEngine() swaps it meanwhile.
    KVConnectCommandSendEngine *engine = sendEngine();
    if (!engine)
        return nullptr;
    KVResponseInfoPtr result = engine->startTransmitModuleWithDbPath(dbPath, username);
    engine->setTcpSendBufferSize(kTcpSendBufferSize);
    // Only a start with code 0 touches the flag; a nil or failing result leaves it as it was, and
    // destoryTransmitModuleIsQuitApp() is what clears it.
    if (result && result->responseCode == 0)
        m_transmitModuleIsStart.store(true);
    return result;
}

void KVDataTranmitManager::destoryTransmitModuleIsQuitApp(bool isQuitApp)
{
    if (KVConnectCommandSendEngine *engine = sendEngine())
        engine->destoryTransmitModuleAndIsQuitApp(isQuitApp);
    // The flag is cleared even when there is no engine to tell.
    m_transmitModuleIsStart.store(false);
}

KVResponseInfoPtr KVDataTranmitManager::startHttpServer()
{
    KVConnectCommandSendEngine *engine = sendEngine();
    return engine ? engine->startHttpServer() : nullptr;
}

void KVDataTranmitManager::stopHttpServer()
{
    if (KVConnectCommandSendEngine *engine = sendEngine())
        engine->stopHttpServer();
}

void KVDataTranmitManager::setFilePermissionWithOpen(FilePermissionBlock open, FilePermissionBlock pause,
                                                     FilePermissionBlock close)
{
    // Without an engine the three blocks are dropped, not kept for a later one, so the engine has
    // to be set before this call.
    if (KVConnectCommandSendEngine *engine = sendEngine())
        engine->setFilePermissionWithOpen(std::move(open), std::move(pause), std::move(close));
}

// ---- the engine's task operations

#define KV_ENGINE_FORWARD(signature, call)                                                                        \
    KVResponseInfoPtr KVDataTranmitManager::signature                                                            \
    {                                                                                                            \
        KVConnectCommandSendEngine *engine = sendEngine();                                                       \
        return engine ? engine->call : nullptr;                                                                  \
    }

// Each line defines one method that reads the engine pointer once and returns the engine's record
// directly, or nil without an engine. The parentheses keep the commas of a parameter list from
// splitting the macro's arguments. Parameter names must match between signature and call.
KV_ENGINE_FORWARD(getTaskListWithStartIndex(qint32 startIndex, qint32 count, const QString &userId,
                                            const QString &deviceId),
                  getTaskListWithStartIndex(startIndex, count, userId, deviceId))
KV_ENGINE_FORWARD(addTaskWithList(const std::optional<QList<KVTransmitTaskModelPtr>> &list), addTaskWithList(list))
KV_ENGINE_FORWARD(startTaskWithTaskModel(const KVTransmitTaskModelPtr &task), startTaskWithTaskModel(task))
KV_ENGINE_FORWARD(stopTaskWithTaskModel(const KVTransmitTaskModelPtr &task), stopTaskWithTaskModel(task))
KV_ENGINE_FORWARD(stopAllTaskWithTaskType(qint32 taskType, const QString &userId, const QString &deviceId),
                  stopAllTaskWithTaskType(taskType, userId, deviceId))
KV_ENGINE_FORWARD(deleteTaskWithTaskModel(const KVTransmitTaskModelPtr &task), deleteTaskWithTaskModel(task))
KV_ENGINE_FORWARD(deleteCopyMoveTaskWithTaskList(const std::optional<QList<KVTransmitTaskModelPtr>> &list),
                  deleteCopyMoveTaskWithTaskList(list))
KV_ENGINE_FORWARD(waitTaskWithTaskModel(const KVTransmitTaskModelPtr &task), waitTaskWithTaskModel(task))
KV_ENGINE_FORWARD(waitAllTaskWithTaskType(qint32 taskType, const QString &userId, const QString &deviceId),
                  waitAllTaskWithTaskType(taskType, userId, deviceId))
KV_ENGINE_FORWARD(clearTaskWithTaskModel(const KVTransmitTaskModelPtr &task), clearTaskWithTaskModel(task))
KV_ENGINE_FORWARD(acquireSingleBackupTaskWithFilterType(qint32 type), acquireSingleBackupTaskWithFilterType(type))
KV_ENGINE_FORWARD(startBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task), startBackupTaskWithTaskModel(task))
KV_ENGINE_FORWARD(stopBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task), stopBackupTaskWithTaskModel(task))
KV_ENGINE_FORWARD(clearBackupTaskWithBackupType(qint64 backupType), clearBackupTaskWithBackupType(backupType))

#undef KV_ENGINE_FORWARD

// ---- single-file downloads

QHash<QString, KVProgressHandler> &KVDataTranmitManager::transmitProgressHandleDic()
{
    // This is the live table, not a copy: changes made through the reference decide which blocks
    // downloadFileProgress() finds. The reference is valid only as long as the facade.
    return m_progress->handlers;
}

KVRequestInfoPtr KVDataTranmitManager::downloadFile(const KVFileInfoPtr &file, const QString &path,
                                                    KVProgressHandler progressHandle)
{
    KVConnectCommandSendEngine *engine = sendEngine();
    if (!engine)
        return nullptr;
    // The block is passed as a copy because it is needed twice: the engine keeps one reference to
    // end the download, the table gets another for progress.
    KVRequestInfoPtr request = engine->downloadFile(file, path, progressHandle);
    if (!request || !progressHandle)
        return request;
    // The request's flag text must equal QString::number() of the flag in the progress events,
    // since that is how they look it up.
    const QString key = request->taskFlagString;
    const std::weak_ptr<ProgressState> weak = m_progress;
    // insert() replaces an entry already held under the same flag, so a flag has at most one
    // block.
    const auto keep = [weak, key, progressHandle] {
        if (const std::shared_ptr<ProgressState> progress = weak.lock())
            progress->handlers.insert(key, progressHandle);
    };
    // On the main thread the block is in the table before the request is returned; from another
    // thread the caller may hold the request a little earlier.
    if (kv::MainQueue::isMainThread())
        keep();
    else
        kv::MainQueue::post(keep);
    return request;
}

void KVDataTranmitManager::cancelDownloadFileWithTaskFlag(const QString &taskFlag, KVResponseBlock completion)
{
    // The engine takes the flag as a number and the table as text: "17" is sent as 17 and removes
    // the key "17". Without an engine nothing is sent, but the block is still dropped.
    if (KVConnectCommandSendEngine *engine = sendEngine())
        engine->cancelDownloadFileWithTaskFlag(taskFlag.toInt(), std::move(completion));
    const std::weak_ptr<ProgressState> weak = m_progress;
    const auto drop = [weak, taskFlag] {
        if (const std::shared_ptr<ProgressState> progress = weak.lock())
            progress->handlers.remove(taskFlag);
    };
    // From another thread the removal waits in the queue, so progress events handled before it may
    // still reach the block.
    if (kv::MainQueue::isMainThread())
        drop();
    else
        kv::MainQueue::post(drop);
}
