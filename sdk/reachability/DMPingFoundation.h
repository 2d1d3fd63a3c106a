#pragma once

#include "platform/core/Error.h"
#include "platform/core/IcmpSocket.h"
#include "platform/core/NameResolver.h"
#include "sdk/reachability/DMPingFoundationDelegate.h"

#include <QByteArray>
#include <QString>

#include <limits>
#include <memory>

// Sends ICMP echo requests to one host and recognises the replies that belong to it, for
// IPv4 and IPv6. It resolves the host itself, owns its socket and reports every event to its
// delegate. It runs on the main thread: resolution answers, socket readiness and delegate
// calls all arrive there.
//
// On Linux the socket is the unprivileged datagram kind where net.ipv4.ping_group_range
// allows it, else the raw kind. A datagram socket puts its own identifier into requests
// (the engine asks for its drawn identifier and adopts the kernel's when that one is taken)
// and delivers IPv4 replies without the IP header; the reply checks accept both shapes.
class DMPingFoundation : public std::enable_shared_from_this<DMPingFoundation>
{
public:
    using Ptr = std::shared_ptr<DMPingFoundation>;

    // Answer of icmpHeaderOffsetInIPv4Packet when no ICMP header is found.
    static constexpr quint64 kNotFound = quint64(std::numeric_limits<qint64>::max());

    // Address families accepted by addressStyle.
    enum AddressStyle : qint64 { AddressStyleAny = 0, AddressStyleICMPv4 = 1, AddressStyleICMPv6 = 2 };

    // nullptr for an empty or null name.
    static Ptr initWithHostName(const QString &hostName);
    ~DMPingFoundation();
    DMPingFoundation(const DMPingFoundation &) = delete;
    DMPingFoundation &operator=(const DMPingFoundation &) = delete;

    void start();
    // A null payload sends the default one.
    void sendPingWithData(const QByteArray &data);
    void stop();

    static quint64 icmpHeaderOffsetInIPv4Packet(const QByteArray &packet);
    bool validateSequenceNumber(quint16 sequenceNumber) const;
    // On success `packet` becomes the reply from its ICMP header on.
    bool validatePing4ResponsePacket(QByteArray &packet, quint16 &sequenceNumber) const;
    bool validatePing6ResponsePacket(QByteArray &packet, quint16 &sequenceNumber) const;
    bool validatePingResponsePacket(QByteArray &packet, quint16 &sequenceNumber) const;
    QByteArray pingPacketWithType(quint8 type, const QByteArray &payload, bool requiresChecksum) const;

    // The Internet checksum (RFC 1071) of `data`, as it is stored in a packet.
    static quint16 internetChecksum(const QByteArray &data);

    QByteArray hostAddress() const { return m_hostAddress; }
    void setHostAddress(const QByteArray &address) { m_hostAddress = address; }
    quint16 nextSequenceNumber() const { return m_nextSequenceNumber; }
    void setNextSequenceNumber(quint16 number) { m_nextSequenceNumber = number; }
    bool nextSequenceNumberHasWrapped() const { return m_nextSequenceNumberHasWrapped; }
    void setNextSequenceNumberHasWrapped(bool wrapped) { m_nextSequenceNumberHasWrapped = wrapped; }
    bool isResolving() const { return m_host != nullptr; }
    bool hasSocket() const { return m_socket != nullptr; }
    QString hostName() const { return m_hostName; }
    std::weak_ptr<DMPingFoundationDelegate> delegate() const { return m_delegate; }
    void setDelegate(std::weak_ptr<DMPingFoundationDelegate> delegate) { m_delegate = std::move(delegate); }
    qint64 addressStyle() const { return m_addressStyle; }
    void setAddressStyle(qint64 style) { m_addressStyle = style; }
    quint8 hostAddressFamily() const;
    quint16 identifier() const { return m_identifier; }

private:
    DMPingFoundation() = default;

    void readData();
    void hostResolutionDone(const std::vector<QByteArray> &addresses);
    void startWithHostAddress();
    void stopHostResolution();
    void stopSocket();
    void didFailWithError(const kv::Error &error);
    void didFailWithHostStreamError(int resolverError);

    QByteArray m_hostAddress;
    quint16 m_nextSequenceNumber = 0;
    bool m_nextSequenceNumberHasWrapped = false;
    std::unique_ptr<kv::NameResolver::Lookup> m_host;
    quint64 m_hostGeneration = 0;
    std::unique_ptr<kv::IcmpSocket> m_socket;
    QString m_hostName;
    std::weak_ptr<DMPingFoundationDelegate> m_delegate;
    qint64 m_addressStyle = AddressStyleAny;
    quint16 m_identifier = 0;
};
