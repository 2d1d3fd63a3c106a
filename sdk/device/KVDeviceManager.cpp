/*
 * Passes engine notifications, network state and task progress on to one listener and to
 * registered callbacks, and hands out the sub-managers that share one command engine. Several
 * managers can observe the same notifications, so a process-wide table decides which of them acts
 * on an event. Network changes are evaluated on a serial queue, and a loss is reported only after
 * a delay that a newer notification cancels. Most plain state sits behind m_mutex, which the
 * accessors lock themselves, so code that already holds it must not call them.
 */
#include "sdk/device/KVDeviceManager.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "platform/peer/KVPPCEngine.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceDetailInfo.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVDiskInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/reachability/DMIPAddressManager.h"
#include "sdk/reachability/DMRealReachabilityMac.h"
#include "sdk/files/KVNormalDataManager.h"
#include "sdk/files/KVRecentDataManager.h"
#include "sdk/space/KVMyShareManager.h"
#include "sdk/space/KVRecycleManager.h"
#include "sdk/transfer/KVDataTranmitManager.h"

using Operation = KVDeviceListenDelegate::Operation;

namespace {

// The constructor gives this name to the reachability object and observes the same text; if the
// two differed, network changes would not arrive here.
const QString kInternetChanged = QStringLiteral("KVMacInternetChangedNotificationName");
// The wait counts from the latest notification, since each new one cancels the pending reply. A
// network that drops and is back with a notification after one second is therefore not reported as
// lost.
constexpr std::chrono::milliseconds kNoNetworkReplyDelay{3000};

// The return value is copied while the locker is still alive, so the caller gets its own copy and
// can use it without the lock.
template<typename T>
T readLocked(QMutex &mutex, const T &field)
{
    QMutexLocker locker(&mutex);
    return field;
}

// T is deduced from both the field and the value, so the two types must match exactly;
// setDelegate() has to build its weak_ptr explicitly for this reason.
template<typename T>
void writeLocked(QMutex &mutex, T &field, T value)
{
    QMutexLocker locker(&mutex);
    field = std::move(value);
}

// Who hears the engine's events: the managers that subclasses made for themselves, in
// the order they were made, and the two shared instances once made. The shared instances
// live for the whole process, so the table never holds a dangling pointer to them.
struct Hearing
{
    QMutex mutex;
    QList<const KVDeviceManager *> own;
    KVDeviceManager *plain = nullptr;
    KVDeviceManager *variant = nullptr;
};

Hearing &hearing()
{
    static Hearing *table = new Hearing; // outlives every manager, shared ones included
    return *table;
}

// A manager made by a shared accessor leaves the subclass list for its slot.
template<typename Manager>
Manager *adoptShared(Manager *manager, KVDeviceManager *Hearing::*slot)
{
    // The constructor has already put the manager in the subclass list. Removing it and filling
    // its slot under one lock means that hearsEngineEvents() finds it in one place or the other,
    // never in neither.
    Hearing &table = hearing();
    QMutexLocker locker(&table.mutex);
    table.own.removeOne(manager);
    table.*slot = manager;
    return manager;
}

} // namespace

KVDeviceManager::KVDeviceManager()
    : m_highPriorityQueue(std::make_unique<kv::SerialQueue>(QStringLiteral("device.networkChange")))
{
    {
        // Every manager enters the subclass list first, shared ones included, because the
        // constructor cannot tell who is creating it; adoptShared() moves the shared ones out
        // afterwards.
        Hearing &table = hearing();
        QMutexLocker locker(&table.mutex);
        table.own.append(this);
    }
    m_internetHostReach = DMRealReachabilityMac::reachabilityToInternet();
    if (m_internetHostReach)
        m_internetHostReach->setNotificationName(kInternetChanged);
    m_macScanQRCallbackDic.clear();

    // Each registration captures this manager, and whether it may act is checked again at each
    // event. That is why all managers can register for the same names.
    observe("KVMacInternetChangedNotificationName", &KVDeviceManager::networkChangedNotification);
    observe("KVFramework_ScanMac_QR_StateNotifi", &KVDeviceManager::macScanQRcodeStatus);
    observe("KVFramework_ScanMac_QR_loginStateNotifi", &KVDeviceManager::macScanQRcodeLogin);
    observe("KVFramework_USB_BackupStateChangedNotifi", &KVDeviceManager::USBBackupStateDidChanged);
    observe("KVFramework_CacheInfoDidChangedNotifi", &KVDeviceManager::cacheInfoDidChanged);
    observe("KVFramework_UpdatingTaskProgressNotifi", &KVDeviceManager::updatingTaskProgress);
    observe("KVFramework_Updating_FW_ProgressNotifi", &KVDeviceManager::updatingFWTaskProgress);
    observe("KVFramework_Device_Log_ProgressNotifi", &KVDeviceManager::deviceLogProgressChange);
    observe("KVFramework_UploadHeadImgProgressNotifi", &KVDeviceManager::headPortraitProgressChange);

    setDefaultValue();
}

