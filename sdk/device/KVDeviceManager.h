#pragma once

#include "platform/core/NotificationCenter.h"
#include "platform/core/OperationQueue.h"
#include "platform/core/Scheduler.h"
#include "platform/core/SerialQueue.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/device/KVDeviceListenDelegate.h"

#include <QHash>
#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

struct KVDeviceInfo;
struct KVDeviceDetailInfo;
struct KVDeviceAccountModel;
struct KVDiskInfo;
class KVConnectCommandSendEngine;
class KVTutkEngine;
class KVRecycleManager;
class KVMyShareManager;
class KVDataTranmitManager;
class DMRealReachabilityMac;
class KVNormalDataManager;
class KVRecentDataManager;

// The central object of the connected box: its capability flags, tunnel state, current box
// and account, error table, listener, queues and sub-managers; it turns engine
// notifications into listener calls and progress callbacks. The kit reaches it only through
// KVSDKTools::singleDeviceManager(). State is read and written from several threads (REST
// answers are mapped on the network thread, notifications arrive on the engine's threads,
// network changes are evaluated on a worker), so every field is atomic or under the
// manager's lock; the progress and QR-login tables are used on the main thread.
class KVDeviceManager
{
public:
    static KVDeviceManager *shareDeviceManager();
    // The shared instances made so far (the plain one and the variant's), none made here.
    static QList<KVDeviceManager *> sharedManagers();
    virtual ~KVDeviceManager();

    KVDeviceManager(const KVDeviceManager &) = delete;
    KVDeviceManager &operator=(const KVDeviceManager &) = delete;

    // 0 before the first network check, 1 internet unreachable, 3 reachable.
    qint64 networkStatus() const { return m_networkStatus.load(); }
    // Written by the network-change evaluation; the host may set it where it knows better.
    void setNetworkStatus(qint64 status) { m_networkStatus.store(status); }

    // A firmware update runs: network changes and token refreshes are ignored meanwhile.
    bool updatingFW() const { return m_updatingFW.load(); }
    void setUpdatingFW(bool value) { m_updatingFW.store(value); }
    bool privateServiceIsStart() const { return m_privateServiceIsStart.load(); }
    void setPrivateServiceIsStart(bool value) { m_privateServiceIsStart.store(value); }
    // While set, service start and listen-state calls fail at once.
    bool privateProtocolIsStart() const { return m_privateProtocolIsStart.load(); }
    void setPrivateProtocolIsStart(bool value) { m_privateProtocolIsStart.store(value); }
    // The last route check found the box on this computer's local network.
    bool isLocalAreaDevice() const { return m_isLocalAreaDevice.load(); }
    void setIsLocalAreaDevice(bool value) { m_isLocalAreaDevice.store(value); }
    bool logConfigIsSetting() const { return m_logConfigIsSetting.load(); }
    void setLogConfigIsSetting(bool value) { m_logConfigIsSetting.store(value); }
    // Tunnel engine logging; the setter passes the value on to the tunnel engine.
    bool enableTutkLog() const { return m_enableTutkLog.load(); }
    void setEnableTutkLog(bool value);

    // Capability flags of the connected box, set from its function list.
    bool isResetApi() const { return m_isResetApi.load(); }
    void setIsResetApi(bool value) { m_isResetApi.store(value); }
    bool isSupportNetworkApi() const { return m_isSupportNetworkApi.load(); }
    void setIsSupportNetworkApi(bool value) { m_isSupportNetworkApi.store(value); }
    bool isSupportNetworkApi_Two() const { return m_isSupportNetworkApi_Two.load(); }
    void setIsSupportNetworkApi_Two(bool value) { m_isSupportNetworkApi_Two.store(value); }
    bool isSupportNetworkApi_Three() const { return m_isSupportNetworkApi_Three.load(); }
    void setIsSupportNetworkApi_Three(bool value) { m_isSupportNetworkApi_Three.store(value); }
    bool isSupportUploadDownload_networkApi() const { return m_isSupportUploadDownload_networkApi.load(); }
    void setIsSupportUploadDownload_networkApi(bool value) { m_isSupportUploadDownload_networkApi.store(value); }

