// The private service, the boxes on the local network, the connection to one box and the
// login on it, and the logout that tears the tunnels down.

#include "sdk/device/KVDeviceManager.h"

#include "platform/core/MainQueue.h"
#include "platform/core/Scheduler.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceAccountModel.h"
#include "sdk/core/KVDeviceInfo.h"
#include "sdk/reachability/DMIPAddressManager.h"
#include "sdk/reachability/DMRealReachabilityMac.h"

namespace {

// Installed on the reachability object after a successful start and replaced with an empty name
// when a start fails or a stop succeeds.
const QString kInternetChanged = QStringLiteral("KVMacInternetChangedNotificationName");
// Wait between the engine's answer to a network listing and the caller's completion.
constexpr std::chrono::milliseconds kLanListDelay{500};

// Used for answers the manager gives by itself, mostly refusals. Posting instead of calling means
// the completion never runs inside the method that was asked, so a caller can finish its own setup
// first. An empty completion is dropped.
void answerOnMain(const KVResponseBlock &completion, const KVResponseInfoPtr &response)
{
    if (!completion)
        return;
    kv::MainQueue::post([completion, response] { completion(response); });
}

void answerOnMain(const std::function<void(bool)> &completion, bool ok)
{
    if (!completion)
        return;
    kv::MainQueue::post([completion, ok] { completion(ok); });
}

// Upper-casing first makes the match ignore case, and the marker may stand anywhere in the type:
// "x-Didiziz2" becomes "X-DIDIZIZ2" and matches. An empty type does not.
bool isVirtualRecord(const KVDeviceInfo &device)
{
    return device.device_type.toUpper().contains(QStringLiteral("DIDIZIZ"));
}

} // namespace

// Refuses with the error for command 1 when the protocol already runs or no gateway address is
// found. Otherwise the outcome of the engine's start command decides the started flag that most
// other methods here test first.
void KVDeviceManager::startPrivateService(KVResponseBlock complation)
{
    KVConnectCommandSendEngine *engine = acquireSendEngine();
    if (privateProtocolIsStart())
        return answerOnMain(complation, engine->unknowErrorWithCommand(1));
    const QString gateway = DMIPAddressManager::getGatewayIPAddress();
    if (gateway.isEmpty())
        return answerOnMain(complation, engine->unknowErrorWithCommand(1));
    // Stored before the command goes out, and it stays stored even if the start then fails.
    setNowGatewayIp(gateway);
    engine->dmNasStartServiceWithCompletion([this, complation](const KVResponseInfoPtr &response) {
        // A null response counts as a failed start, just like a non-zero code.
        const bool started = response && response->responseCode == 0;
        // While the service is down nothing follows network changes.
        if (m_internetHostReach)
            m_internetHostReach->setNotificationName(started ? kInternetChanged : QString());
        setPrivateServiceIsStart(started);
        if (complation)
            complation(response);
    });
}

// Accepted only while the protocol is not running, the opposite of the condition most methods here
// set; afterwards the caller gets the error for command 859.
void KVDeviceManager::setPrivateServiceListenState(bool listenState, KVResponseBlock complateBlock)
{
    KVConnectCommandSendEngine *engine = acquireSendEngine();
    if (privateProtocolIsStart())
        return answerOnMain(complateBlock, engine->unknowErrorWithCommand(859));
    // The engine sends nothing without a completion; it logs the missing argument instead.
    engine->setPrivateServiceListenState(listenState, std::move(complateBlock));
}

void KVDeviceManager::stopPrivateService(KVResponseBlock complation)
{
    KVConnectCommandSendEngine *engine = acquireSendEngine();
    if (!privateServiceIsStart())
        return answerOnMain(complation, engine->unknowErrorWithCommand(2));
    engine->dmNasStopServiceWithCompletion([this, complation](const KVResponseInfoPtr &response) {
        // Only code 0 changes state. After a failed or null answer the service still counts as
        // started, so the stop can be requested again.
        if (response && response->responseCode == 0) {
            setPrivateServiceIsStart(false);
            if (m_internetHostReach)
                m_internetHostReach->setNotificationName(QString());
        }
        if (complation)
            complation(response);
    });
}

