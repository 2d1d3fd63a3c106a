// The simulated engine's transfer and backup operations, served by its transfer machinery.

#include "sim/peer/SimPeerEngine.h"

#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

// ---------------------------------------------------------------- transfers and backup
// Served by the engine's transfer machinery (SimTransferModule) over the box's files.

qint32 SimPeerEngine::ppcInitHttpServerWithPort(qint32 port, const QString &dbPath)
{
    // The handler runs inside answer(), as in every operation here, and the transfer machinery's
    // own code is passed back unchanged.
    return answer<qint32>(op(__func__), {port, dbPath}, [&] { return m_transfer->initHttpServer(port, dbPath); });
}

void SimPeerEngine::ppcOpenTransmitLogWithPath(const QString &dbPath)
{
    // The machinery's call returns nothing to pass on, so a caller gets no code from this
    // operation.
    answer<void>(op(__func__), {dbPath}, [&] { m_transfer->openTransmitLog(dbPath); });
}

void SimPeerEngine::ppcDestoryHttpServer()
{
    // A separate step from stopping: this one goes to destroyHttpServer(), ppcStopHttpServer to
    // stopHttpServer().
    answer<void>(op(__func__), {}, [&] { m_transfer->destroyHttpServer(); });
}

qint32 SimPeerEngine::ppcStartHttpHerver()
{
    // Takes no port of its own; port and database path are given to ppcInitHttpServerWithPort. The
    // member's spelling is also the operation's recorded name, so renaming it changes the record.
    return answer<qint32>(op(__func__), {}, [&] { return m_transfer->startHttpServer(); });
}

void SimPeerEngine::ppcStopHttpServer()
{
    answer<void>(op(__func__), {}, [&] { m_transfer->stopHttpServer(); });
}

qint32 SimPeerEngine::ppcCloudTaskInitWithDbPath(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock)
{
    // The block goes two ways: it is remembered under this operation's name first, then handed to
    // the machinery. Remembering comes first so that the engine has it before the task code runs.
    rememberEventBlock(op(__func__), eventBlock);
    // The argument list holds bool(eventBlock), whether a block was given, in place of the block
    // itself.
    return answer<qint32>(op(__func__), {dbPath, type, bool(eventBlock)}, [&] { return m_transfer->cloudTaskInit(dbPath, type, eventBlock); });
}

void SimPeerEngine::ppcCloudTaskDestroy()
{
    // The counterpart of ppcCloudTaskInitWithDbPath. It does not touch the block remembered there.
    answer<void>(op(__func__), {}, [&] { m_transfer->cloudTaskDestroy(); });
}

qint32 SimPeerEngine::ppcCopyMoveTaskInitWithUserName(const QString &userName, KVPPCEventBlock eventBlock)
{
    // Copy and move tasks have an init, a list and a destroy of their own, and their block is
    // remembered under a name apart from the cloud tasks' one.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {userName, bool(eventBlock)}, [&] { return m_transfer->copyMoveInit(userName, eventBlock); });
}

void SimPeerEngine::ppcCopyMoveTaskDestroy()
{
    answer<void>(op(__func__), {}, [&] { m_transfer->copyMoveDestroy(); });
}

KVPPCResult SimPeerEngine::ppcAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count, const QString &userId,
                                                            const QString &deviceId)
{
    // The range and both IDs go on as they came: any limit on a negative start or count is the
    // machinery's to set, unlike the share link list, which clamps its own.
    return answer<KVPPCResult>(op(__func__), {startIndex, count, userId, deviceId},
                               [&] { return m_transfer->taskList(startIndex, count, userId, deviceId); });
}

KVPPCResult SimPeerEngine::ppcCopyMoveAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count)
{
    // The copy and move list is asked for by range alone, with no user or device to narrow it.
    return answer<KVPPCResult>(op(__func__), {startIndex, count}, [&] { return m_transfer->copyMoveTaskList(startIndex, count); });
}

qint32 SimPeerEngine::ppcAddTasksWithTaskInfoArray(const QVariantList &taskInfos, bool isSupportNetworkApi_Three)
{
    // The network flag is among the recorded arguments but does not reach the machinery, so tasks
    // are added the same way whichever value is given. The stop, wait and clean operations treat
    // it alike.
    return answer<qint32>(op(__func__), {taskInfos, isSupportNetworkApi_Three}, [&] { return m_transfer->addTasks(taskInfos); });
}

qint32 SimPeerEngine::ppcStartTaskWithTaskInfo(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock)
{
    // Each start brings its own block, which is remembered even when startTask() then answers an
    // error.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskInfo, bool(eventBlock)}, [&] { return m_transfer->startTask(taskInfo, eventBlock); });
}

qint32 SimPeerEngine::ppcStopTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three)
{
    // The task is identified by the dictionary alone, handed on unread; no key of it is checked
    // here.
    return answer<qint32>(op(__func__), {taskInfo, isSupportNetworkApi_Three}, [&] { return m_transfer->stopTask(taskInfo); });
}

qint32 SimPeerEngine::ppcStopAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType)
{
    // User, device and task type all go on, so the choice of which tasks stop is made in the
    // machinery.
    return answer<qint32>(op(__func__), {userId, deviceId, taskType}, [&] { return m_transfer->stopAllTasks(userId, deviceId, taskType); });
}

qint32 SimPeerEngine::ppcDeleteTaskWithTaskType(qint32 taskType, qint32 taskId, const QString &deviceId,
                                                const QString &userId)
{
    // The task is picked by type and ID. The device and user IDs are recorded but play no part in
    // finding it.
    return answer<qint32>(op(__func__), {taskType, taskId, deviceId, userId}, [&] { return m_transfer->deleteTask(taskType, taskId); });
}

