#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <vector>

namespace kv {

// The kernel's main routing table as /proc/net/route (IPv4) and /proc/net/ipv6_route list
// it. Parsing is separate from reading so that fixed texts can stand in for the kernel.
struct RouteTable
{
    // Kernel route flags used here (linux/route.h).
    static constexpr unsigned RouteUp = 0x1;
    static constexpr unsigned RouteGateway = 0x2;
    static constexpr unsigned RouteReject = 0x200;

    struct IPv4Route
    {
        QByteArray interfaceName;
        quint32 destination = 0; // host byte order
        quint32 gateway = 0;     // host byte order
        quint32 mask = 0;        // host byte order
        unsigned flags = 0;
        quint32 metric = 0;
    };

    struct IPv6Route
    {
        QByteArray interfaceName;
        QByteArray destination; // 16 bytes
        int prefixLength = 0;
        QByteArray nextHop;     // 16 bytes
        unsigned flags = 0;
        quint32 metric = 0;
    };

    bool ipv4Readable = false;
    std::vector<IPv4Route> ipv4;
    std::vector<IPv6Route> ipv6;

    // Lines that do not have the kernel's shape are skipped; the header line is one of them.
    static std::vector<IPv4Route> parseIPv4(const QByteArray &text);
    static std::vector<IPv6Route> parseIPv6(const QByteArray &text);
    // Reads both tables now; ipv4Readable is false when /proc/net/route cannot be read.
    static RouteTable read();

    // The first IPv4 default route (destination and mask 0) that has a gateway, or nullptr.
    const IPv4Route *ipv4DefaultGatewayRoute() const;
    // Whether this IPv6 route is a usable default route (::/0, up, not a reject route).
    static bool isIPv6Default(const IPv6Route &route);
};

} // namespace kv