// The order matters. Observers go first so that no new event starts work, then the table entry,
// then the queue, and only after that the pending reply.
KVDeviceManager::~KVDeviceManager()
{
    stopObserving();
    {
        Hearing &table = hearing();
        QMutexLocker locker(&table.mutex);
        table.own.removeOne(this);
    }
    cancelRefreshTokenTimer();
    m_highPriorityQueue.reset(); // runs an evaluation or reply already queued, then stops
    kv::Scheduler::Id reply = 0;
    {
        QMutexLocker locker(&m_mutex);
        // With the observers gone and the queue stopped, no evaluation can arm another reply, so
        // the id taken here is the last one.
        reply = std::exchange(m_noNetworkReply, 0);
    }
    if (reply)
        kv::Scheduler::current().cancel(reply);
    if (m_internetHostReach)
        m_internetHostReach->setNotificationName(QString());
}

// The constructor calls this as its last step. Calling it again replaces the connection and
// cache-file queues with new ones and resets the three flags, but leaves the high-priority queue
// alone.
void KVDeviceManager::setDefaultValue()
{
    if (const auto engine = tutkEngine())
        engine->setDefaultValue();
    m_networkChangedQueue = std::make_unique<kv::OperationQueue>(1, QStringLiteral("networkChangedQueue"));
    m_logConfigIsSetting.store(false);
    m_privateProtocolIsStart.store(false);
    m_updatingFW.store(false);
    m_deviceFastConnectQueue = std::make_unique<kv::OperationQueue>(1, QStringLiteral("deviceFastConnectQueue"));
    m_deviceNormalConnectQueue = std::make_unique<kv::OperationQueue>(1, QStringLiteral("deviceNormalConnectQueue"));
    m_safeSaveCacheFileQueue = std::make_unique<kv::SerialQueue>(QStringLiteral("safeSaveCacheFileQueueKey"));
}

KVDeviceManager *KVDeviceManager::shareDeviceManager()
{
    // Lives for the whole process.
    static KVDeviceManager *manager = adoptShared(new KVDeviceManager, &Hearing::plain);
    return manager;
}

KVDeviceProManager *KVDeviceProManager::shareDeviceManager()
{
    static KVDeviceProManager *manager = adoptShared(new KVDeviceProManager, &Hearing::variant);
    // Runs on every access and not just at creation, so a false set elsewhere lasts only until the
    // next call of this accessor.
    manager->setIsSupportUploadDownload_networkApi(true);
    return manager;
}

// Lists only the shared managers that already exist, plain before variant, and creates none, so
// the result can be empty.
QList<KVDeviceManager *> KVDeviceManager::sharedManagers()
{
    Hearing &table = hearing();
    QMutexLocker locker(&table.mutex);
    QList<KVDeviceManager *> made;
    for (KVDeviceManager *manager : {table.plain, table.variant}) {
        if (manager)
            made.append(manager);
    }
    return made;
}

// The newest living subclass manager wins over the shared ones. If A and then B are made, B hears
// events; once B is destroyed A does, and with both gone the SDK version picks the plain manager
// for 0 or the variant for 1. Without a single winner, one event would be handled by several
// managers.
bool KVDeviceManager::hearsEngineEvents() const
{
    Hearing &table = hearing();
    QMutexLocker locker(&table.mutex);
    if (!table.own.isEmpty())
        return table.own.last() == this;
    switch (KVSDKTools::getSdkVersion()) {
    case 0:
        return table.plain == this;
    case 1:
        return table.variant == this;
    default:
        return false;
    }
}

// ---- Observers

void KVDeviceManager::observe(const char *name, void (KVDeviceManager::*handler)(const kv::Notification &))
{
    // The check runs at delivery, so a change of SDK version or a newly made manager takes effect
    // with the next event, without registering again.
    m_observers.push_back(kv::NotificationCenter::defaultCenter().observe(
        QString::fromLatin1(name), [this, handler](const kv::Notification &notification) {
            if (hearsEngineEvents())
                (this->*handler)(notification);
        }));
}

