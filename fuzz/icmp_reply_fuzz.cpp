// Feeds arbitrary datagrams to the echo engine's reply checks, for both address families and
// with and without a wrapped sequence number: nothing may crash or read out of bounds, and a
// datagram accepted as a reply must carry the engine's identifier and an echo reply type.

#include "sdk/reachability/DMPingFoundation.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <netinet/in.h>
#include <sys/socket.h>

namespace {

QByteArray socketAddress(int family)
{
    if (family == AF_INET) {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        return QByteArray(reinterpret_cast<const char *>(&in), sizeof in);
    }
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    return QByteArray(reinterpret_cast<const char *>(&in6), sizeof in6);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const DMPingFoundation::Ptr engine = DMPingFoundation::initWithHostName(QStringLiteral("fuzz.test"));
    if (size < 3)
        return 0;
    // The first bytes choose the engine's state; the rest is the datagram.
    engine->setNextSequenceNumber(quint16(data[0] | (data[1] << 8)));
    engine->setNextSequenceNumberHasWrapped(data[2] & 1);
    const int family = (data[2] & 2) ? AF_INET6 : AF_INET;
    engine->setHostAddress(socketAddress(family));
    const QByteArray datagram(reinterpret_cast<const char *>(data + 3), qsizetype(size - 3));

    QByteArray packet = datagram;
    quint16 sequenceNumber = 0;
    if (engine->validatePingResponsePacket(packet, sequenceNumber)) {
        if (packet.size() < 8)
            std::abort();
        const quint8 type = quint8(packet[0]);
        const quint16 identifier = quint16((quint8(packet[4]) << 8) | quint8(packet[5]));
        if (identifier != engine->identifier() || type != (family == AF_INET ? 0 : 129) || !engine->validateSequenceNumber(sequenceNumber))
            std::abort();
    }
    (void)DMPingFoundation::icmpHeaderOffsetInIPv4Packet(datagram);
    (void)DMPingFoundation::internetChecksum(datagram);
    return 0;
}
