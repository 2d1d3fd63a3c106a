/*
 * Runs the local transfer service: starts its module, keeps it connected to the box over the route
 * that works at the moment, polls its tasks, and inserts, starts and stops them. A successful
 * start yields the port that the upload and download calls carry. From then on two timers re-arm
 * themselves, one checking the route and one polling the task list, until the watch is paused or
 * the module shut down. Blocking work runs on the thread pool and posts its result to the main
 * thread, where a shared alive flag tells late callbacks whether the manager still exists.
 */
#include "app/transfer/KVNetWorkTransmitManager.h"

#include "app/utilities/KVFunctionTools.h"
#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/NotificationCenter.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThreadPool>

#include <sys/stat.h>

using namespace std::chrono_literals;

namespace {

// The two failure delays are shorter than the good one, so a missing route or a refused connection
// is tried again after 2 or 3 seconds, while a working connection is looked at every 6.
constexpr auto kPipeGoodDelay = 6000ms;   // after a good check or a connection
constexpr auto kPipeInitFailDelay = 2000ms;
constexpr auto kPipeNoRouteDelay = 3000ms;
constexpr auto kPollBusyDelay = 1000ms;   // a task runs, or the poll failed
constexpr auto kPollIdleDelay = 6000ms;
// Compared with getDeviceIp() in pipeRouteReady(): this address means that the box is reached
// through a tunnel ending on this computer.
const QString kTunnelAddress = QStringLiteral("127.0.0.1");

// The box's transfer port on its local network: the port of its private protocol.
quint16 localNetworkPort()
{
    // The range is tested before the narrowing cast. A setting of 70000 therefore falls back to
    // 13111, where a bare cast to 16 bits would have wrapped it to 4464.
    const double setting = KVConfig::instance().number(QStringLiteral("box/privatePort"), 13111);
    return setting >= 1 && setting <= 65535 ? static_cast<quint16>(setting) : quint16(13111);
}

QString bodyText(const QVariantMap &body)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(body)).toJson(QJsonDocument::Compact));
}

void writeLog(const QString &text)
{
    KVSDKTools::writeTransmitFileToDownloadDir(text);
}

// Takes the place of a service reply when there is no service to ask. Its non-zero code is what
// makes succeeded() count it as a failure, so callers need no separate path for a missing facade.
KVResponseInfoPtr localFailure()
{
    auto response = std::make_shared<KVResponseInfo>();
    response->requestCommand = -1;
    response->responseCode = -10001;
    return response;
}

// A null response counts as a failure, so a caller can pass on whatever it was given without
// testing it first.
bool succeeded(const KVResponseInfoPtr &response)
{
    return response && response->responseCode == 0;
}

// The body of the start-all and stop-all calls: the list is present but names no single task.
QVariantMap emptyTaskList()
{
    return {{QStringLiteral("task_list"), QVariantList()}};
}

// Every entry, at any depth, of the folder.
qint64 entriesUnder(const QString &folder)
{
    // Folders count as well as the files in them, so a folder holding two files adds three. A
    // folder that does not exist gives 0.
    qint64 count = 0;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++count;
    }
    return count;
}

} // namespace

// ---- The default device side -----------------------------------------------------------

namespace {
KVDeviceManager *deviceManager()
{
    // May be null, so each method of the default side asks for the manager afresh and falls back
    // to a neutral answer, or to doing nothing, when there is none.
    return KVFunctionTools::singleDeviceManager();
}
} // namespace

KVDataTranmitManager *KVNetWorkTransmitManager::DeviceSide::dataTransmitManager()
{
    KVDeviceManager *manager = deviceManager();
    return manager ? manager->dataTransmitManager() : nullptr;
}

KVResponseInfoPtr KVNetWorkTransmitManager::DeviceSide::startTransmitModuleWithDbPath(const QString &dbPath,
                                                                                    const QString &username)
{
    KVDataTranmitManager *facade = dataTransmitManager();
    // finishStart() reads a null reply as a failed start, so a missing facade needs no error of
    // its own here.
    return facade ? facade->startTransmitModuleWithDbPath(dbPath, username) : nullptr;
}

void KVNetWorkTransmitManager::DeviceSide::destoryTransmitModuleIsQuitApp(bool isQuitApp)
{
    if (KVDataTranmitManager *facade = dataTransmitManager())
        facade->destoryTransmitModuleIsQuitApp(isQuitApp);
}

void KVNetWorkTransmitManager::DeviceSide::setFilePermissionWithOpen(FilePermissionBlock open,
                                                                     FilePermissionBlock pause,
                                                                     FilePermissionBlock close)
{
    // Without a facade the three blocks are dropped here; finishStart() hands over a new set after
    // the next successful start.
    if (KVDataTranmitManager *facade = dataTransmitManager())
        facade->setFilePermissionWithOpen(std::move(open), std::move(pause), std::move(close));
}

void KVNetWorkTransmitManager::DeviceSide::changeTutkModelWithRequstCommand(qint64 command,
                                                                            std::function<void()> willStopTutkB,
                                                                            std::function<void(bool)> ComplateB)
{
    KVDeviceManager *manager = deviceManager();
    if (!manager) {
        // The completion still has to come, because the pipe watch re-arms itself from it. It is
        // posted, not called, so it arrives after this call has returned; false then leads to
        // another try after the no-route delay.
        kv::MainQueue::post([ComplateB = std::move(ComplateB)] { ComplateB(false); });
        return;
    }
    manager->changeTutkModelWithRequstCommand(command, std::move(willStopTutkB), std::move(ComplateB));
}