void KVDeviceManager::stopObserving()
{
    m_observers.clear();
}

bool KVDeviceManager::tellListener(Operation operation, const std::function<void(KVDeviceListenDelegate &)> &call)
{
    // The strong pointer keeps the listener alive for the length of the call. m_mutex is already
    // free again, so the listener may use the manager's accessors from inside its callback. The
    // call runs on the thread that delivered the event.
    const auto listener = delegate();
    if (!listener || !listener->respondsToOperation(operation))
        return false;
    call(*listener);
    return true;
}

// The plain manager ignores network changes; KVDeviceProManager supplies the evaluation.
void KVDeviceManager::networkChangedNotification(const kv::Notification &) {}

void KVDeviceManager::macScanQRcodeStatus(const kv::Notification &notification)
{
    if (!notification.object.isValid())
        return;
    // The number is extracted before the hop, so only a plain integer travels to the main queue.
    const qint32 status = kv::objc::intValue(notification.object);
    // The block table belongs to the main thread: it is read there, not here.
    kv::MainQueue::post([this, status] {
        // The callback is copied out of the table, so it stays alive while it runs even if it
        // removes its own entry. With nothing registered the copy is empty and the status is
        // dropped.
        const MacScanQRCallback block = m_macScanQRCallbackDic.value(QStringLiteral("listenStatus"));
        if (block)
            block(status);
    });
}

void KVDeviceManager::USBBackupStateDidChanged(const kv::Notification &notification)
{
    tellListener(Operation::USBBackupInfoChanged,
                 [&](KVDeviceListenDelegate &listener) { listener.USBBackupInfoChanged(this, notification.object); });
}

void KVDeviceManager::cacheInfoDidChanged(const kv::Notification &notification)
{
    tellListener(Operation::cacheInfoDidChanged,
                 [&](KVDeviceListenDelegate &listener) { listener.cacheInfoDidChanged(this, notification.object); });
}

void KVDeviceManager::localChangedNotification(const kv::Notification &)
{
    kv::SystemLog::write(QStringLiteral("localChangedNotification"));
}

void KVDeviceManager::updatingTaskProgress(const kv::Notification &notification)
{
    tellListener(Operation::updatingTaskProgress,
                 [&](KVDeviceListenDelegate &listener) { listener.updatingTaskProgress(this, notification.object); });
}

void KVDeviceManager::updatingFWTaskProgress(const kv::Notification &notification)
{
    // A value that is not a dictionary carries no numbers: it cannot end the update.
    if (kv::objc::isDictionary(notification.object)) {
        const QVariantMap event = notification.object.toMap();
        const qint32 already = kv::objc::intValue(event.value(QStringLiteral("alreadNumber")));
        const qint32 total = kv::objc::intValue(event.value(QStringLiteral("totalNumber")));
        const qint32 status = kv::objc::intValue(event.value(QStringLiteral("taskStatus")));
        // All three conditions must hold: status 2 with 100 of 100 ends the update, while status 2
        // with 50 of 50 does not. Until the flag is cleared, KVDeviceProManager skips its
        // evaluation of network changes.
        if (status == 2 && already == 100 && already == total)
            setUpdatingFW(false);
    }
    // The listener is told about every event, even one that is not a dictionary, and after the
    // flag has changed, so reading updatingFW() from the callback gives the new state.
    tellListener(Operation::updatingFWProgress,
                 [&](KVDeviceListenDelegate &listener) { listener.updatingFWProgress(this, notification.object); });
}

void KVDeviceManager::deviceLogProgressChange(const kv::Notification &notification)
{
    if (!kv::objc::isDictionary(notification.object)) {
        kv::SystemLog::write(QStringLiteral("KVFramework_Device_Log_Progress: an event that is not a dictionary was dropped"));
        return;
    }
    const QVariantMap event = notification.object.toMap();
    const quint32 reportStatus = kv::objc::unsignedIntValue(event.value(QStringLiteral("reportStatus")));
    const qint64 progress = kv::objc::longLongValue(event.value(QStringLiteral("progress")));
    // 861 only labels the response as its requestCommand. The handler is found by taskFlag alone,
    // so log and head-portrait tasks share one table and need different flags.
    callProgressHandler(kv::objc::intValue(event.value(QStringLiteral("taskFlag"))), 861,
                        kv::objc::unsignedIntValue(event.value(QStringLiteral("taskStatus"))),
                        {{QStringLiteral("reportStatus"), reportStatus}, {QStringLiteral("progress"), progress}});
}

