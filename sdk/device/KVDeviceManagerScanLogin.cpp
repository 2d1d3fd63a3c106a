// Scan-code login through the command engine, and the QR-code login that makes the box
// it reports the current one.

#include "sdk/device/KVDeviceManager.h"

#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"

// Shape E sends through the engine at once, with no flag read and no tunnel change, and so leaves
// rest empty. It relies on the connection as it stands, which is why the guard asks for a current
// box as well as the service.
void KVDeviceManager::scanCodeInitWithClientID(const QString &clientID, const QString &deviceType,
                                               KVResponseBlock complation)
{
    routeOperation(332, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::E, std::move(complation), {},
                   [this, clientID, deviceType](KVResponseBlock c) {
                       connectEngine()->scanCodeInitWithClientID(clientID, deviceType, std::move(c));
                   });
}

// The status is passed to the engine unchecked. 842 is used only to build the error when the guard
// fails.
void KVDeviceManager::scanCodeSendStatusWithClientIP(const QString &clientIP, const QString &clientID, qint64 status,
                                                     KVResponseBlock complation)
{
    routeOperation(842, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::E, std::move(complation), {},
                   [this, clientIP, clientID, status](KVResponseBlock c) {
                       connectEngine()->scanCodeSendStatusWithClientIP(clientIP, clientID, status, std::move(c));
                   });
}

// The caller describes the client that wants to log in; the address and mac of the box are added
// here from the manager's own state, so the caller can't supply them.
void KVDeviceManager::scanCodeLoginWithClientModel(const QString &clientModel, qint32 clientType,
                                                   const QString &clientIP, const QString &clientID, const QString &os,
                                                   KVResponseBlock complation)
{
    routeOperation(829, Guard::ServiceAndDevice, FlagsFrom::Single, Shape::E, std::move(complation), {},
                   [this, clientModel, clientType, clientIP, clientID, os](KVResponseBlock c) {
                       // The guard has already seen a current box, but this is a second read and
                       // its result may differ. Without a box the mac is sent as a null string
                       // instead of dereferencing a null pointer.
                       const auto device = currentConnectDevice();
                       connectEngine()->scanCodeLoginWithClientModel(clientModel, clientType, clientIP, clientID,
                                                                     getDeviceIp(), device ? device->mac : QString(),
                                                                     os, std::move(c));
                   });
}

// Answers directly and not through a block, so a failed guard can't be reported as an error. A
// false may therefore also mean that the service isn't running or that no box is connected.
bool KVDeviceManager::deviceSupportModuleWithType(qint64 type)
{
    if (!guardHolds(Guard::ServiceAndDevice))
        return false;
    return connectEngine()->engineDeviceSupportModuleWithType(type);
}

// The QR-code operations need only the service, because the login itself is what brings in a box.
void KVDeviceManager::startScanQRcodeModuleWithCertCachePath(const QString &certCachePath,
                                                             const QString &clientUnique, KVResponseBlock complation)
{
    routeOperation(465, Guard::Service, FlagsFrom::Single, Shape::E, std::move(complation), {},
                   [this, certCachePath, clientUnique](KVResponseBlock c) {
                       connectEngine()->startScanQRcodeModuleWithCertCachePath(certCachePath, clientUnique,
                                                                               std::move(c));
                   });
}

void KVDeviceManager::addScanQRcodeStatusListenerWithClientUnique(const QString &clientUnique,
                                                                  MacScanQRCallback statusBlock,
                                                                  KVResponseBlock complation)
{
    routeOperation(466, Guard::Service, FlagsFrom::Single, Shape::E, std::move(complation), {},
                   [this, clientUnique, statusBlock = std::move(statusBlock)](KVResponseBlock c) {
                       // Stored before the engine is asked to listen, so an early event already
                       // finds it. There is one slot for this key whatever clientUnique is: a new
                       // block replaces the old one, and an empty block leaves the old one in
                       // place. If the guard fails, nothing is stored.
                       if (statusBlock)
                           m_macScanQRCallbackDic.insert(QStringLiteral("listenStatus"), statusBlock);
                       connectEngine()->addScanQRcodeStatusListenerWithClientUnique(clientUnique, std::move(c));
                   });
}

