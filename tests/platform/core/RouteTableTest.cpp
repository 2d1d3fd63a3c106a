/*
 * Feeds fixed route table text to the parsers of RouteTable and checks the routes that come back,
 * then reads the tables of the machine running the test. The parsed IPv4 routes are also put into
 * a RouteTable by hand, so the choice of default gateway is tested on known rows. Both samples mix
 * good rows with malformed ones, and the expected counts show how many must survive.
 */
#include "platform/core/RouteTable.h"

#include <QHostAddress>

#include <gtest/gtest.h>

namespace {

using kv::RouteTable;

const QByteArray kIPv4Table =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
    "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
    "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
    "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
    "short\t00000000\n"
    "bad\tXYZ00000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
    "wide\t000000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n";

// Addresses here are in plain byte order, and the prefix length is hex, so 40 means 64. The last
// two rows must be dropped: zz is not hex, and 99 is 153, more than the 128 bits of an address.
const QByteArray kIPv6Table =
    "fd000000000000000000000000000000 40 00000000000000000000000000000000 00 00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 fd000000000000000000000000000001 00000400 00000001 00000000 00000003     eth0\n"
    "00000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n"
    "zz000000000000000000000000000000 00 00000000000000000000000000000000 00 00000000000000000000000000000000 00000000 00000001 00000000 00000001     eth9\n"
    "00000000000000000000000000000000 99 00000000000000000000000000000000 00 00000000000000000000000000000000 00000000 00000001 00000000 00000001     eth9\n";

TEST(RouteTableTest, ParsesTheKernelsIPv4TableAndSkipsMalformedLines)
{
    const auto routes = RouteTable::parseIPv4(kIPv4Table);
    ASSERT_EQ(routes.size(), 4u);
    EXPECT_EQ(routes[0].interfaceName, QByteArray("eth1"));
    EXPECT_EQ(QHostAddress(routes[0].destination), QHostAddress(QStringLiteral("192.168.0.0")));
    EXPECT_EQ(QHostAddress(routes[0].mask), QHostAddress(QStringLiteral("255.255.255.0")));
    EXPECT_EQ(QHostAddress(routes[1].gateway), QHostAddress(QStringLiteral("192.0.2.1")));
    EXPECT_EQ(routes[1].metric, 100u);

    RouteTable table;
    table.ipv4 = routes;
    const RouteTable::IPv4Route *route = table.ipv4DefaultGatewayRoute();
    ASSERT_TRUE(route);
    EXPECT_EQ(route->interfaceName, QByteArray("eth0")); // the first default route in table order
    EXPECT_EQ(QHostAddress(route->gateway), QHostAddress(QStringLiteral("192.0.2.1")));

    // Cutting the text before the first default route leaves only the header and the eth1 row.
    table.ipv4 = RouteTable::parseIPv4(kIPv4Table.left(kIPv4Table.indexOf("eth0\t00000000")));
    EXPECT_FALSE(table.ipv4DefaultGatewayRoute());
    EXPECT_TRUE(RouteTable::parseIPv4(QByteArray()).empty());
    EXPECT_TRUE(RouteTable::parseIPv4(QByteArray(1000, '\t')).empty());
}

TEST(RouteTableTest, ParsesTheKernelsIPv6Table)
{
    const auto routes = RouteTable::parseIPv6(kIPv6Table);
    ASSERT_EQ(routes.size(), 3u);
    EXPECT_EQ(routes[0].prefixLength, 64);
    EXPECT_FALSE(RouteTable::isIPv6Default(routes[0]));
    EXPECT_TRUE(RouteTable::isIPv6Default(routes[1]));
    EXPECT_EQ(routes[1].interfaceName, QByteArray("eth0"));
    EXPECT_EQ(routes[1].nextHop.size(), 16);
    EXPECT_FALSE(RouteTable::isIPv6Default(routes[2])) << "the unreachable default route on lo";
}

TEST(RouteTableTest, ReadsThisMachinesTables)
{
    const RouteTable table = RouteTable::read();
    // Only readability is checked, since the routes themselves differ between machines.
    EXPECT_TRUE(table.ipv4Readable);
}

} // namespace
