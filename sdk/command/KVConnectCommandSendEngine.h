#pragma once

#include "platform/core/OperationQueue.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVLinkShareFile.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/core/KVTransmitTaskModel.h"

#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class KVConnectImplementation;

// The command facade of the device kit for the private protocol. Each public operation is
// one device command: it checks its arguments, builds one KVRequestInfo (command code,
// named parameters and, for long-running commands, a fresh task flag) and hands it to one
// operation of the peer engine adapter, in one of these shapes:
//   queued       returns the request at once (nullptr when an argument is missing); the
//                adapter runs on the engine's operation queue (at most 5 at once) and the
//                completion or progress handler gets the answer on the main queue;
//   synchronous  the adapter runs on the caller's thread and its answer is returned;
//   passthrough  one adapter call with the same arguments, on the caller's thread;
//   cache        as queued, but run on the device manager's page-cache queue.
// A missing required argument writes "KVDeviceCommand___<code>__Parameter==nil" to the
// system log, returns nullptr and calls nothing back.
//
// The device manager owns the one engine of the application (KVDeviceManager::
// connectEngine()); tests make their own. The operations are grouped by feature, one
// source file each (KVConnectCommandSendEngine<Feature>.cpp).
class KVConnectCommandSendEngine
{
public:
    KVConnectCommandSendEngine();
    // Waits for the queued commands to run: a queued command, once added, always runs.
    ~KVConnectCommandSendEngine();

    KVConnectCommandSendEngine(const KVConnectCommandSendEngine &) = delete;
    KVConnectCommandSendEngine &operator=(const KVConnectCommandSendEngine &) = delete;

    // The engine's adapter and operation queue, each made once on first use.
    std::shared_ptr<KVConnectImplementation> implementation();
    kv::OperationQueue &queue();

    // Writes the parameter error line of a command to the system log.
    void printParameterErrorWithCommand(qint64 command) const;
    // The standard failure answer of a command: code -10001 with its text, no data.
    KVResponseInfoPtr unknowErrorWithCommand(qint64 command) const;

    // ---- Service, network and LAN
    KVRequestInfoPtr dmNasStartServiceWithCompletion(KVResponseBlock completion);
    KVRequestInfoPtr dmNasStopServiceWithCompletion(KVResponseBlock completion);
    KVRequestInfoPtr setPrivateServiceListenState(bool listenState, KVResponseBlock completion);
    KVRequestInfoPtr aquireLocalAreaNetworkDeviceList(KVResponseBlock completion);
    KVResponseInfoPtr sysAquireLocalAreaNetworkDeviceList();
    KVResponseInfoPtr sysSetGatewayWithGatewayIp(const QString &gatewayIp);
    KVRequestInfoPtr dynamicSetGatewayWithGatewayIp(const QString &gatewayIp, KVResponseBlock completion);
    KVResponseInfoPtr sysSetDeviceIpWithIp(const QString &deviceIp);
    KVRequestInfoPtr dynamicSetDeviceIpWithIp(const QString &deviceIp, KVResponseBlock completion);
    KVRequestInfoPtr getDeviceNetworkStatusWithDeviceIp(const QString &deviceIp, KVResponseBlock completion);
    // An empty address, or a current box of the virtual type, is answered at once on the
    // caller's thread with the failure answer of 1012, and nullptr is returned.
    KVRequestInfoPtr deviceInSameWifiWithDeviceIp(const QString &deviceIp, KVResponseBlock completion);
    KVResponseInfoPtr detachTutkConnetState();
    KVResponseInfoPtr detachTutkConnetStateWithTime(double time);
    void setTcpMappingPort(quint16 port);
    void setDeviceSupportLongConnect(bool support);