QString KVNetWorkTransmitManager::DeviceSide::getDeviceIp()
{
    KVDeviceManager *manager = deviceManager();
    return manager ? manager->getDeviceIp() : QString();
}

bool KVNetWorkTransmitManager::DeviceSide::isOpenNormalTutk()
{
    KVDeviceManager *manager = deviceManager();
    return manager && manager->isOpenNormalTutk();
}

quint16 KVNetWorkTransmitManager::DeviceSide::tcpNormalPort()
{
    KVDeviceManager *manager = deviceManager();
    return manager ? manager->tcpNormalPort() : 0;
}

quint16 KVNetWorkTransmitManager::DeviceSide::tcpFastPort()
{
    KVDeviceManager *manager = deviceManager();
    return manager ? manager->tcpFastPort() : 0;
}

QString KVNetWorkTransmitManager::DeviceSide::getSrcToken()
{
    KVDeviceManager *manager = deviceManager();
    return manager ? manager->getSrcToken() : QString();
}

QString KVNetWorkTransmitManager::DeviceSide::userName()
{
    KVDeviceManager *manager = deviceManager();
    const auto account = manager ? manager->currentDeviceAccountInfo() : nullptr;
    return account && !account->userName.isNull() ? account->userName : QStringLiteral("");
}

QString KVNetWorkTransmitManager::DeviceSide::deviceId()
{
    KVDeviceManager *manager = deviceManager();
    const auto device = manager ? manager->currentConnectDevice() : nullptr;
    return device && !device->device_id.isNull() ? device->device_id : QStringLiteral("");
}

void KVNetWorkTransmitManager::DeviceSide::dmKalayStopNormalTunnel()
{
    if (KVDeviceManager *manager = deviceManager())
        manager->dmKalayStopNormalTunnel();
}

void KVNetWorkTransmitManager::DeviceSide::dmKalayStopFastTunnel()
{
    if (KVDeviceManager *manager = deviceManager())
        manager->dmKalayStopFastTunnel();
}

// ---- The manager ---------------------------------------------------------------------------

KVNetWorkTransmitManager *KVNetWorkTransmitManager::shareNetWorkTransmitManager()
{
    // Created on first use and never deleted, so the shared manager does not depend on the order
    // in which static objects are destroyed.
    static KVNetWorkTransmitManager *const instance = new KVNetWorkTransmitManager;
    return instance;
}

KVNetWorkTransmitManager::KVNetWorkTransmitManager() : m_side(std::make_shared<DeviceSide>()) {}

KVNetWorkTransmitManager::~KVNetWorkTransmitManager()
{
    *m_alive = false;
    // Cancelled once the flag is already false: a timer that fires in between finds the manager
    // gone and does nothing.
    cancelTimers();
}

void KVNetWorkTransmitManager::setDeviceSide(std::shared_ptr<DeviceSide> side)
{
    // A null side puts the default one back. Work already on the thread pool keeps its own
    // reference to the side it began with, so replacing it here does not pull it away from under a
    // running call.
    m_side = side ? std::move(side) : std::make_shared<DeviceSide>();
}

std::function<void()> KVNetWorkTransmitManager::whileAlive(std::function<void()> work) const
{
    // The flag is held weakly and also read: a callback stops both when the flag has been freed
    // and when another callback keeps it alive but the destructor has set it to false. Work that
    // is too late is dropped silently, so a completion that must run in any case cannot be wrapped
    // in this; sendControl() makes its own check for that.
    return [alive = std::weak_ptr<bool>(m_alive), work = std::move(work)] {
        const auto living = alive.lock();
        if (living && *living)
            work();
    };
}

KVResponseBlock KVNetWorkTransmitManager::replyWhileAlive(KVResponseBlock work) const
{
    return [alive = std::weak_ptr<bool>(m_alive), work = std::move(work)](const KVResponseInfoPtr &response) {
        const auto living = alive.lock();
        if (living && *living)
            work(response);
    };
}

QString KVNetWorkTransmitManager::dbPath()
{
    // Worked out on the first call and kept, so the module start and the failure log name the same
    // path.
    if (m_dbPath.isNull())
        m_dbPath = QStringLiteral("%1").arg(KVFunctionTools::ourAppDataArea());
    return m_dbPath;
}

KVCloudAccountModelPtr KVNetWorkTransmitManager::accountModel() const
{
    // Looked up again at each call, and may be null when there is no such account; the callers
    // test for that before they touch the restart mark.
    return KVFunctionTools::lastLoginAccountInList(KVFunctionTools::shareFunctionTools()->acquireCloudAccountList());
}

namespace {
// One call of the local transfer service through the facade; without a facade (the private
// service is not running) it fails as an unreachable service would, later.
void callService(KVNetWorkTransmitManager::DeviceSide &side,
                 const std::function<void(KVDataTranmitManager &, KVResponseBlock)> &call, KVResponseBlock reply)
{
    // Looked up for each call and not kept, so a call made after the private service has come up
    // or gone sees its present state.
    KVDataTranmitManager *facade = side.dataTransmitManager();
    if (!facade) {
        kv::MainQueue::post([reply = std::move(reply)] { reply(localFailure()); });
        return;
    }
    call(*facade, std::move(reply));
}
} // namespace

