/*
 * Checks how reachability flags are worked out from a snapshot of interfaces and routes, and when
 * changes in them are delivered. The flag tests feed fixed views to static functions. The change
 * tests share a fixture in which a fake clock drives a polling monitor, the source reads the view
 * again, and the target hands its callback to an executor whose queue the test runs by hand; a
 * target must be scheduled before it delivers. The last tests touch the running kernel, so they
 * allow for different machines.
 */
#include "platform/core/LinuxReachabilitySource.h"
#include "platform/core/MainQueue.h"
#include "platform/core/NameResolver.h"
#include "platform/core/NetworkChangeMonitor.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"

#include <QHash>

#include <gtest/gtest.h>

#include <deque>

#include <net/if.h>
#include <netinet/in.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using kv::LinuxReachabilitySource;
using View = LinuxReachabilitySource::View;
namespace Flag = kv::ReachabilityFlag;

// Up and running together mean usable; the cases below drop one or both to model a missing carrier
// or a down link.
constexpr unsigned kActive = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
constexpr unsigned kLoopback = IFF_UP | IFF_RUNNING | IFF_LOOPBACK;

LinuxReachabilitySource::InterfaceAddress entry(const char *name, unsigned flags, const char *address = nullptr)
{
    return {QByteArray(name), flags, address ? QHostAddress(QString::fromLatin1(address)) : QHostAddress()};
}

kv::RouteTable::IPv4Route ipv4Default(const char *interfaceName)
{
    kv::RouteTable::IPv4Route route;
    route.interfaceName = interfaceName;
    route.gateway = 0xC0000201;
    route.flags = kv::RouteTable::RouteUp | kv::RouteTable::RouteGateway;
    return route;
}

kv::RouteTable::IPv6Route ipv6Default(const char *interfaceName, unsigned flags)
{
    kv::RouteTable::IPv6Route route;
    route.interfaceName = interfaceName;
    route.destination = QByteArray(16, '\0');
    route.nextHop = QByteArray(16, '\0');
    route.flags = flags;
    return route;
}

View view(std::vector<LinuxReachabilitySource::InterfaceAddress> interfaces,
          std::vector<kv::RouteTable::IPv4Route> ipv4 = {}, std::vector<kv::RouteTable::IPv6Route> ipv6 = {})
{
    View v;
    v.interfaces = std::move(interfaces);
    v.routes.ipv4Readable = true;
    v.routes.ipv4 = std::move(ipv4);
    v.routes.ipv6 = std::move(ipv6);
    return v;
}

