// The route switch: before a device operation, the way to the current box is chosen (its
// local network for a gateway box on the same network, else the peer-to-peer tunnels), the
// tunnels are opened and probed on their own queues, and the command engine is pointed at
// the route. The tunnel operations of the manager live here too.

#include "sdk/device/KVDeviceManager.h"

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "platform/tunnel/KVTutkEngine.h"
#include "sdk/account/KVLoginHandle.h"
#include "sdk/command/KVConnectCommandSendEngine.h"
#include "sdk/core/KVDeviceInfo.h"

namespace {

const QString kLoopback = QStringLiteral("127.0.0.1");

bool isDualTunnelBox(const KVDeviceInfo &device)
{
    return device.device_type.contains(QStringLiteral("Q7"));
}

bool isVirtualBox(const KVDeviceInfo *device)
{
    return device && device->device_type.toUpper().contains(QStringLiteral("DIDIZIZ"));
}

// The private-protocol port of a box on the local network.
quint16 localPrivatePort()
{
    const double setting = KVConfig::instance().number(QStringLiteral("box/privatePort"), 13111);
    return setting >= 1 && setting <= 65535 ? static_cast<quint16>(setting) : quint16(13111);
}

QString okText(bool open)
{
    return open ? QStringLiteral("OK") : QStringLiteral("NO");
}

QVariantMap transmitRecord(bool supportNetworkApi, const QString &deviceType, const QString &transmitType,
                           const QString &tutkStatus, const QString &tutkType)
{
    return {{QStringLiteral("supportNetworkApi"), supportNetworkApi},
            {QStringLiteral("deviceType"), deviceType},
            {QStringLiteral("dataTransmitType"), transmitType},
            {QStringLiteral("tutkStatus"), tutkStatus},
            {QStringLiteral("tutkType"), tutkType}};
}

// A tunnel strategy's record; without a route both texts say no tunnel is left.
QVariantMap tunnelRecord(const QString &deviceType, const QString &strategy, bool ok, const QString &tutkStatus,
                         const QString &tutkType)
{
    const QString none = QStringLiteral("无可用通道");
    return transmitRecord(false, deviceType, strategy, ok ? tutkStatus : none, ok ? tutkType : none);
}

// The engine's text for the connection mode of the normal or the fast tunnel.
QString modeText(const KVTutkEngine *engine, bool normal)
{
    if (!engine)
        return QString();
    return engine->tutkModelWithGSID(normal ? engine->tutkNormalGSID() : engine->tutkFastGSID());
}

// Every caller's completion runs on the main thread, once, and may be left out.
void completeOnMain(KVDeviceManager::RouteCompletionBlock ComplateB, bool ok)
{
    kv::MainQueue::post([ComplateB = std::move(ComplateB), ok] {
        if (ComplateB)
            ComplateB(ok);
    });
}

} // namespace

// ---- Tunnel operations

bool KVDeviceManager::startTunnel(TunnelKind kind, const QString &p2pUUID, bool isVirtualNas)
{
    const auto engine = tutkEngine();
    if (!engine)
        return false;
    // Not held under a lock with the start: the two tunnels of one box start at once on their
    // queues, and both carry that box's flag.
    engine->setIsVirtualNas(isVirtualNas);
    return kind == TunnelKind::Fast ? engine->dmKalayStartFastTunnelWithP2PUUID(p2pUUID)
                                    : engine->dmKalayStartNormalTunnelWithP2PUUID(p2pUUID);
}

bool KVDeviceManager::dmKalayStartFastTunnelWithP2PUUID(const QString &p2pUUID)
{
    return startTunnel(TunnelKind::Fast, p2pUUID, isVirtualBox(currentConnectDevice().get()));
}

bool KVDeviceManager::dmKalayStartNormalTunnelWithP2PUUID(const QString &p2pUUID)
{
    return startTunnel(TunnelKind::Normal, p2pUUID, isVirtualBox(currentConnectDevice().get()));
}

void KVDeviceManager::dmKalayStopFastTunnel()
{
    if (const auto engine = tutkEngine())
        engine->dmKalayStopFastTunnel();
}

