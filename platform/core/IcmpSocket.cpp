/*
 * Opens ICMP echo sockets and wraps each descriptor in an object that closes it on destruction. An
 * installed opener takes precedence; otherwise a datagram socket is bound to the wanted
 * identifier, and a raw socket is tried when the datagram kind cannot be created. The system
 * sockets are non-blocking, so a caller sets a read handler and calls receive() when it runs.
 * Failures come back as errno values, from opening also with a text.
 */
#include "platform/core/IcmpSocket.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kv {

namespace {

class SystemIcmpSocket final : public IcmpSocket
{
public:
    SystemIcmpSocket(int fd, Kind kind, quint16 systemIdentifier)
        : m_fd(fd), m_kind(kind), m_systemIdentifier(systemIdentifier)
    {
    }

    ~SystemIcmpSocket() override
    {
        // The notifier goes first: it must not watch a descriptor that is closed, whose number the
        // system may give to another file.
        m_notifier.reset();
        ::close(m_fd);
    }

    Kind kind() const override { return m_kind; }
    quint16 systemIdentifier() const override { return m_systemIdentifier; }

    qint64 sendTo(const QByteArray &packet, const QByteArray &address, int &error) override
    {
        const ssize_t sent = ::sendto(m_fd, packet.constData(), size_t(packet.size()), 0,
                                      reinterpret_cast<const sockaddr *>(address.constData()),
                                      socklen_t(address.size()));
        // `error` is written only on failure; after a success it keeps whatever the caller had in
        // it.
        if (sent < 0)
            error = errno;
        return sent;
    }

    qint64 receive(QByteArray &datagram, qint64 maxSize, int &error) override
    {
        // The buffer gets its full size before the call and shrinks to the bytes received after
        // it. A datagram longer than maxSize is cut to maxSize.
        datagram.resize(maxSize);
        sockaddr_storage from{};
        socklen_t fromLength = sizeof from;
        ssize_t got;
        // Only an interrupted call is repeated. EAGAIN leaves the loop, so an empty queue never
        // makes this wait.
        do {
            got = ::recvfrom(m_fd, datagram.data(), size_t(maxSize), 0, reinterpret_cast<sockaddr *>(&from), &fromLength);
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            error = errno;
            datagram.clear();
            return -1;
        }
        datagram.resize(got);
        return got;
    }

    void setReadHandler(std::function<void()> handler) override
    {
        // The old notifier is dropped before a new one is made, so the descriptor never has two.
        // The notifier is also the connection's context, so the old handler goes with it.
        m_notifier.reset();
        if (!handler)
            return;
        m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(),
                         [handler = std::move(handler)] { handler(); });
    }

private:
    int m_fd;
    Kind m_kind;
    quint16 m_systemIdentifier;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

// Binds a datagram socket to `identifier` so that its requests carry it; when another
// socket holds that identifier, the kernel picks one. Answers the identifier in use.
bool bindIdentifier(int fd, int family, quint16 identifier, quint16 &inUse)
{
    // Zeroed, so the address part means any local address; only the family and port are filled in.
    sockaddr_storage address{};
    socklen_t length = 0;
    auto setPort = [&](quint16 port) {
        if (family == AF_INET) {
            auto *in = reinterpret_cast<sockaddr_in *>(&address);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            length = sizeof(sockaddr_in);
        } else {
            auto *in6 = reinterpret_cast<sockaddr_in6 *>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            length = sizeof(sockaddr_in6);
        }
    };
    setPort(identifier);
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) < 0) {
        // Port 0 lets the kernel choose. If this second bind fails too, its errno is left for
        // openSystem() to read.
        setPort(0);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), length) < 0)
            return false;
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    // The port field carries the echo identifier on these sockets. It is read back because after
    // the second bind only the kernel knows the number: a request for 4660 may end up with another
    // one.
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &boundLength) < 0)
        return false;
    inUse = family == AF_INET ? ntohs(reinterpret_cast<const sockaddr_in *>(&bound)->sin_port)
                              : ntohs(reinterpret_cast<const sockaddr_in6 *>(&bound)->sin6_port);
    return true;
}

std::unique_ptr<IcmpSocket> openSystem(int family, quint16 identifier, int &error, QString &reason)
{
    if (family != AF_INET && family != AF_INET6) {
        error = EPROTONOSUPPORT;
        reason = QStringLiteral("ICMP echo needs an IPv4 or IPv6 address");
        return nullptr;
    }
    const int protocol = family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
    int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    if (fd >= 0) {
        quint16 inUse = 0;
        if (bindIdentifier(fd, family, identifier, inUse))
            return std::make_unique<SystemIcmpSocket>(fd, IcmpSocket::Kind::Datagram, inUse);
        // errno is saved before close(), which may overwrite it. A failed bind ends the attempt
        // here; the raw kind is tried only when socket() itself failed.
        error = errno;
        ::close(fd);
        reason = QStringLiteral("the ICMP datagram socket could not be bound: ") + QString::fromLocal8Bit(std::strerror(error));
        return nullptr;
    }
    const int datagramError = errno;
    fd = ::socket(family, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
    // The 0 tells callers that the system sets no identifier, so `identifier` is not used for this
    // kind.
    if (fd >= 0)
        return std::make_unique<SystemIcmpSocket>(fd, IcmpSocket::Kind::Raw, 0);
    const int rawError = errno;
    // One number must stand for two failures: `error` carries the datagram one, and `reason`
    // spells out both.
    error = datagramError;
    reason = QStringLiteral("no ICMP socket can be opened: the datagram kind failed (%1; its use is limited to the "
                            "groups in net.ipv4.ping_group_range) and the raw kind failed (%2; it needs CAP_NET_RAW)")
                 .arg(QString::fromLocal8Bit(std::strerror(datagramError)), QString::fromLocal8Bit(std::strerror(rawError)));
    return nullptr;
}

std::mutex g_openerMutex;
IcmpSocket::Opener g_opener;

} // namespace

std::unique_ptr<IcmpSocket> IcmpSocket::open(int family, quint16 identifier, int &error, QString &reason)
{
    // The opener is copied under the lock and called after its release, so it may take its time or
    // call setOpener() without a deadlock.
    Opener opener;
    {
        std::lock_guard lock(g_openerMutex);
        opener = g_opener;
    }
    return opener ? opener(family, identifier, error, reason) : openSystem(family, identifier, error, reason);
}

void IcmpSocket::setOpener(Opener opener)
{
    std::lock_guard lock(g_openerMutex);
    g_opener = std::move(opener);
}

} // namespace kv
