/*
 * Tests the ICMP echo engine DMPingFoundation: the packets it builds, the checks it puts replies
 * through, and the events it reports to its delegate. The checksum, the sequence window and the
 * reply checks are tried without starting an engine, with its address and counters set by hand.
 * The started engines go through name resolution, then a socket, then the delegate, with fakes for
 * resolver and network except in the live loopback tests at the end. RecordingDelegate keeps the
 * events, and the tests wait until the expected one is there before they compare.
 */
#include "sdk/reachability/DMPingFoundation.h"
#include "tests/support/ReachabilityFakes.h"
#include "tests/support/Wait.h"

#include <gtest/gtest.h>

#include <QFile>

#include <cerrno>
#include <cstring>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace {

using kv::test::FakeIcmpNetwork;
using kv::test::FakeNameResolver;

// Records every event of an engine.
class RecordingDelegate : public DMPingFoundationDelegate
{
public:
    struct Packet
    {
        QByteArray bytes;
        quint16 sequenceNumber = 0;
    };

    bool started = false;
    std::optional<kv::Error> failure;
    std::vector<Packet> sentPackets;
    std::vector<std::pair<Packet, kv::Error>> failedSends;
    std::vector<Packet> replies;
    std::vector<QByteArray> unexpected;
    bool sendOnStart = true;

    void pingFoundationDidStartWithAddress(const DMPingFoundation::Ptr &pinger, const QByteArray &) override
    {
        started = true;
        // Sending from inside the start event makes the first ping go out as soon as the address
        // is known. The empty payload selects the engine's default text.
        if (sendOnStart)
            pinger->sendPingWithData(QByteArray());
    }
    void pingFoundationDidFailWithError(const DMPingFoundation::Ptr &, const kv::Error &error) override { failure = error; }
    void pingFoundationDidSendPacket(const DMPingFoundation::Ptr &, const QByteArray &packet, quint16 number) override
    {
        sentPackets.push_back({packet, number});
    }
    void pingFoundationDidFailToSendPacket(const DMPingFoundation::Ptr &, const QByteArray &packet, quint16 number,
                                           const kv::Error &error) override
    {
        failedSends.push_back({{packet, number}, error});
    }
    void pingFoundationDidReceivePingResponsePacket(const DMPingFoundation::Ptr &, const QByteArray &packet,
                                                    quint16 number) override
    {
        replies.push_back({packet, number});
    }
    void pingFoundationDidReceiveUnexpectedPacket(const DMPingFoundation::Ptr &, const QByteArray &packet) override
    {
        unexpected.push_back(packet);
    }
};

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(char(v));
    return out;
}

// Gives the checksum as the two bytes it occupies in a packet, so the expected values read in wire
// order whatever the byte order of the machine. For 01 02 03 the words are 0102 and 0300, the sum
// 0402 and the complement FBFD, stored as FB FD.
QByteArray storedChecksum(const QByteArray &data)
{
    const quint16 checksum = DMPingFoundation::internetChecksum(data);
    return QByteArray(reinterpret_cast<const char *>(&checksum), 2);
}

// An echo reply of `identifier` and `sequence`, with a valid checksum.
QByteArray echoReply(quint16 identifier, quint16 sequence, const QByteArray &payload = QByteArrayLiteral("payload!"))
{
    // The checksum field has to be zero while the sum is taken. The result is then copied in at
    // offset 2 as it lies in memory, because internetChecksum returns it in memory order; a byte
    // swap here would spoil it on a little-endian machine. With the default payload the reply is 8
    // + 8 = 16 bytes long.
    QByteArray reply = bytes({0, 0, 0, 0, identifier >> 8, identifier & 0xFF, sequence >> 8, sequence & 0xFF}) + payload;
    const quint16 checksum = DMPingFoundation::internetChecksum(reply);
    std::memcpy(reply.data() + 2, &checksum, 2);
    return reply;
}