void KVDeviceManager::dmKalayStopNormalTunnel()
{
    if (const auto engine = tutkEngine())
        engine->dmKalayStopNormalTunnel();
}

void KVDeviceManager::closeNormalTutkComplate(std::function<void()> complate)
{
    deviceNormalConnectQueue().addOperation([this, complate = std::move(complate)]() mutable {
        dmKalayStopNormalTunnel();
        kv::MainQueue::post([complate = std::move(complate)] {
            if (complate)
                complate();
        });
    });
}

KVResponseInfoPtr KVDeviceManager::detachTutkConnetStateWithTime(double time)
{
    Q_UNUSED(time);
    return connectEngine()->detachTutkConnetState();
}

void KVDeviceManager::runWillStop(const WillStopTutkBlock &willStopTutkB)
{
    // Its one real user, the transfer manager, lives on the main thread; the tunnel worker
    // waits for it so the tunnel is stopped only once transfers have been interrupted. The
    // main thread never waits on a tunnel queue, so this cannot deadlock.
    if (willStopTutkB)
        kv::MainQueue::sync(willStopTutkB);
}

void KVDeviceManager::commitEngineRoute(const QString *deviceIp, const quint16 *mappingPort)
{
    // Several queues settle routes at once; the address and the port of one route are
    // written together, never interleaved with another route's.
    QMutexLocker locker(&m_routeMutex);
    if (deviceIp)
        connectEngine()->sysSetDeviceIpWithIp(*deviceIp);
    if (mappingPort)
        connectEngine()->setTcpMappingPort(*mappingPort);
}

// ---- Diagnostic records

void KVDeviceManager::writeLocalAreaRecord()
{
    const auto device = currentConnectDevice();
    const bool q7 = device && isDualTunnelBox(*device);
    setDataTransmitInfo(transmitRecord(true, q7 ? QStringLiteral("Q7设备") : QStringLiteral("非Q7设备"),
                                       QStringLiteral("局域网模式"), QStringLiteral("---"), QStringLiteral("---")));
}

void KVDeviceManager::writeSingleTunnelRecord(bool ok)
{
    const auto engine = tutkEngine();
    setDataTransmitInfo(tunnelRecord(QStringLiteral("非Q7设备"), QStringLiteral("tutk单通道策略"), ok,
                                     QStringLiteral("普通通道%1 ").arg(okText(isOpenNormalTutk())),
                                     QStringLiteral("普通通道_") + modeText(engine.get(), true)));
}

void KVDeviceManager::writeDualTunnelRecord(bool ok)
{
    const auto engine = tutkEngine();
    const bool normalOpen = isOpenNormalTutk();
    const QString type = normalOpen ? QStringLiteral("普通通道_") + modeText(engine.get(), true)
                                    : QStringLiteral("快速通道_") + modeText(engine.get(), false);
    setDataTransmitInfo(tunnelRecord(QStringLiteral("Q7设备"), QStringLiteral("tutk双通道策略"), ok,
                                     QStringLiteral("快速通道%1,普通通道%2 ").arg(okText(isOpenFastTutk()), okText(normalOpen)),
                                     type));
}

// ---- The switch

void KVDeviceManager::changeTutkModelWithRequstCommand(qint64 command, WillStopTutkBlock willStopTutkB,
                                                       RouteCompletionBlock ComplateB)
{
    Q_UNUSED(command); // only labels the caller's operation: every code is routed alike
    const auto device = currentConnectDevice();
    if (!device) {
        // Nothing to route to: no tunnel is touched.
        completeOnMain(std::move(ComplateB), false);
        return;
    }

    if (isSupportNetworkApi()) {
        // The engine answers at once on this thread for an empty address or a virtual box;
        // the handling is the same either way.
        connectEngine()->deviceInSameWifiWithDeviceIp(
            device->ip, [this, willStopTutkB, ComplateB](const KVResponseInfoPtr &response) {
                handleSameLanCheckResult(response && response->responseCode == 0, willStopTutkB, ComplateB);
            });
        return;
    }

    commitEngineRoute(&kLoopback, nullptr);
    if (isDualTunnelBox(*device)) {
        // A record is written only when the identifier was known from the start.
        const bool hadIdentifier = !device->device_tutk_uuid.isEmpty();
        withTunnelIdentifier(
            [this, hadIdentifier, willStopTutkB, ComplateB](QString p2pUUID) {
                deviceFastConnectQueue().addOperation([this, p2pUUID, hadIdentifier, willStopTutkB, ComplateB] {
                    runDualTunnelStrategy(p2pUUID, hadIdentifier, willStopTutkB, ComplateB);
                });
            },
            [ComplateB] {
                if (ComplateB)
                    ComplateB(false);
            });
        return;
    }
    runSingleTunnelStrategy(std::move(willStopTutkB), [this, ComplateB](bool ok) {
        finishSingleTunnelStrategy(ok, ComplateB);
    });
}