// ---- Start ----------------------------------------------------------------------------------

void KVNetWorkTransmitManager::startTransmitModuleWithComplateBlock(PortBlock block)
{
    // The module already runs, so there is nothing to wait for, but the answer is still posted: as
    // with a fresh start, the block runs only after this call has returned. The route check and
    // the poll are made at once instead of waiting for their timers.
    if (m_transmitModuleIsStart) {
        kv::MainQueue::post(whileAlive([this, block = std::move(block)] {
            checkTransmitPipe();
            refreshUploadDownloadTaskSpeed();
            if (block)
                block(m_currentPort);
        }));
        return;
    }
    // Appended even when the block is null, because the length of the list is also the sign that a
    // start is under way. The first caller makes it 1 and goes on to start the module; a second
    // makes it 2 and just waits. answerStarts() empties the list, which lets the next start
    // through.
    m_pendingStarts.append(std::move(block));
    if (m_pendingStarts.size() > 1)
        return; // a start is under way; it answers every caller
    // Path and user name are read here, on the caller's side: dbPath() fills a member, and the
    // pool thread must not touch the manager's members.
    const QString path = dbPath();
    const QString username = m_side->userName();
    // The pool thread works on its own reference to the side, so the start can finish even if the
    // manager goes or gets another side meanwhile. The captured manager pointer is used only after
    // the alive test on the main thread.
    QThreadPool::globalInstance()->start([this, side = m_side, path, username, alive = std::weak_ptr<bool>(m_alive)] {
        // The module start blocks on the engine; its result is committed on the main thread.
        KVResponseInfoPtr started = side->startTransmitModuleWithDbPath(path, username);
        kv::MainQueue::post([this, alive, started, username] {
            const auto living = alive.lock();
            if (living && *living)
                finishStart(started, username);
        });
    });
}

void KVNetWorkTransmitManager::answerStarts(const QString &port)
{
    // Emptied before the first block runs: a block that asks for another start then opens a new
    // round, and does not change the list being walked.
    const QList<PortBlock> blocks = std::exchange(m_pendingStarts, {});
    for (const PortBlock &block : blocks) {
        if (block)
            block(port);
    }
}

void KVNetWorkTransmitManager::finishStart(const KVResponseInfoPtr &started, const QString &username)
{
    const QString port = started ? started->responseData.toString() : QString();
    bool portIsNumber = false;
    const uint portNumber = port.toUInt(&portIsNumber);
    // The port comes as text, and a zero response code alone is not enough. "0", "70000" and "abc"
    // are all refused; "20000" passes.
    const bool usable = succeeded(started) && portIsNumber && portNumber >= 1 && portNumber <= 65535;
    if (!usable) {
        const QString code = started ? QString::number(started->responseCode) : QStringLiteral("(null)");
        writeLog(QStringLiteral("传输模块启动失败_code=%1，params:dbPath=%2--username=%3").arg(code, dbPath(), username));
        if (succeeded(started)) {
            // A module that answers no usable port cannot be spoken to: it goes again, so
            // the next start begins afresh.
            QThreadPool::globalInstance()->start([side = m_side] { side->destoryTransmitModuleIsQuitApp(true); });
        }
        // An empty port tells the waiting callers that the start failed. The started flag is still
        // false, so a later call tries the whole start again.
        answerStarts(QString());
        return;
    }
    // Set before the service is called, because checkTransmitPipe() and the poll, both begun from
    // the reply below, return at once while it is false. A start asked for in the meantime takes
    // the short path and gets this port.
    m_transmitModuleIsStart = true;
    m_currentPort = port;
    installFilePermissionBlocks();
    const QVariantMap body{{QStringLiteral("user_id"), m_side->userName()},
                           {QStringLiteral("device_id"), m_side->deviceId()}};
    callService(
        *m_side,
        [port, body](KVDataTranmitManager &facade, KVResponseBlock reply) {
            facade.useNetworkApiSetDeviceInfoWithPPCLibHttpPort(port, body, std::move(reply));
        },
        replyWhileAlive([this, body](const KVResponseInfoPtr &response) {
            if (!succeeded(response)) {
                writeLog(QStringLiteral("设置设备信息失败_code=%1，params:%2")
                             .arg(QString::number(response ? response->responseCode : -10001), bodyText(body)));
            }
            // Reached whether or not the device information was accepted: a refusal is only
            // logged, and the watch, the poll and the waiting callers go ahead on the running
            // module.
            checkTransmitPipe();
            refreshUploadDownloadTaskSpeed();
            answerStarts(m_currentPort);
        }));
}

// ---- File permissions -----------------------------------------------------------------------

