// Another account of the computer holding ports of 127.0.0.1: the world names it by its user
// id, the transfer service's start fails rather than runs without its WebSocket, and the
// ports the world holds ahead of the service's start stay out of the other account's reach.

#include "sim/SimWorld.h"
#include "sim/common/SimPorts.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/NobodyListener.h"
#include "tests/support/TestApplication.h"
#include "tests/support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

using kv::sim::SimTransferModule;
using kv::test::NobodyListener;

// Skips where no other user id can run (fails in CI, which must run it).
#define KV_REQUIRE_ANOTHER_ACCOUNT()                                                                                   \
    do {                                                                                                              \
        if (!NobodyListener::available()) {                                                                            \
            if (qEnvironmentVariable("CI") == QLatin1String("true"))                                                  \
                FAIL() << "another user id is needed: run as root with the user nobody";                               \
            GTEST_SKIP() << "needs root and the user nobody to run a second user id";                                  \
        }                                                                                                             \
    } while (false)

QByteArray said(quint16 port)
{
    return QStringLiteral("port %1 of 127.0.0.1 is held by user id %2").arg(port).arg(NobodyListener::uid()).toUtf8();
}

// A socket of this process bound to a port of 127.0.0.1 without listening: nothing else can
// listen on that port while it lives, so what is said of the port cannot change under the test
// when other tests hand out and take back ports beside it.
class BoundNotListening
{
public:
    BoundNotListening()
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) == 0
            && ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            m_port = ntohs(address.sin_port);
    }
    ~BoundNotListening()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    BoundNotListening(const BoundNotListening &) = delete;
    BoundNotListening &operator=(const BoundNotListening &) = delete;
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// Who holds a port of 127.0.0.1: a listener on that address, on every IPv4 address or on
// every IPv6 one (which takes IPv4 as well) holds it; one on another loopback address does
// not, nor a socket bound to it without listening; the user's own is said to be the user's.
TEST(SimPortsHeld, AListenerOfAnotherAccountIsNamedByItsUserId)
{
    KV_REQUIRE_ANOTHER_ACCOUNT();
    struct Case
    {
        const char *address;
        bool holdsLoopback;
    };
    // The port of 127.0.0.2 is one this process keeps bound on 127.0.0.1: a listener of another
    // test could otherwise be given the same number on 127.0.0.1 and be named rightly.
    const BoundNotListening reserved;
    ASSERT_NE(reserved.port(), 0);
    const Case cases[] = {{"127.0.0.1", true}, {"0.0.0.0", true}, {"::", true}, {"127.0.0.2", false}};
    std::vector<NobodyListener::Ask> asks;
    for (const Case &c : cases)
        asks.push_back({c.address, c.holdsLoopback ? quint16(0) : reserved.port()});
    NobodyListener nobody;
    const std::vector<quint16> held = nobody.listen(asks);
    ASSERT_EQ(held.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].address);
        ASSERT_NE(held[i], 0);
        const auto owner = kv::sim::localPortHolder(held[i]);
        const QString text = kv::sim::localPortTakenText(held[i]);
        if (cases[i].holdsLoopback) {
            ASSERT_TRUE(owner);
            EXPECT_EQ(*owner, NobodyListener::uid());
            EXPECT_EQ(text.toUtf8(), said(held[i]));
        } else {
            EXPECT_FALSE(owner);
            EXPECT_TRUE(text.contains(QStringLiteral("no listener holds it"))) << text.toStdString();
        }
    }
    // The user's own listener, and a port bound without a listener.
    QTcpServer own;
    ASSERT_TRUE(own.listen(QHostAddress::LocalHost, 0));
    const quint16 ownPort = own.serverPort();
    EXPECT_EQ(kv::sim::localPortHolder(ownPort), ::geteuid());
    EXPECT_TRUE(kv::sim::localPortTakenText(ownPort).endsWith(QStringLiteral("(this user)")));
    EXPECT_FALSE(kv::sim::localPortHolder(reserved.port()));
}

// A transfer service at the user's sign-in, on a data folder of its own.
class SimTransferStartTest : public ::testing::Test
{
protected:
    // One request of the service's protocol; its status and error code.
    std::pair<int, int> ask(quint16 port)
    {
        const kv::test::RawHttpAnswer answer =
            kv::test::rawHttp(port, "POST", "/middleware/transfer/v1/task?opt=get_count_by_type",
                              "127.0.0.1:" + QByteArray::number(port), "{}");
        return {answer.status, QJsonDocument::fromJson(answer.body).object().value(QStringLiteral("error_code")).toInt(-1)};
    }

    QTemporaryDir data;
    std::shared_ptr<kv::sim::SimBoxState> boxState = std::make_shared<kv::sim::SimBoxState>();
    SimTransferModule module{boxState};
};

