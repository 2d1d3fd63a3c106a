#pragma once

#include "platform/tunnel/KVTutkEngine.h"
#include "sim/tunnel/SimTutkEngine.h"

#include <memory>

namespace kv::test {

// What the tunnel engine reports, for tests that need tunnels open or closed at given
// ports without forwarding anything.
struct TunnelState
{
    bool isOpenNormalTutk = false;
    bool isOpenFastTutk = false;
    quint16 deviceNormalPort = 0;
    quint16 deviceNormalPort_2 = 0;
    quint16 deviceFastPort = 0;
    quint16 deviceFastPort_2 = 0;
    quint16 tcpNormalPort = 0;
    quint16 tcpFastPort = 0;
};

// Installs one simulated tunnel engine for SDK versions 0 and 1 (unless this one is there
// already) and makes it report the state.
inline void setTunnelState(const TunnelState &state)
{
    static const auto engine = std::make_shared<kv::sim::SimTutkEngine>();
    for (qint32 version : {0, 1}) {
        if (KVTutkEngine::singleEngineWithSDKVersion(version) != engine)
            KVTutkEngine::install(version, engine);
    }
    using Tunnel = kv::sim::SimTutkEngine::Tunnel;
    engine->setState(Tunnel::Normal, {state.isOpenNormalTutk, state.deviceNormalPort, state.deviceNormalPort_2,
                                      state.tcpNormalPort});
    engine->setState(Tunnel::Fast, {state.isOpenFastTutk, state.deviceFastPort, state.deviceFastPort_2,
                                    state.tcpFastPort});
}

} // namespace kv::test