    // ---- Device accounts and administration
    KVRequestInfoPtr acquireAdminPasswordStatusWithDeviceInfo(const KVDeviceInfoPtr &deviceInfo,
                                                              KVResponseBlock completion);
    KVRequestInfoPtr setAdminPasswordWithPassword(const QString &password, const KVDeviceInfoPtr &deviceInfo,
                                                  KVResponseBlock completion);
    KVRequestInfoPtr loginDeviceWithDeviceAccountInfo(const KVDeviceAccountModelPtr &account,
                                                      const QString &clientModel, const QString &clientOS,
                                                      const QString &clientUUID, const KVDeviceInfoPtr &deviceInfo,
                                                      KVResponseBlock completion);
    // Without an account or device record: a record whose only field is code -10001.
    KVResponseInfoPtr sysLoginDeviceWithDeviceAccountInfo(const KVDeviceAccountModelPtr &account,
                                                          const QString &clientModel, const QString &clientOS,
                                                          const QString &clientUUID,
                                                          const KVDeviceInfoPtr &deviceInfo);
    KVRequestInfoPtr logoutDeviceComplation(KVResponseBlock completion);
    KVRequestInfoPtr adminDeleteUser(const QString &userName, KVResponseBlock completion);
    KVRequestInfoPtr adminGetDeviceInfoComplation(KVResponseBlock completion);
    KVRequestInfoPtr getDeviceNicknameComplation(KVResponseBlock completion);
    KVRequestInfoPtr adminModifyDeviceNickname(const QString &nickname, KVResponseBlock completion);
    KVRequestInfoPtr adminGetDeviceAllLoginAccountHistoryWithStartIndex(qint32 startIndex, qint32 count,
                                                                         KVResponseBlock completion);
    KVRequestInfoPtr adminRestartDeviceComplation(KVResponseBlock completion);
    KVRequestInfoPtr adminShutDownDevice(KVResponseBlock completion);
    KVRequestInfoPtr refreshTokenComplation(KVResponseBlock completion);
    KVResponseInfoPtr sysRefreshToken();
    KVRequestInfoPtr getCurrentLoginAccountInfoComplation(KVResponseBlock completion);
    KVRequestInfoPtr getMySpacePathComplation(KVResponseBlock completion);
    KVRequestInfoPtr getUserHeaderIconPathComplation(KVResponseBlock completion);
    KVRequestInfoPtr setUserHeadPortraitProgressHandle(KVProgressHandler progressHandle);

    // ---- Device state, disks, firmware and logs
    KVRequestInfoPtr getDeviceStatusWithDeviceIp(const QString &deviceIp, KVResponseBlock completion);
    KVRequestInfoPtr getDeviceSpaceListComplation(KVResponseBlock completion);
    KVRequestInfoPtr getDeviceSpaceListFromCacheComplation(KVResponseBlock completion);
    KVRequestInfoPtr getDeviceStorageListComplation(KVResponseBlock completion);
    KVRequestInfoPtr listenAndStartTaskWithDeviceStatus(qint64 deviceStatus, const QString &deviceIp,
                                                        KVResponseBlock completion);
    KVRequestInfoPtr renameDeviceDiskNickName(const QString &newName, const QString &deviceIp,
                                              const QString &diskNev, const QString &diskId,
                                              KVResponseBlock completion);
    KVRequestInfoPtr startDiskTaskWithDeviceStatus(qint64 deviceStatus, const QString &deviceIp,
                                                   const QString &diskNev, const QString &diskId,
                                                   KVResponseBlock completion);
    KVRequestInfoPtr getFwVersionComplation(KVResponseBlock completion);
    KVRequestInfoPtr getLastDeviceFW_versionWithIp(const QString &deviceIp, const QString &language,
                                                   KVResponseBlock completion);
    KVRequestInfoPtr updateDeviceFWWithIp(const QString &deviceIp, KVResponseBlock completion);
    KVRequestInfoPtr sendDeviceLog(const QString &descri, const QString &contact, const QString &deviceIp,
                                   KVProgressHandler complation);
    KVRequestInfoPtr cancelSendDeviceLogWithTaskId(qint32 taskId, KVResponseBlock completion);

