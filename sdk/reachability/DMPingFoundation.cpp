/*
 * Runs an ICMP echo exchange as a chain of events: start() resolves the name, the first fitting
 * address opens a socket, and the delegate is then told that it may send. Each request takes the
 * next sequence number, and each datagram read is matched against identifier and sequence number
 * before it is reported as a reply or as unexpected. Failures of resolving, opening or receiving
 * stop the engine before the delegate hears of them, whereas a failed send leaves it running.
 * Lookup and socket callbacks hold the engine weakly, so it must be owned by a shared_ptr.
 */
#include "sdk/reachability/DMPingFoundation.h"

#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

constexpr quint8 kEchoRequest4 = 8;
constexpr quint8 kEchoReply4 = 0;
constexpr quint8 kEchoRequest6 = 128;
constexpr quint8 kEchoReply6 = 129;
constexpr int kHeaderSize = 8;
// The largest total length an IPv4 packet can have.
constexpr qint64 kReceiveBufferSize = 65535;
// Codes of the network-services domain.
constexpr qint64 kHostNotFound = 1;
constexpr qint64 kHostResolutionFailed = 2;

quint16 readBigEndian16(const QByteArray &data, int offset)
{
    // The bytes 0x12 0x34 give 0x1234. The casts to quint8 keep bytes above 0x7F from being
    // sign-extended.
    return quint16((quint8(data[offset]) << 8) | quint8(data[offset + 1]));
}

kv::Error posixError(int code, const QString &explanation = QString())
{
    kv::Error error{kv::Error::posixDomain, code, {}};
    if (!explanation.isEmpty())
        error.userInfo.insert(kv::Error::descriptionKey, explanation);
    return error;
}

// "%28zd bottles of beer on the wall" with 99 - (sequence number mod 100): 56 bytes.
QByteArray defaultPayload(quint16 sequenceNumber)
{
    char text[64];
    // The number is padded to a width of 28 and the words after it take 28 more, so the payload
    // has the same length for one and two digits. Sequence number 105 gives 94.
    const int length = std::snprintf(text, sizeof text, "%28zd bottles of beer on the wall",
                                     static_cast<ssize_t>(99 - sequenceNumber % 100));
    return QByteArray(text, length);
}

} // namespace

DMPingFoundation::Ptr DMPingFoundation::initWithHostName(const QString &hostName)
{
    if (hostName.isEmpty())
        return nullptr;
    Ptr self(new DMPingFoundation);
    self->m_hostName = hostName;
    // The identifier tells this engine's replies from those of other pings on the same computer. A
    // datagram socket may replace it later, in startWithHostAddress.
    self->m_identifier = quint16(QRandomGenerator::system()->generate() & 0xFFFF);
    return self;
}

DMPingFoundation::~DMPingFoundation()
{
    // stop() tells the delegate nothing and never calls shared_from_this, which would throw during
    // destruction.
    stop();
}

quint8 DMPingFoundation::hostAddressFamily() const
{
    // The length is checked before the copy. An empty address, as before the start or after
    // stop(), gives AF_UNSPEC.
    if (m_hostAddress.size() < qsizetype(sizeof(sockaddr)))
        return AF_UNSPEC;
    sockaddr address{};
    std::memcpy(&address, m_hostAddress.constData(), sizeof address);
    if (address.sa_family == AF_INET && m_hostAddress.size() >= qsizetype(sizeof(sockaddr_in)))
        return AF_INET;
    if (address.sa_family == AF_INET6 && m_hostAddress.size() >= qsizetype(sizeof(sockaddr_in6)))
        return AF_INET6;
    return AF_UNSPEC;
}

void DMPingFoundation::start()
{
    // Each start and each stopHostResolution raises this number, and the callback keeps the one it
    // began with. An answer already on its way from an earlier lookup therefore no longer matches.
    const quint64 generation = ++m_hostGeneration;
    m_host = kv::NameResolver::current().resolve(m_hostName, [weak = weak_from_this(), generation](
                                                                  const kv::NameResolver::Result &result) {
        const Ptr self = weak.lock();
        if (!self || !self->m_host || self->m_hostGeneration != generation)
            return; // an answer for a resolution that has been stopped or replaced
        if (result.error != 0)
            self->didFailWithHostStreamError(result.error);
        else
            self->hostResolutionDone(result.addresses);
    });
    // Zero means there is no resolver code to pass on, so the error carries none.
    if (!m_host)
        didFailWithHostStreamError(0);
}

