/*
 * Computes reachability flags from a snapshot of interfaces and routes and hands changes in them
 * to a scheduled callback. The source's factory methods pick a kind for each target, and the kind
 * decides which flag computation it runs. Scheduling posts to the main queue, where the target
 * registers with the monitor and takes a first look; later network changes repeat that look. Host
 * targets resolve their name first, then test the addresses in turn. Each result passes through
 * one comparison with the last flags before the executor gets it, and a generation number drops
 * deliveries queued under an earlier schedule.
 */
#include "platform/core/LinuxReachabilitySource.h"

#include "platform/core/MainQueue.h"
#include "platform/core/NameResolver.h"
#include "platform/core/NetworkChangeMonitor.h"

#include <cstring>
#include <mutex>
#include <optional>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

struct LinuxReachabilitySource::Parts
{
    ViewReader reader;
    RouteProbe probe;
    NetworkChangeMonitor *monitor = nullptr; // nullptr: the process-wide one
};

namespace {

constexpr unsigned kActive = IFF_UP | IFF_RUNNING;

bool isActiveExternal(unsigned flags)
{
    return (flags & kActive) == kActive && !(flags & IFF_LOOPBACK);
}

// The first entry with the name is enough: an interface with several addresses is listed once per
// address, with the same interface flags. An unknown name gives 0, which isActiveExternal()
// rejects, so a route through a vanished interface does not count.
unsigned interfaceFlags(const LinuxReachabilitySource::View &view, const QByteArray &name)
{
    for (const auto &entry : view.interfaces) {
        if (entry.name == name)
            return entry.flags;
    }
    return 0;
}

bool isLinkLocal(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return (address.toIPv4Address() & 0xFFFF0000u) == 0xA9FE0000u;
    if (address.protocol() == QAbstractSocket::IPv6Protocol)
        return address.isLinkLocal();
    return false;
}

bool isAnyAddress(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::AnyIPv4) || address == QHostAddress(QHostAddress::AnyIPv6);
}

enum class Kind { Internet, LinkLocal, Address, Host };

