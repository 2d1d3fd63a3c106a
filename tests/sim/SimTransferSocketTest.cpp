// The transfer service's WebSocket: who may open it, the identity frame, task pushes, what it
// keeps of tasks that ended or were taken off the list, and the 1202 check that closes a
// client that stops answering "korvi".

#include "platform/peer/KVPPCEngine.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimPushPacer.h"
#include "sim/transfer/SimTransferModule.h"
#include "sim/transfer/SimTransferSocket.h"
#include "tests/support/LocalPorts.h"
#include "tests/support/TaskCall.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
    // How many go out depends on the pacing's clock (tested below); what goes out never
    // runs backwards, and the finished row is the last.
    qint64 before = 0;
    for (const QString &message : std::as_const(ann->messages)) {
        const qint64 completed = QJsonDocument::fromJson(message.toUtf8())
                                     .object()
                                     .value(QStringLiteral("data"))
                                     .toObject()
                                     .value(QStringLiteral("completed_size"))
                                     .toInteger();
        EXPECT_GE(completed, before) << message.toStdString();
        before = completed;
    }
    EXPECT_LT(ann->messages.size(), 51) << "progress is thinned";
}

// The pacing of one task's rows on a clock of the test's own: each row is (time, status),
// and the answer is whether it goes now, waits, or rides on a send already due.
TEST(SimPushPacer, StatusChangesGoAtOnceAndProgressAtMostOncePerInterval)
{
    struct Row
    {
        qint64 atMs;
        int status;
        bool sendNow;
        qint64 waitMs; // when not sent now: -1 rides on the send already due
    };
    const Row rows[] = {
        {1000, 0, true, 0},     // the first row
        {1010, 0, false, 240},  // progress inside the interval waits for its end
        {1100, 0, false, -1},   // and a later one rides on that send
        {1200, 2, true, 0},     // a pause is not held back
        {1300, 2, false, 150},  // progress of the same status waits again
        {1460, 0, true, 0},     // a resume goes at once
        {1710, 0, true, 0},     // a whole interval later, progress goes at once
    };
    kv::sim::SimPushPacer pacer(250);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.atMs);
        const auto decision = pacer.rowChanged(row.atMs, row.status);
        EXPECT_EQ(decision.sendNow, row.sendNow);
        if (decision.sendNow)
            pacer.sent(row.atMs, row.status);
        else
            EXPECT_EQ(decision.waitMs, row.waitMs);
    }
}

// A steady stream of progress (a row every 10 ms for 10 s) gives the first row, one send per
// interval after it, and the send that carries the latest row.
TEST(SimPushPacer, ASteadyStreamIsThinnedToOneSendPerInterval)
{
    kv::sim::SimPushPacer pacer(250);
    qint64 dueAt = -1;
    int sends = 0;
    qint64 lastRowAt = -1;
    qint64 lastSentRowAt = -1;
    for (qint64 now = 0; now <= 10000; now += 10) {
        if (dueAt >= 0 && now >= dueAt) {
            pacer.sent(now, 0);
            ++sends;
            lastSentRowAt = lastRowAt;
            dueAt = -1;
        }
        lastRowAt = now;
        const auto decision = pacer.rowChanged(now, 0);
        if (decision.sendNow) {
            pacer.sent(now, 0);
            ++sends;
            lastSentRowAt = now;
        } else if (decision.waitMs >= 0) {
            dueAt = now + decision.waitMs;
        }
    }
    if (dueAt >= 0) {
        pacer.sent(dueAt, 0);
        ++sends;
        lastSentRowAt = lastRowAt;
    }
    EXPECT_EQ(sends, 1 + 10000 / 250 + 1);
    EXPECT_EQ(lastSentRowAt, 10000);
}

