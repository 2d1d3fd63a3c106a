#pragma once

#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/core/KVTransmitTaskModel.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KVConnectCommandSendEngine;
class KVTransmitDataRestApiHandle;

// The transfer facade of the device kit: the one entry of every transfer call. It has no
// transport of its own: it starts and stops the engine's transfer module through the
// command engine, passes the engine's task operations on, forwards the local transfer
// service's calls and the box's and cloud's transfer calls to KVTransmitDataRestApiHandle
// (choosing the route for the box's share-task list and backup folder), keeps the progress
// blocks of single-file downloads by task flag, and re-posts the engine layer's transfer
// notifications under the application's names, always on the main thread.
//
// The device manager makes two of them (foreground and background transfers) and hands each
// the command engine. A facade observes the engine's notifications for as long as it lives.
//
// Failures the facade reports itself are the command engine's failure record (code -10001)
// carrying a number of the facade's own in requestCommand: 1000 to 1010 for the share-task
// list operations, 848 and 847 for the backup folder, -1 for the guarded calls of the local
// service and the copy-move list. They reach the completion on the main queue; a nil
// completion is never called.
class KVDataTranmitManager
{
public:
    using FilePermissionBlock = std::function<bool(const QString &)>;

    KVDataTranmitManager();
    ~KVDataTranmitManager();

    KVDataTranmitManager(const KVDataTranmitManager &) = delete;
    KVDataTranmitManager &operator=(const KVDataTranmitManager &) = delete;

    void setSendEngine(KVConnectCommandSendEngine *sendEngine) { m_sendEngine.store(sendEngine); }
    KVConnectCommandSendEngine *sendEngine() const { return m_sendEngine.load(); }

    // ---- The transfer module.
    // Whether the last module start succeeded (and no destroy came since).
    bool transmitModuleIsStart() const { return m_transmitModuleIsStart.load(); }
    // Starts the module (command 443) and sets the send buffer to 32768 whatever came of it;
    // a start with code 0 marks the module started. Nil when the engine refuses a missing
    // path or name.
    KVResponseInfoPtr startTransmitModuleWithDbPath(const QString &dbPath, const QString &username);
    void destoryTransmitModuleIsQuitApp(bool isQuitApp);
    KVResponseInfoPtr startHttpServer();
    void stopHttpServer();
    void setFilePermissionWithOpen(FilePermissionBlock open, FilePermissionBlock pause, FilePermissionBlock close);

    // ---- The engine's task operations, passed on as they are (synchronous).
    KVResponseInfoPtr getTaskListWithStartIndex(qint32 startIndex, qint32 count, const QString &userId,
                                                const QString &deviceId);
    KVResponseInfoPtr addTaskWithList(const std::optional<QList<KVTransmitTaskModelPtr>> &list);
    KVResponseInfoPtr startTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr stopTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr stopAllTaskWithTaskType(qint32 taskType, const QString &userId, const QString &deviceId);
    KVResponseInfoPtr deleteTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr deleteCopyMoveTaskWithTaskList(const std::optional<QList<KVTransmitTaskModelPtr>> &list);
    KVResponseInfoPtr waitTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr waitAllTaskWithTaskType(qint32 taskType, const QString &userId, const QString &deviceId);
    KVResponseInfoPtr clearTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr acquireSingleBackupTaskWithFilterType(qint32 type);
    KVResponseInfoPtr startBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr stopBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr clearBackupTaskWithBackupType(qint64 backupType);

    // ---- Single-file downloads with progress.
    // Command 51; the progress block is kept under the request's task flag until a progress
    // event reports current equal to total, or until the download is cancelled.
    KVRequestInfoPtr downloadFile(const KVFileInfoPtr &file, const QString &path, KVProgressHandler progressHandle);
    // Command 52 with the flag's number, then the flag's block is dropped.
    void cancelDownloadFileWithTaskFlag(const QString &taskFlag, KVResponseBlock completion);
    // Task flag text to progress block. Main thread only: registrations from other threads
    // hop there first.
    QHash<QString, KVProgressHandler> &transmitProgressHandleDic();

    // ---- The backup folder: REST with the box's third REST level, else the command engine
    // (848 verify, 847 set) after the route for that code is ready.
    void verifyBackupEnvironment(const QString &phoneId, const QString &backupPath, KVResponseBlock completion);
    void setBackupEnvironment(const QString &phoneId, const QString &backupPath, KVResponseBlock completion);

