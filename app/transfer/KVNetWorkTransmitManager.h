#pragma once

#include "platform/core/Scheduler.h"
#include "sdk/account/KVCloudAccountModel.h"
#include "sdk/core/KVFileInfo.h"
#include "sdk/core/KVResponseInfo.h"
#include "sdk/core/KVTransmitTaskModel.h"
#include "sdk/transfer/KVDataTranmitManager.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <chrono>
#include <functional>
#include <memory>
#include <variant>

// The application's transfer manager. It owns the life of the transfer module and of the
// local transfer service for the box in use: it starts the module, keeps the service's
// port, installs the file-permission blocks through which the service opens local files,
// keeps the service connected to the box over the route the device manager chooses
// ("init", "deinit"), polls the task list and announces it, holds the computer awake while
// something moves, and turns the page's file lists into tasks.
//
// Its state is read and written on the main thread only: the blocking module start runs on
// a worker and hands its result back, task records are built on a worker and handed back.
// The delayed calls are one timer per kind (pipe check, poll), each cancelled before a new
// one is armed, so at most one of each is ever pending.
class KVNetWorkTransmitManager
{
public:
    // The port text of the local transfer service; a null text when the module did not start.
    using PortBlock = std::function<void(const QString &port)>;
    using ComplateBlock = std::function<void()>;
    using InsertBlock = std::function<void(bool added)>;
    using FilePermissionBlock = KVDataTranmitManager::FilePermissionBlock;

    // One source of an insert: a box file (download, copy, move) or a local path (upload).
    // A null box file counts as a source of another kind and is skipped.
    using TransmitSource = std::variant<KVFileInfoPtr, QString>;

    // Task types of an insert.
    static constexpr quint64 kTaskTypeDownload = 0;
    static constexpr quint64 kTaskTypeUpload = 1;
    static constexpr quint64 kTaskTypeCopy = 3;
    static constexpr quint64 kTaskTypeMove = 4;

    // The command code the pipe watch labels its route requests with.
    static constexpr qint64 kPipeRouteCommand = -1111;

    static inline const QString kPipStateDidChangedNotification = QStringLiteral("KVPipStateDidChangedNotification");
    static inline const QString kUploadDownloadTaskSpeedChangedNotification =
        QStringLiteral("KVUploadDownloadTaskSpeedChangedNotification");

    // What the manager needs of the box connection and the transfer facade. The default
    // reaches the kit's device manager (KVFunctionTools::singleDeviceManager()) and the
    // facade it hands out; tests derive from it to put a route or a module of their own.
    class DeviceSide
    {
    public:
        virtual ~DeviceSide() = default;
        // The facade, or nullptr while the private service is not running.
        virtual KVDataTranmitManager *dataTransmitManager();
        // Blocking; called on a worker. Nullptr when there is no facade to ask.
        virtual KVResponseInfoPtr startTransmitModuleWithDbPath(const QString &dbPath, const QString &username);
        virtual void destoryTransmitModuleIsQuitApp(bool isQuitApp);
        virtual void setFilePermissionWithOpen(FilePermissionBlock open, FilePermissionBlock pause,
                                               FilePermissionBlock close);
        // The route switch; both blocks are called on the main thread.
        virtual void changeTutkModelWithRequstCommand(qint64 command, std::function<void()> willStopTutkB,
                                                      std::function<void(bool)> ComplateB);
        virtual QString getDeviceIp();
        virtual bool isOpenNormalTutk();
        virtual quint16 tcpNormalPort();
        virtual quint16 tcpFastPort();
        virtual QString getSrcToken();
        // User name of the box account in use and id of the connected box; "" when none.
        virtual QString userName();
        virtual QString deviceId();
        virtual void dmKalayStopNormalTunnel();
        virtual void dmKalayStopFastTunnel();
    };

    static KVNetWorkTransmitManager *shareNetWorkTransmitManager();

    // The application uses the shared instance; a test makes its own.
    KVNetWorkTransmitManager();
    ~KVNetWorkTransmitManager();
    KVNetWorkTransmitManager(const KVNetWorkTransmitManager &) = delete;
    KVNetWorkTransmitManager &operator=(const KVNetWorkTransmitManager &) = delete;

    // Nullptr puts the default back.
    void setDeviceSide(std::shared_ptr<DeviceSide> side);
    DeviceSide &deviceSide() const { return *m_side; }

    // ---- The module.
    // Starts the module (once), tells the service the account and box, checks the pipe,
    // polls, then answers the port on the main thread. A running module only checks, polls
    // and answers the kept port. A failed start answers a null port; the next start tries
    // again.
    void startTransmitModuleWithComplateBlock(PortBlock block);
    // Stops the tasks and disconnects the service when it is connected, destroys the module,
    // stops both tunnels and calls the block once, on the main thread.
    void destoryTransmitModuleIsQuitApp(bool isQuitApp, ComplateBlock andComplate);

    // ---- Tasks.
    // The block gets YES when the service (upload, download) or the box (copy, move) took
    // the tasks; NO at once when the module is not running.
    void insertTaskWithDiskFileModel(const QList<TransmitSource> &diskFileModels, quint64 taskType,
                                     const QString &desPath, qint32 desBuckedId, InsertBlock complateBlock);
    void insertTaskWithDiskFileModel(const QList<KVFileInfoPtr> &diskFileModels, quint64 taskType,
                                     const QString &desPath, qint32 desBuckedId, InsertBlock complateBlock);
    void insertTaskWithDiskFileModel(const QStringList &localPaths, quint64 taskType, const QString &desPath,
                                     qint32 desBuckedId, InsertBlock complateBlock);
    // Every task of the service; while one of these is in flight another answers at once.
    void startAllTaskWithComplate(ComplateBlock complate);
    void stopAllTaskWithComplate(ComplateBlock complate);