TEST(LinuxReachabilityTest, FlagsFromTheKernelsView)
{
    const auto lo = entry("lo", kLoopback, "127.0.0.1");
    const auto eth0 = entry("eth0", kActive, "192.0.2.2");
    const auto eth0Down = entry("eth0", IFF_BROADCAST, "192.0.2.2");
    const auto eth0NoCarrier = entry("eth0", IFF_UP | IFF_BROADCAST, "192.0.2.2");
    struct Case
    {
        const char *what;
        View v;
        quint32 internet;
        quint32 linkLocal;
    };
    const std::vector<Case> cases = {
        {"default route through an active interface", view({lo, eth0}, {ipv4Default("eth0")}), Flag::Reachable, 0},
        {"default route through a down interface", view({lo, eth0Down}, {ipv4Default("eth0")}), 0, 0},
        {"default route through an interface without carrier", view({eth0NoCarrier}, {ipv4Default("eth0")}), 0, 0},
        {"default route through the loopback interface", view({lo}, {ipv4Default("lo")}), 0, 0},
        {"default route through an unknown interface", view({lo}, {ipv4Default("ppp9")}), 0, 0},
        {"no default route", view({lo, eth0}), 0, 0},
        {"IPv6 default route only", view({lo, eth0, entry("eth0", kActive, "fe80::1")}, {}, {ipv6Default("eth0", 0x3)}),
         Flag::Reachable, Flag::Reachable | Flag::IsDirect},
        {"unreachable IPv6 default route on lo", view({lo, eth0}, {}, {ipv6Default("lo", 0x200200)}), 0, 0},
        {"IPv4 link-local address", view({lo, entry("eth1", kActive, "169.254.7.8")}), 0, Flag::Reachable | Flag::IsDirect},
        {"link-local address on a down interface", view({lo, entry("eth1", IFF_BROADCAST, "fe80::2")}), 0, 0},
        {"link-local address on the loopback interface", view({entry("lo", kLoopback, "169.254.1.1")}), 0, 0},
        {"nothing at all", view({}), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(LinuxReachabilitySource::internetFlags(c.v), c.internet);
        EXPECT_EQ(LinuxReachabilitySource::linkLocalFlags(c.v), c.linkLocal);
    }

    const View v = view({lo, eth0}, {ipv4Default("eth0")});
    const auto routed = [](const QHostAddress &a) { return a == QHostAddress(QStringLiteral("10.1.1.1")); };
    const quint32 local = Flag::Reachable | Flag::IsLocalAddress | Flag::IsDirect;
    EXPECT_EQ(LinuxReachabilitySource::addressFlags(v, QHostAddress(QStringLiteral("192.0.2.2")), routed), local);
    EXPECT_EQ(LinuxReachabilitySource::addressFlags(v, QHostAddress(QStringLiteral("127.0.0.53")), routed), local);
    EXPECT_EQ(LinuxReachabilitySource::addressFlags(v, QHostAddress(QStringLiteral("::1")), routed), local);
    EXPECT_EQ(LinuxReachabilitySource::addressFlags(v, QHostAddress(QStringLiteral("10.1.1.1")), routed), Flag::Reachable);
    EXPECT_EQ(LinuxReachabilitySource::addressFlags(v, QHostAddress(QStringLiteral("10.1.1.2")), routed), 0u);
    EXPECT_EQ(LinuxReachabilitySource::addressFlags(v, QHostAddress(), routed), 0u);
    EXPECT_TRUE(LinuxReachabilitySource::kernelHasRoute(QHostAddress(QStringLiteral("127.0.0.1"))));
}

// A target of a source that reads a fixture view and is told of changes by a polling monitor
// on a fake clock.
class ReachabilityChangesTest : public ::testing::Test
{
protected:
    // The source is given a function that reads current at each call, so a test changes the
    // network by editing that field; it is filled in the body, after the source is built. The
    // route function agrees to every address.
    ReachabilityChangesTest()
        : monitor(false, std::chrono::milliseconds(500))
        , source([this] { return current; }, [](const QHostAddress &) { return true; }, &monitor)
    {
        current = view({entry("eth0", kActive, "192.0.2.2")}, {ipv4Default("eth0")});
    }

    // Deliveries are queued here and run by the test, as a queue would run them.
    kv::ReachabilityTarget::Executor executor()
    {
        return [this](std::function<void()> work) { queued.push_back(std::move(work)); };
    }
    // Runs the queued work in order, including work queued meanwhile, and returns the flags the
    // callback recorded since the last call. The swap leaves delivered empty, so each result holds
    // new deliveries only.
    std::vector<quint32> runQueued()
    {
        std::vector<quint32> flags;
        while (!queued.empty()) {
            auto work = std::move(queued.front());
            queued.pop_front();
            work();
        }
        std::swap(flags, delivered);
        return flags;
    }

    // The order matters: the clock is built before the monitor, and the monitor before the source
    // that is given its address; destruction runs the other way.
    kv::test::FakeClock clock;
    View current;
    kv::NetworkChangeMonitor monitor;
    LinuxReachabilitySource source;
    std::deque<std::function<void()>> queued;
    std::vector<quint32> delivered;
};

TEST_F(ReachabilityChangesTest, AddressTargetsDeliverOnlyChanges)
{
    ASSERT_EQ(monitor.mode(), kv::NetworkChangeMonitor::Mode::Poll);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    const auto target = source.createWithAddress(reinterpret_cast<const sockaddr *>(&any));
    ASSERT_TRUE(target);
    quint32 flags = 0;
    ASSERT_TRUE(target->getFlags(flags));
    EXPECT_EQ(flags, Flag::Reachable);

    target->setCallback([this](quint32 f) { delivered.push_back(f); });
    ASSERT_TRUE(target->schedule(executor()));
    kv::test::drainEvents(); // the monitor takes the target on the main loop
    // One poll interval with the view unchanged: an address target does not deliver the state it
    // started from.
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(runQueued().empty());

    current.interfaces[0].flags = IFF_BROADCAST; // eth0 goes down
    // The route function still agrees to every address, so the fall to 0 comes from the view
    // alone.
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_EQ(runQueued(), std::vector<quint32>{0});
    clock.advance(std::chrono::milliseconds(1000));
    EXPECT_TRUE(runQueued().empty());

    current.interfaces[0].flags = kActive;
    clock.advance(std::chrono::milliseconds(500));
    target->unschedule(); // a delivery handed over before this calls nothing
    EXPECT_TRUE(runQueued().empty());
    clock.advance(std::chrono::milliseconds(500));
    EXPECT_TRUE(queued.empty());
}

// Registers itself as the current resolver for as long as it lives, so a test must create it
// before a target looks up a name. Answers come from the table, and a host not in it gets an error
// and no addresses.
class TableResolver final : public kv::NameResolver
{
public:
    TableResolver() { setCurrent(this); }
    ~TableResolver() override { setCurrent(nullptr); }
    QHash<QString, Result> answers;
    std::unique_ptr<Lookup> resolve(const QString &host, Callback done) override
    {
        Result result = answers.value(host, Result{-2, {}});
        // Posted rather than called, so the answer arrives after resolve has returned; the result
        // is captured by value because the local is gone by then.
        kv::MainQueue::post([done, result] { done(result); });
        return std::make_unique<Lookup>();
    }
};

TEST_F(ReachabilityChangesTest, HostTargetsAlwaysDeliverTheirFirstAnswer)
{
    TableResolver resolver;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(0xC0000209);
    resolver.answers.insert(QStringLiteral("box.test"),
                            {0, {QByteArray(reinterpret_cast<const char *>(&address), sizeof address)}});

    for (const char *name : {"box.test", "nowhere.test"}) {
        SCOPED_TRACE(name);
        const auto target = source.createWithName(QByteArray(name));
        ASSERT_TRUE(target);
        // 99 shows that getFlags really writes its result, as 0 is the expected value.
        quint32 flags = 99;
        ASSERT_TRUE(target->getFlags(flags));
        EXPECT_EQ(flags, 0u); // nothing resolved yet
        target->setCallback([this](quint32 f) { delivered.push_back(f); });
        ASSERT_TRUE(target->schedule(executor()));
        ASSERT_TRUE(kv::test::waitUntil([&] { return !queued.empty(); }));
        // nowhere.test fails to resolve and still delivers 0, the value getFlags gave before: the
        // first answer is delivered even when it changes nothing.
        const quint32 expected = QByteArray(name) == "box.test" ? Flag::Reachable : 0;
        EXPECT_EQ(runQueued(), std::vector<quint32>{expected});
        // Unchanged answers after network changes are not delivered again.
        clock.advance(std::chrono::milliseconds(500));
        // Lets any answer the resolver posted reach the target before the queue is checked.
        kv::test::drainEvents();
        EXPECT_TRUE(queued.empty());
        target->unschedule();
    }
    EXPECT_FALSE(source.createWithName(QByteArray()));
    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_FALSE(source.createWithAddress(&unknown));
}

// Where the kernel offers a routing netlink socket the monitor listens to it; asked not to,
// or where none can be bound, it polls.
TEST(NetworkChangeMonitorTest, ListensToTheKernelWhereItCan)
{
    const int probe = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK;
    // Binding to a multicast group is tried as well as opening, since a system can allow the
    // socket and refuse the bind.
    const bool kernelOffersOne = probe >= 0 && ::bind(probe, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    if (probe >= 0)
        ::close(probe);
    kv::NetworkChangeMonitor listening(true, std::chrono::milliseconds(1000));
    EXPECT_EQ(listening.mode(), kernelOffersOne ? kv::NetworkChangeMonitor::Mode::Netlink
                                                : kv::NetworkChangeMonitor::Mode::Poll);
    kv::NetworkChangeMonitor polling(false, std::chrono::milliseconds(1000));
    EXPECT_EQ(polling.mode(), kv::NetworkChangeMonitor::Mode::Poll);
}

TEST(LinuxReachabilityLiveTest, TheInternetTargetOfThisMachine)
{
    sockaddr_in any{};
    any.sin_family = AF_INET;
    const auto target = LinuxReachabilitySource::instance().createWithAddress(reinterpret_cast<const sockaddr *>(&any));
    ASSERT_TRUE(target);
    quint32 flags = 0;
    ASSERT_TRUE(target->getFlags(flags));
    // Passes online and offline: Reachable may be set or not, but no other flag may.
    EXPECT_EQ(flags & ~Flag::Reachable, 0u);
    EXPECT_TRUE(target->schedule([](std::function<void()> work) { kv::MainQueue::post(std::move(work)); }));
    kv::test::drainEvents();
    target->unschedule();
}

} // namespace