void DMPingFoundation::hostResolutionDone(const std::vector<QByteArray> &addresses)
{
    QByteArray picked;
    // The resolver's order decides: the first address of an accepted family wins, and entries too
    // short for their family are passed over. With AddressStyleICMPv4, a list of one IPv6 and one
    // IPv4 address yields the second.
    for (const QByteArray &address : addresses) {
        if (address.size() < qsizetype(sizeof(sockaddr)))
            continue;
        sockaddr header{};
        std::memcpy(&header, address.constData(), sizeof header);
        if (header.sa_family == AF_INET && address.size() >= qsizetype(sizeof(sockaddr_in))
            && m_addressStyle != AddressStyleICMPv6) {
            picked = address;
            break;
        }
        if (header.sa_family == AF_INET6 && address.size() >= qsizetype(sizeof(sockaddr_in6))
            && m_addressStyle != AddressStyleICMPv4) {
            picked = address;
            break;
        }
    }
    // Ended before anything is reported, so isResolving() is already false when the delegate is
    // called.
    stopHostResolution();
    if (picked.isEmpty()) {
        didFailWithError(kv::Error{kv::Error::networkServicesDomain, kHostNotFound, {}});
        return;
    }
    m_hostAddress = picked;
    startWithHostAddress();
}

void DMPingFoundation::startWithHostAddress()
{
    if (m_hostAddress.isEmpty())
        return;
    const quint8 family = hostAddressFamily();
    if (family != AF_INET && family != AF_INET6) {
        didFailWithError(posixError(EPROTONOSUPPORT));
        return;
    }
    int error = 0;
    QString reason;
    std::unique_ptr<kv::IcmpSocket> socket = kv::IcmpSocket::open(family, m_identifier, error, reason);
    if (!socket) {
        // An open that fails without an error code is reported as EACCES.
        didFailWithError(posixError(error ? error : EACCES, reason));
        return;
    }
    // A datagram socket's requests carry the identifier the kernel gave the socket, and only
    // replies carrying it reach the socket.
    if (socket->kind() == kv::IcmpSocket::Kind::Datagram && socket->systemIdentifier() != 0)
        m_identifier = socket->systemIdentifier();
    // The engine owns the socket and the socket holds this handler; a strong reference here would
    // keep both alive for ever.
    socket->setReadHandler([weak = weak_from_this()] {
        if (const Ptr self = weak.lock())
            self->readData();
    });
    // Stored before the delegate is told, because the delegate may send from within that call.
    m_socket = std::move(socket);
    if (const auto delegate = m_delegate.lock())
        delegate->pingFoundationDidStartWithAddress(shared_from_this(), m_hostAddress);
}

QByteArray DMPingFoundation::pingPacketWithType(quint8 type, const QByteArray &payload, bool requiresChecksum) const
{
    // The layout is type, code, checksum in bytes 2 and 3, identifier in 4 and 5, and sequence
    // number in 6 and 7, high byte first. The checksum bytes must still be zero when the sum is
    // taken. Type 8, identifier 0x1234, sequence number 1 and no payload add up to 0x1A35, so the
    // checksum bytes become E5 CA.
    QByteArray packet(kHeaderSize, '\0');
    packet[0] = char(type);
    packet[1] = 0;
    packet[4] = char(m_identifier >> 8);
    packet[5] = char(m_identifier & 0xFF);
    packet[6] = char(m_nextSequenceNumber >> 8);
    packet[7] = char(m_nextSequenceNumber & 0xFF);
    packet += payload;
    if (requiresChecksum) {
        const quint16 checksum = internetChecksum(packet);
        std::memcpy(packet.data() + 2, &checksum, sizeof checksum);
    }
    return packet;
}