void KVNetWorkTransmitManager::installFilePermissionBlocks()
{
    // The service asks from its own threads; the blocks touch only the bookmark store and
    // the device side, never the manager's state.
    FilePermissionBlock open = [](const QString &path) {
        // An empty path is refused before the bookmark store is asked, and the service gets false
        // as for a file that could not be opened.
        if (path.isEmpty()) {
            writeLog(QStringLiteral("传入空路径获取权限！！！"));
            return false;
        }
        const bool opened = KVFunctionTools::accessFileWithFilePaths({path}, false);
        if (opened) {
            writeLog(QStringLiteral("文件权限授权成功___%1").arg(path));
        } else {
            // The bookmarks of the box user's files and of the download folders, counted
            // in the store's own folders (whose names it makes safe).
            const qint64 count = entriesUnder(KVFunctionTools::bookMarkFolderPath(false))
                + entriesUnder(KVFunctionTools::bookMarkFolderPath(true));
            writeLog(QStringLiteral("已授权文件权限数:%1").arg(count));
        }
        return opened;
    };
    // Pause and close, unlike open, answer true in every case. With an empty path there is nothing
    // to give back, and that counts as done.
    FilePermissionBlock pause = [](const QString &path) {
        if (!path.isEmpty())
            KVFunctionTools::stopFileAccessWithFilePaths({path}, false);
        return true;
    };
    FilePermissionBlock close = [](const QString &path) {
        if (!path.isEmpty())
            KVFunctionTools::removeBookmarkDataWithPaths({path}, false);
        return true;
    };
    m_side->setFilePermissionWithOpen(std::move(open), std::move(pause), std::move(close));
}

// ---- Pipe watch ----------------------------------------------------------------------------

void KVNetWorkTransmitManager::arm(kv::TimerHandle &timer, std::chrono::milliseconds delay,
                                   void (KVNetWorkTransmitManager::*work)())
{
    // Each handle carries one pending call. Cancelling the old one first means that an early check
    // or poll moves the next turn, where otherwise two chains of timers would run side by side,
    // each re-arming itself.
    timer.cancel();
    timer = kv::Timers::after(delay, [this, work, alive = std::weak_ptr<bool>(m_alive)] {
        // The work reads and changes the manager's state, so it is carried over to the main
        // thread. The alive test is made there too, directly before the call, because the manager
        // may have gone between the timer firing and this block running.
        kv::MainQueue::sync([this, work, alive] {
            const auto living = alive.lock();
            if (living && *living)
                (this->*work)();
        });
    });
}

void KVNetWorkTransmitManager::afterPipeCheck(std::chrono::milliseconds delay)
{
    arm(m_pipeTimer, delay, &KVNetWorkTransmitManager::checkTransmitPipe);
}

void KVNetWorkTransmitManager::afterPoll(std::chrono::milliseconds delay)
{
    arm(m_pollTimer, delay, &KVNetWorkTransmitManager::refreshUploadDownloadTaskSpeed);
}

void KVNetWorkTransmitManager::cancelTimers()
{
    m_pipeTimer.cancel();
    m_pollTimer.cancel();
}

void KVNetWorkTransmitManager::checkTransmitPipe()
{
    // Returning here without arming a timer is how the watch ends: after a shutdown or a pause the
    // chain stops, and a later start or resume has to begin it again.
    if (!m_transmitModuleIsStart || m_stopTaskDispatchQueue)
        return;
    // Only the latest check acts: one asked meanwhile (a second start, a resume) replaces it.
    const quint64 turn = ++m_checkTurn;
    // Suppose check 5 is out when a resume asks for check 6: the answer to 5 finds m_checkTurn at
    // 6 and is dropped, and the answer to 6 goes on to pipeRouteReady(). The stop callback is not
    // tied to the turn, since a route about to go matters whichever check caused it.
    m_side->changeTutkModelWithRequstCommand(
        kPipeRouteCommand, whileAlive([this] { pipeWillStop(); }),
        [this, turn, alive = std::weak_ptr<bool>(m_alive)](bool ready) {
            const auto living = alive.lock();
            if (living && *living && turn == m_checkTurn)
                pipeRouteReady(ready);
        });
}

void KVNetWorkTransmitManager::disconnectService(std::function<void()> then)
{
    // The connected state is cleared only when the reply is in, and the continuation runs after
    // that, so it can connect anew from a clean state. It may be empty, and it is dropped when the
    // manager has gone by then.
    callService(
        *m_side,
        [port = m_currentPort](KVDataTranmitManager &facade, KVResponseBlock reply) {
            facade.useNetworkApiInterruptUpDownloadTaskWithPPCLibHttpPort(port, {}, std::move(reply));
        },
        replyWhileAlive([this, then = std::move(then)](const KVResponseInfoPtr &) {
            // A failed "deinit" is taken as done: the route it was on is gone either way.
            m_hasStartUploadDownloadTasks = false;
            m_transmitPipeIpAddress = QString();
            if (then)
                then();
        }));
}

void KVNetWorkTransmitManager::pipeWillStop()
{
    // Before the first connection, or after a disconnect has been answered, the service holds no
    // route that would have to be given up.
    if (!m_hasStartUploadDownloadTasks)
        return;
    // Copied for the log, because a shutdown may have cleared m_currentPort by the time the reply
    // arrives.
    const QString port = m_currentPort;
    disconnectService([port] { writeLog(QStringLiteral("任务调度被中断___1__port_%1").arg(port)); });
}

