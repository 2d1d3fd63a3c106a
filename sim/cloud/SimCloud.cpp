#include "sim/cloud/SimCloud.h"

namespace kv::sim {

bool SimCloud::start(const QHostAddress &address, quint16 port)
{
    return m_http.start(address, port);
}

void SimCloud::stop()
{
    m_http.stop();
}

} // namespace kv::sim