void KVDeviceManager::headPortraitProgressChange(const kv::Notification &notification)
{
    if (!kv::objc::isDictionary(notification.object)) {
        kv::SystemLog::write(QStringLiteral("KVFramework_UploadHeadImgProgress: an event that is not a dictionary was dropped"));
        return;
    }
    const QVariantMap event = notification.object.toMap();
    const qint64 total = kv::objc::longLongValue(event.value(QStringLiteral("total_progress")));
    const qint64 current = kv::objc::longLongValue(event.value(QStringLiteral("cur_progress")));
    // The state comes from "status" here but from "taskStatus" in the device-log event. Reading
    // the wrong key would miss the final 2 that removes the handler.
    callProgressHandler(kv::objc::intValue(event.value(QStringLiteral("taskFlag"))), 849,
                        kv::objc::unsignedIntValue(event.value(QStringLiteral("status"))),
                        {{QStringLiteral("total_progress"), total}, {QStringLiteral("cur_progress"), current}});
}

// Lookup, call and removal all happen in one main-queue task. A flag of 17 looks up the key "17",
// and an event without a registered handler is dropped silently.
void KVDeviceManager::callProgressHandler(qint32 taskFlag, qint64 command, quint32 status, const QVariantMap &data)
{
    kv::MainQueue::post([this, key = QString::number(taskFlag), command, status, data] {
        const KVProgressHandler handler = taskProgressHandler(key);
        if (!handler)
            return;
        auto response = std::make_shared<KVResponseInfo>();
        response->requestCommand = command;
        response->taskFlagString = key;
        response->responseCode = 0;
        response->responseData = data;
        // Works on a copy with no lock held, so the handler may register or remove handlers
        // itself.
        handler(status, response);
        // Status 2 ends the task. Removal follows the call, so a handler registered under the same
        // key from inside that call is removed as well.
        if (status == 2)
            removeTaskProgressHandler(key);
    });
}

// ---- Network changes

qint64 KVDeviceManager::acquireNetworkStatus() const
{
    // Gives just two values: 3 when the internet host is reachable, and 1 when it is not or when
    // there is no reachability object.
    return m_internetHostReach && m_internetHostReach->reachable() ? 3 : 1;
}

// Does two things at once: drops the pending reply and starts a new turn. The turn number catches
// what cancelling may miss: if a reply of turn 4 has begun to fire when a notification raises the
// turn to 5, it finds 4 != 5 and stops.
quint64 KVDeviceManager::cancelNoNetworkReply()
{
    kv::Scheduler::Id reply = 0;
    quint64 turn = 0;
    {
        QMutexLocker locker(&m_mutex);
        reply = std::exchange(m_noNetworkReply, 0);
        turn = ++m_networkTurn;
    }
    // Cancelled after the lock is released, because the reply's own callback takes m_mutex.
    if (reply)
        kv::Scheduler::current().cancel(reply);
    return turn;
}

void KVDeviceManager::scheduleNoNetworkReply(quint64 turn)
{
    QMutexLocker locker(&m_mutex);
    // A notification that came while this one was evaluated has cancelled its reply
    // already: arming it now would answer twice.
    if (turn != m_networkTurn)
        return;
    // The lock stays held until the id is stored. The callback needs the same lock, so it cannot
    // reset m_noNetworkReply to 0 before the id has been written.
    m_noNetworkReply = kv::Scheduler::current().schedule(kNoNetworkReplyDelay, std::chrono::milliseconds(0), [this, turn] {
        {
            QMutexLocker locker(&m_mutex);
            // Second check of the turn, at firing time: a notification may have arrived during the
            // wait.
            if (turn != m_networkTurn)
                return;
            m_noNetworkReply = 0;
        }
        // Queued with the evaluations and not run on the scheduler, so the reply and an evaluation
        // never overlap.
        highPriorityQueue().async([this] { dalayReplyNoneNetworkAction(); });
    });
}

