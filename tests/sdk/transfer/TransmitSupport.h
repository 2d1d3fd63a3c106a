#pragma once

#include "tests/support/BoxWorldFixture.h"

namespace kv::test {

enum class Road { Lan, Tunnel, Gateway };

inline const char *roadName(Road road)
{
    return road == Road::Lan ? "LAN" : road == Road::Tunnel ? "tunnel" : "gateway";
}

// The simulated box as the current box; enter() picks the road by which the transfer calls
// reach it: its own address, a real tunnel, or the cloud gateway of the third REST level.
class TransmitWorldFixture : public BoxWorldFixture
{
protected:
    void TearDown() override
    {
        leave();
        manager()->setUpdatingFW(false);
        BoxWorldFixture::TearDown();
    }

    void enter(Road road)
    {
        manager()->setIsSupportNetworkApi_Three(road == Road::Gateway);
        if (road == Road::Tunnel)
            enterTunnel();
    }
    void leave()
    {
        manager()->setIsSupportNetworkApi_Three(false);
        leaveTunnel();
    }
    QList<kv::sim::HttpRequest> recorded(const QString &marker) { return sent(marker); }
};

} // namespace kv::test
