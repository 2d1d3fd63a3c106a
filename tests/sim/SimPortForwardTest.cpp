// The simulated tunnel's port forward over many short connections: each one that has ended at
// both ends is let go of, whichever end closed it first and when the target refused it, so a
// tunnel carrying every transfer's exchange with the box holds only the connections open now.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/common/SimHttpServer.h"
#include "sim/tunnel/SimPortForward.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QTcpSocket>

#include <gtest/gtest.h>

#include <functional>

namespace {

using kv::test::waitUntil;

// What one connection through the forward sends, and what the answer starts with (empty: the
// forward closes it without one).
struct Exchange
{
    QByteArray send;
    QByteArray answerStart;
};

// Sends `exchange.send` through the forward's `port` and reads until the answer's start came
// or the connection ended; `clientCloses`: the client closes once it has the answer.
QByteArray exchangeThrough(quint16 port, const Exchange &exchange, bool clientCloses)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return "no connection";
    socket.write(exchange.send);
    QByteArray answer;
    while (answer.size() < exchange.answerStart.size() || exchange.answerStart.isEmpty()) {
        if (!socket.waitForReadyRead(10000))
            break;
        answer += socket.readAll();
    }
    answer += socket.readAll();
    if (clientCloses)
        socket.disconnectFromHost();
    else
        socket.waitForDisconnected(10000);
    return answer.left(exchange.answerStart.size());
}

struct Case
{
    const char *name;
    std::function<quint16()> target; // the port the forward carries to
    Exchange exchange;
    bool clientCloses;
};

TEST(SimPortForward, LetsGoOfEveryConnectionBothEndsClosed)
{
    kv::sim::SimBoxPrivatePort echo;
    ASSERT_TRUE(echo.start(QHostAddress::LocalHost));
    kv::sim::SimHttpServer http;
    http.route("GET", QStringLiteral("/hello"), [](const kv::sim::HttpRequest &) { return kv::sim::HttpResponse::text("hello"); });
    ASSERT_TRUE(http.start());
    const quint16 nobody = kv::test::freePortRun(1);
    ASSERT_NE(nobody, 0);

    const Case cases[] = {
        {"the client closes after the echo", [&] { return echo.port(); }, {"ping\n", "ping"}, true},
        {"the target closes after its answer", [&] { return http.port(); },
         {"GET /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"}, false},
        {"the target refuses", [&] { return nobody; }, {"ping\n", ""}, false},
    };
    constexpr int kConnections = 200;
    for (const Case &each : cases) {
        SCOPED_TRACE(each.name);
        kv::sim::SimPortForward forward;
        const std::vector<quint16> ports = forward.start({{QHostAddress::LocalHost, each.target()}}, -1);
        ASSERT_EQ(ports.size(), 1u);
        for (int i = 0; i < kConnections; ++i)
            ASSERT_EQ(exchangeThrough(ports.front(), each.exchange, each.clientCloses), each.exchange.answerStart) << i;
        EXPECT_TRUE(waitUntil([&] { return forward.connections() == 0; }, 20000))
            << forward.connections() << " of " << kConnections << " ended connections still held";
    }

    // One still open is carried on and counted; once it ends, it goes too.
    kv::sim::SimPortForward forward;
    const std::vector<quint16> ports = forward.start({{QHostAddress::LocalHost, echo.port()}}, -1);
    ASSERT_EQ(ports.size(), 1u);
    QTcpSocket open;
    open.connectToHost(QHostAddress::LocalHost, ports.front());
    ASSERT_TRUE(open.waitForConnected(10000));
    for (const char *text : {"one\n", "two\n"}) {
        const QByteArray line(text);
        open.write(line);
        QByteArray answer;
        while (answer.size() < line.size() && open.waitForReadyRead(10000))
            answer += open.readAll();
        EXPECT_EQ(answer, line);
        EXPECT_EQ(forward.connections(), 1);
    }
    open.disconnectFromHost();
    EXPECT_TRUE(waitUntil([&] { return forward.connections() == 0; }, 20000));
}

} // namespace