void KVNetWorkTransmitManager::pipeRouteReady(bool ready)
{
    // A check that comes back after the module went or the watch paused does nothing; a
    // reconnection under way re-arms the watch itself.
    if (!m_transmitModuleIsStart || m_stopTaskDispatchQueue || m_pipeBusy)
        return;
    const QString port = m_currentPort;
    // With no route there are two cases. If the service was not connected, the watch simply looks
    // again later; if it was, listeners are told that the pipe is down, the service is
    // disconnected, and the watch goes on from that reply.
    if (!ready) {
        if (!m_hasStartUploadDownloadTasks) {
            afterPipeCheck(kPipeNoRouteDelay);
            return;
        }
        kv::NotificationCenter::defaultCenter().post(kPipStateDidChangedNotification, false);
        // From here to the reply, any other check that comes back is turned away at the top of
        // this method, so a second disconnect or connect cannot overlap this one. It has to be
        // cleared before the watch is armed again, or the next check would be turned away too.
        m_pipeBusy = true;
        disconnectService([this, port] {
            m_pipeBusy = false;
            writeLog(QStringLiteral("任务调度被中断___2__port_%1").arg(port));
            afterPipeCheck(kPipeNoRouteDelay);
        });
        return;
    }
    const QString address = m_side->getDeviceIp();
    quint16 boxPort = localNetworkPort();
    // Through a tunnel the port is that of its local end: the normal tunnel's when that is open,
    // otherwise the fast one's. For any other address the box is reached directly, and the port
    // from the settings stands.
    if (address == kTunnelAddress)
        boxPort = m_side->isOpenNormalTutk() ? m_side->tcpNormalPort() : m_side->tcpFastPort();
    if (!m_hasStartUploadDownloadTasks) {
        connectService(ConnectForm::First, address, boxPort);
        return;
    }
    // The address is what identifies a route. When it matches the one stored at the last
    // successful connection, that connection is kept and just the next check is armed.
    if (m_transmitPipeIpAddress == address) {
        afterPipeCheck(kPipeGoodDelay);
        return;
    }
    // The address has changed, for example from the local network to a tunnel. The service has to
    // leave the old route before it is given the new one, so the new connection is made in the
    // disconnect's continuation, with the address and port chosen above.
    kv::NotificationCenter::defaultCenter().post(kPipStateDidChangedNotification, false);
    m_pipeBusy = true;
    disconnectService([this, port, address, boxPort] {
        m_pipeBusy = false;
        writeLog(QStringLiteral("任务调度被中断___3__port_%1").arg(port));
        connectService(ConnectForm::Again, address, boxPort);
    });
}

void KVNetWorkTransmitManager::connectService(ConnectForm form, const QString &address, quint16 boxPort)
{
    const QString kid = m_side->getSrcToken();
    const QVariantMap body{{QStringLiteral("user_id"), m_side->userName()},
                           {QStringLiteral("device_id"), m_side->deviceId()},
                           {QStringLiteral("platform"), 2},
                           {QStringLiteral("ip"), address.isNull() ? QStringLiteral("") : address},
                           {QStringLiteral("port"), int(boxPort)},
                           {QStringLiteral("kid"), kid.isNull() ? QStringLiteral("") : kid},
                           {QStringLiteral("strategy"), 2}};
    const QString port = m_currentPort;
    // The form affects nothing but the log texts below, where it tells a first connection from a
    // renewed one; the request is the same for both.
    const int number = int(form);
    // Set here as well, since the disconnect before a renewed connection has just cleared it.
    // While it is set, checks that come back do nothing, so the reply below is responsible for
    // arming the watch again.
    m_pipeBusy = true;
    callService(
        *m_side,
        [port, body](KVDataTranmitManager &facade, KVResponseBlock reply) {
            facade.useNetworkApiRecoverUpDownloadTaskWithPPCLibHttpPort(port, body, std::move(reply));
        },
        replyWhileAlive([this, body, port, number, address](const KVResponseInfoPtr &response) {
            m_pipeBusy = false;
            if (!m_transmitModuleIsStart)
                return; // the module went while "init" was out
            if (!succeeded(response)) {
                writeLog(QStringLiteral("任务调度启动失败___%1__port_%2__parmas_%3")
                             .arg(QString::number(number), port, bodyText(body)));
                // The connected flag is still false at this point, also after a change of route,
                // so the next check takes the first-connection path and tries again after the
                // shorter delay.
                afterPipeCheck(kPipeInitFailDelay);
                return;
            }
            // The mark comes from destoryTransmitModuleIsQuitApp(), which stores it with the
            // account before it sends its stop. It is still there if the application ended before
            // the reply could clear it.
            if (const KVCloudAccountModelPtr account = accountModel(); account && account->needReStopTask) {
                // The last shutdown's stop may not have reached the service: ask again.
                stopAllTaskWithComplate([account] {
                    account->needReStopTask = false;
                    KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
                });
            }
            kv::NotificationCenter::defaultCenter().post(kPipStateDidChangedNotification, true);
            m_hasStartUploadDownloadTasks = true;
            writeLog(QStringLiteral("任务调度启动成___%1%2").arg(QString::number(number), bodyText(body)));
            // Stored only after a successful connection, so that later checks can tell a route
            // that still stands from one that has moved.
            m_transmitPipeIpAddress = address;
            afterPipeCheck(kPipeGoodDelay);
        }));
}

void KVNetWorkTransmitManager::stopUploadDownloadTaskDispatchQueue()
{
    // Pausing ends the route watch and disconnects the service, but leaves the module started and
    // its task poll running. The flag is needed besides the cancelled timer: a check already under
    // way has no timer left to cancel and is stopped by the flag when it comes back.
    m_pipeTimer.cancel();
    m_stopTaskDispatchQueue = true;
    if (m_hasStartUploadDownloadTasks)
        disconnectService({});
}

