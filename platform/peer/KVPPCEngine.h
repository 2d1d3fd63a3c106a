/*
 * Defines the abstract contract between the client and a peer engine, together with static entry
 * points that reach whichever engine is installed. Client code gets the engine through
 * singlePPCEngine() and calls its virtual operations, while the static cache and signature
 * functions forward to protected virtuals. In the other direction, the engine asks the client
 * through callback properties held in the base class and through C function pointers kept for the
 * whole process. An engine therefore implements the pure virtuals, but inherits the locked storage
 * of the properties. The properties belong to one engine object and have to be set again on a
 * replacement, whereas the C registrations carry over.
 */
#pragma once

#include "platform/peer/KVPPCResult.h"

#include <QMutex>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

// One event of a long-running engine operation (progress, state change, end). The engine
// calls it on threads of its own, once per event.
using KVPPCEventBlock = std::function<void(const QVariantMap &event)>;

// The peer engine that carries the private command protocol to the box. The engine itself
// lies outside the client: this is its interface, and the one engine in use is installed
// at start-up (on this machine, the simulated engine).
//
// Operations answer in one of four shapes: an engine result object (KVPPCResult), a
// signed 32-bit code (0 success), a boolean or a text. Long-running operations take the
// task flag of their command and an event block; the engine echoes the flag as "taskFlag"
// in its events. The engine's thread safety is the engine's own: every operation may be
// called from several threads at once.
//
// The engine's class operations are static members here; they reach the installed engine.
class KVPPCEngine
{
public:
    // A new engine starts with its callback properties empty. Calling an empty std::function
    // throws std::bad_function_call, so test a fetched block before running it.
    KVPPCEngine() = default;
    // Runs on whichever thread drops the last shared pointer. That can be a thread finishing a
    // call on an engine that install() has already replaced.
    virtual ~KVPPCEngine() = default;

    // An engine is shared by pointer. A copy would split the callback properties between two
    // objects, and the mutex member cannot be copied anyway.
    KVPPCEngine(const KVPPCEngine &) = delete;
    KVPPCEngine &operator=(const KVPPCEngine &) = delete;

    // The one shared engine, or nullptr when none is installed. Callers hold the answer
    // for the length of one call, so an engine replaced meanwhile stays alive until then.
    static std::shared_ptr<KVPPCEngine> singlePPCEngine();
    // Installs the engine used from now on (nullptr removes it).
    static void install(std::shared_ptr<KVPPCEngine> engine);

    // Page cache: a store of JSON texts by key, opened on a folder.
    static void createCacheModuleWithPath(const QString &path);
    // Does nothing when no engine is installed, as does opening the module.
    static void destroyCacheModule();
    // Without an installed engine the page is dropped and the caller is not told.
    static void cachePageDataWithKey(const QString &key, const QString &value);
    // Test the optional itself, not the text: a stored empty string is a value, while nullopt
    // means that no page was obtained.
    static std::optional<QString> acquireCachePageDataWithKey(const QString &key);

    // The "ssig" signature of a string to sign, keyed with the application key.
    static QString getServiceSsigWithRequestHeader(const QString &requestHeader, const QString &appKey);

    // ---- Callback properties: what the engine asks of the client, on its own threads.
    using AcquireDeviceIpBlock = std::function<QString()>;
    using AcquireNormalTutkOpenStateBlock = std::function<bool()>;
    using OpenFilePermissionBlock = std::function<void(const QString &path)>;
    using AcquireTcpPortBlock = std::function<quint16()>;
    using AllBackupAssetsBlock = std::function<QVariantList()>;
    using AutoChangeHEICToJpgBlock = std::function<bool()>;
    using AcquireBackupIdentifyBlock = std::function<QString(const QString &identifier, const QString &name)>;
    using EmptyBackupAssetsBlock = std::function<void()>;