// The engine's answer is passed on unchanged but half a second late; the refusal for a stopped
// service skips that delay.
void KVDeviceManager::aquireLocalAreaNetworkDeviceList(KVResponseBlock complation)
{
    KVConnectCommandSendEngine *engine = acquireSendEngine();
    if (!privateServiceIsStart())
        return answerOnMain(complation, engine->unknowErrorWithCommand(3));
    engine->aquireLocalAreaNetworkDeviceList([complation](const KVResponseInfoPtr &response) {
        if (!complation)
            return;
        // The scheduler is looked up when the engine answers, so it is the one current in that
        // callback, not the one current for the original caller.
        kv::Scheduler::current().schedule(kLanListDelay, std::chrono::milliseconds(0),
                                          [complation, response] { complation(response); });
    });
}

// Opens the normal tunnel only. True means the tunnel started; a stopped service, a null record, a
// failed lookup or a failed start all give false.
void KVDeviceManager::connectDeviceWithDeviceInfo(std::shared_ptr<KVDeviceInfo> deviceInfo,
                                                  std::function<void(bool)> complateBlock)
{
    if (!privateServiceIsStart() || !deviceInfo)
        return answerOnMain(complateBlock, false);
    // Set before the lookup, so the record remains current even when the connection later fails.
    setCurrentConnectDevice(deviceInfo);
    const auto openNormal = [this, deviceInfo, complateBlock] {
        // Read once the lookup has answered, then copied, so the queued operation works with the
        // identifier as it was at that moment.
        const QString p2pUUID = deviceInfo->device_tutk_uuid;
        deviceNormalConnectQueue().addOperation([this, p2pUUID, complateBlock] {
            // The old normal tunnel is closed first, in the same operation, so a failed start
            // leaves no earlier tunnel open in its place.
            dmKalayStopNormalTunnel();
            const bool ok = dmKalayStartNormalTunnelWithP2PUUID(p2pUUID);
            answerOnMain(complateBlock, ok);
        });
    };
    // A lookup without "uuid" still tries the tunnel, with the empty identifier.
    fetchTunnelIdentifier(deviceInfo, [openNormal, complateBlock](bool found) {
        found ? openNormal() : answerOnMain(complateBlock, false);
    });
}

// Model 0 picks the fast tunnel and its queue, model 1 the normal ones; any other value, such as
// 2, is answered with false before the lookup. Only the chosen kind is stopped and restarted, so
// the other tunnel is left alone.
void KVDeviceManager::connectDeviceWithTutkModel(qint64 tutkModel, std::shared_ptr<KVDeviceInfo> deviceInfo,
                                                 std::function<void(bool)> complateBlock)
{
    if (!privateServiceIsStart() || !deviceInfo || (tutkModel != 0 && tutkModel != 1))
        return answerOnMain(complateBlock, false);
    const auto open = [this, tutkModel, deviceInfo, complateBlock] {
        const QString p2pUUID = deviceInfo->device_tutk_uuid;
        // The record being connected decides the virtual-box flag, not the one it replaces.
        const bool isVirtual = isVirtualRecord(*deviceInfo);
        const bool fast = tutkModel == 0;
        kv::OperationQueue &queue = fast ? deviceFastConnectQueue() : deviceNormalConnectQueue();
        queue.addOperation([this, fast, p2pUUID, isVirtual, deviceInfo, complateBlock] {
            fast ? dmKalayStopFastTunnel() : dmKalayStopNormalTunnel();
            const bool ok = startTunnel(fast ? TunnelKind::Fast : TunnelKind::Normal, p2pUUID, isVirtual);
            // The port is read after the start succeeded and handed over by address, so it must
            // live until the call returns. After a failed start no route is committed from here.
            if (ok) {
                const quint16 port = fast ? tcpFastPort() : tcpNormalPort();
                commitEngineRoute(nullptr, &port);
            }
            // The record becomes current on the main queue, whether or not the tunnel opened, and
            // before the completion runs, so the completion already sees it.
            kv::MainQueue::post([this, deviceInfo, complateBlock, ok] {
                setCurrentConnectDevice(deviceInfo);
                if (complateBlock)
                    complateBlock(ok);
            });
        });
    };
    fetchTunnelIdentifier(deviceInfo, [open, complateBlock](bool found) { found ? open() : answerOnMain(complateBlock, false); });
}