    // The tunnel engine of the current SDK version, asked afresh at every use; nullptr when
    // none is installed for it. Gives the engine a block writing its open errors to the
    // tunnel log when it has none.
    std::shared_ptr<KVTutkEngine> tutkEngine() const;

    // Tunnel state, read from the tunnel engine at every call: whether each tunnel is open
    // and its local ports on 127.0.0.1. The "_2" ports are the ones addresses use when the
    // SDK version is not 0; tcp ports are where the peer engine maps its connection.
    bool isOpenNormalTutk() const;
    bool isOpenFastTutk() const;
    quint16 deviceNormalPort() const;
    quint16 deviceNormalPort_2() const;
    quint16 deviceFastPort() const;
    quint16 deviceFastPort_2() const;
    quint16 tcpNormalPort() const;
    quint16 tcpFastPort() const;

    // The one command engine of the manager, made on first use and kept for the
    // manager's life; the manager and the feature managers it makes all use it.
    KVConnectCommandSendEngine *connectEngine() const;
    KVConnectCommandSendEngine *acquireSendEngine() const { return connectEngine(); }

    // Sub-managers: each made once, on the first read whose condition holds, and given
    // the command engine; nullptr while the condition does not hold. An instance made
    // earlier is kept and answered again once the condition holds again.
    KVRecycleManager *recycleManager() const;           // service started and a box chosen
    KVMyShareManager *myShareManager() const;           // service started and a box chosen
    KVDataTranmitManager *dataTransmitManager() const;  // service started
    KVDataTranmitManager *backgroundTransmitManager() const; // always
    KVNormalDataManager *normalDataManager() const;     // service started and a box chosen
    KVRecentDataManager *recentDataManager() const;     // service started and a box chosen

    // The source token of the current box connection, as the command engine answers it
    // (the peer engine holds it); nil when there is none.
    QString getSrcToken() const;

    // "127.0.0.1" while a tunnel is open, else the address of the current box.
    QString getDeviceIp() const;

    // The route switch: prepares the way to the current box before a device operation
    // (same local network, or the peer-to-peer tunnels) and points the command engine at
    // it. `command` only labels the caller's operation. `willStopTutkB` runs just before a
    // tunnel in use is stopped; `ComplateB` runs once, on the main thread, with true when a
    // route is ready (getDeviceIp and the port accessors then describe it). willStopTutkB
    // runs on the main thread while the tunnel worker waits for it, so the main thread must
    // never wait on a tunnel queue.
    using WillStopTutkBlock = std::function<void()>;
    using RouteCompletionBlock = std::function<void(bool)>;
    void changeTutkModelWithRequstCommand(qint64 command, WillStopTutkBlock willStopTutkB,
                                          RouteCompletionBlock ComplateB);

    // The single-tunnel strategy of the route switch, with the same contract: the normal
    // tunnel is opened when closed, mapped and probed; a failed probe stops and reopens it.
    void m1ChangeTutkModelWithRequstCommand(qint64 command, WillStopTutkBlock willStopTutkB,
                                            RouteCompletionBlock ComplateB);

    // Tunnel operations. Starts tell the engine whether the current box is a virtual one and
    // block until the tunnel is open or refused; they belong on the tunnel queues.
    bool dmKalayStartFastTunnelWithP2PUUID(const QString &p2pUUID);
    bool dmKalayStartNormalTunnelWithP2PUUID(const QString &p2pUUID);
    void dmKalayStopFastTunnel();
    void dmKalayStopNormalTunnel();
    // Stops the normal tunnel on its queue, then calls back on the main thread.
    void closeNormalTutkComplate(std::function<void()> complate);
    // The command engine's synchronous tunnel probe; `time` is not used.
    KVResponseInfoPtr detachTutkConnetStateWithTime(double time);

    // One tick of the box's access-token renewal (armed by the first route through a
    // tunnel, every 900 s): over REST for gateway and REST boxes, else over the command
    // engine, where four failures in a row ask the listener to reconnect the box.
    void refreshTokenAction();
    // Consecutive failed renewals over the command engine, shared by the whole process.
    static qint32 refreshTokenFailureCount();
    // Whether the renewal timer has been armed.
    bool hasRefreshTokenTimer() const;