// m_mutex guards the callback, executor, schedule state, generation and last flags, which other
// threads may touch. The watching and lookup fields have no lock and stay on the main thread.
// Posted work holds only weak pointers, so a target must be owned by a shared_ptr and may die
// while work is queued.
class LinuxTarget final : public ReachabilityTarget,
                          public NetworkChangeMonitor::Listener,
                          public std::enable_shared_from_this<LinuxTarget>
{
public:
    LinuxTarget(std::shared_ptr<LinuxReachabilitySource::Parts> parts, Kind kind, QHostAddress address, QString host)
        : m_parts(std::move(parts)), m_kind(kind), m_address(std::move(address)), m_host(std::move(host))
    {
    }

    bool setCallback(Callback callback) override
    {
        std::lock_guard lock(m_mutex);
        m_callback = std::move(callback);
        return true;
    }

    bool schedule(Executor executor) override
    {
        if (!executor)
            return false;
        // The baseline is taken now, so a change between here and the first look after the
        // monitor has the target is still delivered.
        std::optional<quint32> baseline;
        // A host has no baseline because its flags need a lookup; the empty m_last lets its first
        // answer through even when that is 0.
        if (m_kind != Kind::Host)
            baseline = computeFlags();
        {
            std::lock_guard lock(m_mutex);
            m_executor = std::move(executor);
            m_scheduled = true;
            // Deliveries still queued from an earlier schedule carry the old number and are
            // dropped when they run.
            ++m_generation;
            m_last = baseline;
        }
        MainQueue::post([weak = weak_from_this()] {
            if (auto self = weak.lock())
                self->startWatching();
        });
        return true;
    }

    void unschedule() override
    {
        std::lock_guard lock(m_mutex);
        m_scheduled = false;
        m_executor = nullptr;
        ++m_generation;
    }

    bool getFlags(quint32 &flags) override
    {
        if (m_kind == Kind::Host) {
            std::lock_guard lock(m_mutex);
            // A host is not resolved here: the caller gets the last flags handed to the executor
            // in this schedule, or 0 before the first answer.
            flags = m_last.value_or(0);
            return true;
        }
        flags = computeFlags();
        return true;
    }

    QString lastErrorText() const override { return QStringLiteral("Success"); }

    void networkChanged() override { recheck(); }

private:
    bool isScheduled()
    {
        std::lock_guard lock(m_mutex);
        return m_scheduled;
    }

    LinuxReachabilitySource::View readView() const
    {
        return m_parts->reader ? m_parts->reader() : LinuxReachabilitySource::View::read();
    }

    quint32 computeFlags() const
    {
        const LinuxReachabilitySource::View view = readView();
        switch (m_kind) {
        case Kind::Internet:
            return LinuxReachabilitySource::internetFlags(view);
        case Kind::LinkLocal:
            return LinuxReachabilitySource::linkLocalFlags(view);
        case Kind::Address:
            return LinuxReachabilitySource::addressFlags(view, m_address, m_parts->probe);
        case Kind::Host:
            break;
        }
        return 0;
    }

    // Main thread.
    void startWatching()
    {
        if (!isScheduled())
            return;
        // unschedule() leaves the listener registered and recheck() ignores changes meanwhile, so
        // scheduling again must not register a second time, or each change would be handled twice.
        if (!m_watching) {
            m_watching = true;
            NetworkChangeMonitor &monitor = m_parts->monitor ? *m_parts->monitor : NetworkChangeMonitor::instance();
            monitor.addListener(weak_from_this());
        }
        recheck();
    }

    // Main thread.
    void recheck()
    {
        if (!isScheduled())
            return;
        if (m_kind != Kind::Host) {
            deliverIfChanged(computeFlags());
            return;
        }
        // One lookup runs at a time. Several changes during it only set the flag, so they cost one
        // further lookup in all.
        if (m_lookup) {
            m_lookAgain = true; // the answer in flight may predate this change
            return;
        }
        m_lookup = NameResolver::current().resolve(m_host, [weak = weak_from_this()](const NameResolver::Result &result) {
            if (auto self = weak.lock())
                self->resolved(result);
        });
        // A lookup that could not start counts as unreachable, and the next network change tries
        // again.
        if (!m_lookup)
            deliverIfChanged(0);
    }

    // Main thread.
    void resolved(const NameResolver::Result &result)
    {
        // Cleared first, because recheck() below would take a lookup still held here for one in
        // flight and never start the next.
        m_lookup.reset();
        quint32 flags = 0;
        if (result.error == 0) {
            const LinuxReachabilitySource::View view = readView();
            for (const QByteArray &bytes : result.addresses) {
                const QHostAddress address(reinterpret_cast<const sockaddr *>(bytes.constData()));
                const quint32 candidate = LinuxReachabilitySource::addressFlags(view, address, m_parts->probe);
                // The resolver's order decides: with an unroutable IPv6 address first and a routed
                // IPv4 address second, the second one's flags are used. If none is reachable the
                // result stays 0.
                if (candidate & ReachabilityFlag::Reachable) {
                    flags = candidate;
                    break;
                }
            }
        }
        deliverIfChanged(flags);
        if (std::exchange(m_lookAgain, false))
            recheck();
    }

    void deliverIfChanged(quint32 flags)
    {
        std::lock_guard lock(m_mutex);
        // With m_last at Reachable, another Reachable stops here, while 0 goes on. An empty m_last
        // equals nothing, so it lets any value pass.
        if (!m_scheduled || !m_executor || (m_last && *m_last == flags))
            return;
        m_last = flags;
        // Handed over under the lock, so that after unschedule() returns nothing new reaches
        // the executor (whose queue may be gone by then).
        m_executor([weak = weak_from_this(), generation = m_generation, flags] {
            // This work locks m_mutex again, so the executor must queue it and not run it inside
            // the call above, where the mutex is already held.
            auto self = weak.lock();
            if (!self)
                return;
            Callback callback;
            {
                std::lock_guard lock(self->m_mutex);
                // The flag alone is not enough: after unschedule() and a new schedule() it is true
                // again, but the generation has moved on by two.
                if (!self->m_scheduled || self->m_generation != generation)
                    return;
                // Copied under the lock and called outside it, so the callback may itself call
                // setCallback() or unschedule() without deadlocking.
                callback = self->m_callback;
            }
            if (callback)
                callback(flags);
        });
    }

    const std::shared_ptr<LinuxReachabilitySource::Parts> m_parts;
    const Kind m_kind;
    const QHostAddress m_address;
    const QString m_host;

    std::mutex m_mutex;
    Callback m_callback;
    Executor m_executor;
    bool m_scheduled = false;
    quint64 m_generation = 0;
    std::optional<quint32> m_last;

    // Main thread only.
    bool m_watching = false;
    std::unique_ptr<NameResolver::Lookup> m_lookup;
    bool m_lookAgain = false;
};

} // namespace

LinuxReachabilitySource::View LinuxReachabilitySource::View::read()
{
    View view;
    ifaddrs *list = nullptr;
    // On failure the interface list stays empty. The routes are still read, but without interface
    // flags no default route counts as active.
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs *item = list; item; item = item->ifa_next) {
            if (!item->ifa_name)
                continue;
            InterfaceAddress entry;
            entry.name = QByteArray(item->ifa_name);
            entry.flags = item->ifa_flags;
            // ifa_addr can be null, and packet-level entries have another family. Both are kept
            // with a null address, since their name and flags still serve the route checks.
            if (item->ifa_addr && (item->ifa_addr->sa_family == AF_INET || item->ifa_addr->sa_family == AF_INET6))
                entry.address = QHostAddress(item->ifa_addr);
            view.interfaces.push_back(std::move(entry));
        }
        ::freeifaddrs(list);
    }
    view.routes = RouteTable::read();
    return view;
}

