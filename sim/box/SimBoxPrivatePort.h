#pragma once

#include <QHostAddress>
#include <QThread>

namespace kv::sim {

class SimBoxPrivatePortWorker;

// The box's private-protocol port, where a tunnel's tcp port leads. The simulated peer
// engine carries the commands themselves inside the process, so this port only echoes what
// it receives: enough for tests to see the private-protocol road through a tunnel carry
// bytes both ways. It runs on a thread of its own.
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

private:
    QThread m_thread;
    SimBoxPrivatePortWorker *m_worker = nullptr; // lives on m_thread
};

} // namespace kv::sim