// Fields not set here stay zero. The first byte joins version 4 with the header length in 32-bit
// words: 5 words give 0x45 and 20 bytes, 15 words 0x4F and 60 bytes. Byte 9 is the protocol, 1 for
// ICMP.
QByteArray ipv4Header(int protocol = 1, int headerWords = 5)
{
    QByteArray header(headerWords * 4, '\0');
    header[0] = char(0x40 | headerWords);
    header[8] = char(64);
    header[9] = char(protocol);
    return header;
}

QByteArray socketAddress(const char *text)
{
    return FakeNameResolver::socketAddress(QHostAddress(QString::fromLatin1(text)));
}

TEST(IcmpEchoTest, InternetChecksum)
{
    // Words in memory order; an odd last byte is padded with a zero byte.
    EXPECT_EQ(storedChecksum(bytes({0x01, 0x02, 0x03})), bytes({0xFB, 0xFD}));
    // Carries fold back in: FFFF + FFFF + 0100 = 2'00FE -> 0100 -> complement FEFF.
    EXPECT_EQ(storedChecksum(bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x01})), bytes({0xFE, 0xFF}));
    EXPECT_EQ(storedChecksum(QByteArray()), bytes({0xFF, 0xFF}));
    // A packet that carries its checksum sums to zero.
    const QByteArray reply = echoReply(0x1234, 7, QByteArrayLiteral("odd"));
    EXPECT_EQ(storedChecksum(reply), bytes({0, 0}));
}

TEST(IcmpEchoTest, EchoRequestLayoutAndDefaultPayload)
{
    const auto engine = DMPingFoundation::initWithHostName(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(engine);
    auto delegate = std::make_shared<RecordingDelegate>();
    engine->setDelegate(delegate);

    // Not started: the request is built and reported as not sent (no socket).
    const struct
    {
        quint16 sequence;
        // Counts down from 99 and starts over after 100 pings: 99 - sequence % 100, so 65535 % 100
        // = 35 gives 64.
        int bottles;
    } cases[] = {{0, 99}, {1, 98}, {100, 99}, {65535, 64}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.sequence);
        delegate->failedSends.clear();
        engine->setNextSequenceNumber(c.sequence);
        engine->sendPingWithData(QByteArray());
        ASSERT_EQ(delegate->failedSends.size(), 1u);
        const auto &[packet, error] = delegate->failedSends.front();
        EXPECT_EQ(error.domain, kv::Error::posixDomain);
        EXPECT_EQ(error.code, EBADF);
        EXPECT_EQ(packet.sequenceNumber, c.sequence);
        ASSERT_EQ(packet.bytes.size(), 64);
        EXPECT_EQ(quint8(packet.bytes[0]), 8);
        EXPECT_EQ(quint8(packet.bytes[1]), 0);
        EXPECT_EQ(quint16((quint8(packet.bytes[4]) << 8) | quint8(packet.bytes[5])), engine->identifier());
        EXPECT_EQ(quint16((quint8(packet.bytes[6]) << 8) | quint8(packet.bytes[7])), c.sequence);
        // The number is padded on the left to 28 characters and the text adds 28 more, so the
        // payload is 56 bytes and the packet 8 + 56 = 64 whatever the width of the number.
        const QByteArray expectedPayload =
            QString::number(c.bottles).rightJustified(28, u' ').toLatin1() + QByteArrayLiteral(" bottles of beer on the wall");
        EXPECT_EQ(packet.bytes.mid(8), expectedPayload);
        EXPECT_EQ(storedChecksum(packet.bytes), bytes({0, 0}));
        EXPECT_EQ(engine->nextSequenceNumber(), quint16(c.sequence + 1));
    }
    EXPECT_TRUE(engine->nextSequenceNumberHasWrapped());

    // IPv6: type 128 and the checksum left to the system.
    delegate->failedSends.clear();
    // The family of the stored address decides the packet's type; no socket is needed for that.
    // The sequence bytes expected below are 0, 0 because the last row above wrapped the counter.
    engine->setHostAddress(socketAddress("::1"));
    engine->sendPingWithData(QByteArrayLiteral("abc"));
    ASSERT_EQ(delegate->failedSends.size(), 1u);
    EXPECT_EQ(delegate->failedSends.front().first.bytes,
              bytes({128, 0, 0, 0, engine->identifier() >> 8, engine->identifier() & 0xFF, 0, 0}) + QByteArrayLiteral("abc"));
}