void KVNetWorkTransmitManager::startUploadDownloadTaskDispatchQueue()
{
    // Cleared first, because checkTransmitPipe() returns at once while it is set.
    m_stopTaskDispatchQueue = false;
    checkTransmitPipe();
}

// ---- Poll -------------------------------------------------------------------------------------

void KVNetWorkTransmitManager::refreshUploadDownloadTaskSpeed()
{
    // The poll's own end: once the module has gone nothing is armed here, and the next successful
    // start begins the chain again.
    if (!m_transmitModuleIsStart)
        return;
    // One request covers a window of 1000 entries from the start of the list, for the present user
    // and device. Each poll reads that window anew, so no position is kept between polls.
    const QVariantMap body{{QStringLiteral("task_status"), 1}, {QStringLiteral("task_type"), 2},
                           {QStringLiteral("offset"), 0},      {QStringLiteral("len"), 1000},
                           {QStringLiteral("user_id"), m_side->userName()},
                           {QStringLiteral("device_id"), m_side->deviceId()}};
    callService(
        *m_side,
        [port = m_currentPort, body](KVDataTranmitManager &facade, KVResponseBlock reply) {
            facade.useNetworkApiAcquireUpDownloadTaskListWithPPCLibHttpPort(port, body, std::move(reply));
        },
        replyWhileAlive([this](const KVResponseInfoPtr &response) { taskListArrived(response); }));
}

void KVNetWorkTransmitManager::taskListArrived(const KVResponseInfoPtr &response)
{
    if (!m_transmitModuleIsStart)
        return; // the poll ends with the module
    // A failed poll says nothing about the tasks, so the running flag and the keep-awake assertion
    // stay as the last good poll left them, and the next try comes after the short delay.
    if (!succeeded(response)) {
        afterPoll(kPollBusyDelay);
        return;
    }
    // If the reply carries data of another type, this gives an empty list, which is then handled
    // as nothing running.
    const QList<KVTransmitTaskModelPtr> tasks = response->responseData.value<QList<KVTransmitTaskModelPtr>>();
    QList<KVTransmitTaskModelPtr> running;
    for (const KVTransmitTaskModelPtr &task : tasks) {
        // Status 0 is what counts as running here. With statuses 0, 3 and 0 the running list gets
        // two entries and the next poll follows after a second. Null entries are passed over,
        // while the notification still carries the full list as it came.
        if (task && task->taskStatus == 0)
            running.append(task);
    }
    const bool hasRunning = !running.isEmpty();
    kv::NotificationCenter::defaultCenter().post(
        kUploadDownloadTaskSpeedChangedNotification,
        QVariantMap{{QStringLiteral("hasRunningTask"), hasRunning},
                    {QStringLiteral("tasks"), QVariant::fromValue(tasks)},
                    {QStringLiteral("runningTasks"), QVariant::fromValue(running)}});
    m_hasRunningUploadDownloadTask = hasRunning;
    if (hasRunning) {
        // Asked for again at each busy poll, not just at the change from idle to busy. It is given
        // back below by the first good poll that finds nothing running, unless a video window is
        // open.
        KVFunctionTools::computerKeepWake();
        afterPoll(kPollBusyDelay);
        return;
    }
    // An open video window holds the computer awake for itself.
    if (!KVFunctionTools::shareFunctionTools()->movieWindowController())
        KVFunctionTools::destoryComputerKeepWakeAssertionID();
    // Nothing runs: the service's pushes say when that changes, where they are heard. A poll
    // already armed by a push meanwhile stays.
    if (!m_taskPushesHeard)
        afterPoll(kPollIdleDelay);
}

void KVNetWorkTransmitManager::setTaskPushesHeard(bool heard)
{
    // A repeated report of the same state must not start an extra poll.
    if (m_taskPushesHeard == heard)
        return;
    m_taskPushesHeard = heard;
    // Heard again: the tasks may have changed unheard meanwhile. No longer heard: the idle
    // poll takes over.
    if (m_transmitModuleIsStart && !m_pollTimer.isScheduled())
        afterPoll(heard ? 0ms : kPollIdleDelay);
}

void KVNetWorkTransmitManager::taskPushed()
{
    // A push is needed only when the poll is at rest. While tasks run the poll repeats by itself,
    // and one already armed will see the change; pushes that arrive before the armed timer fires
    // therefore share a single poll.
    if (!m_transmitModuleIsStart || m_hasRunningUploadDownloadTask || m_pollTimer.isScheduled())
        return;
    afterPoll(0ms);
}

// ---- Inserting tasks ------------------------------------------------------------------------

void KVNetWorkTransmitManager::insertTaskWithDiskFileModel(const QList<KVFileInfoPtr> &diskFileModels,
                                                           quint64 taskType, const QString &desPath,
                                                           qint32 desBuckedId, InsertBlock complateBlock)
{
    // Box files and local paths are wrapped in the same variant type, so one insert path serves
    // both; taskRecords() tells them apart again.
    QList<TransmitSource> sources;
    sources.reserve(diskFileModels.size());
    for (const KVFileInfoPtr &file : diskFileModels)
        sources.append(file);
    insertTaskWithDiskFileModel(sources, taskType, desPath, desBuckedId, std::move(complateBlock));
}