    // ---- Private service, discovery, connection and login (each completion optional;
    // completions run on the main thread).
    void startPrivateService(KVResponseBlock complation);
    void setPrivateServiceListenState(bool listenState, KVResponseBlock complateBlock);
    void stopPrivateService(KVResponseBlock complation);
    // The boxes on the local network; answers half a second after the engine's reply.
    void aquireLocalAreaNetworkDeviceList(KVResponseBlock complation);
    // Makes the box current and (re)opens the normal tunnel; answers whether it is open.
    void connectDeviceWithDeviceInfo(std::shared_ptr<KVDeviceInfo> deviceInfo, std::function<void(bool)> complateBlock);
    // Opens the fast (0) or normal (1) tunnel to the box, then makes it current.
    void connectDeviceWithTutkModel(qint64 tutkModel, std::shared_ptr<KVDeviceInfo> deviceInfo,
                                    std::function<void(bool)> complateBlock);
    void setDeviceSupportLongConnect(bool support);
    void loginDeviceWithDeviceAccountInfo(std::shared_ptr<KVDeviceAccountModel> account, const QString &clientModel,
                                          const QString &clientOS, const QString &clientUUID,
                                          KVResponseBlock complation);
    // Logs out, stops both tunnels, releases the tunnel agent and forgets the box; answers 0.
    void logoutDeviceComplation(KVResponseBlock complation);

    std::shared_ptr<KVDeviceInfo> currentConnectDevice() const;
    void setCurrentConnectDevice(std::shared_ptr<KVDeviceInfo> device);
    std::shared_ptr<KVDeviceDetailInfo> currentConnectDetailDevice() const;
    void setCurrentConnectDetailDevice(std::shared_ptr<KVDeviceDetailInfo> detail);
    // The account on the box as the box reports it.
    std::shared_ptr<KVDeviceAccountModel> currentDeviceAccountInfo() const;
    void setCurrentDeviceAccountInfo(std::shared_ptr<KVDeviceAccountModel> account);
    // The account of the last successful device login.
    std::shared_ptr<KVDeviceAccountModel> currentConnectAccount() const;
    void setCurrentConnectAccount(std::shared_ptr<KVDeviceAccountModel> account);

    // The client as described at device login.
    QString clientModel() const;
    void setClientModel(const QString &value);
    QString clientOS() const;
    void setClientOS(const QString &value);
    QString clientUUID() const;
    void setClientUUID(const QString &value);

    QString cloudAccountUserId() const;
    void setCloudAccountUserId(const QString &userId);

    // The broadcast address of the local network in use. A new value is written to the
    // system log and the user log; the same value again changes nothing.
    QString nowGatewayIp() const;
    void setNowGatewayIp(const QString &gatewayIp);

    // A record of the last route choice, for diagnosis.
    QVariantMap dataTransmitInfo() const;
    void setDataTransmitInfo(const QVariantMap &info);

    QList<std::shared_ptr<KVDiskInfo>> diskInfoArray() const;
    void setDiskInfoArray(const QList<std::shared_ptr<KVDiskInfo>> &disks);

    // Answers the display names of the storage areas.
    using SpaceNameDicBlock = std::function<QVariantMap()>;
    SpaceNameDicBlock spaceNameDicBlock() const;
    void setSpaceNameDicBlock(SpaceNameDicBlock block);

    // Every page-cache write of the kit runs here, so a read posted after them sees them.
    kv::SerialQueue &safeSaveCacheFileQueue() const { return *m_safeSaveCacheFileQueue; }
    kv::OperationQueue &networkChangedQueue() const { return *m_networkChangedQueue; }
    // Fast-tunnel and normal-tunnel work, one operation at a time each.
    kv::OperationQueue &deviceFastConnectQueue() const { return *m_deviceFastConnectQueue; }
    kv::OperationQueue &deviceNormalConnectQueue() const { return *m_deviceNormalConnectQueue; }

    // The internet watcher whose changes drive the network-change evaluation.
    std::shared_ptr<DMRealReachabilityMac> internetHostReach() const { return m_internetHostReach; }
    // 3 when the internet watcher finds the internet reachable, else 1.
    qint64 acquireNetworkStatus() const;

    // Error table: dictionaries with "code", "err_msg_cn" and "err_msg_en".
    QVariantList errorCodeList() const;
    void setErrorCodeList(const QVariantList &list);

