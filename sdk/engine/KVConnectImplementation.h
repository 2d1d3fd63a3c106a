#pragma once

#include "platform/core/SerialQueue.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVRequestInfo.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/core/KVTransmitTaskModel.h"
#include "sdk/engine/KVTransmitSources.h"
#include "sdk/engine/KVTransmitStreamHandle.h"

#include <QFile>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// The peer engine adapter: turns one device command (a KVRequestInfo) into one call of the
// peer engine and the engine's answer into one new KVResponseInfo. The command engine
// creates it (once, lazily) and is its only caller; command operations run on the command
// engine's queue threads or on the caller's thread and may run at the same time.
//
// The operations are grouped by feature, one source file each
// (KVConnectImplementation<Feature>.cpp); this file holds the instance, the engine
// accessor with the callbacks it installs on the engine, and the conventions every
// operation follows (the protected helpers below).
//
// Engine events are turned into notifications of the default notification centre, posted
// synchronously on the engine's thread; observers move to the main queue themselves.
class KVConnectImplementation : public std::enable_shared_from_this<KVConnectImplementation>
{
public:
    // Makes a new adapter and makes it the current one (the last one made wins).
    static std::shared_ptr<KVConnectImplementation> create();
    // The adapter made last, or nullptr before the first one or once it has gone.
    static std::shared_ptr<KVConnectImplementation> currentImplementation();

    ~KVConnectImplementation();
    KVConnectImplementation(const KVConnectImplementation &) = delete;
    KVConnectImplementation &operator=(const KVConnectImplementation &) = delete;

    // The installed peer engine, with the adapter's callbacks installed where the engine
    // has none yet (callbacks already set stay). nullptr when no engine is installed; every
    // command operation then answers -10001.
    std::shared_ptr<KVPPCEngine> ppcEngine() const;

    // ---- Properties
    // YES while a box login made through the engine is open.
    bool isLoginDeviceUseRestApi() const { return m_isLoginDeviceUseRestApi.load(); }
    void setIsLoginDeviceUseRestApi(bool value) { m_isLoginDeviceUseRestApi.store(value); }
    // Result of starting the engine's cloud task module; -1 while it is not started.
    qint32 ppcTaskStartRes() const { return m_ppcTaskStartRes.load(); }
    void setPpcTaskStartRes(qint32 value) { m_ppcTaskStartRes.store(value); }
    // Port of the engine's local HTTP transfer server; 0 while none runs.
    qint32 ppcServerPort() const { return m_ppcServerPort.load(); }
    void setPpcServerPort(qint32 value) { m_ppcServerPort.store(value); }

    // Guards the two handle dictionaries: read and change them only inside work on this
    // queue.
    kv::SerialQueue &safeOperateDicQueue() { return m_safeOperateDicQueue; }
    // Open local files of transfers (shared with the reads in progress) and of backups, by
    // stream key.
    QHash<QString, KVTransmitStreamHandlePtr> &allNormalHandleDic() { return m_allNormalHandleDic; }
    QHash<QString, std::shared_ptr<QFile>> &allBackupHandleDic() { return m_allBackupHandleDic; }

    // The library items of the running backup; absent when none. Replaced as a whole.
    std::optional<QVariantList> allBackupAssets() const;
    void setAllBackupAssets(std::optional<QVariantList> assets);

    // Whether pictures in HEIC form are handed over as JPEG.
    using AutoChangeHEICToJpgBlock = std::function<bool()>;
    AutoChangeHEICToJpgBlock autoChangeHEICToJpgBlock() const;
    void setAutoChangeHEICToJpgBlock(AutoChangeHEICToJpgBlock block);

    // File-access permission hooks for the engine: a local path in, YES when allowed.
    using FilePermissionBlock = std::function<bool(const QString &path)>;
    FilePermissionBlock openFilePermission() const;
    FilePermissionBlock pauseFilePermission() const;
    FilePermissionBlock closeFilePermission() const;
    void setOpenFilePermission(FilePermissionBlock block);
    void setPauseFilePermission(FilePermissionBlock block);
    void setCloseFilePermission(FilePermissionBlock block);