TEST(IcmpEchoTest, SequenceNumberWindow)
{
    const auto engine = DMPingFoundation::initWithHostName(QStringLiteral("127.0.0.1"));
    struct Case
    {
        bool wrapped;
        quint16 next;
        quint16 number;
        bool valid;
    };
    // Until the counter has wrapped, a number is valid when it is below next. After that the
    // distance next - number counts, taken modulo 65536, and the rows allow 119 back but refuse
    // 120: with next 10, the number 10 - 119 = 65427 is accepted and 65426 is not; with next 0,
    // the number 65535 is 1 back and accepted.
    const Case cases[] = {
        {false, 0, 0, false},     {false, 5, 4, true},       {false, 5, 5, false},     {false, 5, 6, false},
        {true, 10, quint16(10 - 119), true},                   {true, 10, quint16(10 - 120), false},
        {true, 200, 81, true},    {true, 200, 80, false},    {true, 0, 65535, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.wrapped << " next " << c.next << " number " << c.number);
        engine->setNextSequenceNumberHasWrapped(c.wrapped);
        engine->setNextSequenceNumber(c.next);
        EXPECT_EQ(engine->validateSequenceNumber(c.number), c.valid);
    }
}

TEST(IcmpEchoTest, ReplyChecksAcceptOwnRepliesAndRefuseTheRest)
{
    const auto engine = DMPingFoundation::initWithHostName(QStringLiteral("127.0.0.1"));
    const quint16 id = engine->identifier();
    engine->setNextSequenceNumber(3); // 0, 1 and 2 were sent

    QByteArray corrupted = echoReply(id, 1);
    // Byte 10 lies in the payload and changes after the checksum was stored, so only the checksum
    // can give this packet away.
    corrupted[10] = char(corrupted[10] ^ 0x20);
    QByteArray request = echoReply(id, 1);
    request[0] = 8; // our own request, as a raw socket sees it on the loopback
    // Without a new checksum the packet would be refused for its sum, and the row would not show
    // that type 8 itself is refused. The field is zeroed first, as the sum must not include the
    // old value.
    request[2] = request[3] = 0;
    const quint16 fixedChecksum = DMPingFoundation::internetChecksum(request);
    std::memcpy(request.data() + 2, &fixedChecksum, 2);
    QByteArray longHeader = ipv4Header(1, 15) + echoReply(id, 2);
    // Claims 60 bytes of header but has 20. With the 16-byte reply the packet is 36 bytes long, so
    // the stated end of the header lies past the end of the packet.
    QByteArray truncatedOptions = ipv4Header(1, 15).left(20);
    truncatedOptions[0] = char(0x4F);
    truncatedOptions += echoReply(id, 1);

    struct Case
    {
        const char *what;
        QByteArray packet;
        bool valid;
    };
    const std::vector<Case> v4 = {
        {"with the IP header (raw socket)", ipv4Header() + echoReply(id, 2), true},
        {"without the IP header (datagram socket)", echoReply(id, 2), true},
        {"IP header with options", longHeader, true},
        {"header length beyond the packet", truncatedOptions, false},
        {"corrupted payload byte", ipv4Header() + corrupted, false},
        {"foreign identifier", ipv4Header() + echoReply(quint16(id + 1), 2), false},
        {"sequence number never sent", echoReply(id, 3), false},
        {"own request", ipv4Header() + request, false},
        {"not ICMP", ipv4Header(6) + echoReply(id, 2), false},
        {"empty", QByteArray(), false},
        {"shorter than an ICMP header", echoReply(id, 2).left(7), false},
        {"IP header and a short ICMP header", QByteArray(ipv4Header() + echoReply(id, 2)).left(27), false},
    };
    engine->setHostAddress(socketAddress("127.0.0.1"));
    for (const Case &c : v4) {
        SCOPED_TRACE(c.what);
        // The check edits its argument: an accepted IPv4 packet loses its IP header, a refused one
        // stays whole. The start value 0xFFFF is a number no row expects, so the 2 below must come
        // from the call.
        QByteArray packet = c.packet;
        quint16 number = 0xFFFF;
        EXPECT_EQ(engine->validatePingResponsePacket(packet, number), c.valid);
        if (c.valid) {
            EXPECT_EQ(number, 2u);
            EXPECT_EQ(quint8(packet[0]), 0); // from the ICMP header on
            EXPECT_EQ(packet.size(), 16);
        } else {
            EXPECT_EQ(packet, c.packet); // left as received
        }
    }

    // The checksum bytes are a fixed 12 34 whatever the contents, and the echo reply is still to
    // be accepted: for IPv6 the engine leaves that check to the system.
    auto reply6 = [&](int type, quint16 identifier, quint16 sequence) -> QByteArray {
        return bytes({type, 0, 0x12, 0x34, identifier >> 8, identifier & 0xFF, sequence >> 8, sequence & 0xFF})
            + QByteArrayLiteral("data");
    };
    const std::vector<Case> v6 = {
        {"echo reply", reply6(129, id, 1), true},
        {"echo request", reply6(128, id, 1), false},
        {"foreign identifier", reply6(129, quint16(id ^ 0x8000), 1), false},
        {"stale sequence number", reply6(129, id, 9), false},
        {"shorter than a header", reply6(129, id, 1).left(7), false},
    };
    engine->setHostAddress(socketAddress("::1"));
    for (const Case &c : v6) {
        SCOPED_TRACE(c.what);
        QByteArray packet = c.packet;
        quint16 number = 0;
        EXPECT_EQ(engine->validatePingResponsePacket(packet, number), c.valid);
        EXPECT_EQ(packet, c.packet);
    }

    // Without an address nothing is a reply.
    engine->setHostAddress(QByteArray());
    EXPECT_EQ(engine->hostAddressFamily(), 0);
    QByteArray packet = echoReply(id, 2);
    quint16 number = 0;
    EXPECT_FALSE(engine->validatePingResponsePacket(packet, number));
    // One byte short of a sockaddr_in, which is 16 bytes: a cut-off address counts as no address.
    engine->setHostAddress(socketAddress("127.0.0.1").left(15));
    EXPECT_EQ(engine->hostAddressFamily(), 0);
}

