/*
 * Replaces the reachability source, name resolver, ICMP sockets and network interface list with
 * in-memory versions that a test steers. Each is installed as the process-wide current one and
 * resets that slot to null on removal, so two of the same kind must not overlap. Results that real
 * services would report later are posted to an executor or to the main queue, so the code under
 * test sees them only after its own call has returned and the queue turns. Weak pointers or a
 * shared flag let such a posted task notice that its receiver has gone.
 */
#include "tests/support/ReachabilityFakes.h"

#include "platform/core/MainQueue.h"
#include "sdk/reachability/DMPingFoundation.h"

#include <cerrno>
#include <cstring>

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kv::test {

bool FakeReachabilityTarget::setCallback(Callback callback)
{
    // A refused call leaves the previous callback in place.
    if (failSetCallback)
        return false;
    std::lock_guard lock(m_mutex);
    m_callback = std::move(callback);
    return true;
}

bool FakeReachabilityTarget::schedule(Executor executor)
{
    if (failSchedule)
        return false;
    std::lock_guard lock(m_mutex);
    m_executor = std::move(executor);
    m_scheduled = true;
    return true;
}

void FakeReachabilityTarget::unschedule()
{
    std::lock_guard lock(m_mutex);
    // Deliveries already handed to the executor check this flag again when they run, so they are
    // dropped after unscheduling.
    m_scheduled = false;
    m_executor = nullptr;
}

bool FakeReachabilityTarget::getFlags(quint32 &flags)
{
    // Failing calls are counted too.
    ++getFlagsCalls;
    if (failGetFlags)
        return false;
    flags = currentFlags;
    return true;
}

bool FakeReachabilityTarget::isScheduled() const
{
    std::lock_guard lock(m_mutex);
    return m_scheduled;
}

bool FakeReachabilityTarget::hasCallback() const
{
    std::lock_guard lock(m_mutex);
    return bool(m_callback);
}

void FakeReachabilityTarget::deliver(quint32 flags)
{
    // Set even when nothing is scheduled, so getFlags() reports the new flags although no callback
    // will run.
    currentFlags = flags;
    std::lock_guard lock(m_mutex);
    if (!m_scheduled || !m_executor)
        return;
    // The executor is called with m_mutex held and the task locks the same mutex, so it must queue
    // the task and not run it inline. The weak pointer keeps a queued delivery from prolonging the
    // target's life; it requires the target to be owned by a shared_ptr, as make() arranges.
    m_executor([weak = weak_from_this(), flags] {
        const auto self = weak.lock();
        if (!self)
            return;
        Callback callback;
        {
            std::lock_guard lock(self->m_mutex);
            if (!self->m_scheduled)
                return;
            // Copied so that it can be called after the lock is released; the callback may then
            // call back into this target, for example to unschedule it.
            callback = self->m_callback;
        }
        if (callback)
            callback(flags);
    });
}

FakeReachabilitySource &FakeReachabilitySource::instance()
{
    static FakeReachabilitySource source;
    return source;
}

void FakeReachabilitySource::install()
{
    FakeReachabilitySource &source = instance();
    // The source is one static object for the whole process, so switches set by one test would
    // otherwise carry over to the next.
    source.failCreate = source.failSetCallback = source.failSchedule = source.failGetFlags = false;
    source.initialFlags = 0;
    source.created.clear();
    ReachabilitySource::setCurrent(&source);
}

void FakeReachabilitySource::uninstall()
{
    instance().created.clear();
    ReachabilitySource::setCurrent(nullptr);
}

std::shared_ptr<FakeReachabilityTarget> FakeReachabilitySource::make()
{
    auto target = std::make_shared<FakeReachabilityTarget>();
    // The switches are copied at creation: changing them on the source later affects new targets
    // only, while an existing target is changed through its own fields.
    target->failSetCallback = failSetCallback;
    target->failSchedule = failSchedule;
    target->failGetFlags = failGetFlags;
    target->currentFlags = initialFlags;
    // Some code under test makes targets from worker threads as well.
    std::lock_guard lock(m_createdMutex);
    created.push_back(target);
    return target;
}

ReachabilityTargetPtr FakeReachabilitySource::createWithAddress(const sockaddr *address)
{
    // A null address gives the same null result as the failure switch, and nothing is added to
    // created.
    if (failCreate || !address)
        return nullptr;
    auto target = make();
    target->address = QHostAddress(address);
    return target;
}

ReachabilityTargetPtr FakeReachabilitySource::createWithName(const QByteArray &utf8HostName)
{
    if (failCreate || utf8HostName.isEmpty())
        return nullptr;
    auto target = make();
    target->name = utf8HostName;
    return target;
}

FakeNameResolver::FakeNameResolver()
{
    NameResolver::setCurrent(this);
}

FakeNameResolver::~FakeNameResolver()
{
    NameResolver::setCurrent(nullptr);
}

// Builds the raw bytes of a sockaddr with port 0. Any address that is not IPv4 takes the IPv6
// form.
QByteArray FakeNameResolver::socketAddress(const QHostAddress &address)
{
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(address.toIPv4Address());
        return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    std::memcpy(&in6.sin6_addr, &bytes, sizeof bytes);
    return QByteArray(reinterpret_cast<const char *>(&in6), sizeof in6);
}

void FakeNameResolver::answer(const QString &host, const std::vector<QHostAddress> &addresses)
{
    Result result;
    for (const QHostAddress &address : addresses)
        result.addresses.push_back(socketAddress(address));
    // Replaces whatever answer() or fail() stored for this host before.
    m_answers.insert(host, result);
}

void FakeNameResolver::fail(const QString &host, int resolverError)
{
    Result result;
    result.error = resolverError;
    m_answers.insert(host, result);
}

namespace {
struct FakeLookup final : NameResolver::Lookup
{
    // Shared with the posted answer, which outlives the lookup when the caller drops it early;
    // destroying the lookup thereby cancels the callback.
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    ~FakeLookup() override { *alive = false; }
};
} // namespace

std::unique_ptr<NameResolver::Lookup> FakeNameResolver::resolve(const QString &host, Callback done)
{
    ++m_lookups;
    Result result;
    if (m_answers.contains(host))
        result = m_answers.value(host);
    else
        result.error = EAI_NONAME;
    auto lookup = std::make_unique<FakeLookup>();
    // The result is captured by value, so a later answer() or fail() does not change a lookup
    // already under way.
    MainQueue::post([alive = lookup->alive, done = std::move(done), result] {
        if (*alive)
            done(result);
    });
    return lookup;
}

// Owned by its socket; the network and the posted announcements hold it weakly, so both do nothing
// once the socket is destroyed.
struct FakeIcmpNetwork::Core
{
    std::shared_ptr<State> state;
    bool ipv6 = false;
    std::deque<QByteArray> inbox;
    std::function<void()> handler;
};

namespace {

void announceReadable(const std::shared_ptr<FakeIcmpNetwork::Core> &core)
{
    MainQueue::post([weak = std::weak_ptr<FakeIcmpNetwork::Core>(core)] {
        // The strong reference keeps the core alive through the call even if the handler destroys
        // its socket.
        const auto core = weak.lock();
        if (core && core->handler) {
            // Copied because the handler may replace or clear itself through setReadHandler(),
            // which would destroy the function while it runs.
            const auto handler = core->handler;
            handler();
        }
    });
}

class FakeSocket final : public IcmpSocket
{
public:
    explicit FakeSocket(std::shared_ptr<FakeIcmpNetwork::Core> core) : m_core(std::move(core)) {}

    Kind kind() const override { return Kind::Raw; }
    quint16 systemIdentifier() const override { return 0; }

    qint64 sendTo(const QByteArray &packet, const QByteArray &, int &) override
    {
        m_core->state->sent.push_back(packet);
        if (m_core->state->mode == FakeIcmpNetwork::Mode::Echo) {
            // IPv4 replies carry an IP header and IPv6 replies do not: a 64-byte request comes
            // back as 84 bytes over IPv4 and as 64 over IPv6.
            m_core->inbox.push_back(FakeIcmpNetwork::replyTo(packet, m_core->ipv6, !m_core->ipv6));
            announceReadable(m_core);
        }
        return packet.size();
    }

    qint64 receive(QByteArray &datagram, qint64, int &error) override
    {
        // An empty inbox answers like a non-blocking socket with nothing to read, so a caller can
        // loop until -1. Each call takes one whole datagram, and the size limit passed in is
        // ignored.
        if (m_core->inbox.empty()) {
            error = EAGAIN;
            return -1;
        }
        datagram = m_core->inbox.front();
        m_core->inbox.pop_front();
        return datagram.size();
    }

    void setReadHandler(std::function<void()> handler) override { m_core->handler = std::move(handler); }

private:
    std::shared_ptr<FakeIcmpNetwork::Core> m_core;
};

} // namespace

FakeIcmpNetwork::FakeIcmpNetwork()
    : m_state(std::make_shared<State>())
{
    // The opener holds the state by shared pointer, as does each socket's core, so a socket that
    // outlives this object can still record what it sends. The mode is read at each open and at
    // each send, so CannotOpen does not affect sockets already open.
    IcmpSocket::setOpener([state = m_state](int family, quint16, int &error, QString &reason) -> std::unique_ptr<IcmpSocket> {
        if (state->mode == Mode::CannotOpen) {
            error = EACCES;
            reason = QStringLiteral("no ICMP socket can be opened");
            return nullptr;
        }
        auto core = std::make_shared<Core>();
        core->state = state;
        core->ipv6 = family == AF_INET6;
        state->last = core;
        ++state->opened;
        return std::make_unique<FakeSocket>(core);
    });
}

FakeIcmpNetwork::~FakeIcmpNetwork()
{
    IcmpSocket::setOpener(nullptr);
}

void FakeIcmpNetwork::inject(const QByteArray &datagram)
{
    if (const auto core = m_state->last.lock()) {
        core->inbox.push_back(datagram);
        announceReadable(core);
    }
}

// Turns an echo request into its reply by changing only the type and checksum; identifier,
// sequence and payload stay, which lets the sender match the two. The request must hold at least 4
// bytes.
QByteArray FakeIcmpNetwork::replyTo(const QByteArray &request, bool ipv6, bool withIPv4Header)
{
    QByteArray reply = request;
    reply[0] = char(ipv6 ? 129 : 0);
    // The checksum is computed with its own field zeroed, so this must precede the call below. For
    // IPv6 the field simply stays zero.
    reply[2] = 0;
    reply[3] = 0;
    if (!ipv6) {
        const quint16 checksum = DMPingFoundation::internetChecksum(reply);
        std::memcpy(reply.data() + 2, &checksum, sizeof checksum);
    }
    if (!withIPv4Header)
        return reply;
    QByteArray header(20, '\0');
    // Version 4 and a header length of 5 words of 4 bytes, which gives the 20 bytes allocated.
    // Length, addresses and header checksum stay zero.
    header[0] = char(0x45);
    header[8] = char(64); // time to live
    header[9] = char(1);  // ICMP
    return header + reply;
}

FakeNetworkInterfaces::FakeNetworkInterfaces()
{
    setCurrent(this);
}

FakeNetworkInterfaces::~FakeNetworkInterfaces()
{
    setCurrent(nullptr);
}

void FakeNetworkInterfaces::setBroadcast(const QString &address)
{
    std::lock_guard lock(m_mutex);
    m_broadcast = address;
}

QString FakeNetworkInterfaces::broadcast() const
{
    std::lock_guard lock(m_mutex);
    return m_broadcast;
}

std::unique_ptr<NetworkInterfaceSource::Control> FakeNetworkInterfaces::openControl(int &)
{
    class FixedControl final : public Control
    {
    public:
        // Keeps the broadcast address as it was when the control was opened; a later
        // setBroadcast() shows only in a new control.
        explicit FixedControl(QString broadcast) : m_broadcast(std::move(broadcast)) {}
        bool flags(const QByteArray &, unsigned &flags, int &) override
        {
            flags = IFF_UP | IFF_RUNNING | IFF_BROADCAST;
            return true;
        }
        bool broadcastAddress(const QByteArray &, QHostAddress &address, int &error) override
        {
            if (m_broadcast.isEmpty()) {
                error = EADDRNOTAVAIL;
                return false;
            }
            address = QHostAddress(m_broadcast);
            return true;
        }

    private:
        QString m_broadcast;
    };
    return std::make_unique<FixedControl>(broadcast());
}

bool FakeNetworkInterfaces::interfaces(std::vector<Entry> &entries, int &)
{
    entries.clear();
    // With no broadcast address the list is empty but the call still succeeds, which means no
    // interfaces rather than a failed query.
    if (!broadcast().isEmpty())
        entries.push_back({QByteArrayLiteral("eth0"), AF_INET, QHostAddress(QStringLiteral("192.168.1.7"))});
    return true;
}

} // namespace kv::test
