/*
 * Carries out the recycle bin's work over REST calls or the command engine, depending on what the
 * box supports at that moment. List and keep time calls choose their way in routeA, and delete,
 * clear and restore in routeB. A task started over the network is followed by repeated status
 * polls, one started by the engine through posted notifications, and each kind keeps its progress
 * handlers in its own table under the task's id. Those tables belong to the main thread. Answers
 * that arrive later check m_alive before they touch the manager, because it may be gone by then.
 */
#include "sdk/space/KVRecycleManager.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVEnumFile.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/device/RouteSwitch.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sdk/space/KVRecycleHandle.h"

#include <chrono>

namespace objc = kv::objc;

namespace {

// Failures are added up over the whole life of a task; a good answer in between does not set the
// count back.
constexpr qint64 kMaxFailedPolls = 3;
// The pause starts when an answer has been handled, not when the poll was sent, so a slow answer
// does not make the polls of a task overlap.
constexpr std::chrono::milliseconds kPollInterval{1000};
constexpr qint64 kListCommand = 866;
constexpr qint64 kTaskCommand = 867;
constexpr qint64 kGetSurviveCommand = 870;
constexpr qint64 kSetSurviveCommand = 871;

KVRecycleHandle *rest()
{
    return KVRecycleHandle::recycleHandle();
}

KVDeviceManager *deviceManager()
{
    return KVSDKTools::singleDeviceManager();
}

// A task id the polls can carry: a text, or a number as its decimal text.
QString taskIdOf(const QVariant &value)
{
    // A bool is shut out by its type, so that true cannot pass as an id. The number 42 gives "42";
    // a missing value or a dictionary gives a null text, which callers treat as no task.
    if (!objc::isString(value) && !(objc::isNumber(value) && value.typeId() != QMetaType::Bool))
        return QString();
    return objc::stringValue(value);
}

KVResponseInfoPtr endedWithCode(qint64 code)
{
    auto ended = std::make_shared<KVResponseInfo>();
    ended->responseCode = code;
    return ended;
}

} // namespace

KVRecycleManager::KVRecycleManager()
{
    // The callback holds a bare this and does not look at m_alive, so the registration must not
    // outlive the manager.
    m_observers.push_back(kv::NotificationCenter::defaultCenter().observe(
        QStringLiteral("KVFramework_RecycleNotifi"), [this](const kv::Notification &notification) { recycle(notification); }));
}

KVRecycleManager::~KVRecycleManager()
{
    // The observers go first because their callback has no other guard. Clearing the flag then
    // turns away answers, delayed polls and posted events that are still on their way.
    m_observers.clear();
    *m_alive = false;
}

// ---- routing

void KVRecycleManager::failWith(qint64 code, const KVResponseBlock &completion) const
{
    if (!completion)
        return;
    // The engine, when there is one, builds its own error reply for the command. The reply below
    // covers the case without an engine: for command 866 it has requestCommand 866 and
    // responseCode -10001.
    if (KVConnectCommandSendEngine *engine = sendEngine())
        return completion(engine->unknowErrorWithCommand(code));
    auto reply = endedWithCode(-10001);
    reply->requestCommand = code;
    reply->responseMessage = KVEnumFile::kv_errMsgFromErrCode(-10001);
    completion(reply);
}

void KVRecycleManager::switchRoute(qint64 code, std::function<void(bool)> result)
{
    kv::device::switchRouteWhileAlive(code, m_alive, std::move(result));
}

void KVRecycleManager::routeA(qint64 code, RouteBlock restCall, RouteBlock engineCall, KVResponseBlock completion)
{
    // With cloud support the REST call goes out at once and no route switch is made. Otherwise the
    // switch comes first, and its result leads to the REST call, the engine call or failWith, but
    // not to more than one of them.
    KVDeviceManager *manager = deviceManager();
    if (manager && manager->isSupportNetworkApi())
        return restCall();
    switchRoute(code, [this, code, restCall = std::move(restCall), engineCall = std::move(engineCall),
                       completion = std::move(completion)](bool ready) {
        if (!ready)
            return failWith(code, completion);
        // Whether the box has a REST interface is read now: the switch may have changed it.
        KVDeviceManager *current = deviceManager();
        if (current && current->isResetApi())
            return restCall();
        // The engine calls passed in use sendEngine() without testing it, so this check has to
        // stay directly before engineCall.
        if (!sendEngine())
            return failWith(code, completion);
        engineCall();
    });
}

