#pragma once

#include "sim/box/SimBoxTransferConnection.h"

#include <QHostAddress>
#include <QThread>

namespace kv::sim {

class SimBoxPrivatePortWorker;

// The box's private-protocol port, where a tunnel's tcp port leads. The simulated peer
// engine carries the commands themselves inside the process, so this port echoes what it
// receives, enough for tests to see the private-protocol road carry bytes both ways; a
// connection that opens with a transfer request instead carries transfer data to and from
// the box's storage (SimBoxTransferConnection). It runs on a thread of its own.
class SimBoxPrivatePort
{
public:
    SimBoxPrivatePort();
    ~SimBoxPrivatePort();

    SimBoxPrivatePort(const SimBoxPrivatePort &) = delete;
    SimBoxPrivatePort &operator=(const SimBoxPrivatePort &) = delete;

    bool start(const QHostAddress &address, quint16 port = 0);
    void stop();
    quint16 port() const;
    // Where transfer data is read and written, and the token its requests must carry;
    // without it every connection is echoed.
    void setStorage(SimBoxTransferConnection::Storage storage);

private:
    QThread m_thread;
    SimBoxPrivatePortWorker *m_worker = nullptr; // lives on m_thread
};

} // namespace kv::sim
