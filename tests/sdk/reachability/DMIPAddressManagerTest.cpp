/*
 * Checks the address lookups of DMIPAddressManager against made-up interfaces and routes instead
 * of the machine's own. A Fixture describes the interface list, the details behind the names and
 * the default route; FixtureSource makes itself the current NetworkInterfaceSource while it lives
 * and answers from that fixture. The tests fill a fixture, build the source and only then call the
 * static lookups, which take no source argument and depend on the one installed at that moment.
 * The local address test also goes through the shared KVConfig.
 */
#include "config/KVConfig.h"
#include "platform/core/NetworkInterfaceSource.h"
#include "sdk/reachability/DMIPAddressManager.h"
#include "tests/support/ReachabilityFakes.h"

#include <gtest/gtest.h>

#include <QHash>

#include <cerrno>
#include <optional>

#include <net/if.h>
#include <sys/socket.h>

namespace {

using kv::NetworkInterfaceSource;
using Gateway = NetworkInterfaceSource::Gateway;

constexpr unsigned kUp = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

// Interface details as a fixture gives them; a name without details has gone away since it
// was listed.
struct Details
{
    unsigned flags = 0;
    // Without a value the interface still has flags, but asking for its broadcast address fails
    // with EADDRNOTAVAIL.
    std::optional<QString> broadcast;
};

// The test tables fill this by position, as in {false, true, {}, {}, via10}, so a new or moved
// member changes the meaning of the rows. The two failure flags come first and the gateway last.
struct Fixture
{
    bool controlFails = false;
    bool listFails = false;
    std::vector<NetworkInterfaceSource::Entry> entries;
    QHash<QByteArray, Details> details;
    Gateway gateway;
};

// Serves one fixture as the current source. The destructor sets the current source to null rather
// than back to an earlier one, so two of these must not overlap: the end of the inner one would
// leave the outer one uninstalled.
class FixtureSource final : public NetworkInterfaceSource
{
public:
    explicit FixtureSource(Fixture fixture) : m_fixture(std::move(fixture)) { setCurrent(this); }
    ~FixtureSource() override { setCurrent(nullptr); }

    std::unique_ptr<Control> openControl(int &error) override
    {
        if (m_fixture.controlFails) {
            error = EMFILE;
            return nullptr;
        }
        // The control keeps a reference to m_fixture, not a copy, so it must be gone before this
        // source is.
        return std::make_unique<FixtureControl>(m_fixture);
    }

    bool interfaces(std::vector<Entry> &entries, int &error) override
    {
        if (m_fixture.listFails) {
            error = EINVAL;
            return false;
        }
        entries = m_fixture.entries;
        return true;
    }

    Gateway defaultGateway() override { return m_fixture.gateway; }

private:
    class FixtureControl final : public Control
    {
    public:
        explicit FixtureControl(const Fixture &fixture) : m_fixture(fixture) {}
        bool flags(const QByteArray &name, unsigned &flags, int &error) override
        {
            if (!m_fixture.details.contains(name)) {
                error = ENODEV;
                return false;
            }
            flags = m_fixture.details.value(name).flags;
            return true;
        }
        bool broadcastAddress(const QByteArray &name, QHostAddress &address, int &error) override
        {
            const auto it = m_fixture.details.constFind(name);
            if (it == m_fixture.details.constEnd() || !it->broadcast) {
                error = EADDRNOTAVAIL;
                return false;
            }
            address = QHostAddress(*it->broadcast);
            return true;
        }

    private:
        const Fixture &m_fixture;
    };