void KVDeviceManager::handleSameLanCheckResult(bool sameLan, WillStopTutkBlock willStopTutkB,
                                               RouteCompletionBlock ComplateB)
{
    setIsLocalAreaDevice(sameLan);
    if (!sameLan) {
        commitEngineRoute(&kLoopback, nullptr);
        runSingleTunnelStrategy(std::move(willStopTutkB), [this, ComplateB](bool ok) {
            finishSingleTunnelStrategy(ok, ComplateB);
        });
        return;
    }
    writeLocalAreaRecord();
    const auto device = currentConnectDevice();
    const QString ip = device ? device->ip : QString();
    deviceNormalConnectQueue().addOperation([this, ip, willStopTutkB, ComplateB] {
        if (isOpenNormalTutk()) {
            runWillStop(willStopTutkB);
            dmKalayStopNormalTunnel();
        }
        kv::MainQueue::post([this, ip, ComplateB] {
            const quint16 port = localPrivatePort();
            commitEngineRoute(&ip, &port);
            if (ComplateB)
                ComplateB(true);
        });
    });
}

void KVDeviceManager::finishSingleTunnelStrategy(bool ok, const RouteCompletionBlock &ComplateB)
{
    writeSingleTunnelRecord(ok);
    if (ComplateB)
        ComplateB(ok);
}

void KVDeviceManager::fetchTunnelIdentifier(const std::shared_ptr<KVDeviceInfo> &device,
                                            std::function<void(bool found)> done)
{
    if (!device->device_tutk_uuid.isEmpty())
        return done(true); // known: no cloud call
    KVLoginHandle::loginHandle()->acquireDeviceInfoWithBcCode(
        device->bc_code, [device, done = std::move(done)](const KVResponseInfoPtr &response) {
            const bool found = response && response->responseCode == 0;
            const QVariant data = found ? response->responseData : QVariant();
            // The record is shared with the main thread's readers: it changes only there.
            kv::MainQueue::post([device, done, found, data] {
                if (found && kv::objc::isDictionary(data)) {
                    const QVariantMap map = data.toMap();
                    if (map.contains(QStringLiteral("uuid")))
                        device->device_tutk_uuid = kv::objc::stringValue(map.value(QStringLiteral("uuid")));
                }
                done(found);
            });
        });
}

void KVDeviceManager::withTunnelIdentifier(std::function<void(QString p2pUUID)> next,
                                           std::function<void()> unreachable)
{
    const auto device = currentConnectDevice();
    if (!device) {
        kv::MainQueue::post(std::move(unreachable));
        return;
    }
    fetchTunnelIdentifier(device, [device, next = std::move(next), unreachable = std::move(unreachable)](bool found) {
        if (found) {
            next(device->device_tutk_uuid);
            return;
        }
        // Without an identifier no tunnel can be opened, and a box without the gateway is
        // reached only through its tunnels: no route, and no tunnel touched.
        unreachable();
    });
}

void KVDeviceManager::m1ChangeTutkModelWithRequstCommand(qint64 command, WillStopTutkBlock willStopTutkB,
                                                         RouteCompletionBlock ComplateB)
{
    Q_UNUSED(command);
    runSingleTunnelStrategy(std::move(willStopTutkB), [ComplateB = std::move(ComplateB)](bool ok) {
        if (ComplateB)
            ComplateB(ok);
    });
}