    // The copy remains callable after a setter has replaced the property, so an old block can
    // still run shortly after the change. What it captured must allow for that.
    AcquireDeviceIpBlock acquireDeviceIpBlock() const;
    // Replaces the earlier block; there is one slot and no list of listeners. Passing an empty
    // function clears the property.
    void setAcquireDeviceIpBlock(AcquireDeviceIpBlock block);
    AcquireNormalTutkOpenStateBlock acquireNormalTutkOpenStateBlock() const;
    void setAcquireNormalTutkOpenStateBlock(AcquireNormalTutkOpenStateBlock block);
    // Separate from the C pointer of the same name in RegisteredCallbacks. Setting one leaves the
    // other untouched, and this one returns nothing while the C form answers a bool.
    OpenFilePermissionBlock openFilePermission() const;
    void setOpenFilePermission(OpenFilePermissionBlock block);
    AcquireTcpPortBlock acquireTcpNormalPort() const;
    // The normal and the fast port use the same block type, so the compiler accepts one in place
    // of the other.
    void setAcquireTcpNormalPort(AcquireTcpPortBlock block);
    // Each getter locks on its own. Reading the normal and then the fast port block can therefore
    // straddle a change made between the two reads.
    AcquireTcpPortBlock acquireTcpFastPort() const;
    void setAcquireTcpFastPort(AcquireTcpPortBlock block);
    AllBackupAssetsBlock allBackupAssetsBlock() const;
    // The block answers with a QVariantList by value, so the engine works on its own list. The
    // element types are not checked at compile time.
    void setAllBackupAssetsBlock(AllBackupAssetsBlock block);
    AutoChangeHEICToJpgBlock autoChangeHEICToJpgBlock() const;
    void setAutoChangeHEICToJpgBlock(AutoChangeHEICToJpgBlock block);
    AcquireBackupIdentifyBlock acquireBackupIdentifyBlock() const;
    // The block takes two texts, the identifier first and then the name. Swapped arguments would
    // still compile.
    void setAcquireBackupIdentifyBlock(AcquireBackupIdentifyBlock block);
    EmptyBackupAssetsBlock emptyBackupAssetsBlock() const;
    void setEmptyBackupAssetsBlock(EmptyBackupAssetsBlock block);

    // The source token of the current box connection.
    virtual qint64 srcToken() const = 0;
    // The base class has no field for the token, so an engine must store it and guard it itself;
    // m_blockMutex is private and out of its reach.
    virtual void setSrcToken(qint64 token) = 0;

    // ---- Private service and network
    virtual qint32 ppcStartServiceWithLogPath(const QString &logPath, qint32 domainType) = 0;
    virtual qint32 ppcStopService() = 0;
    virtual KVPPCResult ppcAcquireLocalAreaDeviceList() = 0;
    virtual qint32 ppcSetGatewayWithWayIp(const QString &gatewayIp) = 0;
    virtual qint32 ppcUpdateDeviceIp(const QString &deviceIp) = 0;
    virtual KVPPCResult ppcAcquireDeviceNetworkStatusWithDeviceIp(const QString &deviceIp) = 0;
    virtual qint32 ppcDetachTutkConnectState() = 0;
    // The detach call that also takes a time has its own name instead of being an overload, so an
    // engine implements the two separately.
    virtual qint32 ppcDetachTutkConnectStateWithTime(double time) = 0;
    // A bool leaves no room for an error code, so a check that could not be made has to be
    // reported as one of the two answers.
    virtual bool ppcDeviceInSameWifiWithDeviceIp(const QString &deviceIp) = 0;
    // Returns nothing, so a caller learns of no failure here. The port is 16 bits wide: an int of
    // 70000 would arrive as 4464 (70000 - 65536), so check the range before calling.
    virtual void ppcSetTcpMappingPort(quint16 port) = 0;
    virtual void ppcSetSupportLongConnect(bool support) = 0;