TEST(IcmpEchoTest, HeaderOffsetInIPv4Packets)
{
    EXPECT_EQ(DMPingFoundation::icmpHeaderOffsetInIPv4Packet(ipv4Header() + QByteArray(8, '\0')), 20u);
    EXPECT_EQ(DMPingFoundation::icmpHeaderOffsetInIPv4Packet(ipv4Header(1, 6) + QByteArray(8, '\0')), 24u);
    EXPECT_EQ(DMPingFoundation::icmpHeaderOffsetInIPv4Packet(ipv4Header() + QByteArray(7, '\0')), DMPingFoundation::kNotFound);
    QByteArray v6 = ipv4Header() + QByteArray(8, '\0');
    v6[0] = char(0x65);
    EXPECT_EQ(DMPingFoundation::icmpHeaderOffsetInIPv4Packet(v6), DMPingFoundation::kNotFound);
    // The marker is the largest signed 64-bit value, not 0 or -1, so a result has to be compared
    // with it before it is used as an offset.
    EXPECT_EQ(DMPingFoundation::kNotFound, quint64(9223372036854775807LL));
}

TEST(IcmpEchoTest, CreationNeedsAName)
{
    EXPECT_FALSE(DMPingFoundation::initWithHostName(QString()));
    EXPECT_FALSE(DMPingFoundation::initWithHostName(QStringLiteral("")));
    const auto engine = DMPingFoundation::initWithHostName(QStringLiteral("box.test"));
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->hostName(), QStringLiteral("box.test"));
    EXPECT_EQ(engine->nextSequenceNumber(), 0);
    EXPECT_EQ(engine->addressStyle(), 0);
}