void KVDeviceManager::dalayReplyNoneNetworkAction()
{
    // The gateway is cleared even when no listener wants the event. "" rather than null marks it
    // as known to be absent.
    setNowGatewayIp(QStringLiteral(""));
    const auto listener = delegate();
    if (!listener || !listener->respondsToOperation(Operation::deviceManagerNeedReconnectDevice))
        return;
    kv::SystemLog::write(QStringLiteral("网络变更 没有任何网络"));
    // The weak pointer lets the listener go away before the main queue gets here; the call is then
    // skipped.
    kv::MainQueue::post([this, weak = std::weak_ptr<KVDeviceListenDelegate>(listener)] {
        if (const auto listener = weak.lock())
            listener->deviceManagerNeedReconnectDevice(this);
    });
}

KVDeviceProManager::KVDeviceProManager()
{
    // The base constructor has finished by now, so the cache-file queue that this step needs
    // already exists.
    createCacheListDB();
}

// The base destructor also stops observing, but that would be too late: evaluateNetworkChange()
// belongs to this class and must not run once its part of the object is gone.
KVDeviceProManager::~KVDeviceProManager()
{
    stopObserving();
    // The empty task waits behind everything queued earlier on the serial queue, so when it
    // returns those evaluations are done.
    highPriorityQueue().sync([] {}); // an evaluation under way finishes first
    // Uses the same serial queue as createCacheListDB(), which puts the teardown after a creation
    // that is still waiting.
    safeSaveCacheFileQueue().async([] { KVPPCEngine::destroyCacheModule(); });
}

void KVDeviceProManager::networkChangedNotification(const kv::Notification &)
{
    // Comes before the update check, so a reply armed earlier is cancelled even during a firmware
    // update, and nothing takes its place until a notification arrives after the update.
    const quint64 turn = cancelNoNetworkReply();
    if (updatingFW())
        return;
    highPriorityQueue().async([this, turn] { evaluateNetworkChange(turn); });
}

void KVDeviceProManager::evaluateNetworkChange(quint64 turn)
{
    // Must be read before setNetworkStatus() overwrites it, because the listener is told only
    // about a change of status.
    const qint64 oldStatus = networkStatus();
    const qint64 status = acquireNetworkStatus();
    setNetworkStatus(status);
    const QString gateway = DMIPAddressManager::getGatewayIPAddress();
    // Status 3 with a gateway counts as connected. Status 3 without a gateway is logged as no
    // network but arms no reply, and status 1 arms the delayed one.
    if (status != 0 && status != 1 && !gateway.isEmpty()) {
        kv::SystemLog::write(QStringLiteral("网络变更，有网络"));
        if (status == oldStatus)
            return;
        // Going from 1 to 3 reaches this call, while 3 to 3 returned above. The listener hears it
        // on the high-priority queue, unlike the reconnect request, which is posted to the main
        // queue.
        tellListener(Operation::deviceManagerNetworkChange,
                     [this](KVDeviceListenDelegate &listener) { listener.deviceManagerNetworkChange(this); });
        return;
    }
    kv::SystemLog::write(QStringLiteral("网络切换，无网络"));
    if (status == 1 || status == 0)
        scheduleNoNetworkReply(turn);
}

void KVDeviceProManager::createCacheListDB()
{
    // The folder path is looked up inside the task, so the folder is also created on the queue and
    // the constructor does not wait for the disk.
    safeSaveCacheFileQueue().async([] { KVPPCEngine::createCacheModuleWithPath(KVSDKTools::cacheFileDBFolderPath()); });
}

void KVDeviceProManager::autoChangeHeicToJpgFlag(std::function<bool()> flag)
{
    acquireSendEngine()->autoChangeHeicToJpgFlag(std::move(flag));
}

void KVDeviceProManager::notificationBegainLoad()
{
    // The listener is fixed when the call is made, so a delegate set before the main queue runs
    // does not receive this event. Whether it answers the operation is asked at delivery.
    kv::MainQueue::post([this, weak = std::weak_ptr<KVDeviceListenDelegate>(delegate())] {
        const auto listener = weak.lock();
        if (listener && listener->respondsToOperation(Operation::deviceManagerBegainLoading))
            listener->deviceManagerBegainLoading(this);
    });
}

// With notify false nothing is posted. reconnect is inverted for the listener: true arrives as
// connectSuccess false.
void KVDeviceProManager::notificationEndLoad(bool notify, bool reconnect)
{
    if (!notify)
        return;
    kv::MainQueue::post([this, reconnect, weak = std::weak_ptr<KVDeviceListenDelegate>(delegate())] {
        const auto listener = weak.lock();
        if (listener && listener->respondsToOperation(Operation::deviceManagerEndLoading))
            listener->deviceManagerEndLoading(this, !reconnect);
    });
}