    // ---- The pipe watch and the poll.
    void checkTransmitPipe();
    void refreshUploadDownloadTaskSpeed();
    // Whether the service's WebSocket tells this client of every change of its tasks (it is
    // connected and has heard who the client is). While it does, a poll that finds no task
    // running asks again only once a task changes (taskPushed()), rather than every few seconds
    // of an idle client; without it, the idle poll goes on as before.
    void setTaskPushesHeard(bool heard);
    // The service said a task changed, or tasks came or went: while none was seen running, the
    // list is asked for at once (one that runs is polled every second anyway).
    void taskPushed();
    // Pauses the pipe watch (disconnecting a connected service) and resumes it.
    void stopUploadDownloadTaskDispatchQueue();
    void startUploadDownloadTaskDispatchQueue();

    // ---- Properties.
    bool transmitModuleIsStart() const { return m_transmitModuleIsStart; }
    void setTransmitModuleIsStart(bool value) { m_transmitModuleIsStart = value; }
    QString currentPort() const { return m_currentPort; }
    void setCurrentPort(const QString &port) { m_currentPort = port; }
    bool hasStartUploadDownloadTasks() const { return m_hasStartUploadDownloadTasks; }
    void setHasStartUploadDownloadTasks(bool value) { m_hasStartUploadDownloadTasks = value; }
    QString transmitPipeIpAddress() const { return m_transmitPipeIpAddress; }
    void setTransmitPipeIpAddress(const QString &address) { m_transmitPipeIpAddress = address; }
    bool hasRunningUploadDownloadTask() const { return m_hasRunningUploadDownloadTask; }
    void setHasRunningUploadDownloadTask(bool value) { m_hasRunningUploadDownloadTask = value; }
    bool inControlTask() const { return m_inControlTask; }
    void setInControlTask(bool value) { m_inControlTask = value; }
    bool stopTaskDispatchQueue() const { return m_stopTaskDispatchQueue; }
    void setStopTaskDispatchQueue(bool value) { m_stopTaskDispatchQueue = value; }
    // The module's database folder: the application data area, read once and kept.
    QString dbPath();
    // The stored cloud account marked last login, read afresh; nullptr when none.
    KVCloudAccountModelPtr accountModel() const;

    // Whether a pipe check or a poll is pending (for the watch's own tests and diagnosis).
    bool pipeCheckIsPending() const { return m_pipeTimer.isScheduled(); }
    bool pollIsPending() const { return m_pollTimer.isScheduled(); }

    // The records of an insert, in order, skipping what cannot be a source. Runs on a worker.
    static QList<KVTransmitTaskModelPtr> taskRecords(const QList<TransmitSource> &sources, quint64 taskType,
                                                     const QString &desPath, qint32 desBuckedId,
                                                     const QString &userId, const QString &deviceId);

private:
    enum class ConnectForm { First = 1, Again = 2 };

    void finishStart(const KVResponseInfoPtr &started, const QString &username);
    void answerStarts(const QString &port);
    void installFilePermissionBlocks();
    void pipeRouteReady(bool ready);
    void pipeWillStop();
    void connectService(ConnectForm form, const QString &address, quint16 boxPort);
    // "deinit"; when answered (whatever it said) the service counts as disconnected.
    void disconnectService(std::function<void()> then);
    void taskListArrived(const KVResponseInfoPtr &response);
    // Cancels the timer's pending call, then arms it to run `work` on the main thread.
    void arm(kv::TimerHandle &timer, std::chrono::milliseconds delay, void (KVNetWorkTransmitManager::*work)());
    void afterPipeCheck(std::chrono::milliseconds delay);
    void afterPoll(std::chrono::milliseconds delay);
    void cancelTimers();
    void sendControl(bool start, ComplateBlock complate);
    void addTasks(quint64 taskType, const QString &desPath, const QList<KVTransmitTaskModelPtr> &records,
                  InsertBlock complateBlock);
    // Runs `work` only while this manager lives.
    std::function<void()> whileAlive(std::function<void()> work) const;
    KVResponseBlock replyWhileAlive(KVResponseBlock work) const;
    void destroyModule(bool isQuitApp, ComplateBlock complate);

    std::shared_ptr<DeviceSide> m_side;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);

    bool m_transmitModuleIsStart = false;
    QList<PortBlock> m_pendingStarts; // callers of the start under way
    quint64 m_checkTurn = 0;          // the latest pipe check; older answers are dropped
    bool m_pipeBusy = false;          // a "deinit"/"init" of the watch is out
    QString m_currentPort;
    bool m_hasStartUploadDownloadTasks = false;
    QString m_transmitPipeIpAddress;
    bool m_hasRunningUploadDownloadTask = false;
    bool m_inControlTask = false;
    bool m_stopTaskDispatchQueue = false;
    bool m_taskPushesHeard = false;
    QString m_dbPath;

    kv::TimerHandle m_pipeTimer;
    kv::TimerHandle m_pollTimer;
};
