// The simulated engine's service and network operations.

#include "sim/peer/SimPeerEngine.h"

#include "sim/peer/SimPeerEngineRows.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

namespace kv::sim {

using namespace peer;

// ---------------------------------------------------------------- service and network

qint32 SimPeerEngine::ppcStartServiceWithLogPath(const QString &logPath, qint32 domainType)
{
    return answer<qint32>(op(__func__), {logPath, domainType}, [&] {
        QMutexLocker locker(&m_mutex);
        // Starting a started service sets the same flag again and still answers 0, as stopping a
        // stopped one does.
        m_serviceStarted = true;
        return 0;
    });
}

qint32 SimPeerEngine::ppcStopService()
{
    return answer<qint32>(op(__func__), {}, [&] {
        QMutexLocker locker(&m_mutex);
        m_serviceStarted = false;
        return 0;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireLocalAreaDeviceList()
{
    return answer<KVPPCResult>(op(__func__), {}, [&] {
        QVariantList list;
        for (const SimBoxState::LanBox &lan : m_box->lanBoxes()) {
            list.append(QVariantMap{
                {QStringLiteral("ip"), lan.ip},
                {QStringLiteral("mac"), lan.mac},
                {QStringLiteral("devName"), lan.devName},
                {QStringLiteral("devUUID"), lan.devUUID},
                {QStringLiteral("deviceType"), lan.deviceType},
                {QStringLiteral("tutkUUID"), lan.tutkUUID},
                {QStringLiteral("devNickname"), lan.devNickname},
                {QStringLiteral("bcCode"), lan.bcCode},
            });
        }
        // Finding no box is no failure: the code is 0 and the list is empty.
        return KVPPCResult{0, list};
    });
}

qint32 SimPeerEngine::ppcSetGatewayWithWayIp(const QString &gatewayIp)
{
    return answer<qint32>(op(__func__), {gatewayIp}, [&] {
        // An empty address is refused and the earlier gateway stays. Any other text is accepted,
        // as it is not parsed here.
        if (gatewayIp.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_gatewayIp = gatewayIp;
        return 0;
    });
}

// Stores the address that probeTunnel() may use as its host. Text that is no address is accepted
// here and makes the probe fall back to the local host.
qint32 SimPeerEngine::ppcUpdateDeviceIp(const QString &deviceIp)
{
    return answer<qint32>(op(__func__), {deviceIp}, [&] {
        if (deviceIp.isEmpty())
            return kBadArgument;
        QMutexLocker locker(&m_mutex);
        m_deviceIp = deviceIp;
        return 0;
    });
}

KVPPCResult SimPeerEngine::ppcAcquireDeviceNetworkStatusWithDeviceIp(const QString &deviceIp)
{
    return answer<KVPPCResult>(op(__func__), {deviceIp}, [&] {
        // Whether the box reaches the internet is the result's value, 1 or 0. The code stays 0 in
        // both cases, so a caller has to read the value.
        return KVPPCResult{0, m_box->identity().reachesInternet ? 1 : 0};
    });
}

// Tells whether the mapped port leads to something that echoes, by sending a short line and
// waiting for it to come back. It blocks the calling thread for up to about m_probeTimeLimitMs and
// takes m_mutex itself, so callers come without holding it.
qint32 SimPeerEngine::probeTunnel() const
{
    QHostAddress host(QHostAddress::LocalHost);
    quint16 port = 0;
    int limitMs = 0;
    {
        QMutexLocker locker(&m_mutex);
        // An answer set beforehand wins over the real probe: no socket is opened and the port is
        // not looked at.
        if (m_tunnelAnswers)
            return *m_tunnelAnswers ? kTunnelUp : kTunnelDown;
        const QHostAddress device(m_deviceIp);
        if (!device.isNull() && device.isLoopback())
            host = device;
        // Copied out under the lock, so that the slow socket waits below run without it and do not
        // hold up other operations.
        port = m_tcpMappingPort;
        limitMs = m_probeTimeLimitMs;
    }
    // Port 0 means no mapping is set, so there is nothing to connect to.
    if (port == 0)
        return kTunnelDown;
    // The box's private-protocol port answers what it is sent; a tunnel that is closed,
    // broken or leads nowhere does not, within the limit.
    const QDeadlineTimer deadline(limitMs);
    QTcpSocket socket;
    socket.connectToHost(host, port);
    // All the waits share one deadline: with a limit of 300 ms and 120 ms spent connecting, 180 ms
    // are left for the rest. The floor of 1 keeps a negative value, which Qt takes as no time
    // limit, from reaching the wait.
    if (!socket.waitForConnected(int(std::max<qint64>(1, deadline.remainingTime()))))
        return kTunnelDown;
    const QByteArray ping = QByteArrayLiteral("sim-tunnel-probe\n");
    socket.write(ping);
    if (!socket.waitForBytesWritten(int(std::max<qint64>(1, deadline.remainingTime()))))
        return kTunnelDown;
    QByteArray echoed;
    // TCP may deliver the echo in pieces, so reading goes on until as many bytes are in as the 17
    // sent.
    while (echoed.size() < ping.size()) {
        // The expiry is tested as well because of the 1 ms floor: a peer sending single bytes
        // could otherwise keep the loop going past the limit.
        if (deadline.hasExpired() || !socket.waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime()))))
            return kTunnelDown;
        if (!socket.isOpen())
            return kTunnelDown; // the tunnel dropped the connection
        echoed += socket.readAll();
    }
    // Bytes after the echo are tolerated, but a peer that answers with something else counts as
    // down.
    return echoed.startsWith(ping) ? kTunnelUp : kTunnelDown;
}

qint32 SimPeerEngine::ppcDetachTutkConnectState()
{
    return answer<qint32>(op(__func__), {}, [&] { return probeTunnel(); });
}

qint32 SimPeerEngine::ppcDetachTutkConnectStateWithTime(double time)
{
    // The probe's length is still bounded by m_probeTimeLimitMs, whatever time is passed.
    return answer<qint32>(op(__func__), {time}, [&] { return probeTunnel(); });
}

bool SimPeerEngine::ppcDeviceInSameWifiWithDeviceIp(const QString &deviceIp)
{
    return answer<bool>(op(__func__), {deviceIp}, [&] {
        // Read once, so that the address and the network flag compared below come from the same
        // identity.
        const SimBoxState::Identity identity = m_box->identity();
        // The empty test keeps an empty argument from matching a box that has no address. The
        // addresses are compared as text.
        return !deviceIp.isEmpty() && deviceIp == identity.ip && identity.onLocalNetwork;
    });
}

void SimPeerEngine::ppcSetTcpMappingPort(quint16 port)
{
    answer<void>(op(__func__), {port}, [&] {
        QMutexLocker locker(&m_mutex);
        // The next probeTunnel() connects to this port; setting 0 makes it answer kTunnelDown at
        // once, unless an answer was set beforehand.
        m_tcpMappingPort = port;
    });
}

void SimPeerEngine::ppcSetSupportLongConnect(bool support)
{
    answer<void>(op(__func__), {support}, [&] {
        QMutexLocker locker(&m_mutex);
        m_supportLongConnect = support;
    });
}

} // namespace kv::sim