    // Answers the interface language code ("zh-Hans", "en", …); absent means English.
    using LanguageFlagBlock = std::function<QString()>;
    LanguageFlagBlock languageFlagBlock() const;
    void setLanguageFlagBlock(LanguageFlagBlock block);

    // The listener, held weakly.
    std::shared_ptr<KVDeviceListenDelegate> delegate() const;
    void setDelegate(const std::shared_ptr<KVDeviceListenDelegate> &delegate);

    // Progress handlers of long device tasks, by task-flag text.
    void setTaskProgressHandler(const QString &taskFlag, KVProgressHandler handler);
    KVProgressHandler taskProgressHandler(const QString &taskFlag) const;
    void removeTaskProgressHandler(const QString &taskFlag);
    // Drops every handler kept, so none outlives what its caller gave it to reach.
    void removeAllTaskProgressHandlers();
    qsizetype taskProgressHandlerCount() const;

    // Whether the engine's events reach this manager now. They reach exactly one manager at
    // a time, so no event starts a tunnel or calls a block twice: a manager that a subclass
    // makes for itself takes them while it lives (the newest of such), and otherwise the
    // shared instance that KVSDKTools::singleDeviceManager() answers for the SDK version.
    bool hearsEngineEvents() const;

    // QR-code login listener blocks, under "listenStatus" and "listenLogin"; main thread only.
    using MacScanQRCallback = std::function<void(qint32)>;
    QHash<QString, MacScanQRCallback> &macScanQRCallbackDic() { return m_macScanQRCallbackDic; }

protected:
    // Creation: the watcher, the observers, then the defaults.
    KVDeviceManager();

    // Stops every observation; no handler runs once it returns. Subclasses call it first
    // in their destructors, so no notification reaches a half-destroyed manager.
    void stopObserving();

    // The handler of "KVMacInternetChangedNotificationName": nothing here.
    virtual void networkChangedNotification(const kv::Notification &notification);

    // The background queue of network-change evaluations and replies: one at a time, so
    // each evaluation compares against the status the one before it stored.
    kv::SerialQueue &highPriorityQueue() const { return *m_highPriorityQueue; }

    // Cancels a pending no-network reply; answers the turn of the notification.
    quint64 cancelNoNetworkReply();
    // Arms the no-network reply for the turn, unless a later notification came meanwhile.
    void scheduleNoNetworkReply(quint64 turn);
    void dalayReplyNoneNetworkAction();

    // Calls `call` with the listener when one is set and answers the operation.
    bool tellListener(KVDeviceListenDelegate::Operation operation,
                      const std::function<void(KVDeviceListenDelegate &)> &call);

private:
    void setDefaultValue();
    void observe(const char *name, void (KVDeviceManager::*handler)(const kv::Notification &));

    void macScanQRcodeStatus(const kv::Notification &notification);
    void macScanQRcodeLogin(const kv::Notification &notification);
    void USBBackupStateDidChanged(const kv::Notification &notification);
    void cacheInfoDidChanged(const kv::Notification &notification);
    void updatingTaskProgress(const kv::Notification &notification);
    void updatingFWTaskProgress(const kv::Notification &notification);
    void deviceLogProgressChange(const kv::Notification &notification);
    void headPortraitProgressChange(const kv::Notification &notification);
    // Kept for a notification that nothing posts or observes any more: it only logs.
    void localChangedNotification(const kv::Notification &notification);
    // Calls the progress handler of the task flag on the main thread; status 2 ends it.
    void callProgressHandler(qint32 taskFlag, qint64 command, quint32 status, const QVariantMap &data);

    std::atomic<qint64> m_networkStatus{0};
    std::atomic<bool> m_updatingFW{false};
    std::atomic<bool> m_privateServiceIsStart{false};
    std::atomic<bool> m_privateProtocolIsStart{false};
    std::atomic<bool> m_isLocalAreaDevice{false};
    std::atomic<bool> m_logConfigIsSetting{false};
    std::atomic<bool> m_enableTutkLog{false};
    std::atomic<bool> m_isResetApi{false};
    std::atomic<bool> m_isSupportNetworkApi{false};
    std::atomic<bool> m_isSupportNetworkApi_Two{false};
    std::atomic<bool> m_isSupportNetworkApi_Three{false};
    std::atomic<bool> m_isSupportUploadDownload_networkApi{false};