// ---- Tunnel engine

std::shared_ptr<KVTutkEngine> KVDeviceManager::tutkEngine() const
{
    // The engine is looked up by SDK version on each call and not kept, so callers follow a
    // version change at once. It can be null, which is why each caller tests it.
    auto engine = KVTutkEngine::singleEngineWithSDKVersion(qint32(KVSDKTools::getSdkVersion()));
    // Installed only when no error block is set, so one that is already there is kept.
    if (engine && !engine->tutkOpenErrorBlock()) {
        engine->setTutkOpenErrorBlock([](const QString &text) {
            KVSDKTools::writeTutkInfoToDownloadDir(text.isNull() ? QStringLiteral("") : text);
        });
    }
    return engine;
}

void KVDeviceManager::setEnableTutkLog(bool value)
{
    // The wish is stored first, so it is remembered even when there is no engine to pass it to.
    m_enableTutkLog.store(value);
    if (const auto engine = tutkEngine())
        engine->setEnableTutkLog(value);
}

bool KVDeviceManager::isOpenNormalTutk() const
{
    const auto engine = tutkEngine();
    return engine && engine->isOpenNormalTutk();
}

bool KVDeviceManager::isOpenFastTutk() const
{
    const auto engine = tutkEngine();
    return engine && engine->isOpenFastTutk();
}

// Generates a getter that forwards to the engine's method of the same name and returns 0 when
// there is no engine, so callers must treat 0 as no port.
#define KV_TUNNEL_PORT(name)                                                                                         \
    quint16 KVDeviceManager::name() const                                                                            \
    {                                                                                                                \
        const auto engine = tutkEngine();                                                                            \
        return engine ? quint16(engine->name()) : quint16(0);                                                        \
    }
KV_TUNNEL_PORT(deviceNormalPort)
KV_TUNNEL_PORT(deviceNormalPort_2)
KV_TUNNEL_PORT(deviceFastPort)
KV_TUNNEL_PORT(deviceFastPort_2)
KV_TUNNEL_PORT(tcpNormalPort)
KV_TUNNEL_PORT(tcpFastPort)
#undef KV_TUNNEL_PORT

// ---- Engines and sub-managers

KVConnectCommandSendEngine *KVDeviceManager::connectEngine() const
{
    // call_once makes simultaneous first callers share one engine. The manager owns it, so the
    // returned pointer must not be deleted or kept beyond the manager's life.
    std::call_once(m_connectEngineOnce, [this] { m_connectEngine = std::make_unique<KVConnectCommandSendEngine>(); });
    return m_connectEngine.get();
}

namespace {

// Makes the sub-manager once, handing it the command engine; the caller holds the lock.
template<typename Manager>
Manager *madeOnce(std::unique_ptr<Manager> &slot, KVConnectCommandSendEngine *engine)
{
    // The command engine is handed over only at creation; later calls return the same object
    // unchanged.
    if (!slot) {
        slot = std::make_unique<Manager>();
        slot->setSendEngine(engine);
    }
    return slot.get();
}

} // namespace

KVRecycleManager *KVDeviceManager::recycleManager() const
{
    // The gate controls access and not lifetime: after a disconnect this returns nullptr, but an
    // object made earlier stays stored and comes back with the next connection. The check must
    // precede the locker, since currentConnectDevice() takes the same non-recursive mutex.
    if (!privateServiceIsStart() || !currentConnectDevice())
        return nullptr;
    KVConnectCommandSendEngine *engine = connectEngine();
    QMutexLocker locker(&m_mutex);
    return madeOnce(m_recycleManager, engine);
}

KVMyShareManager *KVDeviceManager::myShareManager() const
{
    if (!privateServiceIsStart() || !currentConnectDevice())
        return nullptr;
    KVConnectCommandSendEngine *engine = connectEngine();
    QMutexLocker locker(&m_mutex);
    return madeOnce(m_myShareManager, engine);
}

KVDataTranmitManager *KVDeviceManager::dataTransmitManager() const
{
    // Needs only the running private service; unlike the neighbouring getters it does not ask for
    // a connected device.
    if (!privateServiceIsStart())
        return nullptr;
    KVConnectCommandSendEngine *engine = connectEngine();
    QMutexLocker locker(&m_mutex);
    return madeOnce(m_dataTransmitManager, engine);
}