qint32 SimPeerEngine::ppcDeleteCopyMoveTaskWithTaskIds(const QVariantList &taskIds)
{
    // Takes several IDs in one call and gives one code for them all. The entries are not checked
    // here.
    return answer<qint32>(op(__func__), {taskIds}, [&] { return m_transfer->deleteCopyMoveTasks(taskIds); });
}

qint32 SimPeerEngine::ppcWaitTaskWithTaskInfoDic(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three)
{
    // Takes the same dictionary as start and stop, but goes to waitTask(), so waiting stays apart
    // from stopping.
    return answer<qint32>(op(__func__), {taskInfo, isSupportNetworkApi_Three}, [&] { return m_transfer->waitTask(taskInfo); });
}

qint32 SimPeerEngine::ppcWaitAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType)
{
    return answer<qint32>(op(__func__), {userId, deviceId, taskType}, [&] { return m_transfer->waitAllTasks(userId, deviceId, taskType); });
}

qint32 SimPeerEngine::ppcCleanTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three,
                                               KVPPCEventBlock eventBlock)
{
    // Remembered before the cleaning is asked for, and passed to cleanTask() as well, as with a
    // start.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {taskInfo, isSupportNetworkApi_Three, bool(eventBlock)},
                          [&] { return m_transfer->cleanTask(taskInfo, eventBlock); });
}

qint32 SimPeerEngine::ppcDownloadFileWithPath(const QString &path, qint32 bucketId, const QString &desPath,
                                              qint32 taskFlag, KVPPCEventBlock eventBlock)
{
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__), {path, bucketId, desPath, taskFlag, bool(eventBlock)},
                          [&] {
                              // Checked before the machinery is asked: an unknown bucket answers
                              // kNoSuchBucket and no download is begun. The block has been
                              // remembered by then all the same.
                              if (!m_box->isBucket(bucketId))
                                  return kNoSuchBucket;
                              // The caller picks taskFlag, and the same number is what
                              // ppcCancelDownloadFileWithTaskFlag takes to end this download.
                              return m_transfer->downloadFile(path, bucketId, desPath, taskFlag, eventBlock);
                          });
}

qint32 SimPeerEngine::ppcCancelDownloadFileWithTaskFlag(qint32 taskFlag)
{
    // Works on the flag given at the download, not on a task ID from the task list.
    return answer<qint32>(op(__func__), {taskFlag}, [&] { return m_transfer->cancelDownload(taskFlag); });
}

qint32 SimPeerEngine::ppcVerifyBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath)
{
    // Verifying and setting are two calls with the same arguments; this one goes to
    // verifyBackupEnvironment() and does not set anything up itself.
    return answer<qint32>(op(__func__), {phoneId, backupPath}, [&] { return m_transfer->verifyBackupEnvironment(phoneId, backupPath); });
}

qint32 SimPeerEngine::ppcSetBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath)
{
    return answer<qint32>(op(__func__), {phoneId, backupPath}, [&] { return m_transfer->setBackupEnvironment(phoneId, backupPath); });
}

KVPPCResult SimPeerEngine::ppcAcquireSingleBackupTaskWithType(qint32 type)
{
    // The machinery's whole result, code and value, is passed on for the one backup type asked
    // for.
    return answer<KVPPCResult>(op(__func__), {type}, [&] { return m_transfer->singleBackupTask(type); });
}

qint32 SimPeerEngine::ppcStartBackupWithBackupType(qint32 backupType, qint32 handleType, const QString &deviceId,
                                                   const QString &userId, const QString &desPath, qint32 desBuckedId,
                                                   KVPPCEventBlock eventBlock)
{
    // The block is remembered under this name; ppcStartBackupTransferWithBackupType takes none and
    // so remembers none.
    rememberEventBlock(op(__func__), eventBlock);
    return answer<qint32>(op(__func__),
                          {backupType, handleType, deviceId, userId, desPath, desBuckedId, bool(eventBlock)},
                          [&] {
                              // The bucket is handed on without the isBucket() test that a
                              // download gets here, so a wrong one is left to startBackup() to
                              // judge.
                              return m_transfer->startBackup(backupType, handleType, deviceId, userId, desPath,
                                                             desBuckedId, eventBlock);
                          });
}

qint32 SimPeerEngine::ppcStartBackupTransferWithBackupType(qint32 backupType, qint32 handleType,
                                                           const QString &deviceId, const QString &userId,
                                                           const QString &desPath)
{
    return answer<qint32>(op(__func__), {backupType, handleType, deviceId, userId, desPath},
                          [&] {
                              // The same startBackup() as above, with the two missing arguments
                              // filled in: the bucket comes from bucketOfBox() and the block is
                              // empty. A change to startBackup() therefore affects both
                              // operations.
                              return m_transfer->startBackup(backupType, handleType, deviceId, userId, desPath, bucketOfBox(), {});
                          });
}

qint32 SimPeerEngine::ppcStopBackupTaskWithTaskId(qint32 taskId)
{
    // Stops one backup by its task ID, whereas clearing below works on a backup type.
    return answer<qint32>(op(__func__), {taskId}, [&] { return m_transfer->stopBackupTask(taskId); });
}

qint32 SimPeerEngine::ppcClearBackupTaskWithBackupType(qint32 backupType)
{
    return answer<qint32>(op(__func__), {backupType}, [&] { return m_transfer->clearBackupTasks(backupType); });
}

} // namespace kv::sim