    mutable std::once_flag m_connectEngineOnce;
    mutable std::unique_ptr<KVConnectCommandSendEngine> m_connectEngine;

    mutable QMutex m_mutex; // guards the fields below
    std::shared_ptr<KVDeviceInfo> m_currentConnectDevice;
    std::shared_ptr<KVDeviceDetailInfo> m_currentConnectDetailDevice;
    std::shared_ptr<KVDeviceAccountModel> m_currentDeviceAccountInfo;
    std::shared_ptr<KVDeviceAccountModel> m_currentConnectAccount;
    QString m_clientModel;
    QString m_clientOS;
    QString m_clientUUID;
    QString m_cloudAccountUserId;
    QString m_nowGatewayIp;
    QVariantMap m_dataTransmitInfo;
    QList<std::shared_ptr<KVDiskInfo>> m_diskInfoArray;
    SpaceNameDicBlock m_spaceNameDicBlock;
    QVariantList m_errorCodeList;
    LanguageFlagBlock m_languageFlagBlock;
    std::weak_ptr<KVDeviceListenDelegate> m_delegate;
    QHash<QString, KVProgressHandler> m_taskProgressHandleDic;
    mutable std::unique_ptr<KVRecycleManager> m_recycleManager;
    mutable std::unique_ptr<KVMyShareManager> m_myShareManager;
    mutable std::unique_ptr<KVDataTranmitManager> m_dataTransmitManager;
    mutable std::unique_ptr<KVDataTranmitManager> m_backgroundTransmitManager;
    mutable std::shared_ptr<KVNormalDataManager> m_normalDataManager;
    mutable std::unique_ptr<KVRecentDataManager> m_recentDataManager;
    quint64 m_networkTurn = 0;            // one per network notification
    kv::Scheduler::Id m_noNetworkReply = 0; // the pending no-network reply, 0 for none

    QHash<QString, MacScanQRCallback> m_macScanQRCallbackDic; // main thread only

    std::shared_ptr<DMRealReachabilityMac> m_internetHostReach;
    std::unique_ptr<kv::SerialQueue> m_highPriorityQueue;
    std::unique_ptr<kv::OperationQueue> m_networkChangedQueue;
    std::unique_ptr<kv::OperationQueue> m_deviceFastConnectQueue;
    std::unique_ptr<kv::OperationQueue> m_deviceNormalConnectQueue;
    std::unique_ptr<kv::SerialQueue> m_safeSaveCacheFileQueue;
    std::vector<kv::ObserverToken> m_observers;