// Silently ignored without a running service and a current device; the value is not kept for a
// later connection.
void KVDeviceManager::setDeviceSupportLongConnect(bool support)
{
    if (privateServiceIsStart() && currentConnectDevice())
        connectEngine()->setDeviceSupportLongConnect(support);
}

// Needs a current device, so a connect call has to come first. The account and client details are
// remembered only after the box answers with code 0; otherwise those of an earlier login stay.
void KVDeviceManager::loginDeviceWithDeviceAccountInfo(std::shared_ptr<KVDeviceAccountModel> account,
                                                       const QString &clientModel, const QString &clientOS,
                                                       const QString &clientUUID, KVResponseBlock complation)
{
    KVConnectCommandSendEngine *engine = acquireSendEngine();
    if (!privateServiceIsStart() || !currentConnectDevice())
        return answerOnMain(complation, engine->unknowErrorWithCommand(404));
    // The peer engine reaches the box's login through its own end of the route.
    auto loopback = std::make_shared<KVDeviceInfo>();
    loopback->ip = QStringLiteral("127.0.0.1");
    const auto request = engine->loginDeviceWithDeviceAccountInfo(
        account, clientModel, clientOS, clientUUID, loopback,
        [this, account, clientModel, clientOS, clientUUID, complation](const KVResponseInfoPtr &response) {
            if (response && response->responseCode == 0) {
                setCurrentConnectAccount(account);
                setClientOS(clientOS);
                setClientModel(clientModel);
                setClientUUID(clientUUID);
            }
            if (complation)
                complation(response);
        });
    // Without an account the engine sends nothing and answers nothing: answer here.
    if (!request)
        answerOnMain(complation, engine->unknowErrorWithCommand(404));
}

// The teardown hops from the normal queue to the main queue, then to the fast queue and back to
// main, so each step starts after the previous one has finished. A refusal for a stopped service
// leaves tunnels and login untouched.
void KVDeviceManager::logoutDeviceComplation(KVResponseBlock complation)
{
    KVConnectCommandSendEngine *engine = acquireSendEngine();
    if (!privateServiceIsStart())
        return answerOnMain(complation, engine->unknowErrorWithCommand(14));
    // Whatever the box answers, the tunnels close and the box is forgotten.
    engine->logoutDeviceComplation([this, complation](const KVResponseInfoPtr &) {
        deviceNormalConnectQueue().addOperation([this, complation] {
            dmKalayStopNormalTunnel();
            kv::MainQueue::post([this, complation] {
                deviceFastConnectQueue().addOperation([this, complation] {
                    dmKalayStopFastTunnel();
                    // Comes last among the tunnel steps, when both the normal and the fast tunnel
                    // have been stopped.
                    if (const auto tunnels = tutkEngine())
                        tunnels->destoryTutkAgent();
                    kv::MainQueue::post([this, complation] {
                        // Cleared before the completion is called, so a caller that reconnects
                        // from inside it does not have its new state wiped.
                        setCurrentConnectDevice(nullptr);
                        setCurrentConnectAccount(nullptr);
                        setClientModel(QString());
                        setClientOS(QString());
                        setClientUUID(QString());
                        auto done = std::make_shared<KVResponseInfo>();
                        // Success is reported even if the box refused the logout, because the
                        // local teardown is what the caller is told about.
                        done->responseCode = 0;
                        if (complation)
                            complation(done);
                    });
                });
            });
        });
    });
}
