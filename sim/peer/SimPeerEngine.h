#pragma once

#include "platform/peer/KVPPCEngine.h"
#include "sim/common/SimTestControl.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimTransferModule.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QWaitCondition>

#include <any>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

namespace kv::sim {

// Calls of the simulated peer engine, as the tests read them.
using SimPeerCall = SimCall;

// The simulated peer engine: answers as the box's engine would, from the simulated box's
// state, on this machine and in the tests. Its algorithms, codes and dictionaries are the
// simulation's own, not a claim about any real engine.
//
// For tests it records every call with its arguments, lets any operation's answer be
// scripted, can hold an operation's callers until the test releases them, and sends the
// events of long operations from a thread of its own only when the test says so (or at
// once, for a running world).
class SimPeerEngine : public KVPPCEngine, public SimTestControl
{
public:
    // Codes of the simulation.
    static constexpr qint32 kNotSimulated = 10001; // the simulated box does not serve this
    static constexpr qint32 kBadArgument = 10003;
    static constexpr qint32 kUnauthorized = 10010;
    // A sign-in refused before its password is tried, as the box's REST interface refuses
    // one: too many wrong ones for the account (try again later), or too many passwords
    // being tried at once on the box.
    static constexpr qint32 kSignInSlowed = 10415;
    static constexpr qint32 kSignInBusy = 10416;
    static constexpr qint32 kNoSuchFile = 10202;
    static constexpr qint32 kFileExists = 10203;
    static constexpr qint32 kFileFailed = 10204; // the box's disk refused the change
    static constexpr qint32 kNoSuchBucket = 10205; // a bucket id that names none of the box's spaces
    static constexpr qint32 kTunnelUp = 10100; // the tunnel probe's answer while the box answers
    static constexpr qint32 kTunnelDown = -1;

    explicit SimPeerEngine(std::shared_ptr<SimBoxState> box = std::make_shared<SimBoxState>());
    ~SimPeerEngine() override; // releases held callers; planned events not yet sent are dropped

    SimBoxState &box() { return *m_box; }
    // The transfer machinery: transfer server, task modules, downloads and backup.
    SimTransferModule &transfer() { return *m_transfer; }
    const std::shared_ptr<SimBoxState> &boxState() const { return m_box; }

    // ---- Scripting shortcuts (recording, holding and events come from SimTestControl).
    void scriptResult(const QString &operation, qint32 result, const QVariant &value = {});
    void scriptCode(const QString &operation, qint32 code);
    void scriptBool(const QString &operation, bool answer);
    void scriptText(const QString &operation, const QString &answer);

    // Sends one event (any content, for example a malformed one) to the event block that
    // the operation was last given; false when it was never given one. Returns once the
    // event has been handled.
    bool sendEvent(const QString &operation, const QVariantMap &event);

    // ---- The engine's session, for tests to look at or set.
    bool serviceStarted() const;
    QString gatewayIp() const;
    QString deviceIp() const;
    quint16 tcpMappingPort() const;
    bool supportLongConnect() const;
    std::optional<qint64> loggedInUserId() const;
    QString qrModuleUniqueString() const;
    // The tunnel probe connects to the mapping port (on the engine's device address when that
    // is a loopback one, else 127.0.0.1) and finds the box answering only when what it sends
    // comes back from the box's private-protocol port within the time limit. setTunnelAnswers
    // overrides that with a fixed answer until clearTunnelAnswers().
    void setTunnelAnswers(bool answers);
    void clearTunnelAnswers();
    void setTunnelProbeTimeLimit(int milliseconds);
    int tunnelProbeTimeLimit() const;

    qint64 srcToken() const override;
    void setSrcToken(qint64 token) override;

    // ---- KVPPCEngine
    qint32 ppcStartServiceWithLogPath(const QString &logPath, qint32 domainType) override;
    qint32 ppcStopService() override;
    KVPPCResult ppcAcquireLocalAreaDeviceList() override;
    qint32 ppcSetGatewayWithWayIp(const QString &gatewayIp) override;
    qint32 ppcUpdateDeviceIp(const QString &deviceIp) override;
    KVPPCResult ppcAcquireDeviceNetworkStatusWithDeviceIp(const QString &deviceIp) override;
    qint32 ppcDetachTutkConnectState() override;
    qint32 ppcDetachTutkConnectStateWithTime(double time) override;
    bool ppcDeviceInSameWifiWithDeviceIp(const QString &deviceIp) override;
    void ppcSetTcpMappingPort(quint16 port) override;
    void ppcSetSupportLongConnect(bool support) override;