    // ---- Scan-code login and passthroughs
    KVRequestInfoPtr startScanQRcodeModuleWithCertCachePath(const QString &certCachePath, const QString &clientUnique,
                                                            KVResponseBlock completion);
    KVRequestInfoPtr scanCodeInitWithClientID(const QString &clientID, const QString &deviceType,
                                              KVResponseBlock completion);
    KVRequestInfoPtr addScanQRcodeStatusListenerWithClientUnique(const QString &clientUnique,
                                                                 KVResponseBlock completion);
    KVRequestInfoPtr scanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID, qint64 status,
                                                    KVResponseBlock completion);
    KVRequestInfoPtr addScanQRcodeLoginListenerWithClientUnique(const QString &clientUnique,
                                                                KVResponseBlock completion);
    KVRequestInfoPtr scanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType,
                                                  const QString &clientIP, const QString &clientID,
                                                  const QString &deviceIP, const QString &mac, const QString &os,
                                                  KVResponseBlock completion);
    void distoryScanQRcodeModule();
    bool engineDeviceSupportModuleWithType(qint64 type);
    // "" for a nil or empty path, without asking the engine.
    QString getFileURLStringWithPath(const QString &path);
    QString getSrcToken();
    void sysSrcToken(qint64 token);
    QString getIdentifyWithRemotepath(const QString &remotePath);
    QString encryptPassword(const QString &password);
    QString encryptEfsPassword(const QString &password);
    void autoChangeHeicToJpgFlag(std::function<bool()> flag);

    // ---- File commands
    // Code 845 stands for both the search cancel and the delete: the two are told apart by
    // the adapter operation each reaches, never by the code. The two path listings share
    // their first keyword, so the keyword that tells them apart joins the name.
    KVRequestInfoPtr dmNasGetFileListWithPathStartIndex(const QString &path, qint64 buckedId, qint32 startIndex,
                                                        qint32 count, quint32 sortType, bool isPullRefresh,
                                                        KVResponseBlock completion);
    KVRequestInfoPtr getFileListByCondtionWithTypes(quint32 types, const QVariant &date, qint64 duration,
                                                    const QVariant &suffixList, quint32 sortType, qint32 startIndex,
                                                    qint32 count, KVResponseBlock completion);
    KVRequestInfoPtr dmSearchList(const QVariant &searchList, const QVariant &searchTypes, quint32 sortType,
                                  const KVFileInfoPtr &fileInfo, KVProgressHandler progressHandle);
    KVRequestInfoPtr dmCancelSearchFilesWithTaskFlag(qint32 taskFlag, KVResponseBlock completion);
    KVRequestInfoPtr getFileAttributeWithPath(const QVariant &path, qint32 flag, KVResponseBlock completion);
    KVRequestInfoPtr getFileListAttribute(const QList<KVFileInfoPtr> &files, qint32 hiddenFlag,
                                          KVProgressHandler progressHandle);
    KVRequestInfoPtr cancelGetFileListAttributeWithTaskFlag(qint32 taskFlag, KVResponseBlock completion);
    // An absent list is refused; an empty one is sent.
    KVRequestInfoPtr dmDeleteDiskFiles(const std::optional<QList<KVFileInfoPtr>> &files,
                                       KVProgressHandler progressHandle);
    KVRequestInfoPtr dmCancelDeleteDiskFilesWithTaskFlag(qint32 taskFlag, KVResponseBlock completion);
    KVRequestInfoPtr dmRenameFileWithFileInfo(const KVFileInfoPtr &fileInfo, const QString &newName,
                                              KVResponseBlock completion);
    KVRequestInfoPtr dmCreateFileWithFileInfo(const KVFileInfoPtr &fileInfo, KVResponseBlock completion);
    KVRequestInfoPtr dmFileExistWithFileModle(const KVFileInfoPtr &fileInfo, KVResponseBlock completion);
    KVRequestInfoPtr getDateListWithYear(qint32 year, qint32 month, qint32 offset, qint32 count,
                                         KVResponseBlock completion);
    KVRequestInfoPtr dmNasAcquireFolderListWithType(quint64 fileType, qint32 startIndex, qint32 count,
                                                    quint32 sortType, KVResponseBlock completion);
    // A nil path lists "/".
    KVRequestInfoPtr dmNasGetFileListWithPathSearchFileType(const QString &path, qint64 buckedId,
                                                            quint64 searchFileType, qint32 startIndex, qint32 count,
                                                            quint32 sortType, KVResponseBlock completion);

    // ---- Recent-file commands
    KVRequestInfoPtr dmNasRecentGetFileRecordsWithStartIndex(qint64 startIndex, qint64 count, qint64 childCount,
                                                             KVResponseBlock completion);
    KVRequestInfoPtr dmNasRecentGetFileAggregationListWithStartIndex(qint64 startIndex, qint64 count,
                                                                     qint64 aggregateId, KVResponseBlock completion);
    KVRequestInfoPtr dmNasRecentSetRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId,
                                                       KVResponseBlock completion);

    // ---- Recycle-bin commands
    KVRequestInfoPtr getRecycleFileListWithSort(qint32 sort, qint32 offset, qint32 len, KVResponseBlock completion);
    // An absent list is refused; an empty one is sent.
    KVRequestInfoPtr deleteRecycleFileList(const std::optional<QStringList> &list, KVProgressHandler progressHandle);
    KVRequestInfoPtr clearRecycleFileListWithProgressHandle(KVProgressHandler progressHandle);
    KVRequestInfoPtr restoreRecycleFileList(const std::optional<QStringList> &list, KVProgressHandler progressHandle);
    KVRequestInfoPtr getRecycleFileSurviveTime(KVResponseBlock completion);
    KVRequestInfoPtr setRecycleFileSurviveTime(qint64 time, KVResponseBlock completion);

    // ---- Share-link commands
    KVRequestInfoPtr dmNasGetShareLinkListWithStartIndex(qint32 startIndex, qint32 count, const QVariant &userId,
                                                         KVResponseBlock completion);
    KVRequestInfoPtr dmCreateShareLinkWithFiles(const QList<KVFileInfoPtr> &files, qint64 shareType,
                                                qint64 invalidType, const QString &shareName, const QVariant &userId,
                                                KVResponseBlock completion);
    KVRequestInfoPtr dmCancelShareLinkFile(const KVLinkShareFilePtr &shareFile, KVResponseBlock completion);

    // ---- Transfer and backup commands
    KVResponseInfoPtr startTransmitModuleWithDbPath(const QString &dbPath, const QString &username);
    void destoryTransmitModuleAndIsQuitApp(bool isQuitApp);
    void setTcpSendBufferSize(quint64 size);
    KVResponseInfoPtr startHttpServer();
    void stopHttpServer();
    void setFilePermissionWithOpen(std::function<bool(const QString &)> open,
                                   std::function<bool(const QString &)> pause,
                                   std::function<bool(const QString &)> close);
    // Nil user and device ids are sent as "".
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
    KVRequestInfoPtr downloadFile(const KVFileInfoPtr &file, const QString &path, KVProgressHandler progressHandle);
    KVRequestInfoPtr cancelDownloadFileWithTaskFlag(qint32 taskFlag, KVResponseBlock completion);
    KVRequestInfoPtr verifyBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                             KVResponseBlock completion);
    KVRequestInfoPtr setBackupEnvironment(const QString &phoneId, const QString &backupPath,
                                          KVResponseBlock completion);
    KVResponseInfoPtr acquireSingleBackupTaskWithFilterType(qint32 type);
    KVResponseInfoPtr startBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    // A nil task is refused like a missing argument.
    KVResponseInfoPtr startBackupTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr stopBackupTaskWithTaskModel(const KVTransmitTaskModelPtr &task);
    KVResponseInfoPtr clearBackupTaskWithBackupType(qint64 backupType);

