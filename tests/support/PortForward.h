#pragma once

#include <QHostAddress>

#include <memory>

namespace kv::test {

// A tunnel's local end for suites that test the tunnel road before a tunnel engine takes
// part: a port of 127.0.0.1 whose connections are carried, byte for byte, to a target
// address and port (the simulated box on 127.0.0.2). It runs on a thread of its own, so it
// forwards while a test waits without an event loop.
class PortForward
{
public:
    PortForward();
    ~PortForward();

    PortForward(const PortForward &) = delete;
    PortForward &operator=(const PortForward &) = delete;

    // Listens on a free port of 127.0.0.1; 0 when it could not.
    quint16 start(const QHostAddress &targetAddress, quint16 targetPort);
    void stop();
    quint16 port() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace kv::test