    // ---- Device operations. Each checks its guard (service started, and for most a box
    // chosen), goes to REST at once for a gateway box, or asks the route switch first and
    // then goes to REST or to the command engine; a guard or switch that fails answers the
    // operation's standard failure reply (code -10001) with its command code.
public:
    // Administration.
    void acquireAdminPasswordStatus(KVResponseBlock complation);
    void setAdminPasswordWithPassword(const QString &password, KVResponseBlock complation);
    void adminGetDeviceInfoComplation(KVResponseBlock complation);
    void getDeviceOnlineStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation);
    void getDeviceNicknameComplation(KVResponseBlock complation);
    void adminModifyDeviceNickname(const QString &nickname, KVResponseBlock complation);
    void getSmbInfo(KVResponseBlock complation);
    void setSmbStatus(qint32 status, const QString &username, const QString &pwd, KVResponseBlock complation);
    void getMonitorDangerList(KVResponseBlock complation);
    void getMonitorSysDiskCapacity(KVResponseBlock complation);
    void getMonitorDiskInfo(KVResponseBlock complation);
    void getPerformanceParameter(KVResponseBlock complation);
    void adminRestartDeviceComplation(KVResponseBlock complation);
    void adminShutDownDevice(KVResponseBlock complation);
    void getLedStatus(KVResponseBlock complation);
    void setLedStatus(qint32 value, KVResponseBlock complation);
    void getFanStartTemperature(KVResponseBlock complation);
    void setFanStartTemperature(qint32 value, KVResponseBlock complation);
    void getDeviceStorageListComplation(KVResponseBlock complation);
    // A successful answer for status 1001 ends the firmware update state.
    void listenAndStartTaskWithDeviceStatus(qint64 deviceStatus, KVResponseBlock complation);
    void startDiskTaskWithDeviceStatus(qint64 deviceStatus, const QString &diskNev, const QString &diskId,
                                       KVResponseBlock complation);
    void setSystemDiskWithDev(const QString &dev, KVResponseBlock complation);
    void repairDiskWithDev(const QString &dev, qint32 isSys, KVResponseBlock complation);
    void ejectDiskWithDev(const QString &dev, KVResponseBlock complation);
    void formatDiskWithComplation(KVResponseBlock complation);
    void queryTaskProgressWithTaskId(const QString &taskId, KVResponseBlock complation);
    void queryDiskSysProgressWithDiskType(qint32 diskTaskType, KVResponseBlock complation);
    // The engine is given the box's address when `deviceIp` is true, else "".
    void getDeviceNetworkStatus(bool deviceIp, KVResponseBlock complation);
    void getFwVersionComplation(KVResponseBlock complation);
    void getLastDeviceFW_versionWithLanguage(const QString &language, KVResponseBlock complation);
    // Firmware update through the command engine: updatingFW is set once the route is
    // ready and cleared by a successful answer.
    void updateDeviceFWWithComplation(KVResponseBlock complation);
    // Firmware update through REST: updatingFW is set before the request and cleared by a
    // failed start; the progress query clears it when the update is over or failed.
    void updateDeviceFW2WithToken(const QString &token, const QString &deviceId, const QString &deviceType,
                                  KVResponseBlock complation);
    void updateDeviceFW2ProgressWithToken(const QString &token, const QString &deviceId, KVResponseBlock complation);
    void getAutoUpSettingWithComplation(KVResponseBlock complation);
    void updateAutoUpWithStatus(bool status, const QString &deviceId, KVResponseBlock complation);
    void adminGetDeviceAllLoginAccountHistoryWithStartIndex(qint32 startIndex, qint32 count,
                                                            KVResponseBlock complation);
    void getDeviceAssistStatusWithDeviceId(const QString &deviceId, KVResponseBlock complation);
    void updateDeviceAssitWithStatus(bool open, const QString &deviceId, KVResponseBlock complation);

    // Accounts, spaces, status and logs.
    void refreshTokenComplation(KVResponseBlock complation);
    // A successful answer's account becomes currentDeviceAccountInfo first.
    void getCurrentLoginAccountInfoComplation(KVResponseBlock complation);
    void getUserHeaderIconPathComplation(KVResponseBlock complation);
    // The request of the upload, or nullptr (after the handle got status 2 and the failure
    // reply) when no box is chosen.
    KVRequestInfoPtr setUserHeadPortraitProgressHandle(KVProgressHandler progressHandle);
    void adminGetUnbindCloudAccountUserListComplation(KVResponseBlock complation);
    void getUsedCapacityWithUserId(const QString &userId, KVResponseBlock completion);
    void adminDeleteUser(const QString &user, KVResponseBlock complation);
    void getMySpacePathComplation(KVResponseBlock complation);
    // Asks the cloud first when the box has a REST interface; a failed cloud answer falls
    // back to the box's own status command. Empties diskInfoArray.
    void getDeviceStatusWithCloudAccessToken(const QString &token, const QString &deviceId,
                                             KVResponseBlock complation);
    void getDeviceSpaceListComplation(KVResponseBlock complation);
    void getDeviceSpaceListFromCacheWithComplation(KVResponseBlock complation);
    // A successful rename empties diskInfoArray; a gateway box is sent no disk id.
    void renameDeviceDiskNickName(const QString &newName, const QString &diskNev, const QString &diskId,
                                  KVResponseBlock complation);
    // The problem report over REST, without progress.
    void sendDeviceLog(const QString &description, const QString &contact, KVResponseBlock complation);
    // The problem report through the command engine: `taskIdBlock` gets the task flag, then
    // the progress handle is kept under it. `deviceIp` true sends the box's address.
    using TaskIdBlock = std::function<void(const QString &taskFlag)>;
    void sendDeviceLog(const QString &description, const QString &contact, bool deviceIp, TaskIdBlock taskIdBlock,
                       KVProgressHandler complation);
    // `taskId` is the decimal task flag that the task-id block was given.
    void cancelSendDeviceLogWithTaskId(const QString &taskId, KVResponseBlock complation);

    // Scan-code and QR-code login.
    void scanCodeInitWithClientID(const QString &clientID, const QString &deviceType, KVResponseBlock complation);
    void scanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID, qint64 status,
                                        KVResponseBlock complation);
    void scanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType, const QString &clientIP,
                                      const QString &clientID, const QString &os, KVResponseBlock complation);
    bool deviceSupportModuleWithType(qint64 type);
    void startScanQRcodeModuleWithCertCachePath(const QString &certCachePath, const QString &clientUnique,
                                                KVResponseBlock complation);
    void addScanQRcodeStatusListenerWithClientUnique(const QString &clientUnique, MacScanQRCallback statusBlock,
                                                     KVResponseBlock complation);
    void addScanQRcodeLoginListenerWithClientUnique(const QString &clientUnique, MacScanQRCallback loginStatusBlock,
                                                    KVResponseBlock complation);
    void distoryScanQRcodeModule();

    // ---- File addresses, display paths and engine passthroughs.
    // The HTTP address of a box file from this computer: through the open tunnel's local
    // port, or the box's own address; an "http://" or "https://" address comes back as is.
    QString httpsURLStringWithFilePath(const QString &filePath) const;
    // The display path of a device path ("" when no disk holds it); the disk list is fetched
    // first when not known. The callback always runs, with "" when nothing can be shown.
    using DisplayPathBlock = std::function<void(const QString &displayPath)>;
    void getDispalyPathWithPath(const QString &path, DisplayPathBlock responseBlock);
    QString parserDisplayWithDiskList(const QList<std::shared_ptr<KVDiskInfo>> &diskList, const QString &filePath) const;
    void sysSrcToken(qint64 token);
    // "" until the transfer module runs.
    QString getIdentifyWithRemotepath(const QString &remotePath) const;
    QString encryptPassword(const QString &password) const;
    QString encryptEfsPassword(const QString &password) const;

