#pragma once

#include "platform/core/Scheduler.h"

#include <QtGlobal>

#include <chrono>
#include <memory>
#include <vector>

class QSocketNotifier;

namespace kv {

// Tells listeners, on the main thread, that the kernel's interfaces, addresses or routes may
// have changed. It listens to the kernel's routing netlink events; where no netlink socket
// can be opened it falls back to asking every poll interval. A burst of kernel events makes
// one call. Main thread only.
class NetworkChangeMonitor
{
public:
    class Listener
    {
    public:
        virtual ~Listener() = default;
        virtual void networkChanged() = 0;
    };

    enum class Mode { Netlink, Poll };

    // The process-wide monitor (netlink where possible, else the configured poll interval).
    static NetworkChangeMonitor &instance();

    // `useNetlink` false forces polling.
    NetworkChangeMonitor(bool useNetlink, std::chrono::milliseconds pollInterval);
    ~NetworkChangeMonitor();
    NetworkChangeMonitor(const NetworkChangeMonitor &) = delete;
    NetworkChangeMonitor &operator=(const NetworkChangeMonitor &) = delete;

    Mode mode() const { return m_mode; }
    // Listeners are held weakly and forgotten once they are gone.
    void addListener(const std::weak_ptr<Listener> &listener);
    // Calls every listener now.
    void notifyListeners();

private:
    bool openNetlink();
    void drainNetlink();

    Mode m_mode = Mode::Poll;
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    TimerHandle m_poll;
    bool m_notifyPosted = false;
    std::shared_ptr<bool> m_alive;
    std::vector<std::weak_ptr<Listener>> m_listeners;
};

} // namespace kv