void KVRecycleManager::routeB(Task task, const std::optional<QStringList> &list, KVProgressHandler progressHandle)
{
    KVDeviceManager *manager = deviceManager();
    // This choice also decides how progress comes back: by polls and
    // m_networkTaskProgressHandleDic here, by notifications and m_taskProgressHandleDic below.
    if (manager && manager->isSupportNetworkApi_Three())
        return startNetworkTask(task, list, std::move(progressHandle));
    const qint64 switchCode = task == Task::Delete ? 121228 : task == Task::Clear ? 121229 : 121230;
    // The command goes out whatever the switch said; the engine reports its own failure.
    switchRoute(switchCode, [this, task, list, progressHandle = std::move(progressHandle)](bool) {
        KVConnectCommandSendEngine *engine = sendEngine();
        if (!engine)
            return;
        KVRequestInfoPtr request;
        switch (task) {
        case Task::Delete:
            request = engine->deleteRecycleFileList(list, progressHandle);
            break;
        case Task::Clear:
            request = engine->clearRecycleFileListWithProgressHandle(progressHandle);
            break;
        case Task::Restore:
            request = engine->restoreRecycleFileList(list, progressHandle);
            break;
        }
        // The key must equal the decimal text that recycle() makes from an event's "taskFlag", or
        // the events of this task find no handler.
        if (request && progressHandle)
            m_taskProgressHandleDic.insert(request->taskFlagString, progressHandle);
    });
}

// ---- list and keep time

void KVRecycleManager::getRecycleFileListWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion)
{
    // The completion is copied into both calls and also passed alone, since routeA needs it to
    // report a failure when neither call is made.
    routeA(
        kListCommand, [=] { rest()->getRecycleFilesWithSortType(sort, offset, len, completion); },
        [=, this] { sendEngine()->getRecycleFileListWithSort(sort, offset, len, completion); }, completion);
}

void KVRecycleManager::getRecycleFileListFromCacheWithSort(qint32 sort, qint32 offset, qint32 len,
                                                           KVResponseBlock completion)
{
    // No route is chosen here: the page comes from the local cache, so it can be shown while the
    // box is out of reach.
    rest()->getRecycleFilesFromCacheWithSortType(sort, offset, len, std::move(completion));
}

void KVRecycleManager::getRecycleFileSurviveTime(KVResponseBlock completion)
{
    routeA(
        kGetSurviveCommand, [=] { rest()->getRecycleFileSurviveTimeResponseBlock(completion); },
        [=, this] { sendEngine()->getRecycleFileSurviveTime(completion); }, completion);
}

void KVRecycleManager::setRecycleFileSurviveTime(qint64 time, KVResponseBlock completion)
{
    routeA(
        kSetSurviveCommand, [=] { rest()->setRecycleFileSurviveTime(time, completion); },
        [=, this] { sendEngine()->setRecycleFileSurviveTime(time, completion); }, completion);
}

// ---- tasks

void KVRecycleManager::deleteRecycleFileList(const std::optional<QStringList> &list, KVProgressHandler progressHandle)
{
    routeB(Task::Delete, list, std::move(progressHandle));
}

void KVRecycleManager::clearRecycleFileListWithProgressHandle(KVProgressHandler progressHandle)
{
    routeB(Task::Clear, std::nullopt, std::move(progressHandle));
}

void KVRecycleManager::restoreRecycleFileList(const std::optional<QStringList> &list, KVProgressHandler progressHandle)
{
    routeB(Task::Restore, list, std::move(progressHandle));
}

