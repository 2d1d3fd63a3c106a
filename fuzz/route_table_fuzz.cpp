// Feeds arbitrary texts to the routing-table reader, as /proc/net/route and
// /proc/net/ipv6_route would hold them: nothing may crash or read out of bounds, and every
// route it accepts has the kernel's shape.

#include "platform/core/RouteTable.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    kv::RouteTable table;
    table.ipv4Readable = true;
    table.ipv4 = kv::RouteTable::parseIPv4(text);
    table.ipv6 = kv::RouteTable::parseIPv6(text);
    if (const kv::RouteTable::IPv4Route *route = table.ipv4DefaultGatewayRoute()) {
        if (route->destination != 0 || route->mask != 0 || !(route->flags & kv::RouteTable::RouteGateway))
            std::abort();
    }
    for (const kv::RouteTable::IPv6Route &route : table.ipv6) {
        if (route.destination.size() != 16 || route.nextHop.size() != 16 || route.prefixLength < 0
            || route.prefixLength > 128)
            std::abort();
        (void)kv::RouteTable::isIPv6Default(route);
    }
    return 0;
}
