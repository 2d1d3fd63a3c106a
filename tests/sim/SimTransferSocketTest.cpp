// The transfer service's WebSocket: who may open it, the identity frame, task pushes, and
// the 1202 check that closes a client that stops answering "korvi".

#include "sim/transfer/SimTransferSocket.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/Wait.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QWebSocket>

#include <gtest/gtest.h>

namespace {

using kv::sim::SimTransferSocket;

QByteArray handshake(quint16 port, const QByteArray &host, const QList<QByteArray> &extra = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(3000))
        return {};
    QByteArray request = "GET / HTTP/1.1\r\n";
    if (!host.isNull())
        request += "Host: " + host + "\r\n";
    request += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
               "Sec-WebSocket-Version: 13\r\n";
    for (const QByteArray &line : extra)
        request += line + "\r\n";
    socket.write(request + "\r\n");
    QByteArray answer;
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(3000))
        answer += socket.readAll();
    return answer.left(answer.indexOf("\r\n"));
}

QString identity(const QJsonValue &src, const QJsonValue &user, const QJsonValue &device)
{
    return QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("src"), src},
                                                       {QStringLiteral("user_id"), user},
                                                       {QStringLiteral("device_id"), device}})
                                 .toJson());
}

class SimTransferSocketTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        port = kv::test::freePortRun(1);
        ASSERT_NE(port, 0);
        ASSERT_TRUE(service.start(port));
    }

    // A client of the service that keeps every message it gets.
    struct Client
    {
        QWebSocket socket;
        QStringList messages;
        bool closed = false;
    };
    std::unique_ptr<Client> connect(const QString &identityText)
    {
        auto client = std::make_unique<Client>();
        Client *raw = client.get();
        QObject::connect(&raw->socket, &QWebSocket::textMessageReceived, &raw->socket,
                         [raw](const QString &text) { raw->messages.append(text); });
        QObject::connect(&raw->socket, &QWebSocket::disconnected, &raw->socket, [raw] { raw->closed = true; });
        raw->socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
        EXPECT_TRUE(kv::test::waitUntil([raw] { return raw->socket.state() == QAbstractSocket::ConnectedState; }));
        if (!identityText.isNull())
            raw->socket.sendTextMessage(identityText);
        return client;
    }

    quint16 port = 0;
    SimTransferSocket service;
};

TEST_F(SimTransferSocketTest, OnlyHandshakesAddressedToItselfWithoutAnOriginAreTaken)
{
    const QByteArray portText = QByteArray::number(port);
    struct Case
    {
        QByteArray host;
        QList<QByteArray> extra;
        bool taken;
    };
    const QList<Case> cases = {
        {"127.0.0.1:" + portText, {}, true},
        {"localhost:" + portText, {}, true},
        {"attacker.example:" + portText, {}, false}, // a rebinding page's name
        {"127.0.0.1", {}, false},
        {"127.0.0.1:" + portText, {"Origin: http://attacker.example"}, false},
        {"127.0.0.1:" + portText, {"Origin: null"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.host.constData());
        const QByteArray status = handshake(port, c.host, c.extra);
        EXPECT_TRUE(status.startsWith(c.taken ? "HTTP/1.1 101" : "HTTP/1.1 403")) << status.constData();
    }
    // A WebSocket handshake is HTTP/1.1, which always names its host: none is no handshake.
    EXPECT_FALSE(handshake(port, QByteArray()).startsWith("HTTP/1.1 101"));
}

TEST_F(SimTransferSocketTest, AnIdentifiedClientHearsOfItsBoxTasksOnly)
{
    // The client names itself by its cloud account ("10001"); the task belongs to the box
    // account's user ("admin"): the box alone decides who hears of it.
    auto ann = connect(identity(4, QStringLiteral("10001"), QStringLiteral("box1")));
    auto nobody = connect(QString());
    auto wrong = connect(identity(QStringLiteral("4"), QStringLiteral("10001"), QStringLiteral("box1")));
    auto bob = connect(identity(4, QStringLiteral("10002"), QStringLiteral("box2")));
    // A client that names no box, or only its account, hears of no box's tasks: the service
    // answers every local process, and an empty name must not be a key to all of them.
    auto noBox = connect(identity(4, QStringLiteral("10001"), QString()));
    auto noOne = connect(identity(4, QString(), QString()));
    ASSERT_TRUE(kv::test::waitUntil([&] { return service.identifiedClients() == 4; }));

    service.taskChanged(7, QStringLiteral("admin"), QStringLiteral("box1"), {{QStringLiteral("id"), 7}, {QStringLiteral("status"), 0}});
    // A task added before any box was named belongs to none.
    service.taskChanged(8, QString(), QString(), {{QStringLiteral("id"), 8}, {QStringLiteral("status"), 4}});
    service.listChanged();
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return ann->messages.size() == 2 && bob->messages.size() == 1 && noBox->messages.size() == 1
            && noOne->messages.size() == 1;
    }));
    EXPECT_EQ(ann->messages.at(0), QStringLiteral(R"({"data":{"id":7,"status":0},"error_code":0})"));
    EXPECT_EQ(ann->messages.at(1), QStringLiteral(R"({"error_code":0})"));
    EXPECT_EQ(bob->messages, QStringList{QStringLiteral(R"({"error_code":0})")});
    kv::test::waitUntil([] { return false; }, 100);
    for (const auto *client : {noBox.get(), noOne.get()})
        EXPECT_EQ(client->messages, QStringList{QStringLiteral(R"({"error_code":0})")});
    EXPECT_EQ(ann->messages.size(), 2);
    kv::test::waitUntil([] { return false; }, 100);
    EXPECT_TRUE(nobody->messages.isEmpty());
    EXPECT_TRUE(wrong->messages.isEmpty());

    // Progress of one task is thinned to a few a second, its last row kept; a change of
    // state is not held back.
    ann->messages.clear();
    for (int i = 1; i <= 50; ++i)
        service.taskChanged(7, QStringLiteral("admin"), QStringLiteral("box1"),
                            {{QStringLiteral("id"), 7}, {QStringLiteral("status"), 0}, {QStringLiteral("completed_size"), i}});
    service.taskChanged(7, QStringLiteral("admin"), QStringLiteral("box1"),
                        {{QStringLiteral("id"), 7}, {QStringLiteral("status"), 3}, {QStringLiteral("completed_size"), 50}});
    ASSERT_TRUE(kv::test::waitUntil([&] { return !ann->messages.isEmpty() && ann->messages.last().contains(QStringLiteral("\"status\":3")); }));
    EXPECT_LE(ann->messages.size(), 3);
}

TEST_F(SimTransferSocketTest, AClientThatStopsAnsweringKorviIsClosed)
{
    service.setHeartbeatInterval(100);
    auto polite = connect(identity(4, QString(), QString()));
    auto silent = connect(identity(4, QString(), QString()));
    QObject::connect(&polite->socket, &QWebSocket::textMessageReceived, &polite->socket, [&](const QString &text) {
        if (text == QLatin1String(R"({"error_code":1202})"))
            polite->socket.sendTextMessage(QStringLiteral("korvi"));
    });
    ASSERT_TRUE(kv::test::waitUntil([&] { return silent->closed; }, 3000));
    EXPECT_TRUE(silent->messages.contains(QStringLiteral(R"({"error_code":1202})")));
    kv::test::waitUntil([] { return false; }, 400);
    EXPECT_FALSE(polite->closed);
    EXPECT_GE(polite->messages.count(QStringLiteral(R"({"error_code":1202})")), 3);
}

} // namespace