KVNormalDataManager *KVDeviceManager::normalDataManager() const
{
    if (!privateServiceIsStart() || !currentConnectDevice())
        return nullptr;
    KVConnectCommandSendEngine *engine = connectEngine();
    QMutexLocker locker(&m_mutex);
    // Held by a shared_ptr, which madeOnce() does not accept, so its two steps are written out
    // here.
    if (!m_normalDataManager) {
        m_normalDataManager = std::make_shared<KVNormalDataManager>();
        m_normalDataManager->setSendEngine(engine);
    }
    return m_normalDataManager.get();
}

KVRecentDataManager *KVDeviceManager::recentDataManager() const
{
    if (!privateServiceIsStart() || !currentConnectDevice())
        return nullptr;
    KVConnectCommandSendEngine *engine = connectEngine();
    QMutexLocker locker(&m_mutex);
    return madeOnce(m_recentDataManager, engine);
}

// Has no conditions, so it works before a connection exists. Its slot is separate from that of
// dataTransmitManager(), so the two getters return different objects that use the same command
// engine.
KVDataTranmitManager *KVDeviceManager::backgroundTransmitManager() const
{
    KVConnectCommandSendEngine *engine = connectEngine();
    QMutexLocker locker(&m_mutex);
    return madeOnce(m_backgroundTransmitManager, engine);
}

QString KVDeviceManager::getSrcToken() const
{
    return connectEngine()->getSrcToken();
}

QString KVDeviceManager::getDeviceIp() const
{
    // Either open tunnel takes precedence over the device's own address, so callers connect to
    // this machine. With no tunnel and no device the result is a null text.
    if (isOpenFastTutk() || isOpenNormalTutk())
        return QStringLiteral("127.0.0.1");
    const auto device = currentConnectDevice();
    return device ? device->ip : QString();
}

// ---- Plain properties

std::shared_ptr<KVDeviceInfo> KVDeviceManager::currentConnectDevice() const { return readLocked(m_mutex, m_currentConnectDevice); }
void KVDeviceManager::setCurrentConnectDevice(std::shared_ptr<KVDeviceInfo> device) { writeLocked(m_mutex, m_currentConnectDevice, std::move(device)); }
std::shared_ptr<KVDeviceDetailInfo> KVDeviceManager::currentConnectDetailDevice() const { return readLocked(m_mutex, m_currentConnectDetailDevice); }
void KVDeviceManager::setCurrentConnectDetailDevice(std::shared_ptr<KVDeviceDetailInfo> detail) { writeLocked(m_mutex, m_currentConnectDetailDevice, std::move(detail)); }
std::shared_ptr<KVDeviceAccountModel> KVDeviceManager::currentDeviceAccountInfo() const { return readLocked(m_mutex, m_currentDeviceAccountInfo); }
void KVDeviceManager::setCurrentDeviceAccountInfo(std::shared_ptr<KVDeviceAccountModel> account) { writeLocked(m_mutex, m_currentDeviceAccountInfo, std::move(account)); }
std::shared_ptr<KVDeviceAccountModel> KVDeviceManager::currentConnectAccount() const { return readLocked(m_mutex, m_currentConnectAccount); }
void KVDeviceManager::setCurrentConnectAccount(std::shared_ptr<KVDeviceAccountModel> account) { writeLocked(m_mutex, m_currentConnectAccount, std::move(account)); }
QString KVDeviceManager::clientModel() const { return readLocked(m_mutex, m_clientModel); }
void KVDeviceManager::setClientModel(const QString &value) { writeLocked(m_mutex, m_clientModel, value); }
QString KVDeviceManager::clientOS() const { return readLocked(m_mutex, m_clientOS); }
void KVDeviceManager::setClientOS(const QString &value) { writeLocked(m_mutex, m_clientOS, value); }
QString KVDeviceManager::clientUUID() const { return readLocked(m_mutex, m_clientUUID); }
void KVDeviceManager::setClientUUID(const QString &value) { writeLocked(m_mutex, m_clientUUID, value); }
QString KVDeviceManager::cloudAccountUserId() const { return readLocked(m_mutex, m_cloudAccountUserId); }
void KVDeviceManager::setCloudAccountUserId(const QString &userId) { writeLocked(m_mutex, m_cloudAccountUserId, userId); }
QString KVDeviceManager::nowGatewayIp() const { return readLocked(m_mutex, m_nowGatewayIp); }
QVariantMap KVDeviceManager::dataTransmitInfo() const { return readLocked(m_mutex, m_dataTransmitInfo); }
void KVDeviceManager::setDataTransmitInfo(const QVariantMap &info) { writeLocked(m_mutex, m_dataTransmitInfo, info); }
QList<std::shared_ptr<KVDiskInfo>> KVDeviceManager::diskInfoArray() const { return readLocked(m_mutex, m_diskInfoArray); }
void KVDeviceManager::setDiskInfoArray(const QList<std::shared_ptr<KVDiskInfo>> &disks) { writeLocked(m_mutex, m_diskInfoArray, disks); }
// Returns a copy of the callback, so the caller runs it without holding m_mutex.
KVDeviceManager::SpaceNameDicBlock KVDeviceManager::spaceNameDicBlock() const { return readLocked(m_mutex, m_spaceNameDicBlock); }
void KVDeviceManager::setSpaceNameDicBlock(SpaceNameDicBlock block) { writeLocked(m_mutex, m_spaceNameDicBlock, std::move(block)); }
QVariantList KVDeviceManager::errorCodeList() const { return readLocked(m_mutex, m_errorCodeList); }
void KVDeviceManager::setErrorCodeList(const QVariantList &list) { writeLocked(m_mutex, m_errorCodeList, list); }
KVDeviceManager::LanguageFlagBlock KVDeviceManager::languageFlagBlock() const { return readLocked(m_mutex, m_languageFlagBlock); }
void KVDeviceManager::setLanguageFlagBlock(LanguageFlagBlock block) { writeLocked(m_mutex, m_languageFlagBlock, std::move(block)); }
// Only the weak pointer is copied under the lock; it is turned into a strong one afterwards. The
// result is null once the listener is gone, because the manager never keeps it alive.
std::shared_ptr<KVDeviceListenDelegate> KVDeviceManager::delegate() const { return readLocked(m_mutex, m_delegate).lock(); }
void KVDeviceManager::setDelegate(const std::shared_ptr<KVDeviceListenDelegate> &delegate) { writeLocked(m_mutex, m_delegate, std::weak_ptr<KVDeviceListenDelegate>(delegate)); }