TEST(IcmpEchoTest, ResolutionAndSocketFailuresStopTheEngine)
{
    FakeNameResolver resolver;
    FakeIcmpNetwork network;
    resolver.answer(QStringLiteral("v6only.test"), {QHostAddress(QStringLiteral("fd00::7"))});
    resolver.answer(QStringLiteral("v4.test"), {QHostAddress(QStringLiteral("192.0.2.7"))});
    resolver.fail(QStringLiteral("nowhere.test"), EAI_NONAME);
    resolver.answer(QStringLiteral("nothing.test"), {});

    struct Case
    {
        const char *host;
        qint64 style;
        FakeIcmpNetwork::Mode mode;
        QString domain;
        qint64 code;
        QVariant resolverCode;
    };
    // Style 1 finds no address on a host with only IPv6, style 2 none on a host with only IPv4;
    // both end with code 1, the same as a lookup that succeeds with an empty list. Code 2 is a
    // failed lookup and is the one that carries the resolver's own code.
    const Case cases[] = {
        {"v6only.test", 1, FakeIcmpNetwork::Mode::Echo, kv::Error::networkServicesDomain, 1, {}},
        {"v4.test", 2, FakeIcmpNetwork::Mode::Echo, kv::Error::networkServicesDomain, 1, {}},
        {"nothing.test", 0, FakeIcmpNetwork::Mode::Echo, kv::Error::networkServicesDomain, 1, {}},
        {"nowhere.test", 0, FakeIcmpNetwork::Mode::Echo, kv::Error::networkServicesDomain, 2, EAI_NONAME},
        {"v4.test", 0, FakeIcmpNetwork::Mode::CannotOpen, kv::Error::posixDomain, EACCES, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host);
        network.setMode(c.mode);
        const auto engine = DMPingFoundation::initWithHostName(QString::fromLatin1(c.host));
        auto delegate = std::make_shared<RecordingDelegate>();
        engine->setDelegate(delegate);
        engine->setAddressStyle(c.style);
        engine->start();
        // Resolution is asynchronous: start() returns while it is still running, and the outcome
        // comes later through the delegate.
        EXPECT_TRUE(engine->isResolving());
        ASSERT_TRUE(kv::test::waitUntil([&] { return delegate->failure.has_value(); }));
        EXPECT_EQ(delegate->failure->domain, c.domain);
        EXPECT_EQ(delegate->failure->code, c.code);
        // A missing key gives an invalid QVariant, which equals the {} in the table, so this also
        // checks that the other rows carry no resolver code.
        EXPECT_EQ(delegate->failure->userInfo.value(kv::Error::addrInfoFailureKey), c.resolverCode);
        EXPECT_FALSE(delegate->started);
        EXPECT_FALSE(engine->isResolving());
        EXPECT_FALSE(engine->hasSocket());
        EXPECT_TRUE(engine->hostAddress().isNull());
        if (c.mode == FakeIcmpNetwork::Mode::CannotOpen) {
            EXPECT_FALSE(delegate->failure->userInfo.value(kv::Error::descriptionKey).toString().isEmpty());
        }
    }
}

