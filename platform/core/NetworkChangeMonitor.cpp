/*
 * Turns kernel link, address and route events into a plain "something changed" call to listeners,
 * or calls them at a fixed interval when netlink is not used or cannot be opened. Netlink events
 * wake a notifier, which empties the socket and posts a single notification to the main queue.
 * Listeners are held weakly and pruned on each round.
 */
#include "platform/core/NetworkChangeMonitor.h"

#include "config/KVConfig.h"
#include "platform/core/MainQueue.h"

#include <QSocketNotifier>

#include <cerrno>

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

NetworkChangeMonitor &NetworkChangeMonitor::instance()
{
    // The setting is in seconds: the default 2.0 becomes 2000 ms. It matters only if netlink
    // cannot be opened.
    static NetworkChangeMonitor monitor(
        true, std::chrono::milliseconds(qint64(
                  1000 * KVConfig::instance().number(QStringLiteral("network/reachabilityPollInterval"), 2.0))));
    return monitor;
}

NetworkChangeMonitor::NetworkChangeMonitor(bool useNetlink, std::chrono::milliseconds pollInterval)
    : m_alive(std::make_shared<bool>(true))
{
    if (useNetlink && openNetlink()) {
        m_mode = Mode::Netlink;
        return;
    }
    m_mode = Mode::Poll;
    if (pollInterval.count() <= 0)
        pollInterval = std::chrono::milliseconds(2000);
    m_poll = Timers::every(pollInterval, [this] { notifyListeners(); });
}

NetworkChangeMonitor::~NetworkChangeMonitor()
{
    *m_alive = false;
    m_poll.cancel();
    // The notifier watches the descriptor, so it goes before the descriptor is closed. Work
    // already posted sees the cleared alive flag and returns without touching this object.
    m_notifier.reset();
    if (m_fd >= 0)
        ::close(m_fd);
}

bool NetworkChangeMonitor::openNetlink()
{
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return false;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_IFADDR | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
        ::close(fd);
        return false;
    }
    m_fd = fd;
    m_notifier = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] { drainNetlink(); });
    return true;
}

void NetworkChangeMonitor::drainNetlink()
{
    // The messages themselves are not needed: any of them means "look again". An overflow
    // (ENOBUFS) means events were lost, which calls for a look just the same.
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && errno == ENOBUFS)
            continue;
        // The socket does not block, so an emptied queue returns -1 and ends the loop.
        if (got <= 0)
            break;
    }
    // A burst of events read in several rounds shares one pending notification.
    if (m_notifyPosted)
        return;
    m_notifyPosted = true;
    MainQueue::post([this, alive = m_alive] {
        if (!*alive)
            return;
        // Cleared before the listeners run, so a change arriving during their work can post
        // another round.
        m_notifyPosted = false;
        notifyListeners();
    });
}

// Duplicates are not filtered, so a listener added twice is called twice. The list has no lock and
// must be used from one thread.
void NetworkChangeMonitor::addListener(const std::weak_ptr<Listener> &listener)
{
    m_listeners.push_back(listener);
}

void NetworkChangeMonitor::notifyListeners()
{
    // Strong references keep the listeners alive through the calls, and looping over this separate
    // list lets a listener add another one meanwhile.
    std::vector<std::shared_ptr<Listener>> live;
    std::vector<std::weak_ptr<Listener>> kept;
    for (const auto &weak : m_listeners) {
        if (auto listener = weak.lock()) {
            live.push_back(listener);
            kept.push_back(weak);
        }
    }
    m_listeners = std::move(kept);
    for (const auto &listener : live)
        listener->networkChanged();
}

} // namespace kv
