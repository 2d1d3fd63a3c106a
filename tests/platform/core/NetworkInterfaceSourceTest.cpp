#include "platform/core/NetworkInterfaceSource.h"
#include "platform/core/RouteTable.h"

#include <gtest/gtest.h>

#include <cerrno>

#include <net/if.h>
#include <sys/socket.h>

namespace {

using kv::NetworkInterfaceSource;

TEST(NetworkInterfaceSourceTest, ListsThisMachinesInterfacesAndReadsTheirDetailsLive)
{
    NetworkInterfaceSource &source = NetworkInterfaceSource::current();
    std::vector<NetworkInterfaceSource::Entry> entries;
    int error = 0;
    ASSERT_TRUE(source.interfaces(entries, error)) << std::strerror(error);
    const bool loopbackListed = std::any_of(entries.begin(), entries.end(), [](const auto &e) {
        return e.name == "lo" && e.family == AF_INET && e.address == QHostAddress(QHostAddress::LocalHost);
    });
    EXPECT_TRUE(loopbackListed);

    const auto control = source.openControl(error);
    ASSERT_TRUE(control) << std::strerror(error);
    unsigned flags = 0;
    ASSERT_TRUE(control->flags("lo", flags, error));
    EXPECT_TRUE(flags & IFF_UP);
    EXPECT_TRUE(flags & IFF_LOOPBACK);
    // The loopback interface has no broadcast address.
    QHostAddress broadcast;
    EXPECT_FALSE(control->broadcastAddress("lo", broadcast, error));

    // An interface that does not exist (or no longer does), and names no interface can have.
    for (const QByteArray &name : {QByteArray("kvgone0"), QByteArray(), QByteArray("averyveryverylongname"), QByteArray("a\0b", 3)}) {
        error = 0;
        EXPECT_FALSE(control->flags(name, flags, error)) << name.toStdString();
        EXPECT_NE(error, 0);
        EXPECT_FALSE(control->broadcastAddress(name, broadcast, error));
    }

    // Every up interface with a broadcast flag answers a broadcast address.
    for (const auto &e : entries) {
        if (e.family != AF_INET || !control->flags(e.name, flags, error) || !(flags & IFF_BROADCAST))
            continue;
        EXPECT_TRUE(control->broadcastAddress(e.name, broadcast, error)) << e.name.toStdString();
        EXPECT_EQ(broadcast.protocol(), QAbstractSocket::IPv4Protocol);
    }
}

TEST(NetworkInterfaceSourceTest, DefaultGatewayComesFromTheRoutingTable)
{
    const NetworkInterfaceSource::Gateway gateway = NetworkInterfaceSource::current().defaultGateway();
    const kv::RouteTable table = kv::RouteTable::read();
    if (const kv::RouteTable::IPv4Route *route = table.ipv4DefaultGatewayRoute()) {
        EXPECT_EQ(gateway.status, NetworkInterfaceSource::Gateway::Status::Found);
        EXPECT_EQ(gateway.address, QHostAddress(route->gateway));
        EXPECT_EQ(gateway.interfaceName, route->interfaceName);
    } else {
        EXPECT_NE(gateway.status, NetworkInterfaceSource::Gateway::Status::Found);
    }
}

} // namespace