// Comparing and storing under one lock means that two threads setting the same new address produce
// one log entry. A first "" over a null value counts as a change and is logged; a second ""
// returns early.
void KVDeviceManager::setNowGatewayIp(const QString &gatewayIp)
{
    {
        QMutexLocker locker(&m_mutex);
        // Qt counts a null text equal to an empty one; a gateway never set differs from both.
        if (!m_nowGatewayIp.isNull() && gatewayIp.isNull() == m_nowGatewayIp.isNull() && gatewayIp == m_nowGatewayIp)
            return;
        m_nowGatewayIp = gatewayIp;
    }
    // Both log writes come after the lock is released, so slow file access does not hold up the
    // other accessors.
    kv::SystemLog::write(QStringLiteral("当前使用的网关地址————%1").arg(gatewayIp));
    KVSDKTools::writeFileToDownloadDir(QStringLiteral("currentUsedWapIpAddress————%1 \n\n").arg(gatewayIp));
}

void KVDeviceManager::setTaskProgressHandler(const QString &taskFlag, KVProgressHandler handler)
{
    QMutexLocker locker(&m_mutex);
    // A second handler for the same flag replaces the first. The key must be the flag's plain
    // decimal text, as callProgressHandler() builds it with QString::number().
    m_taskProgressHandleDic.insert(taskFlag, std::move(handler));
}

KVProgressHandler KVDeviceManager::taskProgressHandler(const QString &taskFlag) const
{
    QMutexLocker locker(&m_mutex);
    // Returns a copy, or an empty handler when the flag is unknown, so the caller has to test it
    // before calling.
    return m_taskProgressHandleDic.value(taskFlag);
}

void KVDeviceManager::removeTaskProgressHandler(const QString &taskFlag)
{
    QMutexLocker locker(&m_mutex);
    m_taskProgressHandleDic.remove(taskFlag);
}

void KVDeviceManager::removeAllTaskProgressHandlers()
{
    QHash<QString, KVProgressHandler> dropped;
    {
        QMutexLocker locker(&m_mutex);
        // Swapping empties the table in one step, so other threads see either all the handlers or
        // none.
        dropped.swap(m_taskProgressHandleDic);
    }
    // What the handlers hold is released outside the lock: it may reach the manager again.
}

qsizetype KVDeviceManager::taskProgressHandlerCount() const
{
    QMutexLocker locker(&m_mutex);
    return m_taskProgressHandleDic.size();
}