private:
    enum class Guard { None, Service, ServiceAndDevice };
    enum class FlagsFrom { Single, Self };
    enum class Shape { A, B, C, D, E, N };
    using Send = std::function<void(KVResponseBlock)>;
    // The one routing rule of the device operations.
    void routeOperation(qint64 command, Guard guard, FlagsFrom flags, Shape shape, KVResponseBlock completion,
                        Send rest, Send engine);
    bool guardHolds(Guard guard) const;
    const KVDeviceManager *flagSource(FlagsFrom flags) const;
    // Hands the operation's standard failure reply to the completion, if any.
    void failOperation(qint64 command, const KVResponseBlock &completion) const;
    // Tunnel calls of the QR login, each on its tunnel's queue.
    void qrLoginThroughFastTunnel(const QString &p2pUUID);
    void finishQRLogin(std::shared_ptr<KVDeviceInfo> device, qint32 status);

    // ---- Route switch and renewal
    enum class TunnelKind { Fast, Normal };
    bool startTunnel(TunnelKind kind, const QString &p2pUUID, bool isVirtualNas);
    // Runs on the main thread and makes the tunnel worker wait for it.
    static void runWillStop(const WillStopTutkBlock &willStopTutkB);
    // The engine's address and mapping port of the private protocol, written as one.
    void commitEngineRoute(const QString *deviceIp, const quint16 *mappingPort);
    // Calls `next` with the box's tunnel identifier, fetched by its binding code when
    // missing; else `unreachable`, on the main thread.
    void withTunnelIdentifier(std::function<void(QString p2pUUID)> next, std::function<void()> unreachable);
    // `done` runs on the main thread with the result.
    void runSingleTunnelStrategy(WillStopTutkBlock willStopTutkB, std::function<void(bool ok)> done);
    void runDualTunnelStrategy(QString p2pUUID, bool writeRecord, WillStopTutkBlock willStopTutkB,
                               RouteCompletionBlock ComplateB);
    void handleSameLanCheckResult(bool sameLan, WillStopTutkBlock willStopTutkB, RouteCompletionBlock ComplateB);
    void finishSingleTunnelStrategy(bool ok, const RouteCompletionBlock &ComplateB);
    void writeLocalAreaRecord();
    void writeSingleTunnelRecord(bool ok);
    void writeDualTunnelRecord(bool ok);
    void scheduleRefreshTokenTimer(bool ok);
    void handleRefreshTokenResult(const KVResponseInfoPtr &response);
    // Fetches a missing tunnel identifier by the record's binding code and stores it in the
    // record, on the main thread; `done` runs there with whether the lookup succeeded (at
    // once, with true, when the record has one).
    void fetchTunnelIdentifier(const std::shared_ptr<KVDeviceInfo> &device, std::function<void(bool found)> done);
    void cancelRefreshTokenTimer();

    QMutex m_routeMutex; // one write of the engine's address and port at a time
    std::atomic<kv::Scheduler::Id> m_refreshTokenTimer{0}; // main thread writes it, once
    kv::Scheduler *m_refreshTokenScheduler = nullptr;     // the scheduler it was armed on
    // The share router follows the same routing rule as the device operations.
    friend class KVMyShareManager;
};