void KVDeviceManager::runSingleTunnelStrategy(WillStopTutkBlock willStopTutkB,
                                              std::function<void(bool ok)> done)
{
    const auto device = currentConnectDevice();
    const bool hadIdentifier = device && !device->device_tutk_uuid.isEmpty();
    withTunnelIdentifier(
        [this, hadIdentifier, willStopTutkB, done](QString p2pUUID) {
            deviceNormalConnectQueue().addOperation([this, p2pUUID, hadIdentifier, willStopTutkB, done] {
                const bool isVirtual = isVirtualBox(currentConnectDevice().get());
                if (!isOpenNormalTutk())
                    startTunnel(TunnelKind::Normal, p2pUUID, isVirtual);
                bool ok = isOpenNormalTutk();
                if (ok) {
                    kv::SystemLog::write(QStringLiteral("normal tutk__mode==%1").arg(modeText(tutkEngine().get(), true)));
                    const quint16 port = tcpNormalPort();
                    commitEngineRoute(nullptr, &port);
                    const auto probe = connectEngine()->detachTutkConnetState();
                    const qint64 code = probe ? probe->responseCode : -10001;
                    if (code != 0) {
                        if (hadIdentifier)
                            kv::SystemLog::write(QStringLiteral("___tutk检测不通过__%1").arg(code));
                        runWillStop(willStopTutkB);
                        dmKalayStopNormalTunnel();
                        // The new tunnel is trusted without a second probe.
                        ok = startTunnel(TunnelKind::Normal, p2pUUID, isVirtual);
                    }
                }
                kv::MainQueue::post([this, done, ok] {
                    done(ok);
                    scheduleRefreshTokenTimer(ok);
                });
            });
        },
        [done] { done(false); });
}

void KVDeviceManager::runDualTunnelStrategy(QString p2pUUID, bool writeRecord, WillStopTutkBlock willStopTutkB,
                                            RouteCompletionBlock ComplateB)
{
    const bool isVirtual = isVirtualBox(currentConnectDevice().get());
    const bool fastOpen = isOpenFastTutk();
    const bool normalOpen = isOpenNormalTutk();
    if (!normalOpen) {
        // The normal tunnel opens on its own queue while this strategy goes on with what the
        // engine reports meanwhile.
        kv::MainQueue::post([this, p2pUUID, isVirtual] {
            deviceNormalConnectQueue().addOperation(
                [this, p2pUUID, isVirtual] { startTunnel(TunnelKind::Normal, p2pUUID, isVirtual); });
        });
    }
    if (!fastOpen)
        startTunnel(TunnelKind::Fast, p2pUUID, isVirtual);

    // Maps the tunnel's port and probes it; one that does not answer is stopped, the caller
    // told first.
    const auto mapAndProbe = [this, &willStopTutkB](TunnelKind kind) {
        const bool normal = kind == TunnelKind::Normal;
        const quint16 port = normal ? tcpNormalPort() : tcpFastPort();
        commitEngineRoute(nullptr, &port);
        const auto probe = connectEngine()->detachTutkConnetState();
        if (probe && probe->responseCode == 0)
            return true;
        runWillStop(willStopTutkB);
        normal ? dmKalayStopNormalTunnel() : dmKalayStopFastTunnel();
        return false;
    };
    bool ok = true;
    if (isOpenNormalTutk()) {
        kv::SystemLog::write(QStringLiteral("normal tutk"));
        // With no fast tunnel left to try there is no route: as in every other branch
        // without a tunnel, NO.
        if (!mapAndProbe(TunnelKind::Normal))
            ok = isOpenFastTutk() && mapAndProbe(TunnelKind::Fast);
    } else if (isOpenFastTutk()) {
        kv::SystemLog::write(QStringLiteral("fast tutk"));
        if (!mapAndProbe(TunnelKind::Fast))
            ok = startTunnel(TunnelKind::Fast, p2pUUID, isVirtual);
    } else {
        ok = false;
    }
    if (!ok) {
        const quint16 none = 0;
        commitEngineRoute(nullptr, &none);
    }
    if (writeRecord)
        writeDualTunnelRecord(ok);
    kv::MainQueue::post([this, ComplateB, ok] {
        if (ComplateB)
            ComplateB(ok);
        scheduleRefreshTokenTimer(ok);
    });
}