void DMPingFoundation::sendPingWithData(const QByteArray &data)
{
    // Keeps the engine alive through the delegate calls, after which members are still changed.
    const Ptr self = shared_from_this();
    const quint16 sequenceNumber = m_nextSequenceNumber;
    // Only a null array selects the default payload; an empty one that is not null sends the bare
    // header.
    const QByteArray payload = data.isNull() ? defaultPayload(sequenceNumber) : data;
    const quint8 family = hostAddressFamily();
    // The system fills in the checksum of ICMPv6 messages.
    const QByteArray packet = family == AF_INET6 ? pingPacketWithType(kEchoRequest6, payload, false)
                                                 : pingPacketWithType(kEchoRequest4, payload, true);
    int error = 0;
    // Stays -1 when nothing could be sent, so those cases take the failure branch below.
    qint64 sent = -1;
    if (!m_socket)
        error = EBADF;
    else if (family != AF_INET && family != AF_INET6)
        error = EDESTADDRREQ; // no address to send to (before the start or after a stop)
    else
        sent = m_socket->sendTo(packet, m_hostAddress, error);

    const auto delegate = m_delegate.lock();
    if (sent == packet.size()) {
        if (delegate)
            delegate->pingFoundationDidSendPacket(self, packet, sequenceNumber);
    } else {
        if (error == 0)
            error = ENOBUFS; // a short send
        if (delegate)
            delegate->pingFoundationDidFailToSendPacket(self, packet, sequenceNumber, posixError(error));
    }
    // A failed send uses up its number too. After 65535 the number returns to 0, and the flag
    // switches validateSequenceNumber to its window test.
    ++m_nextSequenceNumber;
    if (m_nextSequenceNumber == 0)
        m_nextSequenceNumberHasWrapped = true;
}

void DMPingFoundation::readData()
{
    if (!m_socket)
        return;
    const Ptr self = shared_from_this();
    QByteArray datagram;
    int error = 0;
    const qint64 received = m_socket->receive(datagram, kReceiveBufferSize, error);
    if (received < 0 && (error == EAGAIN || error == EWOULDBLOCK))
        return; // the socket does not block: a wake-up with nothing waiting is no failure
    // An empty datagram counts as a failure as well and is reported as EPIPE.
    if (received < 1) {
        didFailWithError(posixError(received < 0 && error != 0 ? error : EPIPE));
        return;
    }
    // Validation may cut this copy down to its ICMP part; an unexpected packet is reported from
    // the untouched datagram.
    QByteArray packet = datagram;
    quint16 sequenceNumber = 0;
    const auto delegate = m_delegate.lock();
    if (validatePingResponsePacket(packet, sequenceNumber)) {
        if (delegate)
            delegate->pingFoundationDidReceivePingResponsePacket(self, packet, sequenceNumber);
    } else if (delegate) {
        delegate->pingFoundationDidReceiveUnexpectedPacket(self, datagram);
    }
}

quint64 DMPingFoundation::icmpHeaderOffsetInIPv4Packet(const QByteArray &packet)
{
    // The shortest IPv4 header has 20 bytes, so anything under 28 cannot also hold an ICMP header.
    if (packet.size() < 20 + kHeaderSize)
        return kNotFound;
    const quint8 versionAndLength = quint8(packet[0]);
    if ((versionAndLength & 0xF0) != 0x40 || quint8(packet[9]) != IPPROTO_ICMP)
        return kNotFound;
    // The low four bits count 32-bit words: 0x45 gives 20 bytes, and 0x46, a header with options,
    // gives 24 and so needs at least 32 bytes in all.
    const quint64 offset = quint64(versionAndLength & 0x0F) * 4;
    if (quint64(packet.size()) < offset + kHeaderSize)
        return kNotFound;
    return offset;
}

bool DMPingFoundation::validateSequenceNumber(quint16 sequenceNumber) const
{
    // Before the first wrap a valid number is simply below the next one. Afterwards the distance
    // back is taken modulo 65536: with 5 as the next number, 65530 lies 11 back and passes, while
    // 65400 lies 141 back and is refused.
    if (m_nextSequenceNumberHasWrapped)
        return quint16(m_nextSequenceNumber - sequenceNumber) < 120;
    return sequenceNumber < m_nextSequenceNumber;
}