TEST_F(SimTransferSocketTest, AnEndedTasksLastRowGoesOutAndIsNotKept)
{
    // A long-running service ends tens of thousands of tasks: what it keeps of each for the
    // pacing of its rows must go once the task has ended and its last row went out, or the
    // service grows with every task it ever ran.
    auto ann = connect(identity(4, QStringLiteral("10001"), QStringLiteral("box1")));
    ASSERT_TRUE(kv::test::waitUntil([&] { return service.identifiedClients() == 1; }));
    const auto row = [](int id, int status, int completed) {
        return QVariantMap{{QStringLiteral("id"), id}, {QStringLiteral("status"), status},
                           {QStringLiteral("completed_size"), completed}};
    };
    constexpr int kTasks = 200;
    for (int id = 1; id <= kTasks; ++id) {
        service.taskChanged(id, QStringLiteral("admin"), QStringLiteral("box1"), row(id, 0, 1));
        service.taskChanged(id, QStringLiteral("admin"), QStringLiteral("box1"), row(id, 0, 2));
        // Finished, failed, and the last one still running.
        if (id < kTasks)
            service.taskChanged(id, QStringLiteral("admin"), QStringLiteral("box1"), row(id, id % 2 ? 4 : 3, 2));
    }
    const auto ended = [&] {
        return std::count_if(ann->messages.cbegin(), ann->messages.cend(), [](const QString &message) {
                      return message.contains(QStringLiteral("\"status\":3")) || message.contains(QStringLiteral("\"status\":4"));
                  }) == kTasks - 1;
    };
    ASSERT_TRUE(kv::test::waitUntil(ended)) << ann->messages.size() << " messages";
    EXPECT_TRUE(kv::test::waitUntil([&] { return service.rowsKept() == 1; })) << service.rowsKept() << " rows kept";
    // The running one's progress is still paced and its latest row still comes.
    const auto heard = [&](const QString &data) {
        return ann->messages.contains(QStringLiteral(R"({"data":%1,"error_code":0})").arg(data));
    };
    EXPECT_TRUE(kv::test::waitUntil([&] { return heard(QStringLiteral(R"({"completed_size":2,"id":200,"status":0})")); }));

    // A task that ended and runs again is heard of, and kept while it runs.
    service.taskChanged(7, QStringLiteral("admin"), QStringLiteral("box1"), row(7, 1, 0));
    EXPECT_TRUE(kv::test::waitUntil([&] { return heard(QStringLiteral(R"({"completed_size":0,"id":7,"status":1})")); }));
    EXPECT_EQ(service.rowsKept(), 2);
}

bool grantAll(const char *)
{
    return true;
}

