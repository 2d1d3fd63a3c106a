#pragma once

#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/WorldFixture.h"

#include <QString>

#include <memory>
#include <optional>

namespace kv::test {

// The three roads from the kit to the world's box.
enum class Road { Lan, Tunnel, Gateway };
const char *roadName(Road road);

// A world whose box is the device manager's current box, signed in to the cloud with
// accessToken, and the means to put the kit on one road to it:
//  - local network: the box on 127.0.0.2 at its REST port, and a simulated tunnel engine
//    that leads "SIMTUNNEL" (the identifier on the box record) to the box, so that a route
//    switch, which reaches a box without the gateway only through its tunnel, opens it;
//  - tunnel: the same with the local network closed (REST port 1) and the normal tunnel open;
//  - gateway: the cloud's gateway.
// Everything is put back afterwards, the kit's process-wide state included.
class BoxRoadsFixture : public WorldFixture
{
protected:
    void SetUp() override;
    void TearDown() override;

    void enter(Road road);
    void leave();

    // The last request whose path and query hold the marker, on the box or the cloud.
    std::optional<kv::sim::HttpRequest> recorded(const QString &marker);

    // The SDK variant the test runs as (its device manager); set before SetUp.
    qint32 sdkVersion = 0;
    QString accessToken = QStringLiteral("tok+1&x");
    std::shared_ptr<kv::sim::SimTutkEngine> m_tunnels;

private:
    // The kit variant and environment the process ran as before the test: the client sets
    // its own once for the whole process, and a later test of the client must find them.
    std::optional<quint32> m_foundSdkVersion;
    quint32 m_foundEnvironment = 0;
};

} // namespace kv::test