void KVRecycleManager::startNetworkTask(Task task, const std::optional<QStringList> &list,
                                        KVProgressHandler progressHandle)
{
    // The REST client outlives the manager, so an answer can arrive after the manager is gone; the
    // weak pointer makes it a no-op then.
    auto started = [this, alive = std::weak_ptr<bool>(m_alive), progressHandle](const KVResponseInfoPtr &reply) {
        const auto living = alive.lock();
        if (!living || !*living)
            return;
        const QVariantMap data = objc::isDictionary(reply->responseData) ? reply->responseData.toMap() : QVariantMap();
        // An id is read only from a successful answer. Code 0 without "taskId" therefore ends as
        // status 3 with code -10001, while a failed start ends as status 3 with its own code. A
        // delete or restore without a list also comes back this way.
        const QString taskId = reply->responseCode == 0 ? taskIdOf(data.value(QStringLiteral("taskId"))) : QString();
        if (taskId.isEmpty()) {
            // Refused, or accepted without a task to follow: either way it ends here, once.
            if (progressHandle)
                progressHandle(3, endedWithCode(reply->responseCode != 0 ? reply->responseCode : -10001));
            return;
        }
        // The entry must be in the table before the first poll, because finishPoll drops an answer
        // whose id it does not find.
        m_networkTaskProgressHandleDic.insert(taskId, NetworkTask{0, progressHandle});
        startListionRecycleTaskProgressWithTaskID(taskId);
    };
    switch (task) {
    case Task::Delete:
        return rest()->useNetworkApiDeleteRecycleFiles(list, std::move(started));
    case Task::Clear:
        return rest()->useNetworkApiClearRecycleFilesResponseBlock(std::move(started));
    case Task::Restore:
        return rest()->useNetworkApiRestoreRecycleFiles(list, std::move(started));
    }
}

void KVRecycleManager::startListionRecycleTaskProgressWithTaskID(const QString &taskId)
{
    rest()->useNetworkApiAcquireRecycleTaskStatus(taskId, [this, alive = std::weak_ptr<bool>(m_alive), taskId](
                                                              const KVResponseInfoPtr &reply) {
        const auto living = alive.lock();
        if (living && *living)
            finishPoll(taskId, reply);
    });
}

void KVRecycleManager::finishPoll(const QString &taskId, const KVResponseInfoPtr &reply)
{
    auto entry = m_networkTaskProgressHandleDic.find(taskId);
    if (entry == m_networkTaskProgressHandleDic.end())
        return; // the task has ended or was cancelled meanwhile
    // The handler is copied because it may cancel the task or start another while it runs, which
    // can remove or move the entry it came from.
    const KVProgressHandler block = entry->progressBlock;
    bool stop = false;
    if (reply->responseCode != 0) {
        // A single failed poll is counted but not reported to the caller, who hears nothing until
        // the limit is reached.
        ++entry->errorCount;
    } else {
        const QVariantMap data = objc::isDictionary(reply->responseData) ? reply->responseData.toMap() : QVariantMap();
        const qint64 status = objc::integerValue(data.value(QStringLiteral("status")));
        auto progress = std::make_shared<KVResponseInfo>();
        progress->taskFlagString = taskId;
        progress->responseCode = 0;
        progress->responseData =
            QVariantMap{{QStringLiteral("taskFlag"), taskId},
                        {QStringLiteral("status"), status},
                        {QStringLiteral("cur_progress"), objc::integerValue(data.value(QStringLiteral("cur_progress")))},
                        {QStringLiteral("total_progress"), objc::integerValue(data.value(QStringLiteral("total_progress")))}};
        // This is set for status 2 whichever task was started, as nothing here tells a delete from
        // a clear or a restore.
        if (status == 2)
            progress->isResponseFromDelete = true;
        // Status 2 and 3 both end the task. The handler still gets this last status, because it is
        // called before the entry is erased.
        stop = status == 2 || status == 3;
        if (block)
            block(status, progress);
    }
    // The block may have changed the table: look the entry up again.
    entry = m_networkTaskProgressHandleDic.find(taskId);
    if (entry == m_networkTaskProgressHandleDic.end())
        return;
    if (stop) {
        m_networkTaskProgressHandleDic.erase(entry);
        return;
    }
    // After the first and second failure the count is 1 and 2 and another poll is planned; the
    // third makes it 3 and falls through to the end of the task.
    if (entry->errorCount < kMaxFailedPolls) {
        kv::device::afterDelayWhileAlive(kPollInterval, m_alive, [this, taskId] {
            // A task cancelled during the pause is no longer in the table, so no further request
            // is sent for it.
            if (m_networkTaskProgressHandleDic.contains(taskId))
                startListionRecycleTaskProgressWithTaskID(taskId);
        });
        return;
    }
    // Three failed polls: the box is told to stop, and the caller hears of the failure once.
    // The entry goes first, so nothing else reports this task again.
    m_networkTaskProgressHandleDic.erase(entry);
    KVDeviceManager *manager = deviceManager();
    KVNormalDataManager *files = manager ? manager->normalDataManager() : nullptr;
    // With no data manager there is nobody to pass the cancel to, so the caller is told at once.
    if (!files) {
        if (block)
            block(3, reply);
        return;
    }
    // The caller is told only after the cancel has been answered, and gets the reply of the last
    // failed poll, not that of the cancel. The callback does not use the manager, so it needs no
    // check of m_alive.
    files->dmCancelDeleteDiskFilesWithTaskFlag(taskId, [block, reply](const KVResponseInfoPtr &) {
        if (block)
            block(3, reply);
    });
}

