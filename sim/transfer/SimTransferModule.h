#pragma once

#include "platform/peer/KVPPCEngine.h"
#include "sim/box/SimBoxState.h"

#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantList>
#include <QVariantMap>
#include <QWaitCondition>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace kv::sim {

class SimHttpServer;

// The transfer machinery of the simulated peer engine: the local HTTP transfer server on
// 127.0.0.1, the cloud task and copy-move modules with their task list, single-file
// downloads and the photo backup's bookkeeping. It moves real bytes between the local
// disk and the simulated box's folder. Local files are read only through the C callbacks
// registered with the engine's framework, as the engine of a real box does; the box's
// files are read and written directly. Transfers run on threads of the module, which
// also send the task events.
//
// The transfer server answers only requests addressed to 127.0.0.1 or localhost on its
// own port (the Host header is checked), so a web page cannot reach it by rebinding a
// name of its own to 127.0.0.1.
//
// Its codes, task types and states are the simulation's own:
//   task types 1 upload (local -> box), 2 download (box -> local), 3 copy or move on the box;
//   task states 0 waiting, 1 running, 2 paused, 3 finished, 4 failed;
//   download events carry "taskFlag", "status" (1 running, 2 finished, 3 failed or
//   cancelled), "total_progress" and "cur_progress".
class SimTransferModule
{
public:
    static constexpr qint32 kPortUnavailable = 10301;
    static constexpr qint32 kNotStarted = 10302;
    static constexpr qint32 kNoSuchTask = 10303;
    static constexpr qint32 kBadArgument = 10003;
    static constexpr qint32 kNoSuchFile = 10202;
    static constexpr qint32 kStreamOpenFailed = 10310;
    static constexpr qint32 kStreamReadFailed = 10311;
    static constexpr qint32 kWriteFailed = 10312;
    static constexpr qint32 kCancelled = 10313;

    // Moves bytes to and from the files of the given box (its storage folder).
    explicit SimTransferModule(std::shared_ptr<SimBoxState> box);
    ~SimTransferModule(); // cancels the transfers, waits for their threads, stops the server

    SimTransferModule(const SimTransferModule &) = delete;
    SimTransferModule &operator=(const SimTransferModule &) = delete;

    // The box's storage folder; box paths ("/a/b.txt") lie inside it.
    QString boxFolder() const;
    void setBoxFolder(const QString &folder);
    // The local file of a box path; nil for the root itself and for a path the box refuses
    // (one that would leave its storage folder).
    QString boxFilePath(const QString &boxPath) const;

    // ---- Transfer server
    qint32 initHttpServer(qint32 port, const QString &dbPath);
    void openTransmitLog(const QString &dbPath);
    void destroyHttpServer();
    qint32 startHttpServer();
    void stopHttpServer();
    quint16 serverPort() const;            // 0 while none listens
    std::optional<QString> transmitLog() const; // the database path the log was opened with

    // ---- Cloud task and copy-move modules
    qint32 cloudTaskInit(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock);
    void cloudTaskDestroy();
    qint32 copyMoveInit(const QString &userName, KVPPCEventBlock eventBlock);
    void copyMoveDestroy();

    // ---- Tasks
    KVPPCResult taskList(qint32 startIndex, qint32 count, const QString &userId, const QString &deviceId) const;
    KVPPCResult copyMoveTaskList(qint32 startIndex, qint32 count) const;
    qint32 addTasks(const QVariantList &taskInfos);
    qint32 startTask(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock);
    qint32 stopTask(const QVariantMap &taskInfo);
    qint32 stopAllTasks(const QString &userId, const QString &deviceId, qint32 taskType);
    qint32 deleteTask(qint32 taskType, qint32 taskId);
    qint32 deleteCopyMoveTasks(const QVariantList &taskIds);
    qint32 waitTask(const QVariantMap &taskInfo);
    qint32 waitAllTasks(const QString &userId, const QString &deviceId, qint32 taskType);
    qint32 cleanTask(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock);
    // Waits until the task has finished or failed; its last dictionary, or none.
    std::optional<QVariantMap> waitForTask(qint32 taskId, int timeoutMs = 10000) const;

    // ---- Downloads
    qint32 downloadFile(const QString &path, qint32 bucketId, const QString &desPath, qint32 taskFlag,
                        KVPPCEventBlock eventBlock);
    qint32 cancelDownload(qint32 taskFlag);

    // ---- Backup
    qint32 verifyBackupEnvironment(const QString &phoneId, const QString &backupPath) const;
    qint32 setBackupEnvironment(const QString &phoneId, const QString &backupPath);
    KVPPCResult singleBackupTask(qint32 type) const;
    qint32 startBackup(qint32 backupType, qint32 handleType, const QString &deviceId, const QString &userId,
                       const QString &desPath, qint32 desBuckedId, KVPPCEventBlock eventBlock);
    qint32 stopBackupTask(qint32 taskId);
    qint32 clearBackupTasks(qint32 backupType);

private:
    struct Task;
    using TaskPtr = std::shared_ptr<Task>;

    void installRoutes(SimHttpServer &server, quint16 port);
    TaskPtr makeTask(const QVariantMap &info, bool viaServer);
    void launch(const TaskPtr &task, KVPPCEventBlock eventBlock);
    void runTransfer(const TaskPtr &task, KVPPCEventBlock eventBlock);
    qint32 upload(const TaskPtr &task, const KVPPCEventBlock &eventBlock);
    qint32 download(const TaskPtr &task, const KVPPCEventBlock &eventBlock);
    void finish(const TaskPtr &task, qint32 code, const KVPPCEventBlock &eventBlock);
    void sendTaskEvent(const TaskPtr &task, const KVPPCEventBlock &eventBlock) const;
    TaskPtr findTask(qint32 taskId) const;

    const std::shared_ptr<SimBoxState> m_box;
    mutable QMutex m_mutex; // guards everything below
    mutable QWaitCondition m_taskChanged;
    std::unique_ptr<SimHttpServer> m_server;
    bool m_serverStarted = false;
    std::optional<QString> m_transmitLog;
    bool m_cloudTaskStarted = false;
    KVPPCEventBlock m_cloudTaskBlock;
    bool m_copyMoveStarted = false;
    KVPPCEventBlock m_copyMoveBlock;
    qint32 m_nextTaskId = 1;
    QList<TaskPtr> m_tasks;         // in the order they were added
    QHash<qint32, TaskPtr> m_downloads; // by task flag
    QHash<QString, QString> m_backupEnvironments; // phone id -> backup path
    bool m_closing = false;
    std::vector<std::thread> m_workers;
};

} // namespace kv::sim