    KVPPCResult ppcAcquireAdminPasswordStatusWithDeviceIp(const QString &deviceIp) override;
    qint32 ppcSetDeviceAccountPasswrodWithDeviceIp(const QString &deviceIp, const QString &password) override;
    qint32 ppcLoginDeviceAccountWithDeviceIp(const QString &deviceIp, const QString &userName, const QString &password,
                                             const QString &clientIp, const QString &clientModel,
                                             const QString &clientOS, const QString &clientUUID) override;
    qint32 ppcLogoutDevice() override;
    qint32 ppcDeleteDeviceAccountWithUserName(const QString &userName) override;
    qint32 ppcResetDeviceUserAccountPasswordWithUserName(const QString &userName, const QString &password) override;
    KVPPCResult ppcAcquireLoginDeviceAcccountHistoryWithStartIndex(qint32 startIndex, qint32 count) override;
    KVPPCResult ppcAcquireCurrentLoginDeviceAccountInfo() override;
    KVPPCResult ppcAcquireMySpacePath() override;
    KVPPCResult ppcAcquireUserHeaerIconPath() override;
    qint32 ppcSetUserHeadPortraitWithCache(const QString &path, qint32 taskFlag, KVPPCEventBlock eventBlock) override;
    qint32 ppcRefreshDeviceToken() override;
    QString ppcEncryptPassword(const QString &password) override;
    QString ppcEncryptEfsPassword(const QString &password) override;

    KVPPCResult ppcAcquireCurrentConnectDeviceInfo() override;
    qint32 ppcModifyDeviceNickname(const QString &nickname) override;
    qint32 ppcRestartDevice() override;
    qint32 ppcShutdownDevice() override;
    KVPPCResult ppcAcquireFwVersion() override;
    KVPPCResult ppcAcquireDeviceNickname() override;
    KVPPCResult ppcAcquireDeviceStatusWithDeviceIp(const QString &deviceIp) override;
    KVPPCResult ppcAcquireLastFwVersion(const QString &language, const QString &deviceIp) override;
    KVPPCResult ppcUpdateDeviceFWWithDeviceIp(const QString &deviceIp, qint32 taskFlag,
                                              KVPPCEventBlock eventBlock) override;
    KVPPCResult ppcAcquireDeviceSpaceList() override;
    KVPPCResult ppcAcquireDeviceStorageList() override;
    KVPPCResult ppcListenAndStartDeviceTaskWithDeviceStatus(qint32 deviceStatus, const QString &deviceIp,
                                                            const QString &diskDev, const QString &diskId,
                                                            qint32 taskFlag, KVPPCEventBlock eventBlock) override;
    KVPPCResult ppcRenameDeviceDiskNicknameWithDeviceIp(const QString &deviceIp, qint32 deviceStatus,
                                                        const QString &diskDev, const QString &diskId,
                                                        const QString &diskNewName, qint32 taskFlag,
                                                        KVPPCEventBlock eventBlock) override;
    qint32 ppcSendDeviceLogWithDescri(const QString &descri, const QString &contact, const QString &deviceIp,
                                      qint32 taskFlag, KVPPCEventBlock eventBlock) override;
    qint32 ppcCancelSendDeviceLogWithTaskFlag(qint32 taskFlag) override;