// The WebSocket's port held by another account: the service does not start without it (the
// page would hear of no task), says which port and whose it is, and leaves no HTTP side
// listening; once the port is free again it starts.
TEST_F(SimTransferStartTest, AWebSocketPortHeldByAnotherAccountFailsTheStartAndSaysWhose)
{
    KV_REQUIRE_ANOTHER_ACCOUNT();
    auto nobody = std::make_unique<NobodyListener>();
    const std::vector<quint16> held = nobody->listen({{"127.0.0.1", 0}});
    ASSERT_EQ(held.size(), 1u);
    ASSERT_NE(held[0], 0);
    module.setSocketPort(held[0]);
    const quint16 port = kv::test::freePortRun(1);
    ASSERT_NE(port, 0);

    EXPECT_EQ(module.initHttpServer(port, data.path()), SimTransferModule::kPortUnavailable);
    EXPECT_TRUE(module.startFailure().toUtf8().contains(said(held[0]))) << module.startFailure().toStdString();
    EXPECT_TRUE(module.startFailure().contains(QStringLiteral("WebSocket"))) << module.startFailure().toStdString();
    EXPECT_EQ(module.serverPort(), 0);
    EXPECT_EQ(module.socket().port(), 0);

    nobody.reset();
    EXPECT_EQ(module.initHttpServer(port, data.path()), 0) << module.startFailure().toStdString();
    EXPECT_TRUE(module.startFailure().isEmpty());
    EXPECT_EQ(module.serverPort(), port);
    EXPECT_EQ(module.socket().port(), held[0]);
    EXPECT_EQ(ask(port), std::make_pair(200, 0));
}

// The HTTP port itself held by another account: the start fails and names it.
TEST_F(SimTransferStartTest, AServicePortHeldByAnotherAccountIsNamed)
{
    KV_REQUIRE_ANOTHER_ACCOUNT();
    NobodyListener nobody;
    const std::vector<quint16> held = nobody.listen({{"0.0.0.0", 0}});
    ASSERT_EQ(held.size(), 1u);
    ASSERT_NE(held[0], 0);
    EXPECT_EQ(module.initHttpServer(held[0], data.path()), SimTransferModule::kPortUnavailable);
    EXPECT_TRUE(module.startFailure().toUtf8().contains(said(held[0]))) << module.startFailure().toStdString();
    EXPECT_EQ(module.serverPort(), 0);
}

// The world holds the service's two ports from its own start: another account cannot take
// them meanwhile, the service answers "not started" until the sign-in starts it on the held
// port (any other port is refused), and then it serves, its WebSocket with it.
TEST(SimWorldTransferPorts, HeldFromTheWorldsStartOutOfAnotherAccountsReach)
{
    KV_REQUIRE_ANOTHER_ACCOUNT();
    QTemporaryDir scratch;
    ASSERT_TRUE(scratch.isValid());
    kv::sim::SimWorld world(scratch.path(), kv::test::testApplication());
    QString why;
    const auto ports = world.holdTransferPorts(&why);
    ASSERT_TRUE(ports) << why.toStdString();
    ASSERT_NE(ports->server, 0);
    ASSERT_NE(ports->socket, 0);
    EXPECT_NE(ports->server, ports->socket);
    SimTransferModule &service = world.peer().transfer();

    {
        NobodyListener nobody;
        const std::vector<quint16> taken = nobody.listen(
            {{"127.0.0.1", ports->server}, {"127.0.0.1", ports->socket}, {"0.0.0.0", ports->server}, {"::", ports->socket}});
        EXPECT_EQ(taken, std::vector<quint16>(4, 0)) << "the other account took a held port";
    }
    // Held, not yet started.
    const kv::test::RawHttpAnswer early = kv::test::rawHttp(
        ports->server, "POST", "/middleware/transfer/v1/task?opt=get_count_by_type",
        "127.0.0.1:" + QByteArray::number(ports->server), "{}");
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(service.startHttpServer(), SimTransferModule::kNotStarted);

    const quint16 other = ports->server == 65535 ? ports->server - 1 : ports->server + 1;
    EXPECT_EQ(service.initHttpServer(other, scratch.filePath(QStringLiteral("db"))), SimTransferModule::kPortUnavailable);
    EXPECT_FALSE(service.startFailure().isEmpty());
    ASSERT_EQ(service.initHttpServer(ports->server, scratch.filePath(QStringLiteral("db"))), 0)
        << service.startFailure().toStdString();
    EXPECT_EQ(service.serverPort(), ports->server);
    const kv::test::RawHttpAnswer served = kv::test::rawHttp(
        ports->server, "POST", "/middleware/transfer/v1/task?opt=get_count_by_type",
        "127.0.0.1:" + QByteArray::number(ports->server), "{}");
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(QJsonDocument::fromJson(served.body).object().value(QStringLiteral("error_code")).toInt(-1), 0);

    QWebSocket client;
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(ports->socket)));
    EXPECT_TRUE(kv::test::waitUntil([&] { return client.state() == QAbstractSocket::ConnectedState; }, 10000));
    EXPECT_EQ(service.socket().port(), ports->socket);
}

} // namespace