    // ---- Service and network
    KVResponseInfoPtr startServiceWithRequestInfo(const KVRequestInfo &request);
    KVResponseInfoPtr stopServiceWithRequestInfo(const KVRequestInfo &request);
    KVResponseInfoPtr setPrivateServiceListenState(const KVRequestInfo &request);
    KVResponseInfoPtr aquireLocalAreaNetworkDeviceList(const KVRequestInfo &request);
    KVResponseInfoPtr dynamicSetGatewayWithRequestInfo(const KVRequestInfo &request);
    KVResponseInfoPtr dynamicSetDeviceIpWithRequestInfo(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceNetworkStatus(const KVRequestInfo &request);
    KVResponseInfoPtr detachTutkConnetState(const KVRequestInfo &request);
    KVResponseInfoPtr detachTutkConnetStateUseTime(const KVRequestInfo &request);
    KVResponseInfoPtr deviceInSameWifi(const KVRequestInfo &request);
    void setTcpMappingPort(quint16 port);
    void setDeviceSupportLongConnect(bool support);

    // ---- Device accounts
    KVResponseInfoPtr acquireAdminPasswordStatus(const KVRequestInfo &request);
    KVResponseInfoPtr setAdminPasswordWithPassword(const KVRequestInfo &request);
    KVResponseInfoPtr loginDeviceUseDeviceAccountInfo(const KVRequestInfo &request);
    KVResponseInfoPtr logoutDevice(const KVRequestInfo &request);
    KVResponseInfoPtr adminDeleteUser(const KVRequestInfo &request);
    KVResponseInfoPtr adminResetUserPassword(const KVRequestInfo &request);
    KVResponseInfoPtr adminGetDeviceAllLoginAccountHistory(const KVRequestInfo &request);
    KVResponseInfoPtr currentLoginDeviceAccountInfo(const KVRequestInfo &request);
    KVResponseInfoPtr getMySpacePath(const KVRequestInfo &request);
    KVResponseInfoPtr getUserHeaderIconPath(const KVRequestInfo &request);
    KVResponseInfoPtr setUserHeadPortrait(const KVRequestInfo &request);
    KVResponseInfoPtr refreshDeviceToken(const KVRequestInfo &request);
    QString encryptPassword(const QString &password);
    QString encryptEfsPassword(const QString &password);

    // ---- Device, disks, firmware and logs
    KVResponseInfoPtr adminGetDeviceInfo(const KVRequestInfo &request);
    KVResponseInfoPtr adminModifyDeviceNickname(const KVRequestInfo &request);
    KVResponseInfoPtr adminRestartDevice(const KVRequestInfo &request);
    KVResponseInfoPtr adminShutDownDevice(const KVRequestInfo &request);
    KVResponseInfoPtr getFwVersion(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceNickname(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceStatus(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceLastFWVersion(const KVRequestInfo &request);
    KVResponseInfoPtr updateDeviceFW(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceSpaceList(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceSpaceListFromCache(const KVRequestInfo &request);
    KVResponseInfoPtr getDeviceStorageList(const KVRequestInfo &request);
    KVResponseInfoPtr listenAndStartTaskWithDeviceStatus(const KVRequestInfo &request);
    KVResponseInfoPtr startDiskTaskWithDeviceStatus(const KVRequestInfo &request);
    KVResponseInfoPtr renameDeviceDiskNickName(const KVRequestInfo &request);
    KVResponseInfoPtr sendDeviceLog(const KVRequestInfo &request);
    KVResponseInfoPtr cancelSendDeviceLogTask(const KVRequestInfo &request);
    // The page-cache key of the space list of the current box and cloud account.
    QString getDeviceSpaceListCacheKey() const;

    // ---- Scan-code login and engine forwards
    KVResponseInfoPtr startMacScanQRcodeModule(const KVRequestInfo &request);
    KVResponseInfoPtr scanCodeInit(const KVRequestInfo &request);
    KVResponseInfoPtr listenMacScanQRcodeStatus(const KVRequestInfo &request);
    KVResponseInfoPtr listenMacScanQRcodeLogin(const KVRequestInfo &request);
    KVResponseInfoPtr scanCodeSendStatus(const KVRequestInfo &request);
    KVResponseInfoPtr scanCodeLogin(const KVRequestInfo &request);
    void distoryMacScanQRcodeModule();
    bool deviceIsSupportModuleWithType(qint64 type);
    QString dmGetFileUriByPath(const QString &path);
    QString getIdentifyWithRemotepath(const QString &remotePath);
    // The engine's source token as decimal text; nil when no engine is installed.
    QString getSrcToken();
    void sysSrcToken(qint64 token);

    // ---- Transfer module and stream callbacks
    KVResponseInfoPtr startTransmitModule(const KVRequestInfo &request);
    void destoryTransmitModule(const KVRequestInfo &request);
    KVResponseInfoPtr startHttpServer();
    void stopHttpServer();
    // The engine sizes its own buffers; the size asked for last is only kept (0 before any).
    void setTcpSendBufferSize(quint64 size);
    quint64 tcpSendBufferSize() const { return m_tcpSendBufferSize.load(); }
    void setFilePermissionWithOpen(FilePermissionBlock open, FilePermissionBlock pause, FilePermissionBlock close);
    static KVTransmitTaskModelPtr transmitDicToTaskModel(const QVariantMap &dictionary);
    // The local sources of the upload tasks the engine accepted: what its stream and
    // child-information callbacks may open.
    KVTransmitSources &transmitSources() { return m_transmitSources; }
    const KVTransmitSources &transmitSources() const { return m_transmitSources; }
    // Closes every stream the engine still holds open; reads in progress finish first.
    void closeAllTransmitStreams();

    // ---- Transfer tasks
    KVResponseInfoPtr getTaskList(const KVRequestInfo &request);
    KVResponseInfoPtr addTasks(const KVRequestInfo &request);
    KVResponseInfoPtr startTask(const KVRequestInfo &request);
    KVResponseInfoPtr stopTask(const KVRequestInfo &request);
    KVResponseInfoPtr stopAllTask(const KVRequestInfo &request);
    KVResponseInfoPtr deleteTask(const KVRequestInfo &request);
    KVResponseInfoPtr deleteCopyMoveTask(const KVRequestInfo &request);
    KVResponseInfoPtr waitTask(const KVRequestInfo &request);
    KVResponseInfoPtr waitAllTask(const KVRequestInfo &request);
    KVResponseInfoPtr clearTask(const KVRequestInfo &request);
    KVResponseInfoPtr downloadFile(const KVRequestInfo &request);
    KVResponseInfoPtr cancelDownloadFile(const KVRequestInfo &request);

    // ---- Backup
    KVResponseInfoPtr verifyBackupEnvironment(const KVRequestInfo &request);
    KVResponseInfoPtr setBackupEnvironment(const KVRequestInfo &request);
    KVResponseInfoPtr acquireSingleBackupTask(const KVRequestInfo &request);
    KVResponseInfoPtr startBackupTask(const KVRequestInfo &request);
    KVResponseInfoPtr startBackupTaskModel(const KVRequestInfo &request);
    KVResponseInfoPtr stopBackupTask(const KVRequestInfo &request);
    KVResponseInfoPtr clearBackupTask(const KVRequestInfo &request);

    // ---- Recycle bin
    KVResponseInfoPtr getRecycleFileList(const KVRequestInfo &request);
    KVResponseInfoPtr deleteRecycleFileList(const KVRequestInfo &request);
    KVResponseInfoPtr clearRecycleFileList(const KVRequestInfo &request);
    KVResponseInfoPtr restoreRecycleFileList(const KVRequestInfo &request);
    KVResponseInfoPtr getRecycleFileSurviveTime(const KVRequestInfo &request);
    KVResponseInfoPtr setRecycleFileSurviveTime(const KVRequestInfo &request);

    // ---- File commands
    KVResponseInfoPtr dmGetFileList(const KVRequestInfo &request);
    KVResponseInfoPtr getFileListByCondtion(const KVRequestInfo &request);
    KVResponseInfoPtr searchFile(const KVRequestInfo &request);
    KVResponseInfoPtr cancelSearchFile(const KVRequestInfo &request);
    KVResponseInfoPtr getFileAttribute(const KVRequestInfo &request);
    KVResponseInfoPtr getFileListAttribute(const KVRequestInfo &request);
    KVResponseInfoPtr cancelGetFileListAttribute(const KVRequestInfo &request);
    KVResponseInfoPtr deleteDiskFiles(const KVRequestInfo &request);
    KVResponseInfoPtr cancelDeleteDiskFilesTask(const KVRequestInfo &request);
    KVResponseInfoPtr renameFile(const KVRequestInfo &request);
    KVResponseInfoPtr createFile(const KVRequestInfo &request);
    KVResponseInfoPtr dmJudgeFileExist(const KVRequestInfo &request);
    KVResponseInfoPtr dmFAcquirePicDateWithYearMonth(const KVRequestInfo &request);
    KVResponseInfoPtr dmNasAcquireFolderListWithType(const KVRequestInfo &request);
    KVResponseInfoPtr dmNasAcquireFileWithPathAndFileType(const KVRequestInfo &request);

    // ---- Share links
    KVResponseInfoPtr dmNasGetShareLinkList(const KVRequestInfo &request);
    KVResponseInfoPtr dmCreateShareLink(const KVRequestInfo &request);
    KVResponseInfoPtr dmCancelShareLinkFile(const KVRequestInfo &request);

    // ---- Recent files
    KVResponseInfoPtr getRecentFileRecords(const KVRequestInfo &request);
    KVResponseInfoPtr dmGetFileAggregationList(const KVRequestInfo &request);
    KVResponseInfoPtr dmSetRecentRecordHideWithTask(const KVRequestInfo &request);

protected:
    KVConnectImplementation();

    // ---- Conventions shared by every command operation.

    // Where the text of the response code goes: always; unless the code is 15000 (the
    // box is busy and tells the user itself); never.
    enum class Message { Always, UnlessBusy, None };

    // A new answer carrying the request's command code.
    static KVResponseInfoPtr makeResponse(const KVRequestInfo &request);
    // Sets the code and, as the message rule says, its text.
    static void setResponseCode(KVResponseInfo &response, qint64 code, Message message);
    // An answer of an engine operation of the integer shape.
    static KVResponseInfoPtr codeResponse(const KVRequestInfo &request, qint32 code, Message message);
    // An answer of an engine operation of the boolean shape: 0 for YES, -10001 for NO.
    static KVResponseInfoPtr boolResponse(const KVRequestInfo &request, bool answer, Message message);
    // The answer when there is no engine to ask, or the engine answered in a form that
    // cannot be read: -10001 with its text and no data.
    static KVResponseInfoPtr failureResponse(const KVRequestInfo &request);

    // Request parameters, with the platform's conversions; an absent key reads as nil, 0,
    // 0.0 or NO. A text parameter given as a number reads as its decimal text; any other
    // kind reads as nil.
    static QVariant parameter(const KVRequestInfo &request, const QString &key);
    static QString textParameter(const KVRequestInfo &request, const QString &key);
    static qint32 intParameter(const KVRequestInfo &request, const QString &key);
    static double doubleParameter(const KVRequestInfo &request, const QString &key);
    static bool boolParameter(const KVRequestInfo &request, const QString &key);
    // The request's task flag as the engine takes it (0 when absent or not a number).
    static qint32 taskFlag(const KVRequestInfo &request);

    // An event block that posts each event, unchanged, as the named notification on the
    // engine's thread. One block per name, made once.
    static KVPPCEventBlock notifyingEventBlock(const QString &notificationName);

private:
    std::atomic<bool> m_isLoginDeviceUseRestApi{false};
    std::atomic<qint32> m_ppcTaskStartRes{-1};
    std::atomic<qint32> m_ppcServerPort{0};
    std::atomic<quint64> m_tcpSendBufferSize{0};

    // A login and a logout never interleave, so the login flag always matches the
    // engine's last answered call.
    QMutex m_loginMutex;

    mutable QMutex m_mutex; // guards the fields below
    std::optional<QVariantList> m_allBackupAssets;
    AutoChangeHEICToJpgBlock m_autoChangeHEICToJpgBlock;
    FilePermissionBlock m_openFilePermission;
    FilePermissionBlock m_pauseFilePermission;
    FilePermissionBlock m_closeFilePermission;

    QHash<QString, std::shared_ptr<QFile>> m_allBackupHandleDic;
    QHash<QString, KVTransmitStreamHandlePtr> m_allNormalHandleDic;
    kv::SerialQueue m_safeOperateDicQueue{QStringLiteral("safe.operate.taskDic")};

    // Transfer: the local sources the user chose for the upload tasks handed over here.
    KVTransmitSources m_transmitSources;
};

using KVConnectImplementationPtr = std::shared_ptr<KVConnectImplementation>;