    qint32 ppcStartMacScanQRCodeModuleWith(const QString &cachePath, const QString &uniqueString,
                                           bool networkEnable) override;
    qint32 ppcScanCodeInitWithClientID(const QString &clientID, const QString &deviceType, const QString &appId,
                                       const QString &appKey) override;
    qint32 ppcListenListenMacScanQRcodeStatusWithUniqueString(const QString &uniqueString,
                                                              KVPPCEventBlock eventBlock) override;
    qint32 ppcListenMacScanQRcodeLoginStateWithUniqueString(const QString &uniqueString,
                                                           KVPPCEventBlock eventBlock) override;
    qint32 ppcScanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID, qint32 status) override;
    qint32 ppcScanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType, const QString &clientIP,
                                           const QString &clientID, const QString &deviceIP, const QString &mac,
                                           const QString &os) override;
    void ppcDistoryMacScanQRcodeModule() override;
    bool ppcDeviceIsSupportModuleWithType(qint64 type) override;
    QString ppcGetFileUriByPath(const QString &path) override;
    QString ppcAcquireTransferIdentifyWithRemotepath(const QString &remotePath) override;

    qint32 ppcInitHttpServerWithPort(qint32 port, const QString &dbPath) override;
    void ppcOpenTransmitLogWithPath(const QString &dbPath) override;
    void ppcDestoryHttpServer() override;
    qint32 ppcStartHttpHerver() override;
    void ppcStopHttpServer() override;
    qint32 ppcCloudTaskInitWithDbPath(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock) override;
    void ppcCloudTaskDestroy() override;
    qint32 ppcCopyMoveTaskInitWithUserName(const QString &userName, KVPPCEventBlock eventBlock) override;
    void ppcCopyMoveTaskDestroy() override;

    KVPPCResult ppcAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count, const QString &userId,
                                                 const QString &deviceId) override;
    KVPPCResult ppcCopyMoveAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count) override;
    qint32 ppcAddTasksWithTaskInfoArray(const QVariantList &taskInfos, bool isSupportNetworkApi_Three) override;
    qint32 ppcStartTaskWithTaskInfo(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock) override;
    qint32 ppcStopTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three) override;
    qint32 ppcStopAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType) override;
    qint32 ppcDeleteTaskWithTaskType(qint32 taskType, qint32 taskId, const QString &deviceId,
                                     const QString &userId) override;
    qint32 ppcDeleteCopyMoveTaskWithTaskIds(const QVariantList &taskIds) override;
    qint32 ppcWaitTaskWithTaskInfoDic(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three) override;
    qint32 ppcWaitAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType) override;
    qint32 ppcCleanTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three,
                                    KVPPCEventBlock eventBlock) override;
    qint32 ppcDownloadFileWithPath(const QString &path, qint32 bucketId, const QString &desPath, qint32 taskFlag,
                                   KVPPCEventBlock eventBlock) override;
    qint32 ppcCancelDownloadFileWithTaskFlag(qint32 taskFlag) override;

    qint32 ppcVerifyBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath) override;
    qint32 ppcSetBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath) override;
    KVPPCResult ppcAcquireSingleBackupTaskWithType(qint32 type) override;
    qint32 ppcStartBackupWithBackupType(qint32 backupType, qint32 handleType, const QString &deviceId,
                                        const QString &userId, const QString &desPath, qint32 desBuckedId,
                                        KVPPCEventBlock eventBlock) override;
    qint32 ppcStartBackupTransferWithBackupType(qint32 backupType, qint32 handleType, const QString &deviceId,
                                                const QString &userId, const QString &desPath) override;
    qint32 ppcStopBackupTaskWithTaskId(qint32 taskId) override;
    qint32 ppcClearBackupTaskWithBackupType(qint32 backupType) override;

    KVPPCResult ppcAcquireRecycleFileListWithOffset(qint32 offset, qint32 len, qint32 sort) override;
    qint32 ppcDeleteRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                             KVPPCEventBlock eventBlock) override;
    qint32 ppcClearRecycleFileListWithTaskFlag(qint32 taskFlag, KVPPCEventBlock eventBlock) override;
    qint32 ppcRestoreRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                              KVPPCEventBlock eventBlock) override;
    KVPPCResult ppcAcquireRecycleFileSurviveTime() override;
    qint32 ppcSetRecycleFileSurviveTimeWithTime(qint64 time) override;

    KVPPCResult ppcAcquireFileListWithPathPullRefresh(const QString &path, qint32 buckedId, qint32 startIndex,
                                                      qint32 count, qint32 sortType, bool pullRefresh) override;
    KVPPCResult ppcAcquireFileListWithPathFileType(const QString &path, qint32 buckedId, qint32 startIndex,
                                                   qint32 count, qint32 sortType, qint32 fileType) override;
    KVPPCResult ppcAcquireFileListByCondtion(const QVariantMap &condition, qint32 searchTypes, qint32 sortType,
                                             qint32 startIndex, qint32 count) override;
    qint32 ppcSearchFileWithPath(const QString &path, qint32 bucketId, qint32 sortType, const QVariant &searchList,
                                 const QVariant &searchTypes, qint32 taskFlag, KVPPCEventBlock eventBlock) override;
    qint32 ppcCancelSearchFileWithTaskFlag(qint32 taskFlag) override;
    KVPPCResult ppcAcquireFileAttributeWithPath(const QString &path, qint32 flag) override;
    qint32 ppcAcquireFileListAttributeWithTaskFlag(qint32 taskFlag, const QVariantList &paths, qint32 flag,
                                                   KVPPCEventBlock eventBlock) override;
    qint32 ppcCancelAcquireFileListAttributeWithTaskFlag(qint32 taskFlag) override;
    KVPPCResult ppcDeleteDiskFileWithFileInfoArray(const QVariantList &files, qint32 taskFlag,
                                                   KVPPCEventBlock eventBlock) override;
    qint32 ppcCancelDeleteDiskFilesTaskWithTaskFlag(qint32 taskFlag) override;
    qint32 ppcRenameFileWithPath(const QString &path, qint64 buckId, const QString &newName) override;
    qint32 ppcCreateFileWithPath(const QString &path, qint64 bucketId) override;
    qint32 ppcJudgeFileExistWithPath(const QString &path, qint64 bucketId) override;
    KVPPCResult ppcAcquirePicDateWithYear(qint32 year, qint32 month, qint32 offset, qint32 count) override;
    KVPPCResult ppcAcquireFolderListWithFileType(qint32 fileType, qint32 startIndex, qint32 count,
                                                 qint32 sortType) override;

    KVPPCResult ppcAcquireShareLinkListWithUserId(const QVariant &userId, qint32 startIndex, qint32 count) override;
    KVPPCResult ppcCreateShareLinkWithFiles(const QVariantList &files, const QString &shareName, const QVariant &userId,
                                            bool hasPw, qint64 expect, qint32 type) override;
    qint32 ppcCancelShareLinkFileWithShareId(qint32 shareId, const QString &shareUrl) override;

    KVPPCResult ppcAcquireRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count, qint32 childCount) override;
    qint32 ppcSetRecentRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId) override;

