#pragma once

#include "platform/core/ReachabilitySource.h"
#include "platform/core/RouteTable.h"

#include <QHostAddress>

#include <functional>
#include <vector>

namespace kv {

class NetworkChangeMonitor;

// Reachability from Linux's own view of its interfaces and routes:
// - the IPv4 or IPv6 any-address (the internet as a whole): Reachable when a default route
//   leaves through an interface that is up, running and not the loopback one;
// - the link-local network 169.254.0.0: Reachable and IsDirect when an interface that is up,
//   running and not the loopback one carries a link-local address (169.254/16 or fe80::/10);
// - any other address: Reachable, IsLocalAddress and IsDirect for the computer's own
//   addresses, Reachable when the kernel has a route to it;
// - a host name: what the first reachable of its resolved addresses gives, 0 when the name
//   does not resolve or nothing is reachable.
// Flags are looked at again on every change the NetworkChangeMonitor reports, and delivered
// only when they differ from the last ones (a host name's first answer is always delivered).
class LinuxReachabilitySource final : public ReachabilitySource
{
public:
    struct InterfaceAddress
    {
        QByteArray name;
        unsigned flags = 0;   // IFF_*
        QHostAddress address; // null for entries without an IP address
    };

    // What the flags are computed from.
    struct View
    {
        std::vector<InterfaceAddress> interfaces;
        RouteTable routes;

        static View read();
    };
    using ViewReader = std::function<View()>;
    // Answers whether the kernel would route a packet to the address.
    using RouteProbe = std::function<bool(const QHostAddress &address)>;

    static LinuxReachabilitySource &instance();

    // A source on its own reader, probe and monitor (tests); the monitor must outlive it.
    LinuxReachabilitySource(ViewReader reader, RouteProbe probe, NetworkChangeMonitor *monitor);
    ~LinuxReachabilitySource() override;

    ReachabilityTargetPtr createWithAddress(const sockaddr *address) override;
    ReachabilityTargetPtr createWithName(const QByteArray &utf8HostName) override;

    static quint32 internetFlags(const View &view);
    static quint32 linkLocalFlags(const View &view);
    static quint32 addressFlags(const View &view, const QHostAddress &address, const RouteProbe &probe);
    // The kernel's route lookup, through an unconnected UDP socket's connect (sends nothing).
    static bool kernelHasRoute(const QHostAddress &address);

    struct Parts;

private:
    LinuxReachabilitySource();
    std::shared_ptr<Parts> m_parts;
};

} // namespace kv
