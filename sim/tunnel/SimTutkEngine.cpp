/*
 * Simulates a tunnel engine with two separate slots, normal and fast, each backed by a port
 * forward on this machine. The engine's start, stop and set operations run their work through
 * answer() under the operation's name, while the getters read the slots directly under m_mutex.
 * Starting, stopping and setState() take m_tunnelMutex first and m_mutex second. They move the old
 * forward out of its slot under m_mutex but destroy it only after releasing that lock, so getters
 * need not wait for a forward to shut down.
 */
#include "sim/tunnel/SimTutkEngine.h"

namespace kv::sim {

namespace {

// Tests pass these same names to failOpens(), so a changed spelling would leave their scripts
// unmatched.
const QString kStartNormal = QStringLiteral("dmKalayStartNormalTunnelWithP2PUUID");
const QString kStartFast = QStringLiteral("dmKalayStartFastTunnelWithP2PUUID");

} // namespace

SimTutkEngine::SimTutkEngine()
    : SimTestControl(QStringLiteral("sim.tunnel.events"))
{
}

SimTutkEngine::~SimTutkEngine()
{
    // Calls the private stop() rather than the dmKalayStop operations, so destruction does not go
    // through answer().
    stop(Tunnel::Normal);
    stop(Tunnel::Fast);
}

void SimTutkEngine::addBox(const QString &p2pUUID, const Box &box)
{
    QMutexLocker locker(&m_mutex);
    // Replaces a box already stored under this identifier. start() copies the box, so an open
    // tunnel keeps its old targets.
    m_boxes.insert(p2pUUID, box);
}

void SimTutkEngine::removeBox(const QString &p2pUUID)
{
    QMutexLocker locker(&m_mutex);
    m_boxes.remove(p2pUUID);
}

void SimTutkEngine::failOpens(const QString &operation, const QString &text)
{
    // The text is captured by value because the script runs on later opens, after this call has
    // returned.
    script<bool>(operation, [this, text](const QVariantList &) {
        reportOpenError(text);
        return false;
    });
}

void SimTutkEngine::breakAfter(Tunnel tunnel, qint64 bytes)
{
    QMutexLocker locker(&m_mutex);
    // Read only when a tunnel starts, so an open one keeps its old limit. Neither stop() nor
    // start() resets it.
    slot(tunnel).breakAfter = bytes;
}

void SimTutkEngine::setState(Tunnel tunnel, const State &state)
{
    // Waits for a start in progress, which would otherwise store its forward and ports over the
    // state set here.
    QMutexLocker tunnelLocker(&m_tunnelMutex);
    std::unique_ptr<SimPortForward> forward;
    {
        QMutexLocker locker(&m_mutex);
        forward = std::move(slot(tunnel).forward);
        slot(tunnel).state = state;
        // Both tunnels draw on one counter that starts at 0: a normal start gets 1, a fast start
        // 2, and a normal restart 3.
        slot(tunnel).gsid = state.open ? ++m_nextGsid : -1;
    }
    forward.reset();
}

SimTutkEngine::State SimTutkEngine::state(Tunnel tunnel) const
{
    QMutexLocker locker(&m_mutex);
    return slot(tunnel).state;
}

bool SimTutkEngine::isVirtualNas() const
{
    QMutexLocker locker(&m_mutex);
    return m_isVirtualNas;
}

bool SimTutkEngine::logEnabled() const
{
    QMutexLocker locker(&m_mutex);
    return m_logEnabled;
}

// ---- KVTutkEngine

void SimTutkEngine::setDefaultValue()
{
    answer<void>(QStringLiteral("setDefaultValue"), {}, [this] {
        QMutexLocker locker(&m_mutex);
        m_isVirtualNas = false;
    });
}

void SimTutkEngine::setIsVirtualNas(bool isVirtualNas)
{
    answer<void>(QStringLiteral("setIsVirtualNas"), {isVirtualNas}, [this, isVirtualNas] {
        QMutexLocker locker(&m_mutex);
        m_isVirtualNas = isVirtualNas;
    });
}

bool SimTutkEngine::dmKalayStartFastTunnelWithP2PUUID(const QString &p2pUUID)
{
    return answer<bool>(kStartFast, {p2pUUID}, [&] { return start(Tunnel::Fast, p2pUUID); });
}

bool SimTutkEngine::dmKalayStartNormalTunnelWithP2PUUID(const QString &p2pUUID)
{
    return answer<bool>(kStartNormal, {p2pUUID}, [&] { return start(Tunnel::Normal, p2pUUID); });
}

void SimTutkEngine::dmKalayStopFastTunnel()
{
    answer<void>(QStringLiteral("dmKalayStopFastTunnel"), {}, [this] { stop(Tunnel::Fast); });
}

void SimTutkEngine::dmKalayStopNormalTunnel()
{
    answer<void>(QStringLiteral("dmKalayStopNormalTunnel"), {}, [this] { stop(Tunnel::Normal); });
}

bool SimTutkEngine::start(Tunnel tunnel, const QString &p2pUUID)
{
    QMutexLocker tunnelLocker(&m_tunnelMutex);
    std::unique_ptr<SimPortForward> previous;
    Box box;
    qint64 breakAfter = -1;
    bool known = false;
    {
        QMutexLocker locker(&m_mutex);
        // A start replaces whatever the tunnel was.
        previous = std::move(slot(tunnel).forward);
        slot(tunnel).state = {};
        slot(tunnel).gsid = -1;
        // Looked up together with the copy below: value() answers a default Box for an unknown
        // identifier, so only this flag tells the two apart.
        known = !p2pUUID.isEmpty() && m_boxes.contains(p2pUUID);
        box = m_boxes.value(p2pUUID);
        breakAfter = slot(tunnel).breakAfter;
    }
    // The old forward goes before the identifier is judged, so a refused start also leaves the
    // tunnel closed.
    previous.reset();
    if (p2pUUID.isEmpty()) {
        reportOpenError(QStringLiteral("tunnel start refused: no device identifier"));
        return false;
    }
    if (!known) {
        reportOpenError(QStringLiteral("tunnel start failed: device %1 is not online").arg(p2pUUID));
        return false;
    }
    auto forward = std::make_unique<SimPortForward>();
    // The order of the targets fixes the order of the ports: 0 is REST, 1 its twin, 2 the private
    // protocol, as read into the state below.
    const std::vector<quint16> ports =
        forward->start({{box.host, box.restPort}, {box.host, box.restPort}, {box.host, box.privatePort}}, breakAfter);
    if (ports.size() != 3) {
        reportOpenError(QStringLiteral("tunnel start failed: no local port for device %1").arg(p2pUUID));
        return false;
    }
    QMutexLocker locker(&m_mutex);
    Slot &opened = slot(tunnel);
    opened.forward = std::move(forward);
    opened.state = {true, ports[0], ports[1], ports[2]};
    opened.gsid = ++m_nextGsid;
    return true;
}

void SimTutkEngine::stop(Tunnel tunnel)
{
    QMutexLocker tunnelLocker(&m_tunnelMutex);
    std::unique_ptr<SimPortForward> forward;
    {
        // Stopping a closed tunnel is harmless: the moved pointer is null and its reset does
        // nothing.
        QMutexLocker locker(&m_mutex);
        forward = std::move(slot(tunnel).forward);
        slot(tunnel).state = {};
        slot(tunnel).gsid = -1;
    }
    forward.reset(); // the ports refuse once this returns
}

bool SimTutkEngine::isOpenFastTutk() const { return state(Tunnel::Fast).open; }
bool SimTutkEngine::isOpenNormalTutk() const { return state(Tunnel::Normal).open; }
qint32 SimTutkEngine::deviceNormalPort() const { return state(Tunnel::Normal).devicePort; }
qint32 SimTutkEngine::deviceNormalPort_2() const { return state(Tunnel::Normal).devicePort_2; }
qint32 SimTutkEngine::deviceFastPort() const { return state(Tunnel::Fast).devicePort; }
qint32 SimTutkEngine::deviceFastPort_2() const { return state(Tunnel::Fast).devicePort_2; }
qint32 SimTutkEngine::tcpNormalPort() const { return state(Tunnel::Normal).tcpPort; }
qint32 SimTutkEngine::tcpFastPort() const { return state(Tunnel::Fast).tcpPort; }

qint32 SimTutkEngine::tutkNormalGSID() const
{
    QMutexLocker locker(&m_mutex);
    return m_normal.gsid;
}

qint32 SimTutkEngine::tutkFastGSID() const
{
    QMutexLocker locker(&m_mutex);
    return m_fast.gsid;
}

// Judges the number alone, without looking up a slot, so the gsid of a tunnel closed since still
// answers P2P.
QString SimTutkEngine::tutkModelWithGSID(qint32 gsid) const
{
    // Every simulated tunnel is a direct connection on this machine.
    return gsid >= 0 ? QStringLiteral("P2P") : QStringLiteral("NONE");
}

void SimTutkEngine::destoryTutkAgent()
{
    answer<void>(QStringLiteral("destoryTutkAgent"), {}, [] {});
}

void SimTutkEngine::setEnableTutkLog(bool enable)
{
    answer<void>(QStringLiteral("setEnableTutkLog"), {enable}, [this, enable] {
        QMutexLocker locker(&m_mutex);
        m_logEnabled = enable;
    });
}

} // namespace kv::sim