    // ---- Device accounts
    virtual KVPPCResult ppcAcquireAdminPasswordStatusWithDeviceIp(const QString &deviceIp) = 0;
    virtual qint32 ppcSetDeviceAccountPasswrodWithDeviceIp(const QString &deviceIp, const QString &password) = 0;
    // Seven texts in a row have the same type, so only their order tells them apart. A swapped
    // user name and password, or the device's and the client's address, would compile.
    virtual qint32 ppcLoginDeviceAccountWithDeviceIp(const QString &deviceIp, const QString &userName,
                                                     const QString &password, const QString &clientIp,
                                                     const QString &clientModel, const QString &clientOS,
                                                     const QString &clientUUID) = 0;
    virtual qint32 ppcLogoutDevice() = 0;
    virtual qint32 ppcDeleteDeviceAccountWithUserName(const QString &userName) = 0;
    virtual qint32 ppcResetDeviceUserAccountPasswordWithUserName(const QString &userName, const QString &password) = 0;
    virtual KVPPCResult ppcAcquireLoginDeviceAcccountHistoryWithStartIndex(qint32 startIndex, qint32 count) = 0;
    virtual KVPPCResult ppcAcquireCurrentLoginDeviceAccountInfo() = 0;
    virtual KVPPCResult ppcAcquireMySpacePath() = 0;
    virtual KVPPCResult ppcAcquireUserHeaerIconPath() = 0;
    // The event block is passed by value, so an engine can keep it after this call returns.
    // Whatever the block captures must outlive the last event; a reference to a local variable of
    // the caller would dangle.
    virtual qint32 ppcSetUserHeadPortraitWithCache(const QString &path, qint32 taskFlag, KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcRefreshDeviceToken() = 0;
    // The answer is plain text with no code beside it, so a failure can only show in the text
    // itself.
    virtual QString ppcEncryptPassword(const QString &password) = 0;
    virtual QString ppcEncryptEfsPassword(const QString &password) = 0;

    // ---- Device, disks, firmware and logs
    virtual KVPPCResult ppcAcquireCurrentConnectDeviceInfo() = 0;
    virtual qint32 ppcModifyDeviceNickname(const QString &nickname) = 0;
    virtual qint32 ppcRestartDevice() = 0;
    virtual qint32 ppcShutdownDevice() = 0;
    virtual KVPPCResult ppcAcquireFwVersion() = 0;
    virtual KVPPCResult ppcAcquireDeviceNickname() = 0;
    virtual KVPPCResult ppcAcquireDeviceStatusWithDeviceIp(const QString &deviceIp) = 0;
    virtual KVPPCResult ppcAcquireLastFwVersion(const QString &language, const QString &deviceIp) = 0;
    // Takes a task flag and an event block like the log upload below, but answers with a result
    // object and not a number. The return value cannot be handled by the same code check.
    virtual KVPPCResult ppcUpdateDeviceFWWithDeviceIp(const QString &deviceIp, qint32 taskFlag,
                                                      KVPPCEventBlock eventBlock) = 0;
    virtual KVPPCResult ppcAcquireDeviceSpaceList() = 0;
    virtual KVPPCResult ppcAcquireDeviceStorageList() = 0;
    // The device status comes before the address here, while the disk rename below takes the
    // address first. The disk's dev and id are neighbouring texts that can be swapped unnoticed.
    virtual KVPPCResult ppcListenAndStartDeviceTaskWithDeviceStatus(qint32 deviceStatus, const QString &deviceIp,
                                                                    const QString &diskDev, const QString &diskId,
                                                                    qint32 taskFlag, KVPPCEventBlock eventBlock) = 0;
    virtual KVPPCResult ppcRenameDeviceDiskNicknameWithDeviceIp(const QString &deviceIp, qint32 deviceStatus,
                                                                const QString &diskDev, const QString &diskId,
                                                                const QString &diskNewName, qint32 taskFlag,
                                                                KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcSendDeviceLogWithDescri(const QString &descri, const QString &contact, const QString &deviceIp,
                                              qint32 taskFlag, KVPPCEventBlock eventBlock) = 0;
    // The flag is all this call has to find the job, so it must be the one given at the start. Two
    // uploads running under the same flag could not be told apart here.
    virtual qint32 ppcCancelSendDeviceLogWithTaskFlag(qint32 taskFlag) = 0;

    // ---- Scan-code login and small questions
    virtual qint32 ppcStartMacScanQRCodeModuleWith(const QString &cachePath, const QString &uniqueString,
                                                   bool networkEnable) = 0;
    virtual qint32 ppcScanCodeInitWithClientID(const QString &clientID, const QString &deviceType,
                                               const QString &appId, const QString &appKey) = 0;
    // Takes no task flag; the unique string is what ties the call to a scan session. The login
    // listener below has the same parameters, so give each its own block if the handler must know
    // which one it serves.
    virtual qint32 ppcListenListenMacScanQRcodeStatusWithUniqueString(const QString &uniqueString,
                                                                      KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcListenMacScanQRcodeLoginStateWithUniqueString(const QString &uniqueString,
                                                                   KVPPCEventBlock eventBlock) = 0;
    // The client's address and its id are adjacent texts whose names differ by one letter, so
    // check their order at the call.
    virtual qint32 ppcScanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID,
                                                     qint32 status) = 0;
    // The client type is a number standing between texts, unlike the device type of
    // ppcScanCodeInitWithClientID, which is a text.
    virtual qint32 ppcScanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType,
                                                   const QString &clientIP, const QString &clientID,
                                                   const QString &deviceIP, const QString &mac,
                                                   const QString &os) = 0;
    virtual void ppcDistoryMacScanQRcodeModule() = 0;
    // The type is 64 bits wide, whereas the type arguments of the task and backup calls are 32, so
    // a value passed on to those must fit the narrower range.
    virtual bool ppcDeviceIsSupportModuleWithType(qint64 type) = 0;
    virtual QString ppcGetFileUriByPath(const QString &path) = 0;
    virtual QString ppcAcquireTransferIdentifyWithRemotepath(const QString &remotePath) = 0;

    // ---- Transfer machinery: local HTTP transfer server, cloud task and copy-move modules
    virtual qint32 ppcInitHttpServerWithPort(qint32 port, const QString &dbPath) = 0;
    virtual void ppcOpenTransmitLogWithPath(const QString &dbPath) = 0;
    virtual void ppcDestoryHttpServer() = 0;
    // Takes no arguments and so depends on the port and database path given to
    // ppcInitHttpServerWithPort, which has to come first.
    virtual qint32 ppcStartHttpHerver() = 0;
    virtual void ppcStopHttpServer() = 0;
    // The event block is given once for the module and not per task, so its captures must stay
    // valid for as long as the module can report.
    virtual qint32 ppcCloudTaskInitWithDbPath(const QString &dbPath, qint32 type, KVPPCEventBlock eventBlock) = 0;
    virtual void ppcCloudTaskDestroy() = 0;
    virtual qint32 ppcCopyMoveTaskInitWithUserName(const QString &userName, KVPPCEventBlock eventBlock) = 0;
    virtual void ppcCopyMoveTaskDestroy() = 0;

    // ---- Transfer tasks
    virtual KVPPCResult ppcAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count, const QString &userId,
                                                         const QString &deviceId) = 0;
    // Has no user or device argument, unlike the transfer list above. The user name is given to
    // ppcCopyMoveTaskInitWithUserName instead.
    virtual KVPPCResult ppcCopyMoveAcquireTaskListWithStartIndex(qint32 startIndex, qint32 count) = 0;
    // Takes no event block, so adding tasks gives the caller only the returned code. Events for a
    // single task are asked for in ppcStartTaskWithTaskInfo.
    virtual qint32 ppcAddTasksWithTaskInfoArray(const QVariantList &taskInfos, bool isSupportNetworkApi_Three) = 0;
    // The task is described by a map and no flag is passed, so the map has to carry what
    // identifies it. Its keys are not checked at compile time.
    virtual qint32 ppcStartTaskWithTaskInfo(const QVariantMap &taskInfo, KVPPCEventBlock eventBlock) = 0;
    // The network switch is passed with the call and has no setter in this interface, so the
    // caller must supply the value that fits the current connection.
    virtual qint32 ppcStopTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three) = 0;
    // The user comes before the device here and in ppcWaitAllTaskWithUserId.
    virtual qint32 ppcStopAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType) = 0;
    // The device comes before the user, the reverse of the stop-all call above. Both are texts, so
    // arguments copied from that call would compile and name the wrong owner.
    virtual qint32 ppcDeleteTaskWithTaskType(qint32 taskType, qint32 taskId, const QString &deviceId,
                                             const QString &userId) = 0;
    // Takes a list of ids where the transfer form above takes a single one, so one copy-move task
    // still has to be wrapped in a list.
    virtual qint32 ppcDeleteCopyMoveTaskWithTaskIds(const QVariantList &taskIds) = 0;
    virtual qint32 ppcWaitTaskWithTaskInfoDic(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three) = 0;
    virtual qint32 ppcWaitAllTaskWithUserId(const QString &userId, const QString &deviceId, qint32 taskType) = 0;
    // Unlike the stop and wait calls, this one also takes an event block, so the returned code
    // need not be the last word on the cleaning.
    virtual qint32 ppcCleanTaskWithTaskInfo(const QVariantMap &taskInfo, bool isSupportNetworkApi_Three,
                                            KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcDownloadFileWithPath(const QString &path, qint32 bucketId, const QString &desPath,
                                           qint32 taskFlag, KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcCancelDownloadFileWithTaskFlag(qint32 taskFlag) = 0;

    // ---- Backup
    virtual qint32 ppcVerifyBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath) = 0;
    virtual qint32 ppcSetBackupEnvironmentWithPhoneId(const QString &phoneId, const QString &backupPath) = 0;
    virtual KVPPCResult ppcAcquireSingleBackupTaskWithType(qint32 type) = 0;
    // The device precedes the user, as in ppcDeleteTaskWithTaskType. The first two numbers, backup
    // type and handle type, can also be swapped without a compile error.
    virtual qint32 ppcStartBackupWithBackupType(qint32 backupType, qint32 handleType, const QString &deviceId,
                                                const QString &userId, const QString &desPath, qint32 desBuckedId,
                                                KVPPCEventBlock eventBlock) = 0;
    // Lacks the bucket and the event block of ppcStartBackupWithBackupType, so this call itself
    // gives the caller nothing but the returned code.
    virtual qint32 ppcStartBackupTransferWithBackupType(qint32 backupType, qint32 handleType, const QString &deviceId,
                                                        const QString &userId, const QString &desPath) = 0;
    virtual qint32 ppcStopBackupTaskWithTaskId(qint32 taskId) = 0;
    // Selects by backup type, whereas the stop call above selects by task id. Both are plain
    // 32-bit numbers, so a task id passed here would compile.
    virtual qint32 ppcClearBackupTaskWithBackupType(qint32 backupType) = 0;

    // ---- Recycle bin
    virtual KVPPCResult ppcAcquireRecycleFileListWithOffset(qint32 offset, qint32 len, qint32 sort) = 0;
    virtual qint32 ppcDeleteRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                                     KVPPCEventBlock eventBlock) = 0;
    // Takes no paths, so the call cannot be narrowed to some files; use
    // ppcDeleteRecycleFileListWithPaths for a selection.
    virtual qint32 ppcClearRecycleFileListWithTaskFlag(qint32 taskFlag, KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcRestoreRecycleFileListWithPaths(const QVariantList &paths, qint32 taskFlag,
                                                      KVPPCEventBlock eventBlock) = 0;
    virtual KVPPCResult ppcAcquireRecycleFileSurviveTime() = 0;
    // The time goes in as a plain 64-bit number, but ppcAcquireRecycleFileSurviveTime answers with
    // a result object, so a value read there must be unpacked before it can be set again.
    virtual qint32 ppcSetRecycleFileSurviveTimeWithTime(qint64 time) = 0;

    // ---- Files. The two path listings share their first keyword, so the keyword that
    // tells them apart joins the name.
    virtual KVPPCResult ppcAcquireFileListWithPathPullRefresh(const QString &path, qint32 buckedId,
                                                              qint32 startIndex, qint32 count, qint32 sortType,
                                                              bool pullRefresh) = 0;
    // The last argument is a number here and a bool in the listing above, and C++ converts between
    // them silently. A file type of 4 passed to the other listing would arrive as true, so the
    // separate names matter.
    virtual KVPPCResult ppcAcquireFileListWithPathFileType(const QString &path, qint32 buckedId, qint32 startIndex,
                                                           qint32 count, qint32 sortType, qint32 fileType) = 0;
    // The search types are a single number here but a QVariant in ppcSearchFileWithPath, so an
    // argument prepared for one may not suit the other.
    virtual KVPPCResult ppcAcquireFileListByCondtion(const QVariantMap &condition, qint32 searchTypes,
                                                     qint32 sortType, qint32 startIndex, qint32 count) = 0;
    virtual qint32 ppcSearchFileWithPath(const QString &path, qint32 bucketId, qint32 sortType,
                                         const QVariant &searchList, const QVariant &searchTypes, qint32 taskFlag,
                                         KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcCancelSearchFileWithTaskFlag(qint32 taskFlag) = 0;
    virtual KVPPCResult ppcAcquireFileAttributeWithPath(const QString &path, qint32 flag) = 0;
    // The flag comes first here, while most flagged calls place it just before the event block.
    // Both taskFlag and flag are 32-bit numbers, so confusing them would compile.
    virtual qint32 ppcAcquireFileListAttributeWithTaskFlag(qint32 taskFlag, const QVariantList &paths, qint32 flag,
                                                           KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcCancelAcquireFileListAttributeWithTaskFlag(qint32 taskFlag) = 0;
    // Starting the deletion gives a result object, but cancelling it gives a number, so the two
    // answers need different checks.
    virtual KVPPCResult ppcDeleteDiskFileWithFileInfoArray(const QVariantList &files, qint32 taskFlag,
                                                           KVPPCEventBlock eventBlock) = 0;
    virtual qint32 ppcCancelDeleteDiskFilesTaskWithTaskFlag(qint32 taskFlag) = 0;
    // The bucket is 64 bits wide here and in the two calls below, but 32 in the listings, search
    // and download. A bucket of 4294967301 would be cut to 5 there (4294967301 - 4294967296).
    virtual qint32 ppcRenameFileWithPath(const QString &path, qint64 buckId, const QString &newName) = 0;
    virtual qint32 ppcCreateFileWithPath(const QString &path, qint64 bucketId) = 0;
    // The answer is a number, not a bool. Used directly as a condition, 0 would count as false, so
    // compare it with the expected code explicitly.
    virtual qint32 ppcJudgeFileExistWithPath(const QString &path, qint64 bucketId) = 0;
    // Four numbers of the same type in a row: year, month, offset, count. A swapped pair is not
    // caught by the compiler.
    virtual KVPPCResult ppcAcquirePicDateWithYear(qint32 year, qint32 month, qint32 offset, qint32 count) = 0;
    virtual KVPPCResult ppcAcquireFolderListWithFileType(qint32 fileType, qint32 startIndex, qint32 count,
                                                         qint32 sortType) = 0;

    // ---- Share links
    virtual KVPPCResult ppcAcquireShareLinkListWithUserId(const QVariant &userId, qint32 startIndex, qint32 count) = 0;
    virtual KVPPCResult ppcCreateShareLinkWithFiles(const QVariantList &files, const QString &shareName,
                                                    const QVariant &userId, bool hasPw, qint64 expect,
                                                    qint32 type) = 0;
    // Needs both the numeric id and the address of the share, so a caller has to keep the two
    // together.
    virtual qint32 ppcCancelShareLinkFileWithShareId(qint32 shareId, const QString &shareUrl) = 0;

    // ---- Recent files
    virtual KVPPCResult ppcAcquireRecentFileRecordsWithStartIndex(qint32 startIndex, qint32 count,
                                                                  qint32 childCount) = 0;
    // The user is a 32-bit number here, a text in the transfer calls and a QVariant in the share
    // calls, so convert it for each group.
    virtual qint32 ppcSetRecentRecordHideWithLogId(qint32 logId, qint32 userId, qint32 bucketId) = 0;

    // ---- The C callbacks registered with the engine's framework (ppc_*_set_*_callback),
    // as the installed engine finds them. Null where nothing was registered.
    struct RegisteredCallbacks
    {
        // Transfer-server machinery.
        const char *(*transferOpenStream)(const char *path) = nullptr;
        // The result is signed but the length is not. Check for a negative result before comparing
        // the two: -1 turned into uint64_t becomes 18446744073709551615 and would look like a huge
        // read.
        int64_t (*transferReadStream)(const char *key, char *buffer, uint64_t length) = nullptr;
        // Takes a key of the same type that the open function returns, as the read function does.
        void (*transferCloseStream)(const char *key) = nullptr;
        // The number has the type that the transform functions return and takeChildInfo accepts,
        // so a callback can pass on its ticket directly.
        uint64_t (*transferChildInfo)(const char *path) = nullptr;
        void (*transferNotify)(bool upload, const char *path) = nullptr;
        // A flag and not a pointer, because its registration function takes no argument. Once
        // true, it stays true for the process.
        bool queryDirCheckCancelRegistered = false;
        // This and the next two are set together by ppc_set_permission_callback, so a later call
        // replaces all three.
        bool (*openFilePermission)(const char *path) = nullptr;
        bool (*pauseFilePermission)(const char *path) = nullptr;
        bool (*closeFilePermission)(const char *path) = nullptr;
        // Task machinery.
        const char *(*taskOpenStream)(const char *path) = nullptr;
        // Set by its own registration function, so a non-null open function does not prove that
        // this one is present. Test each pointer before calling it.
        int64_t (*taskReadStream)(const char *key, char *buffer, uint64_t length) = nullptr;
        void (*taskCloseStream)(const char *key) = nullptr;
        uint64_t (*taskChildInfo)(const char *path) = nullptr;
        void (*taskNotify)(bool upload, const char *path) = nullptr;
        // How many times the registration functions were called in this process.
        quint64 registrationCount = 0;
    };
    // Returns a copy made under a lock. Registrations made afterwards do not appear in it, so an
    // engine that keeps the copy must ask again to see them.
    static RegisteredCallbacks registeredCallbacks();

    // What ppc_task_child_info_transform / ppc_pro_task_child_info_transform made of one
    // local file. The engine takes each value back exactly once; an unknown value gives
    // nothing.
    struct ChildInfo
    {
        // ppc_pro_task_child_info_transform sets this to true and ppc_task_child_info_transform to
        // false; the other fields are filled the same way by both.
        bool pro = false; // made by the transfer-server form
        QString name;
        qint64 modificationTime = 0;
        quint64 size = 0;
    };
    // Collecting removes the record, so keep the answer if it is needed twice. A value of 0 finds
    // nothing, because numbering starts at 1.
    static std::optional<ChildInfo> takeChildInfo(uint64_t value);

protected:
    // What the class operations ask of the installed engine.
    virtual void openCacheModule(const QString &path) = 0;
    // These five are reached through the public static functions, which hold no lock during the
    // call. Several threads can be inside them at once, so an engine must guard its own cache
    // state.
    virtual void closeCacheModule() = 0;
    virtual void storeCachePage(const QString &key, const QString &value) = 0;
    // Return nullopt for a missing page, not an empty text, because the static function passes the
    // answer on unchanged.
    virtual std::optional<QString> loadCachePage(const QString &key) = 0;
    virtual QString serviceSsig(const QString &requestHeader, const QString &appKey) = 0;

private:
    // Mutable because the const getters lock it too. It is not recursive, so code already holding
    // it must not call a getter or setter.
    mutable QMutex m_blockMutex; // guards the callback properties
    AcquireDeviceIpBlock m_acquireDeviceIpBlock;
    AcquireNormalTutkOpenStateBlock m_acquireNormalTutkOpenStateBlock;
    OpenFilePermissionBlock m_openFilePermission;
    AcquireTcpPortBlock m_acquireTcpNormalPort;
    AcquireTcpPortBlock m_acquireTcpFastPort;
    AllBackupAssetsBlock m_allBackupAssetsBlock;
    AutoChangeHEICToJpgBlock m_autoChangeHEICToJpgBlock;
    AcquireBackupIdentifyBlock m_acquireBackupIdentifyBlock;
    EmptyBackupAssetsBlock m_emptyBackupAssetsBlock;
};

// The engine framework's C registration functions and file-information conversions.
extern "C" {
// These keep plain function pointers with no context argument, so a lambda with captures cannot be
// registered; a callback must find its state by other means. Registering again overwrites the old
// pointers and still raises the count.
void ppc_transfer_set_stream_callback(const char *(*open)(const char *path),
                                      int64_t (*read)(const char *key, char *buffer, uint64_t length),
                                      void (*close)(const char *key), uint64_t (*childInfo)(const char *path));
void ppc_transfer_set_notify_callback(void (*notify)(bool upload, const char *path));
// Takes no function, so a call only marks the registration as made.
void ppc_transfer_set_query_dir_check_cancel_callback(void);
void ppc_set_permission_callback(bool (*open)(const char *path), bool (*pause)(const char *path),
                                 bool (*close)(const char *path));
void ppc_task_set_open_stream_callback(const char *(*open)(const char *path));
void ppc_task_set_read_stream_callback(int64_t (*read)(const char *key, char *buffer, uint64_t length));
void ppc_task_set_close_stream_callback(void (*close)(const char *key));
void ppc_task_set_read_child_info_callback(uint64_t (*childInfo)(const char *path));
// Has the same signature as ppc_transfer_set_notify_callback but fills a different slot. A
// function meant to serve both sides must be registered twice.
void ppc_task_set_notify_callback(void (*notify)(bool upload, const char *path));
// The name may be null and is copied before the call returns. Each call makes a new record, even
// for the same file, so a value should be passed on once and not asked for again.
uint64_t ppc_task_child_info_transform(const char *name, int64_t modificationTime, uint64_t size);
// Draws its values from the same sequence as the form above: if that one returned 1, the next call
// here returns 2.
uint64_t ppc_pro_task_child_info_transform(const char *name, int64_t modificationTime, uint64_t size);
}