TEST(IcmpEchoTest, RepliesAndUnexpectedPacketsReachTheDelegate)
{
    FakeNameResolver resolver;
    FakeIcmpNetwork network;
    // The IPv6 address stands first, so taking the first answer regardless of the IPv4 style would
    // end in AF_INET6 below.
    resolver.answer(QStringLiteral("box.test"), {QHostAddress(QStringLiteral("fd00::9")), QHostAddress(QStringLiteral("192.0.2.9"))});
    const auto engine = DMPingFoundation::initWithHostName(QStringLiteral("box.test"));
    auto delegate = std::make_shared<RecordingDelegate>();
    engine->setDelegate(delegate);
    engine->setAddressStyle(DMPingFoundation::AddressStyleICMPv4);
    engine->start();
    ASSERT_TRUE(kv::test::waitUntil([&] { return !delegate->replies.empty(); }));
    EXPECT_EQ(engine->hostAddressFamily(), AF_INET);
    EXPECT_EQ(delegate->replies.front().sequenceNumber, 0);
    ASSERT_EQ(delegate->sentPackets.size(), 1u);
    // Type and checksum differ between request and reply; from byte 8 on the reply must repeat
    // what was sent.
    EXPECT_EQ(delegate->replies.front().bytes.mid(8), delegate->sentPackets.front().bytes.mid(8));

    // A foreign reply and a stale one are unexpected; so is a packet too short to read.
    network.inject(ipv4Header() + echoReply(quint16(engine->identifier() + 1), 0));
    network.inject(ipv4Header() + echoReply(engine->identifier(), 5));
    network.inject(QByteArray(3, '\x01'));
    ASSERT_TRUE(kv::test::waitUntil([&] { return delegate->unexpected.size() == 3; }));
    EXPECT_EQ(delegate->replies.size(), 1u);
    EXPECT_FALSE(delegate->failure);

    engine->stop();
    EXPECT_FALSE(engine->hasSocket());
    EXPECT_TRUE(engine->hostAddress().isNull());
    EXPECT_EQ(engine->nextSequenceNumber(), 1); // survives the stop
}

// A real echo through this machine's loopback.
void liveEcho(const char *host, int family)
{
    const auto engine = DMPingFoundation::initWithHostName(QString::fromLatin1(host));
    auto delegate = std::make_shared<RecordingDelegate>();
    engine->setDelegate(delegate);
    engine->start();
    // Any of three outcomes ends the wait, so a refused socket or a failed send is reported at
    // once and not after the full timeout.
    ASSERT_TRUE(kv::test::waitUntil([&] { return !delegate->replies.empty() || delegate->failure || !delegate->failedSends.empty(); }, 10000));
    if (delegate->failure && delegate->failure->domain == kv::Error::posixDomain
        && (delegate->failure->code == EACCES || delegate->failure->code == EPERM)) {
        const QString reason = delegate->failure->userInfo.value(kv::Error::descriptionKey).toString();
        // A machine without the right to open ICMP sockets skips the test, but with CI set to true
        // that is a failure, so the live echo cannot drop out there unnoticed.
        if (qEnvironmentVariable("CI") == QLatin1String("true")) {
            FAIL() << "CI must be able to open an ICMP socket: " << reason.toStdString();
        }
        GTEST_SKIP() << "no ICMP socket on this machine: " << reason.toStdString();
    }
    ASSERT_FALSE(delegate->failure) << delegate->failure->description().toStdString();
    ASSERT_TRUE(delegate->failedSends.empty()) << delegate->failedSends.front().second.description().toStdString();
    ASSERT_EQ(delegate->replies.size(), 1u);
    EXPECT_EQ(engine->hostAddressFamily(), family);
    EXPECT_EQ(delegate->replies.front().sequenceNumber, 0);
    EXPECT_EQ(delegate->replies.front().bytes.size(), 64);
    EXPECT_EQ(delegate->replies.front().bytes.mid(8), delegate->sentPackets.front().bytes.mid(8));
}

TEST(IcmpEchoLiveTest, EchoFromIPv4Loopback)
{
    liveEcho("127.0.0.1", AF_INET);
}

TEST(IcmpEchoLiveTest, EchoFromIPv6Loopback)
{
    // The Linux kernel lists addresses here as 32 hex digits without colons, so ::1 appears as 31
    // zeros and a 1.
    QFile addresses(QStringLiteral("/proc/net/if_inet6"));
    if (!addresses.open(QIODevice::ReadOnly) || !addresses.readAll().contains("00000000000000000000000000000001"))
        GTEST_SKIP() << "this machine has no IPv6 loopback address";
    liveEcho("::1", AF_INET6);
}

} // namespace