bool DMPingFoundation::validatePing4ResponsePacket(QByteArray &packet, quint16 &sequenceNumber) const
{
    quint64 offset = icmpHeaderOffsetInIPv4Packet(packet);
    if (offset == kNotFound) {
        // A datagram socket delivers the reply from its ICMP header on; an IPv4 header would
        // begin with version 4, which no echo reply's type byte does.
        if (packet.size() < kHeaderSize || (quint8(packet[0]) & 0xF0) == 0x40)
            return false;
        offset = 0;
    }
    // Work is done on a copy, so a refused packet is left as the caller passed it.
    QByteArray icmp = packet.mid(qsizetype(offset));
    quint16 receivedChecksum = 0;
    std::memcpy(&receivedChecksum, icmp.constData() + 2, sizeof receivedChecksum);
    // The sender summed the message with this field at zero, so the check does the same. The
    // received value is put back afterwards, and the delegate gets the bytes as they came.
    icmp[2] = 0;
    icmp[3] = 0;
    const quint16 computedChecksum = internetChecksum(icmp);
    std::memcpy(icmp.data() + 2, &receivedChecksum, sizeof receivedChecksum);
    if (receivedChecksum != computedChecksum)
        return false;
    if (quint8(icmp[0]) != kEchoReply4 || quint8(icmp[1]) != 0)
        return false;
    if (readBigEndian16(icmp, 4) != m_identifier)
        return false;
    const quint16 number = readBigEndian16(icmp, 6);
    if (!validateSequenceNumber(number))
        return false;
    sequenceNumber = number;
    packet = icmp;
    return true;
}

bool DMPingFoundation::validatePing6ResponsePacket(QByteArray &packet, quint16 &sequenceNumber) const
{
    // No checksum is compared here: that of ICMPv6 also covers the IP addresses, which this data
    // lacks. The data starts at the ICMPv6 header, so there is no offset to find.
    if (packet.size() < kHeaderSize)
        return false;
    if (quint8(packet[0]) != kEchoReply6 || quint8(packet[1]) != 0)
        return false;
    if (readBigEndian16(packet, 4) != m_identifier)
        return false;
    const quint16 number = readBigEndian16(packet, 6);
    if (!validateSequenceNumber(number))
        return false;
    sequenceNumber = number;
    return true;
}

bool DMPingFoundation::validatePingResponsePacket(QByteArray &packet, quint16 &sequenceNumber) const
{
    switch (hostAddressFamily()) {
    case AF_INET:
        return validatePing4ResponsePacket(packet, sequenceNumber);
    case AF_INET6:
        return validatePing6ResponsePacket(packet, sequenceNumber);
    default:
        return false; // nothing was sent, so nothing can be a reply
    }
}

quint16 DMPingFoundation::internetChecksum(const QByteArray &data)
{
    // 16-bit words in memory order; the sum's complement stored back in memory order gives
    // the right bytes on either byte order.
    quint32 sum = 0;
    const char *bytes = data.constData();
    qsizetype remaining = data.size();
    while (remaining > 1) {
        quint16 word;
        std::memcpy(&word, bytes, sizeof word);
        sum += word;
        bytes += 2;
        remaining -= 2;
    }
    if (remaining == 1) {
        // An odd last byte is summed as if a zero byte followed it.
        const unsigned char last[2] = {static_cast<unsigned char>(*bytes), 0};
        quint16 word;
        std::memcpy(&word, last, sizeof word);
        sum += word;
    }
    // The carries above 16 bits are added back in twice, since the first addition can carry again.
    // A sum of 0x2FFFF becomes 0x10001, then 0x10002; the low half 0x0002 is inverted to 0xFFFD.
    // Even 65535 bytes make only 32768 words, so the 32-bit sum cannot overflow.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    return quint16(~sum);
}

void DMPingFoundation::stop()
{
    stopHostResolution();
    stopSocket();
    // Without an address hostAddressFamily() answers AF_UNSPEC, so later sends fail and no packet
    // passes as a reply. The sequence number and identifier are kept.
    m_hostAddress.clear();
}

void DMPingFoundation::stopHostResolution()
{
    // Raised even when no lookup is running, which also outdates an answer still under way.
    ++m_hostGeneration;
    m_host.reset();
}

void DMPingFoundation::stopSocket()
{
    if (m_socket) {
        // The handler is taken off first, so no wake-up is delivered to a socket being closed.
        m_socket->setReadHandler(nullptr);
        m_socket.reset();
    }
}

void DMPingFoundation::didFailWithError(const kv::Error &error)
{
    // Kept alive across the stop: the delegate may drop its last reference to the engine.
    const Ptr self = shared_from_this();
    stop();
    if (const auto delegate = m_delegate.lock())
        delegate->pingFoundationDidFailWithError(self, error);
}

void DMPingFoundation::didFailWithHostStreamError(int resolverError)
{
    kv::Error error{kv::Error::networkServicesDomain, kHostResolutionFailed, {}};
    if (resolverError != 0)
        error.userInfo.insert(kv::Error::addrInfoFailureKey, resolverError);
    didFailWithError(error);
}
