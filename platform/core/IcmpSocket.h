#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <memory>

namespace kv {

// An ICMP echo socket for one address family. Linux offers two kinds:
// - the unprivileged datagram kind (SOCK_DGRAM with IPPROTO_ICMP / IPPROTO_ICMPV6), allowed
//   to the groups that net.ipv4.ping_group_range names; the kernel puts the socket's own
//   identifier into every request, fills in the checksum, passes the socket only the replies
//   that carry its identifier and delivers IPv4 replies without their IP header;
// - the raw kind, open to processes with CAP_NET_RAW; it sends the request as built and
//   receives every ICMP message the host gets, IPv4 ones with their IP header.
// open() tries the datagram kind first and the raw kind second. Tests install an opener of
// their own.
class IcmpSocket
{
public:
    enum class Kind { Datagram, Raw };

    virtual ~IcmpSocket() = default;

    virtual Kind kind() const = 0;
    // The echo identifier the system puts into requests sent through this socket; 0 when
    // the requests go out with the identifier they were built with.
    virtual quint16 systemIdentifier() const = 0;
    // Sends one packet to `address` (a socket address of the socket's family). Answers the
    // number of bytes sent, or -1 with errno in `error`.
    virtual qint64 sendTo(const QByteArray &packet, const QByteArray &address, int &error) = 0;
    // Receives one datagram (at most `maxSize` bytes). Answers its size, 0 for an empty one,
    // -1 with errno in `error` (EAGAIN when nothing is waiting).
    virtual qint64 receive(QByteArray &datagram, qint64 maxSize, int &error) = 0;
    // Calls `handler` on the event loop of the thread that opened the socket whenever a
    // datagram is waiting. An empty handler stops the calls.
    virtual void setReadHandler(std::function<void()> handler) = 0;

    using Opener = std::function<std::unique_ptr<IcmpSocket>(int family, quint16 identifier, int &error,
                                                            QString &reason)>;

    // Opens a socket of `family` (AF_INET or AF_INET6) that asks the system, where it chooses
    // the identifier itself, for `identifier`. nullptr with errno in `error` and an
    // explanation in `reason` when neither kind can be opened.
    static std::unique_ptr<IcmpSocket> open(int family, quint16 identifier, int &error, QString &reason);
    // An empty opener restores the system's sockets.
    static void setOpener(Opener opener);
};

} // namespace kv