// The variant of the device manager that the application uses: it follows network changes
// and keeps the page-cache database open.
class KVDeviceProManager : public KVDeviceManager
{
public:
    // Every call turns the upload-download capability back on: transfers of this variant
    // always go through the local transfer server.
    static KVDeviceProManager *shareDeviceManager();
    ~KVDeviceProManager() override; // closes the page-cache database on the cache queue

    // Opens the page-cache database in its folder, on the cache queue.
    void createCacheListDB();
    // Whether HEIC pictures become JPEG, asked by the peer engine.
    void autoChangeHeicToJpgFlag(std::function<bool()> flag);
    // Listener calls for the host's loading state.
    void notificationBegainLoad();
    void notificationEndLoad(bool notify, bool reconnect);

    // The WeChat and Apple ID calls and their two box calls, each handed unchanged to the
    // cloud-binding handle, whose completion gets the answer. The plug-in switch sends the
    // current box connection's source token.
    void uploadClientInfoToDeviceWithDeviceIp(const QString &deviceIp, const QVariantMap &clientInfo,
                                              KVResponseBlock completion);
    void acquireWeiXinLoginStateWithWXAppid(const QString &wxAppid, const QString &wxAppKey, KVResponseBlock completion);
    void acquireCloudAccountRefreshTokenUseWeiXinCode(const QString &code, const QString &state,
                                                      KVResponseBlock completion);
    void sendSmsVerifyCodeWithAreaCode(const QString &areaCode, const QString &phoneNumber, qint64 operateType,
                                       KVResponseBlock completion);
    void bindWxBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone, qint64 operateType,
                                               const QString &verifyCode, const QString &wxOpenId,
                                               KVResponseBlock completion);
    void acquireCloudAccountBindWxStateWithAccessToken(const QString &accessToken, KVResponseBlock completion);
    void cloudAccountUnbindWxWithAccessToken(const QString &accessToken, KVResponseBlock completion);
    void cloudAccountBindWxAfterLoginWithAccessToken(const QString &accessToken, const QString &wxCode,
                                                     KVResponseBlock completion);
    void acquireXunleiPlugHttpsPathWithOriginPath(const QString &originPath, KVResponseBlock completion);
    void appleJWTWithIdentifyToken(const QString &identityToken, const QString &authorizationCode,
                                   const QString &appleUserId, KVResponseBlock completion);
    void bindAppleBeforeLoginCloudAccountWithArea(const QString &area, const QString &phone, qint64 operateType,
                                                  const QString &verifyCode, const QString &sessionId,
                                                  KVResponseBlock completion);
    void acquireThirdLoginStatusWithType(qint64 type, KVResponseBlock completion);
    void cloudAccountUnbindAppleCompletion(KVResponseBlock completion);
    void bindAppleAfterLoginCloudAccountWithIdentifyToken(const QString &identityToken,
                                                          const QString &authorizationCode,
                                                          const QString &appleUserId, KVResponseBlock completion);

protected:
    KVDeviceProManager(); // creation, then the page-cache database

    // Network-change evaluation: the status and gateway are read on a background queue; a
    // reachable network with a gateway tells the listener of a change, none arms the
    // no-network reply.
    void networkChangedNotification(const kv::Notification &notification) override;

private:
    void evaluateNetworkChange(quint64 turn);
};