void KVNetWorkTransmitManager::insertTaskWithDiskFileModel(const QStringList &localPaths, quint64 taskType,
                                                           const QString &desPath, qint32 desBuckedId,
                                                           InsertBlock complateBlock)
{
    QList<TransmitSource> sources;
    sources.reserve(localPaths.size());
    for (const QString &path : localPaths)
        sources.append(path);
    insertTaskWithDiskFileModel(sources, taskType, desPath, desBuckedId, std::move(complateBlock));
}

QList<KVTransmitTaskModelPtr> KVNetWorkTransmitManager::taskRecords(const QList<TransmitSource> &sources,
                                                                    quint64 taskType, const QString &desPath,
                                                                    qint32 desBuckedId, const QString &userId,
                                                                    const QString &deviceId)
{
    // Called on a pool thread, because reading the attributes of many local files can take a
    // while. It works from its arguments alone and must not read the manager's members.
    QList<KVTransmitTaskModelPtr> records;
    const bool titled = taskType == kTaskTypeCopy || taskType == kTaskTypeMove;
    const auto count = static_cast<unsigned long>(sources.size());
    for (const TransmitSource &source : sources) {
        auto record = std::make_shared<KVTransmitTaskModel>();
        record->userId = userId;
        record->deviceId = deviceId;
        record->desPath = desPath;
        record->desBuckedId = desBuckedId;
        record->taskType = taskType;
        record->handleType = 2;
        if (const auto *file = std::get_if<KVFileInfoPtr>(&source)) {
            // Skipped, not failed: one missing entry does not stop the rest, and the result may
            // hold fewer records than there were sources, or none.
            if (!*file)
                continue;
            // Type 6 is what counts as a folder among the box's files; local paths are judged by
            // their file mode below.
            record->sourceFileIsDir = (*file)->fileType == 6;
            record->srcPath = (*file)->path;
            record->srcBuckedId = static_cast<qint32>((*file)->bucketId);
            record->fileName = (*file)->name;
            // Titles are given to copy and move tasks of box files. A single a.txt is titled
            // "a.txt"; as one of three sources it becomes "a.txt...(3)", the number being that of
            // the sources handed in.
            if (titled) {
                record->title = count < 2 ? (*file)->name
                                          : QStringLiteral("%1...(%2)").arg((*file)->name).arg(count);
            }
        } else {
            const QString &path = std::get<QString>(source);
            // The item's own attributes: a link is a source of its own, whatever it points at
            // (or whether it points anywhere); only a folder itself is a folder.
            struct stat attributes = {};
            if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &attributes) != 0)
                continue; // its attributes cannot be read
            record->sourceFileIsDir = S_ISDIR(attributes.st_mode);
            record->srcPath = path;
            record->srcBuckedId = 0;
            record->fileName = QFileInfo(path).fileName();
        }
        records.append(std::move(record));
    }
    return records;
}

void KVNetWorkTransmitManager::insertTaskWithDiskFileModel(const QList<TransmitSource> &diskFileModels,
                                                           quint64 taskType, const QString &desPath,
                                                           qint32 desBuckedId, InsertBlock complateBlock)
{
    // Refused before any record is built. This answer comes before the call returns, whereas the
    // other outcomes reach the block later.
    if (!m_transmitModuleIsStart) {
        if (complateBlock)
            complateBlock(false);
        return;
    }
    // Read now and handed on by value: the pool thread need not ask the side, and the records keep
    // the user and device of the moment of the request even if these change while the files are
    // looked at.
    const QString userId = m_side->userName();
    const QString deviceId = m_side->deviceId();
    QThreadPool::globalInstance()->start([this, alive = std::weak_ptr<bool>(m_alive), diskFileModels, taskType,
                                          desPath, desBuckedId, userId, deviceId,
                                          complateBlock = std::move(complateBlock)]() mutable {
        QList<KVTransmitTaskModelPtr> records =
            taskRecords(diskFileModels, taskType, desPath, desBuckedId, userId, deviceId);
        // If the manager has gone by the time the records are ready, the insert is dropped and the
        // block is not called.
        kv::MainQueue::post([this, alive, taskType, desPath, records = std::move(records),
                             complateBlock = std::move(complateBlock)]() mutable {
            const auto living = alive.lock();
            if (living && *living)
                addTasks(taskType, desPath, records, std::move(complateBlock));
        });
    });
}

void KVNetWorkTransmitManager::addTasks(quint64 taskType, const QString &desPath,
                                        const QList<KVTransmitTaskModelPtr> &records, InsertBlock complateBlock)
{
    // The common end of each path below: a failure is logged, then the caller's block, if there is
    // one, gets the result. It holds no pointer to the manager, so the service replies can use it
    // without an alive test and the caller hears the outcome even after the manager has gone.
    auto answer = [complateBlock = std::move(complateBlock)](bool added, const QString &failure) {
        if (!added)
            writeLog(failure);
        if (complateBlock)
            complateBlock(added);
    };
    // Copy and move tasks have a service call of their own that takes just the records; type and
    // destination travel inside each record, where taskRecords() put them.
    if (taskType == kTaskTypeCopy || taskType == kTaskTypeMove) {
        const QString failure = QStringLiteral("移动复制任务添加失败");
        callService(
            *m_side,
            [records](KVDataTranmitManager &facade, KVResponseBlock reply) {
                facade.useNetworkApiAddCopyMoveTasks(records, std::move(reply));
            },
            [answer, failure](const KVResponseInfoPtr &response) { answer(succeeded(response), failure); });
        return;
    }
    const QString failure = QStringLiteral("上传下载任务添加失败");
    if (records.isEmpty()) {
        // Every source was skipped: an add never goes out empty.
        answer(false, failure);
        return;
    }
    // The service call has its own numbering, separate from the record's taskType: 1 for an upload
    // and 0 for the rest. Copy and move have already returned above.
    const QVariantMap params{{QStringLiteral("task_type"), taskType == kTaskTypeUpload ? 1 : 0},
                             {QStringLiteral("des_path"), desPath}};
    callService(
        *m_side,
        [port = m_currentPort, params, records](KVDataTranmitManager &facade, KVResponseBlock reply) {
            facade.useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(port, params, records, std::move(reply));
        },
        [answer, failure](const KVResponseInfoPtr &response) { answer(succeeded(response), failure); });
}

