#pragma once

#include <QHostAddress>
#include <QThread>

#include <atomic>
#include <functional>
#include <vector>

namespace kv::sim {

class SimPortForwardWorker;

// The local end of one simulated tunnel: listeners on 127.0.0.1, each forwarding every
// connection it accepts both ways to its target, on a thread of its own. A forward can be
// told to break after a number of bytes: once that many have crossed (both ways, all
// connections together) every connection is cut, as a tunnel that drops would.
class SimPortForward
{
public:
    struct Target
    {
        QHostAddress host;
        quint16 port = 0;
    };

    SimPortForward();
    ~SimPortForward(); // stops

    SimPortForward(const SimPortForward &) = delete;
    SimPortForward &operator=(const SimPortForward &) = delete;

    // Opens one listener on 127.0.0.1:0 per target; answers their ports in the targets'
    // order, or nothing when a listener cannot be opened. breakAfterBytes < 0: never break.
    std::vector<quint16> start(const std::vector<Target> &targets, qint64 breakAfterBytes);
    // Closes the listeners and every connection; once it returns the ports refuse.
    void stop();
    qint64 bytesForwarded() const { return m_bytes.load(); }
    // The connections it carries now; one whose two ends have closed is no longer among them.
    qsizetype connections() const;

private:
    QThread m_thread;
    SimPortForwardWorker *m_worker = nullptr; // lives on m_thread
    std::atomic<qint64> m_bytes{0};
};

} // namespace kv::sim
