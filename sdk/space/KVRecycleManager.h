#pragma once

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVResponseInfo.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KVConnectCommandSendEngine;

// The recycle bin of the connected box. The device manager makes the one instance and
// hands it the command engine that its operations go through. Each call goes to the bin's
// REST client or the command engine by the box's capability flags, read at the call:
//   A (list, keep time): gateway box: REST at once; else the route switch, then REST when
//     the box has a REST interface, else the engine; a failed switch answers the engine's
//     failure of the engine code.
//   B (delete, empty, restore): boxes with cloud tasks start one and poll it every second;
//     else the engine command goes out after the switch, whatever it answered, and its
//     progress comes from "KVFramework_RecycleNotifi".
// A cloud task ends at status 2 or 3, or after three failed polls (the task is then
// cancelled on the box and the caller hears status 3 once). Callers use the manager on the
// main thread; every callback runs on the main queue; both task tables live there.
class KVRecycleManager
{
public:
    KVRecycleManager();  // observes "KVFramework_RecycleNotifi"
    ~KVRecycleManager(); // stops observing; pending polls find no manager and stop

    KVRecycleManager(const KVRecycleManager &) = delete;
    KVRecycleManager &operator=(const KVRecycleManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

    void getRecycleFileListWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    void getRecycleFileListFromCacheWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    void deleteRecycleFileList(const std::optional<QStringList> &list, KVProgressHandler progressHandle);
    void clearRecycleFileListWithProgressHandle(KVProgressHandler progressHandle);
    void restoreRecycleFileList(const std::optional<QStringList> &list, KVProgressHandler progressHandle);
    void getRecycleFileSurviveTime(KVResponseBlock completion);
    void setRecycleFileSurviveTime(qint64 time, KVResponseBlock completion);
    // Cancels a cloud task on the box and stops following it.
    void cancelRecycleTaskId(const QVariant &taskId, KVResponseBlock completion);
    // One status poll of a cloud task.
    void startListionRecycleTaskProgressWithTaskID(const QString &taskId);
    // The engine's progress event.
    void recycle(const kv::Notification &notification);

    // Tables, for tests.
    bool hasTaskProgressHandler(const QString &taskFlag) const { return m_taskProgressHandleDic.contains(taskFlag); }
    bool hasNetworkTask(const QString &taskId) const { return m_networkTaskProgressHandleDic.contains(taskId); }
    qsizetype networkTaskCount() const { return m_networkTaskProgressHandleDic.size(); }

private:
    using RouteBlock = std::function<void()>;
    enum class Task { Delete, Clear, Restore };

    void routeA(qint64 code, RouteBlock rest, RouteBlock engine, KVResponseBlock completion);
    void routeB(Task task, const std::optional<QStringList> &list, KVProgressHandler progressHandle);
    void startNetworkTask(Task task, const std::optional<QStringList> &list, KVProgressHandler progressHandle);
    void switchRoute(qint64 code, std::function<void(bool)> result);
    void failWith(qint64 code, const KVResponseBlock &completion) const;
    void finishPoll(const QString &taskId, const KVResponseInfoPtr &reply);
    void callTaskProgress(const QString &taskFlag, qint64 status, const QVariantMap &event);

    struct NetworkTask
    {
        qint64 errorCount = 0;
        KVProgressHandler progressBlock;
    };

    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
    QHash<QString, KVProgressHandler> m_taskProgressHandleDic;  // main thread only
    QHash<QString, NetworkTask> m_networkTaskProgressHandleDic; // main thread only
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    std::vector<kv::ObserverToken> m_observers;
};