void KVRecycleManager::cancelRecycleTaskId(const QVariant &taskId, KVResponseBlock completion)
{
    const QString id = taskIdOf(taskId);
    KVDeviceManager *manager = deviceManager();
    KVNormalDataManager *files = manager ? manager->normalDataManager() : nullptr;
    // An unusable id and a missing data manager are reported alike, as a failure of command 867.
    if (id.isEmpty() || !files)
        return failWith(kTaskCommand, completion);
    files->dmCancelDeleteDiskFilesWithTaskFlag(
        id, [this, alive = std::weak_ptr<bool>(m_alive), id, completion = std::move(completion)](
                const KVResponseInfoPtr &reply) {
            const auto living = alive.lock();
            // The entry stays until the cancel is answered, so polls and progress reports can go
            // on until then. It is removed whatever code the answer has, and a poll answered later
            // is dropped. The completion runs even if the manager is gone.
            if (living && *living)
                m_networkTaskProgressHandleDic.remove(id);
            if (completion)
                completion(reply);
        });
}

// ---- engine progress

void KVRecycleManager::recycle(const kv::Notification &notification)
{
    // Only the event is read on the posting thread; the table belongs to the main thread.
    if (!objc::isDictionary(notification.object))
        return;
    const QVariantMap event = notification.object.toMap();
    const auto flag = event.constFind(QStringLiteral("taskFlag"));
    if (flag == event.constEnd()) {
        kv::SystemLog::write(QStringLiteral("KVFramework recycle progress: an event without a task flag was dropped"));
        return;
    }
    // The flag is brought to decimal text so that a numeric 42 finds the handler stored under
    // "42".
    const QString taskFlag = QString::number(objc::intValue(*flag));
    const qint64 status = objc::intValue(event.value(QStringLiteral("status")));
    // Everything the main thread needs is copied into the block, because the notification may be
    // gone when it runs.
    kv::MainQueue::post([this, alive = std::weak_ptr<bool>(m_alive), taskFlag, status, event] {
        const auto living = alive.lock();
        if (living && *living)
            callTaskProgress(taskFlag, status, event);
    });
}

void KVRecycleManager::callTaskProgress(const QString &taskFlag, qint64 status, const QVariantMap &event)
{
    // An unknown flag gives an empty handler, and the event is dropped. The value is a copy, so it
    // stays callable if the handler changes the table.
    const KVProgressHandler block = m_taskProgressHandleDic.value(taskFlag);
    if (!block)
        return;
    auto reply = std::make_shared<KVResponseInfo>();
    reply->requestCommand = kTaskCommand;
    reply->taskFlagString = taskFlag;
    reply->responseCode = 0;
    reply->responseData = event;
    block(status, reply);
    // Status 2 or 3 is the last one a handler gets. The removal goes by key and not by a stored
    // position, so changes made to the table during the call do not matter.
    if (status == 2 || status == 3)
        m_taskProgressHandleDic.remove(taskFlag);
}