LinuxReachabilitySource &LinuxReachabilitySource::instance()
{
    static LinuxReachabilitySource source;
    return source;
}

LinuxReachabilitySource::LinuxReachabilitySource()
    : LinuxReachabilitySource(nullptr, nullptr, nullptr)
{
}

// Targets share the parts, so they can outlive the source. An empty probe is replaced here, while
// an empty reader stays empty and readView() falls back to the system's view.
LinuxReachabilitySource::LinuxReachabilitySource(ViewReader reader, RouteProbe probe, NetworkChangeMonitor *monitor)
    : m_parts(std::make_shared<Parts>(Parts{std::move(reader), std::move(probe), monitor}))
{
    if (!m_parts->probe)
        m_parts->probe = &LinuxReachabilitySource::kernelHasRoute;
}

LinuxReachabilitySource::~LinuxReachabilitySource() = default;

ReachabilityTargetPtr LinuxReachabilitySource::createWithAddress(const sockaddr *address)
{
    if (!address || (address->sa_family != AF_INET && address->sa_family != AF_INET6))
        return nullptr;
    const QHostAddress host(address);
    Kind kind = Kind::Address;
    if (isAnyAddress(host))
        kind = Kind::Internet;
    else if (host == QHostAddress(QStringLiteral("169.254.0.0")))
        kind = Kind::LinkLocal;
    return std::make_shared<LinuxTarget>(m_parts, kind, host, QString());
}

ReachabilityTargetPtr LinuxReachabilitySource::createWithName(const QByteArray &utf8HostName)
{
    // An embedded null byte would end the name early in the C resolver interface, so a different
    // host would be looked up.
    if (utf8HostName.isEmpty() || utf8HostName.contains('\0'))
        return nullptr;
    return std::make_shared<LinuxTarget>(m_parts, Kind::Host, QHostAddress(), QString::fromUtf8(utf8HostName));
}

quint32 LinuxReachabilitySource::internetFlags(const View &view)
{
    for (const auto &route : view.routes.ipv4) {
        if (route.destination == 0 && route.mask == 0 && (route.flags & RouteTable::RouteUp)
            && !(route.flags & RouteTable::RouteReject) && isActiveExternal(interfaceFlags(view, route.interfaceName)))
            return ReachabilityFlag::Reachable;
    }
    for (const auto &route : view.routes.ipv6) {
        if (RouteTable::isIPv6Default(route) && isActiveExternal(interfaceFlags(view, route.interfaceName)))
            return ReachabilityFlag::Reachable;
    }
    return 0;
}

quint32 LinuxReachabilitySource::linkLocalFlags(const View &view)
{
    for (const auto &entry : view.interfaces) {
        if (isActiveExternal(entry.flags) && isLinkLocal(entry.address))
            return ReachabilityFlag::Reachable | ReachabilityFlag::IsDirect;
    }
    return 0;
}

quint32 LinuxReachabilitySource::addressFlags(const View &view, const QHostAddress &address, const RouteProbe &probe)
{
    if (address.isNull())
        return 0;
    if (isAnyAddress(address))
        return internetFlags(view);
    const quint32 local = ReachabilityFlag::Reachable | ReachabilityFlag::IsLocalAddress | ReachabilityFlag::IsDirect;
    if (address.isLoopback())
        return local;
    // An own address needs its interface to be up, but not running. Strict comparison keeps an
    // IPv4-mapped IPv6 address from matching its IPv4 form.
    for (const auto &entry : view.interfaces) {
        if ((entry.flags & IFF_UP) && !entry.address.isNull() && entry.address.isEqual(address, QHostAddress::StrictConversion))
            return local;
    }
    return (probe ? probe(address) : kernelHasRoute(address)) ? ReachabilityFlag::Reachable : 0;
}

// Any failure, including one to create the socket, reads as no route. An address of neither IP
// family is turned down before a socket is opened.
bool LinuxReachabilitySource::kernelHasRoute(const QHostAddress &address)
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *in = reinterpret_cast<sockaddr_in *>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(9);
        in->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(9);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        const QString scope = address.scopeId();
        bool numeric = false;
        // A scope may be an index or an interface name: "3" gives 3, while "eth0" fails to parse
        // and is looked up by name. An empty scope leaves 0.
        in6->sin6_scope_id = scope.toUInt(&numeric);
        if (!numeric && !scope.isEmpty())
            in6->sin6_scope_id = ::if_nametoindex(scope.toLatin1().constData());
        length = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool routed = ::connect(fd, reinterpret_cast<const sockaddr *>(&storage), length) == 0;
    ::close(fd);
    return routed;
}

} // namespace kv
