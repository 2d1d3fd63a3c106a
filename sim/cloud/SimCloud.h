#pragma once

#include "sim/common/SimHttpServer.h"

namespace kv::sim {

// The simulated cloud: account, binding, message, share and update services and the
// gateway to the box, all on one HTTP server.
class SimCloud
{
public:
    SimCloud() = default;

    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void stop();

    SimHttpServer &http() { return m_http; }

private:
    SimHttpServer m_http;
};

} // namespace kv::sim