TEST(SimTransferSocketRows, ATaskTakenOffTheListLeavesNoRowKept)
{
    // A task deleted or cleared before it ended never sends the finished or failed row that
    // lets go of what the socket keeps of it: unless the service lets go as it takes the task
    // off, a long-running client keeps a row for every task deleted while it waited, was
    // stopped or ran.
    ppc_set_permission_callback(grantAll, grantAll, grantAll);
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString home = folder.filePath(QStringLiteral("home"));
    ASSERT_TRUE(QDir().mkpath(home));
    // A box that takes connections and never answers: a download over it runs until let go.
    const int silentBox = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_GE(silentBox, 0);
    ASSERT_EQ(::bind(silentBox, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(silentBox, 64), 0);
    ASSERT_EQ(::getsockname(silentBox, reinterpret_cast<sockaddr *>(&address), &length), 0);
    {
        kv::sim::SimTransferModule module{std::make_shared<kv::sim::SimBoxState>()};
        module.setBoxFolder(folder.filePath(QStringLiteral("box")));
        const quint16 port = kv::test::freePortRun(2);
        ASSERT_NE(port, 0);
        module.setSocketPort(port + 1);
        ASSERT_EQ(module.initHttpServer(port, QString()), 0); // no journal
        ASSERT_EQ(kv::test::taskCall(port, "init",
                                     {{QStringLiteral("ip"), QStringLiteral("127.0.0.1")},
                                      {QStringLiteral("port"), int(ntohs(address.sin_port))},
                                      {QStringLiteral("kid"), QStringLiteral("box-token")}})
                      .value(QStringLiteral("error_code")).toInt(-1),
                  0);
        const auto statuses = [&] {
            QMap<int, int> byId;
            for (const QJsonValue &row : kv::test::taskCall(port, "get_list")
                                             .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_list")).toArray())
                byId.insert(row.toObject().value(QStringLiteral("id")).toInt(), row.toObject().value(QStringLiteral("status")).toInt());
            return byId;
        };
        QJsonArray sources;
        for (int i = 0; i < 6; ++i)
            sources.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("/d/%1.bin").arg(i)}, {QStringLiteral("is_dir"), 0}});
        QList<int> ids;
        for (const QJsonValue &id : kv::test::taskCall(port, "add", {{QStringLiteral("task_type"), 0},
                                                                     {QStringLiteral("des_path"), home},
                                                                     {QStringLiteral("task_list"), sources}})
                                        .value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray())
            ids.append(id.toInt());
        ASSERT_EQ(ids.size(), 6);
        // A row's status: 0 running, 1 waiting, 2 paused.
        constexpr int kRunning = 0;
        constexpr int kWaiting = 1;
        constexpr int kPaused = 2;
        // Three run (a kind runs three at a time), three wait; each one's row is kept.
        const auto running = [&] {
            const QMap<int, int> now = statuses();
            return int(std::count(now.cbegin(), now.cend(), kRunning));
        };
        ASSERT_TRUE(kv::test::waitUntil([&] { return running() == 3 && module.socket().rowsKept() == 6; }))
            << running() << " running, " << module.socket().rowsKept() << " rows kept";
        // One running stopped: it stays listed, paused.
        ASSERT_EQ(kv::test::taskCall(port, "stop", {{QStringLiteral("task_list"), QJsonArray{ids[0]}}})
                      .value(QStringLiteral("error_code")).toInt(-1),
                  0);
        const QMap<int, int> before = statuses();
        ASSERT_EQ(before.value(ids[0]), kPaused);
        ASSERT_EQ(before.value(ids[1]), kRunning);
        ASSERT_EQ(before.value(ids[5]), kWaiting);
        EXPECT_EQ(module.socket().rowsKept(), 6);

        struct Case
        {
            const char *name;
            QByteArray opt;
            QJsonObject body;
            int keptAfter;
        };
        const Case cases[] = {
            {"deleted: one stopped, one running, one waiting", "del",
             {{QStringLiteral("task_list"), QJsonArray{ids[0], ids[1], ids[5]}}}, 3},
            {"the rest cleared while they run", "clear",
             {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), 0}}, 0},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(kv::test::taskCall(port, c.opt, c.body).value(QStringLiteral("error_code")).toInt(-1), 0);
            EXPECT_TRUE(kv::test::waitUntil([&] { return module.socket().rowsKept() == c.keptAfter; }))
                << module.socket().rowsKept() << " rows kept";
        }
        EXPECT_TRUE(statuses().isEmpty());
    }
    ::close(silentBox);
    ppc_set_permission_callback(nullptr, nullptr, nullptr);
}

TEST_F(SimTransferSocketTest, AClientThatStopsAnsweringKorviIsClosed)
{
    // A client has one interval to answer: long enough that a busy machine's late answer is
    // still an answer, short enough that the checks come quickly.
    service.setHeartbeatInterval(500);
    auto polite = connect(identity(4, QString(), QString()));
    auto silent = connect(identity(4, QString(), QString()));
    QObject::connect(&polite->socket, &QWebSocket::textMessageReceived, &polite->socket, [&](const QString &text) {
        if (text == QLatin1String(R"({"error_code":1202})"))
            polite->socket.sendTextMessage(QStringLiteral("korvi"));
    });
    ASSERT_TRUE(kv::test::waitUntil([&] { return silent->closed; }, 20000));
    EXPECT_TRUE(silent->messages.contains(QStringLiteral(R"({"error_code":1202})")));
    // A client that answers stays through check after check.
    EXPECT_TRUE(kv::test::waitUntil(
        [&] { return polite->closed || polite->messages.count(QStringLiteral(R"({"error_code":1202})")) >= 3; }, 20000));
    EXPECT_FALSE(polite->closed);
}

} // namespace