    Fixture m_fixture;
};

NetworkInterfaceSource::Entry ipv4(const char *name, const char *address)
{
    return {QByteArray(name), AF_INET, QHostAddress(QString::fromLatin1(address))};
}
NetworkInterfaceSource::Entry ipv6(const char *name, const char *address)
{
    return {QByteArray(name), AF_INET6, QHostAddress(QString::fromLatin1(address))};
}
NetworkInterfaceSource::Entry link(const char *name)
{
    // A link-level entry has no IP address. Some rows list such an entry ahead of the IPv4 one of
    // the same name, to check that a lookup goes by family and not by the first entry it meets.
    return {QByteArray(name), AF_PACKET, QHostAddress()};
}
Gateway gatewayVia(const char *address, const char *interfaceName)
{
    Gateway gateway;
    gateway.status = Gateway::Status::Found;
    gateway.address = QHostAddress(QString::fromLatin1(address));
    gateway.interfaceName = interfaceName;
    return gateway;
}
Gateway gatewayStatus(Gateway::Status status)
{
    Gateway gateway;
    gateway.status = status;
    return gateway;
}

TEST(AddressLookupTest, BroadcastAddressOfTheFirstUpInterfaceOrTheGatewayNetwork)
{
    struct Case
    {
        const char *what;
        Fixture fixture;
        // Null and empty differ here: null is expected when no control socket opens, empty when
        // neither an interface nor a default route gives an address.
        QString broadcast; // getGatewayIPAddress
        QString gateway;   // nextGetGatewayIPAddress
    };
    const Gateway via10 = gatewayVia("10.0.0.1", "eth0");
    const std::vector<Case> cases = {
        {"first up interface, though it is no gateway",
         {false, false,
          {link("lo"), link("en0"), ipv4("lo", "127.0.0.1"), ipv6("en0", "fe80::1"), ipv4("en0", "192.168.1.20"),
           ipv4("en1", "10.0.0.7")},
          {{"lo", {kLoopback, {}}}, {"en0", {kUp, QStringLiteral("192.168.1.255")}}, {"en1", {kUp, QStringLiteral("10.0.0.255")}}},
          via10},
         QStringLiteral("192.168.1.255"), QStringLiteral("10.0.0.1")},
        {"down interface passed over",
         {false, false, {ipv4("en0", "192.168.1.20"), ipv4("en1", "10.0.0.7")},
          {{"en0", {IFF_BROADCAST, QStringLiteral("192.168.1.255")}}, {"en1", {kUp, QStringLiteral("10.0.0.255")}}},
          via10},
         QStringLiteral("10.0.0.255"), QStringLiteral("10.0.0.1")},
        {"an alias counts as its base interface",
         {false, false, {ipv4("en0", "192.168.1.20"), ipv4("en0:1", "172.16.0.9")},
          {{"en0", {kUp, {}}}, {"en0:1", {kUp, QStringLiteral("172.16.255.255")}}},
          gatewayVia("192.168.3.1", "en0")},
         QStringLiteral("192.168.3.255"), QStringLiteral("192.168.3.1")},
        {"a repeated name is passed over",
         {false, false, {ipv4("en0", "192.168.1.20"), ipv4("en0", "192.168.1.21")},
          {{"en0", {IFF_BROADCAST, QStringLiteral("192.168.1.255")}}},
          via10},
         QStringLiteral("10.0.0.255"), QStringLiteral("10.0.0.1")},
        {"no usable interface, default route through 10.0.0.1",
         {false, false, {ipv4("lo", "127.0.0.1")}, {{"lo", {kLoopback, {}}}}, via10},
         QStringLiteral("10.0.0.255"), QStringLiteral("10.0.0.1")},
        {"no usable interface and no default route",
         {false, false, {ipv4("lo", "127.0.0.1")}, {{"lo", {kLoopback, {}}}}, gatewayStatus(Gateway::Status::NoDefault)},
         QStringLiteral(""), QString()},
        {"empty routing table",
         {false, false, {}, {}, gatewayStatus(Gateway::Status::Empty)}, QStringLiteral(""), QString()},
        {"routing table unreadable",
         {false, false, {}, {}, gatewayStatus(Gateway::Status::Unreadable)},
         QStringLiteral("192.168.0.255"), QStringLiteral("192.168.0.1")},
        {"interface list unreadable",
         {false, true, {}, {}, via10}, QStringLiteral("10.0.0.255"), QStringLiteral("10.0.0.1")},
        {"no control socket",
         {true, false, {ipv4("en0", "192.168.1.20")}, {{"en0", {kUp, QStringLiteral("192.168.1.255")}}}, via10},
         QString(), QStringLiteral("10.0.0.1")},
        // The list is a snapshot: en0 went away before its flags were read, en1 lost its
        // address before its broadcast address was read; both are passed over.
        {"interfaces change while the list is read",
         {false, false, {ipv4("en0", "192.168.1.20"), ipv4("en1", "10.1.0.7"), ipv4("en2", "10.2.0.7")},
          {{"en1", {kUp, {}}}, {"en2", {kUp, QStringLiteral("10.2.255.255")}}},
          via10},
         QStringLiteral("10.2.255.255"), QStringLiteral("10.0.0.1")},
        {"entries with odd names",
         {false, false, {ipv4("", "10.9.0.1"), ipv4(":0", "10.9.0.2"), ipv4("averyveryverylonginterfacename", "10.9.0.3")},
          {{"", {kUp, QStringLiteral("10.9.255.255")}}, {":0", {kUp, QStringLiteral("10.9.255.254")}}},
          gatewayStatus(Gateway::Status::NoDefault)},
         QStringLiteral(""), QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSource source(c.fixture);
        const QString broadcast = DMIPAddressManager::getGatewayIPAddress();
        EXPECT_EQ(broadcast, c.broadcast);
        // QString compares a null string equal to an empty one, so the check above cannot tell
        // QString() from an empty literal.
        EXPECT_EQ(broadcast.isNull(), c.broadcast.isNull());
        const QString gateway = DMIPAddressManager::nextGetGatewayIPAddress();
        EXPECT_EQ(gateway, c.gateway);
        EXPECT_EQ(gateway.isNull(), c.gateway.isNull());
    }
}

TEST(AddressLookupTest, LogsTheAnswers)
{
    Fixture fixture{false, false, {ipv4("en0", "192.168.1.20")},
                    {{"en0", {kUp, QStringLiteral("192.168.1.255")}}}, gatewayVia("192.168.1.1", "en0")};
    FixtureSource source(fixture);
    kv::test::LogCapture log;
    DMIPAddressManager::getGatewayIPAddress();
    DMIPAddressManager::nextGetGatewayIPAddress();
    // The first text carries the broadcast address, the second the gateway address. The fixture's
    // two values differ in the last octet, 255 against 1, so a mix-up of the two lookups would
    // show.
    EXPECT_TRUE(log.containsText(QStringLiteral("网关地址 : 192.168.1.255")));
    EXPECT_TRUE(log.containsText(QStringLiteral("\naddress192.168.1.1")));
}

TEST(AddressLookupTest, LocalAddressOfTheConfiguredOrDefaultRouteInterface)
{
    struct Case
    {
        const char *what;
        QString setting;
        std::vector<NetworkInterfaceSource::Entry> entries;
        Gateway gateway;
        QString expected;
    };
    const std::vector<NetworkInterfaceSource::Entry> several = {
        link("eth0"), ipv4("lo", "127.0.0.1"), ipv4("eth0", "192.168.1.20"), ipv4("eth0:1", "192.168.1.99"),
        ipv6("eth0", "fd00::2"), ipv4("eth0", "192.168.1.21"), ipv4("wlan0", "10.0.0.7")};
    const std::vector<Case> cases = {
        {"the last IPv4 address of the named interface", QStringLiteral("eth0"), several,
         gatewayVia("10.0.0.1", "wlan0"), QStringLiteral("192.168.1.21")},
        {"default: the interface of the default route", QString(), several, gatewayVia("10.0.0.1", "wlan0"),
         QStringLiteral("10.0.0.7")},
        {"an alias is an interface of its own", QStringLiteral("eth0:1"), several, gatewayVia("10.0.0.1", "wlan0"),
         QStringLiteral("192.168.1.99")},
        {"no default route", QString(), several, gatewayStatus(Gateway::Status::NoDefault), QStringLiteral("127.0.0.1")},
        {"interface without IPv4", QStringLiteral("eth0"), {link("eth0"), ipv6("eth0", "fd00::2")},
         gatewayStatus(Gateway::Status::Unreadable), QStringLiteral("127.0.0.1")},
        {"unknown interface", QStringLiteral("en0"), several, gatewayVia("10.0.0.1", "wlan0"), QStringLiteral("127.0.0.1")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FixtureSource source(Fixture{false, false, c.entries, {}, c.gateway});
        KVConfig::instance().setValue(QStringLiteral("network/localInterface"), c.setting);
        EXPECT_EQ(DMIPAddressManager::localIP(), c.expected);
    }
    // The configuration is shared by the whole process; without the reset the last row's en0 would
    // stay set for later tests.
    KVConfig::instance().reset();
}

} // namespace
