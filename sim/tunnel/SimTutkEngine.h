#pragma once

#include "platform/tunnel/KVTutkEngine.h"
#include "sim/common/SimTestControl.h"
#include "sim/tunnel/SimPortForward.h"

#include <QHash>
#include <QHostAddress>
#include <QMutex>

#include <memory>

namespace kv::sim {

// The simulated tunnel engine. A tunnel to a known identifier is a real port forward on
// 127.0.0.1: its REST port and the "_2" twin lead to the box's REST port, its tcp port to
// the box's private-protocol port. An unknown or empty identifier, or an open the test made
// fail, answers NO and reports a text through the open-error block, as the engine does.
//
// Tests also set a tunnel's state and ports without any forward, make an open fail, hold
// it (block / release), break a tunnel after some bytes, and count calls.
class SimTutkEngine : public KVTutkEngine, public SimTestControl
{
public:
    enum class Tunnel { Normal, Fast };

    // Where the tunnels of one box lead.
    struct Box
    {
        QHostAddress host = QHostAddress(QHostAddress::LocalHost);
        quint16 restPort = 0;
        quint16 privatePort = 0;
    };

    // A tunnel's state as the engine reports it.
    struct State
    {
        bool open = false;
        qint32 devicePort = 0;
        qint32 devicePort_2 = 0;
        qint32 tcpPort = 0;
    };

    SimTutkEngine();
    ~SimTutkEngine() override; // closes the tunnels

    // The boxes reachable through tunnels, by tunnel identifier.
    void addBox(const QString &p2pUUID, const Box &box);
    void removeBox(const QString &p2pUUID);

    // The next opens of the operation ("dmKalayStartNormalTunnelWithP2PUUID" or the fast
    // one) answer NO and report `text`, until the script is cleared.
    void failOpens(const QString &operation, const QString &text);
    // Connections through a tunnel opened from now on are cut once `bytes` have crossed;
    // negative: never.
    void breakAfter(Tunnel tunnel, qint64 bytes);
    // Sets what the engine reports for a tunnel, closing any forward it had.
    void setState(Tunnel tunnel, const State &state);
    State state(Tunnel tunnel) const;
    bool isVirtualNas() const;
    bool logEnabled() const;

    // ---- KVTutkEngine
    void setDefaultValue() override;
    void setIsVirtualNas(bool isVirtualNas) override;
    bool dmKalayStartFastTunnelWithP2PUUID(const QString &p2pUUID) override;
    bool dmKalayStartNormalTunnelWithP2PUUID(const QString &p2pUUID) override;
    void dmKalayStopFastTunnel() override;
    void dmKalayStopNormalTunnel() override;
    bool isOpenFastTutk() const override;
    bool isOpenNormalTutk() const override;
    qint32 deviceNormalPort() const override;
    qint32 deviceNormalPort_2() const override;
    qint32 deviceFastPort() const override;
    qint32 deviceFastPort_2() const override;
    qint32 tcpNormalPort() const override;
    qint32 tcpFastPort() const override;
    qint32 tutkNormalGSID() const override;
    qint32 tutkFastGSID() const override;
    QString tutkModelWithGSID(qint32 gsid) const override;
    void destoryTutkAgent() override;
    void setEnableTutkLog(bool enable) override;

private:
    struct Slot
    {
        State state;
        qint32 gsid = -1;
        qint64 breakAfter = -1;
        std::unique_ptr<SimPortForward> forward;
    };

    bool start(Tunnel tunnel, const QString &p2pUUID);
    void stop(Tunnel tunnel);
    Slot &slot(Tunnel tunnel) { return tunnel == Tunnel::Normal ? m_normal : m_fast; }
    const Slot &slot(Tunnel tunnel) const { return tunnel == Tunnel::Normal ? m_normal : m_fast; }

    QMutex m_tunnelMutex;   // one start, stop or state change at a time
    mutable QMutex m_mutex; // guards everything below; never held while a forward starts or stops
    QHash<QString, Box> m_boxes;
    Slot m_normal;
    Slot m_fast;
    qint32 m_nextGsid = 0;
    bool m_isVirtualNas = false;
    bool m_logEnabled = false;
};

} // namespace kv::sim