// ---- Start all, stop all ------------------------------------------------------------------------

void KVNetWorkTransmitManager::startAllTaskWithComplate(ComplateBlock complate)
{
    sendControl(true, std::move(complate));
}

void KVNetWorkTransmitManager::stopAllTaskWithComplate(ComplateBlock complate)
{
    sendControl(false, std::move(complate));
}

void KVNetWorkTransmitManager::sendControl(bool start, ComplateBlock complate)
{
    // While one control call is out, another is not sent. Its completion runs at once, so the
    // caller is not left waiting for a reply that will not come.
    if (m_inControlTask) {
        if (complate)
            complate();
        return;
    }
    m_inControlTask = true;
    callService(
        *m_side,
        [start, port = m_currentPort](KVDataTranmitManager &facade, KVResponseBlock reply) {
            if (start)
                facade.useNetworkApiStartUpDownloadTaskWithPPCLibHttpPort(port, emptyTaskList(), std::move(reply));
            else
                facade.useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort(port, emptyTaskList(), std::move(reply));
        },
        [this, start, alive = std::weak_ptr<bool>(m_alive), complate = std::move(complate)](const KVResponseInfoPtr &response) {
            // The flag belongs to the manager and is touched only while that lives; the completion
            // runs either way, and after a failed call too. Clearing the flag first lets the
            // completion send another control call.
            if (const auto living = alive.lock(); living && *living)
                m_inControlTask = false;
            if (complate)
                complate();
            if (!succeeded(response))
                writeLog(start ? QStringLiteral("启动上传下载任务失败") : QStringLiteral("暂停上传下载任务失败"));
        });
}

// ---- Shutdown ------------------------------------------------------------------------------------

void KVNetWorkTransmitManager::destoryTransmitModuleIsQuitApp(bool isQuitApp, ComplateBlock andComplate)
{
    // Done first, so that no new check or poll starts during the shutdown. A reply still on its
    // way can arm a timer again, which is why destroyModule() cancels them a second time at the
    // end.
    cancelTimers();
    // A service that is not connected has no route to leave, so the stop and the disconnect are
    // passed over and the module is taken down directly.
    if (!m_hasStartUploadDownloadTasks) {
        destroyModule(isQuitApp, std::move(andComplate));
        return;
    }
    // Marked until the service has heard the stop, so the next connection asks again when
    // the application ends before it does.
    const KVCloudAccountModelPtr account = accountModel();
    if (account) {
        account->needReStopTask = true;
        KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
    }
    // Stop, disconnect and destroy follow one another, each begun from the reply to the one
    // before, because the module must still be up to answer the first two. Neither reply's result
    // is looked at: a failing or missing service does not hold up the shutdown.
    callService(
        *m_side,
        [port = m_currentPort](KVDataTranmitManager &facade, KVResponseBlock reply) {
            facade.useNetworkApiStopUpDownloadTaskWithPPCLibHttpPort(port, emptyTaskList(), std::move(reply));
        },
        replyWhileAlive([this, account, isQuitApp, andComplate = std::move(andComplate)](const KVResponseInfoPtr &) mutable {
            if (account) {
                account->needReStopTask = false;
                KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
            }
            disconnectService([this, isQuitApp, andComplate = std::move(andComplate)]() mutable {
                destroyModule(isQuitApp, std::move(andComplate));
            });
        }));
}

void KVNetWorkTransmitManager::destroyModule(bool isQuitApp, ComplateBlock complate)
{
    QThreadPool::globalInstance()->start([this, side = m_side, isQuitApp, alive = std::weak_ptr<bool>(m_alive),
                                          complate = std::move(complate)]() mutable {
        // The module goes before the tunnels, since its connection to the box may run through one
        // of them. This is done on a pool thread with its own reference to the side, so the main
        // thread does not wait for it.
        side->destoryTransmitModuleIsQuitApp(isQuitApp);
        side->dmKalayStopNormalTunnel();
        side->dmKalayStopFastTunnel();
        kv::MainQueue::post([this, alive, complate = std::move(complate)] {
            // The state is reset on the main thread and only after the module has gone. With the
            // started flag false, replies that still arrive end quietly, and a new start runs in
            // full.
            if (const auto living = alive.lock(); living && *living) {
                m_currentPort = QString();
                m_transmitModuleIsStart = false;
                m_hasStartUploadDownloadTasks = false;
                m_transmitPipeIpAddress = QString();
                cancelTimers();
            }
            // Outside the alive test: once the module is down, whoever waits for the end of the
            // shutdown is answered even if the manager has gone meanwhile.
            if (complate)
                complate();
        });
    });
}