protected:
    // The page cache keeps one JSON text per key in a file of the folder it is opened on.
    void openCacheModule(const QString &path) override;
    void closeCacheModule() override;
    void storeCachePage(const QString &key, const QString &value) override;
    std::optional<QString> loadCachePage(const QString &key) override;
    QString serviceSsig(const QString &requestHeader, const QString &appKey) override;

private:
    void rememberEventBlock(const QString &operation, const KVPPCEventBlock &block);
    // Plans a task's events on the control's event thread; the change of the box that the
    // last one reports happens just before it goes out.
    void plan(const KVPPCEventBlock &block, qint32 taskFlag, QList<QVariantMap> events,
              std::function<void()> beforeLast = {});
    // Drops the planned events of a task; answers the task's event block, or none when
    // nothing of it was planned.
    KVPPCEventBlock dropPlannedEvents(qint32 taskFlag);

    QString pageFile(const QString &key) const;
    void touchCacheLocked(const QString &file);
    void trimCacheLocked();
    // The probe's answer: kTunnelUp or kTunnelDown.
    qint32 probeTunnel() const;

    // ---- Files, recycle bin, share links and recent files
    qint32 bucketOfBox() const;
    qint32 currentUserId() const;
    qint32 recycleTask(const QVariantList &paths, qint32 taskFlag, const KVPPCEventBlock &eventBlock, bool restore);
    // Drops what is left of a task's events and sends the cancelled state under the key.
    qint32 cancelTask(qint32 taskFlag, const QString &statusKey);

    std::shared_ptr<SimBoxState> m_box;
    std::unique_ptr<SimTransferModule> m_transfer = std::make_unique<SimTransferModule>(m_box);

    mutable QMutex m_mutex; // guards everything below but the cache
    QHash<QString, KVPPCEventBlock> m_lastEventBlock;
    QHash<qint32, KVPPCEventBlock> m_taskEventBlock; // the block each task flag's events go to

    bool m_serviceStarted = false;
    QString m_gatewayIp;
    QString m_deviceIp;
    quint16 m_tcpMappingPort = 0;
    bool m_supportLongConnect = false;
    std::optional<bool> m_tunnelAnswers; // the test's fixed answer, if any
    int m_probeTimeLimitMs = 2000;
    std::optional<qint64> m_loggedInUserId;
    qint64 m_srcToken = 0;
    QString m_qrUniqueString;
    QString m_scanClientId;

    mutable QMutex m_cacheMutex;
    QString m_cacheFolder; // empty while the cache is closed
    QStringList m_cacheOrder; // page files, least recently used first
    int m_cachePageLimit = kCachePageLimit;

public:
    // The page store keeps at most this many pages; the least recently used goes first.
    static constexpr int kCachePageLimit = 512;
    void setCachePageLimit(int limit);
    int cachedPageCount() const;
};

} // namespace kv::sim