void KVDeviceManager::addScanQRcodeLoginListenerWithClientUnique(const QString &clientUnique,
                                                                 MacScanQRCallback loginStatusBlock,
                                                                 KVResponseBlock complation)
{
    routeOperation(467, Guard::Service, FlagsFrom::Single, Shape::E, std::move(complation), {},
                   [this, clientUnique, loginStatusBlock = std::move(loginStatusBlock)](KVResponseBlock c) {
                       // This slot is the one finishQRLogin reads, so the block given here gets
                       // the outcome of each QR login. It stays stored even if the engine answers
                       // the registration with an error.
                       if (loginStatusBlock)
                           m_macScanQRCallbackDic.insert(QStringLiteral("listenLogin"), loginStatusBlock);
                       connectEngine()->addScanQRcodeLoginListenerWithClientUnique(clientUnique, std::move(c));
                   });
}

// Does nothing when the service isn't running, and has no block to say so. The listener blocks in
// m_macScanQRCallbackDic are left as they are.
void KVDeviceManager::distoryScanQRcodeModule()
{
    if (!guardHolds(Guard::Service))
        return;
    connectEngine()->distoryScanQRcodeModule();
}

// ---- The QR login event

void KVDeviceManager::macScanQRcodeLogin(const kv::Notification &notification)
{
    // An event that says nothing usable keeps the box in use: a new box without an address
    // would look like a successful login to nowhere.
    if (!kv::objc::isDictionary(notification.object)) {
        kv::SystemLog::write(QStringLiteral("KVFramework_ScanMac_QR_loginState: an event that is not a dictionary"));
        finishQRLogin(nullptr, 1);
        return;
    }
    const QVariantMap event = notification.object.toMap();
    // The meaning of infoString depends on is_connect_network: with true it is the UUID for a
    // tunnel, with false the address of a box on the local network.
    const QString info = kv::objc::stringValue(event.value(QStringLiteral("infoString")));
    if (kv::objc::boolValue(event.value(QStringLiteral("is_connect_network")))) {
        // A null string becomes an empty one here and is still passed on, so on this road the
        // tunnel start decides whether the login works. Only the local road below rejects an empty
        // value itself.
        qrLoginThroughFastTunnel(info.isNull() ? QStringLiteral("") : info);
        return;
    }
    if (info.isEmpty()) {
        kv::SystemLog::write(QStringLiteral("KVFramework_ScanMac_QR_loginState: a local-network event without an address"));
        finishQRLogin(nullptr, 1);
        return;
    }
    // The local road opens no tunnel: the address is enough to describe the box, and isScanLogin
    // marks how it was reached.
    auto device = std::make_shared<KVDeviceInfo>();
    device->ip = info;
    device->isScanLogin = true;
    finishQRLogin(std::move(device), 0);
}

void KVDeviceManager::qrLoginThroughFastTunnel(const QString &p2pUUID)
{
    // Tunnel starts block, and the engine's event thread must stay free: the tunnels are
    // stopped and started on their own queues, normal first, as every tunnel change is.
    deviceNormalConnectQueue().addOperation([this, p2pUUID] {
        dmKalayStopNormalTunnel();
        // Queued from inside the normal queue's operation, so the fast tunnel isn't touched until
        // the normal one has been stopped. Adding both operations side by side would lose that
        // order, since they sit on separate queues.
        deviceFastConnectQueue().addOperation([this, p2pUUID] {
            dmKalayStopFastTunnel();
            // The old fast tunnel is stopped before the new one starts. If the start fails, the
            // login ends with status 1 and the current box isn't replaced.
            if (!dmKalayStartFastTunnelWithP2PUUID(p2pUUID)) {
                finishQRLogin(nullptr, 1);
                return;
            }
            auto device = std::make_shared<KVDeviceInfo>();
            device->device_tutk_uuid = p2pUUID;
            device->isScanLogin = true;
            finishQRLogin(std::move(device), 0);
        });
    });
}

// Every QR login ends here, from the event handler or from the fast queue. Callers pair a device
// with status 0 and a null device with status 1; null means that the current box is kept, but the
// login block is still told.
void KVDeviceManager::finishQRLogin(std::shared_ptr<KVDeviceInfo> device, qint32 status)
{
    // The box changes on the main thread, so the login block and whatever it starts see it.
    kv::MainQueue::post([this, device = std::move(device), status]() mutable {
        if (device)
            setCurrentConnectDevice(std::move(device));
        // The block is looked up when the login ends, not when it began, so one registered
        // meanwhile is used. A missing key gives an empty block, hence the test, and the local
        // copy stays valid even if the block registers a new listener.
        const MacScanQRCallback block = m_macScanQRCallbackDic.value(QStringLiteral("listenLogin"));
        if (block)
            block(status);
    });
}