    // ---- The box's share-download task list: REST with the third level, else REST after the
    // route for code 1111 is ready. The two reads fail while the firmware is updated.
    void getUncompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    void getCompletedTasksWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    void stopTasks(const QVariantList &taskIds, KVResponseBlock completion);
    void stopAllTasksWithCompletion(KVResponseBlock completion);
    void startTasks(const QVariantList &taskIds, KVResponseBlock completion);
    void startAllTasksWithCompletion(KVResponseBlock completion);
    void delAllUncompletedTasksWithCompletion(KVResponseBlock completion);
    void retryAllErrorTasksWithCompletion(KVResponseBlock completion);
    void delAllErrorTasksWithCompletion(KVResponseBlock completion);
    void delAllCompletedTasksWithCompletion(KVResponseBlock completion);
    void delTasks(const QVariantList &taskIds, KVResponseBlock completion);

    // ---- The local transfer service, forwarded as they are; get_list and query_backup fail
    // while the firmware is updated.
    void useNetworkApiSetDeviceInfoWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                      KVResponseBlock completion);
    void useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                              KVResponseBlock completion);
    void useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                                KVResponseBlock completion);
    void useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                                  KVResponseBlock completion);
    void useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                          const QList<KVTransmitTaskModelPtr> &srcFiles,
                                                          KVResponseBlock completion);
    void useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                            KVResponseBlock completion);
    void useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                           KVResponseBlock completion);
    void useNetworkApiCleanUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                            KVResponseBlock completion);
    void useNetworkApiRetryUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                            KVResponseBlock completion);
    void useNetworkApiDeleteUpDownloadTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                             KVResponseBlock completion);
    // Hands the task to the engine's backup start first (its answer is not looked at).
    void useNetworkApiStartBackupTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                        const KVTransmitTaskModelPtr &taskModel,
                                                        KVResponseBlock completion);
    void useNetworkApiAcquireBackupTaskListWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                              KVResponseBlock completion);
    void useNetworkApiStopBackupTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                       KVResponseBlock completion);
    void useNetworkApiClearBackupTaskWithPPCLibHttpPort(const QString &port, const QVariantMap &requestParams,
                                                        KVResponseBlock completion);

    // ---- The box's copy and move tasks and the cloud's transfer calls, forwarded as they
    // are; the list fails while the firmware is updated.
    void useNetworkApiGetAllCopyMoveTasksWithUserId(const QString &userId, qint64 offset, qint64 len, qint32 policy,
                                                    KVResponseBlock completion);
    void useNetworkApiAddCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void useNetworkApiDeleteCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void useNetworkApiStopCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void useNetworkApiWaitCopyMoveTasks(const QList<KVTransmitTaskModelPtr> &tasks, KVResponseBlock completion);
    void getDownloadURLWithShareKey(const QString &shareKey, const QString &sharePath, const QString &shareName,
                                    KVResponseBlock completion);
    void acquireTUTKForPCNasWithDeviceType(const QString &deviceType, const QString &deviceId,
                                           const QString &uuidType, KVResponseBlock complateBlock);
    void destoryPCNasTUTKWithDeviceType(const QString &deviceType, const QString &deviceId, const QString &uuidType,
                                        KVResponseBlock complateBlock);

private:
    struct ProgressState;
    using RestCall = std::function<void(KVTransmitDataRestApiHandle *, KVResponseBlock)>;

    // The engine's notifications and their re-posts.
    void taskDidChanged(const kv::Notification &notification);
    void transmitFileComplate(const kv::Notification &notification);
    void bTaskDidChanged(const kv::Notification &notification);
    void downloadFileProgress(const kv::Notification &notification);
    void observe(const char *name, void (KVDataTranmitManager::*handler)(const kv::Notification &));

    // The facade's own failure: the failure record of the number, on the main queue.
    static void failWith(qint64 number, const KVResponseBlock &completion);
    // A REST call of the share-task list, guarded and routed.
    void routeShareTask(qint64 number, bool guarded, RestCall call, KVResponseBlock completion);
    // A REST call that only the firmware guard stands before.
    static void guardedForward(RestCall call, KVResponseBlock completion);

    std::atomic<KVConnectCommandSendEngine *> m_sendEngine{nullptr};
    std::atomic<bool> m_transmitModuleIsStart{false};
    std::shared_ptr<ProgressState> m_progress;
    std::vector<kv::ObserverToken> m_observers;
};
