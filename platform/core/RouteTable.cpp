/*
 * Takes a snapshot of the kernel's IPv4 and IPv6 routes and picks out default routes. read() loads
 * each /proc text, the parsers split it into lines and fields, and a line becomes a route only if
 * the numeric fields it uses have the expected width and form. IPv4 addresses are turned into host
 * order on the way in, so the queries compare plain numbers. Nothing refreshes a table later: a
 * caller who wants the current state calls read() again.
 */
#include "platform/core/RouteTable.h"

#include <QFile>
#include <QList>
#include <QtEndian>

#include <cctype>

namespace kv {

namespace {

// The tables are small; anything far beyond a real table is not read further.
constexpr qint64 kMaxTableBytes = 4 * 1024 * 1024;

bool readFile(const char *path, QByteArray &text)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return false;
    text = file.read(kMaxTableBytes);
    return true;
}

bool hexNumber(const QByteArray &field, int digits, quint32 &value)
{
    if (field.size() != digits)
        return false;
    bool ok = false;
    value = field.toUInt(&ok, 16);
    return ok;
}

bool hexBytes(const QByteArray &field, int bytes, QByteArray &value)
{
    if (field.size() != bytes * 2)
        return false;
    for (char c : field) {
        // fromHex() skips characters that are not hex digits, so they are refused here first;
        // otherwise a damaged field could still yield some bytes.
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    }
    value = QByteArray::fromHex(field);
    return value.size() == bytes;
}

QList<QByteArray> fieldsOf(const QByteArray &line)
{
    QList<QByteArray> fields;
    const QList<QByteArray> parts = line.simplified().split(' ');
    for (const QByteArray &part : parts) {
        if (!part.isEmpty())
            fields.append(part);
    }
    return fields;
}

} // namespace

std::vector<RouteTable::IPv4Route> RouteTable::parseIPv4(const QByteArray &text)
{
    // Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT; the addresses
    // are the network-order value printed as a host-order number.
    std::vector<IPv4Route> routes;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> f = fieldsOf(line);
        // The mask, at index 7, is the last column read, so longer lines are fine and shorter
        // ones, such as the empty piece after the final newline, are dropped.
        if (f.size() < 8)
            continue;
        IPv4Route route;
        quint32 destination = 0, gateway = 0, flags = 0, mask = 0, metric = 0;
        bool metricOk = false;
        metric = f[6].toUInt(&metricOk, 10);
        if (!hexNumber(f[1], 8, destination) || !hexNumber(f[2], 8, gateway) || !hexNumber(f[3], 4, flags)
            || !hexNumber(f[7], 8, mask) || !metricOk || f[0].isEmpty())
            continue;
        route.interfaceName = f[0];
        route.destination = qFromBigEndian(destination);
        route.gateway = qFromBigEndian(gateway);
        route.mask = qFromBigEndian(mask);
        route.flags = flags;
        route.metric = metric;
        routes.push_back(route);
    }
    return routes;
}

std::vector<RouteTable::IPv6Route> RouteTable::parseIPv6(const QByteArray &text)
{
    // destination prefix source source-prefix next-hop metric refcount use flags interface
    std::vector<IPv6Route> routes;
    const QList<QByteArray> lines = text.split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> f = fieldsOf(line);
        if (f.size() < 10)
            continue;
        IPv6Route route;
        quint32 prefix = 0, metric = 0, flags = 0;
        // The prefix length is in hex too: 40 is 64 and 80 is 128, while two digits could reach
        // ff, hence the upper bound.
        if (!hexBytes(f[0], 16, route.destination) || !hexNumber(f[1], 2, prefix) || prefix > 128
            || !hexBytes(f[4], 16, route.nextHop) || !hexNumber(f[5], 8, metric) || !hexNumber(f[8], 8, flags))
            continue;
        route.prefixLength = int(prefix);
        route.metric = metric;
        route.flags = flags;
        route.interfaceName = f[9];
        routes.push_back(route);
    }
    return routes;
}

RouteTable RouteTable::read()
{
    RouteTable table;
    QByteArray text;
    if (readFile("/proc/net/route", text)) {
        table.ipv4Readable = true;
        table.ipv4 = parseIPv4(text);
    }
    if (readFile("/proc/net/ipv6_route", text))
        table.ipv6 = parseIPv6(text);
    return table;
}

const RouteTable::IPv4Route *RouteTable::ipv4DefaultGatewayRoute() const
{
    for (const IPv4Route &route : ipv4) {
        if (route.destination == 0 && route.mask == 0 && (route.flags & RouteGateway) && (route.flags & RouteUp)
            && !(route.flags & RouteReject))
            return &route;
    }
    return nullptr;
}

bool RouteTable::isIPv6Default(const IPv6Route &route)
{
    return route.prefixLength == 0 && (route.flags & RouteUp) && !(route.flags & RouteReject);
}

} // namespace kv
