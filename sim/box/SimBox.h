#pragma once

#include "sim/common/SimHttpServer.h"

#include <QString>

namespace kv::sim {

// The simulated storage box: its REST interface over HTTP, serving a real folder on disk
// as the box's storage. The box answers on the address and port it is started on; the
// client reaches it there directly, through a tunnel's local port or through the cloud
// gateway.
class SimBox
{
public:
    explicit SimBox(QString storageRoot);

    bool start(const QHostAddress &address = QHostAddress::LocalHost, quint16 port = 0);
    void stop();

    SimHttpServer &http() { return m_http; }
    const QString &storageRoot() const { return m_storageRoot; }

private:
    QString m_storageRoot;
    SimHttpServer m_http;
};

} // namespace kv::sim