protected:
    // ---- What every command shares.

    // One adapter operation that answers a request.
    using AdapterOperation = KVResponseInfoPtr (KVConnectImplementation::*)(const KVRequestInfo &);

    // The next task flag, as text: "1" first, never reused by this engine.
    QString nextTaskFlag();
    // A new request; a task flag only for the commands that take one.
    static KVRequestInfoPtr makeRequest(qint64 command, QVariantMap parameters = {},
                                        QString taskFlagString = QString());

    // Queued: runs the operation on the queue and hands its answer to the completion (if
    // any) on the main queue. Returns the request.
    KVRequestInfoPtr runQueued(const KVRequestInfoPtr &request, AdapterOperation operation,
                               KVResponseBlock completion);
    // Queued with a progress end: the handler (if any) gets status 2 and the answer marked
    // isResponseFromDelete, once, on the main queue.
    KVRequestInfoPtr runQueuedWithProgressEnd(const KVRequestInfoPtr &request, AdapterOperation operation,
                                              KVProgressHandler progressHandle);
    // Synchronous: the operation's answer, on the caller's thread.
    KVResponseInfoPtr runSynchronously(const KVRequestInfoPtr &request, AdapterOperation operation);
    // Cache: as queued, but on the device manager's page-cache queue, after the cache
    // writes queued before it.
    KVRequestInfoPtr runOnCacheQueue(const KVRequestInfoPtr &request, AdapterOperation operation,
                                     KVResponseBlock completion);
    // Queued without answer.
    void runQueuedWithoutAnswer(std::function<void(KVConnectImplementation &)> operation);

    // Checks the required arguments: false (after the parameter error line) when one is
    // missing.
    bool requireArguments(qint64 command, std::initializer_list<bool> present) const;

private:
    // Destroyed in reverse order: the queue first, so every queued command has run before
    // the adapter goes.
    std::once_flag m_implementationOnce;
    std::shared_ptr<KVConnectImplementation> m_implementation;
    std::once_flag m_queueOnce;
    std::unique_ptr<kv::OperationQueue> m_queue;
    std::atomic<qint32> m_taskFlag{0};
};
