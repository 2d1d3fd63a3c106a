// The transfer WebSocket of the device web connection against the simulated transfer
// service's socket: identity, the "1202" check, task events into the page, the delayed list
// event, frames that are not events, the state checks and reconnection. The page is a
// recording script host; time is a fake clock, the sockets are real.

#include "DeviceServerTestSupport.h"

#include "app/bridge/KVJSWireFormat.h"
#include "app/device/KVFailedTransfers.h"
#include "config/KVConfig.h"
#include "sdk/device/KVDeviceManager.h"
#include "sim/transfer/SimTransferSocket.h"
#include "tests/support/FakeClock.h"
#include "tests/support/LogFileCapture.h"
#include "tests/support/Wait.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

const QString kBox = QStringLiteral("http://127.0.0.1:18080");

class DeviceServerWebsocket : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.start(0));
        service.setHeartbeatInterval(60000);
        KVConfig::instance().setValue(QStringLiteral("transfer/socketUrl"),
                                      QStringLiteral("ws://127.0.0.1:%1").arg(service.port()));
        host.page = std::make_shared<kv::test::RecordingScriptHost>(QUrl(kBox + QStringLiteral("/pcweb/web/myspace?kid=1")));
        services = std::make_shared<kv::test::ScriptedDeviceServices>();
        services->moduleRuns = true;
        server.setServices(services);
        server.setDelegate(&host);
    }

    void TearDown() override
    {
        server.deconnectWebsocket();
        service.stop();
        KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
    }

    // Opens the connection and waits until the service has heard who is speaking.
    void connectIdentified()
    {
        server.realConnectWebsocket();
        ASSERT_TRUE(kv::test::waitUntil([&] { return service.identifiedClients() == 1; }));
    }

    // What each script runs in a page that is ready: a script of rows first asks whether the
    // page is, and runs its calls only then.
    QStringList pageScripts() const
    {
        QStringList calls;
        for (QString script : host.page->scripts) {
            const qsizetype ready = script.indexOf(QStringLiteral("} else {\n"));
            if (script.startsWith(QStringLiteral("if (")) && ready >= 0 && script.endsWith(QStringLiteral("\n}")))
                script = script.mid(ready + 9).chopped(2);
            calls.append(script);
        }
        return calls;
    }
    // Rows handed to the page, however many scripts they were joined into.
    qsizetype rowsOnPage() const
    {
        qsizetype count = 0;
        for (const QString &script : pageScripts())
            count += script.count(QStringLiteral("socketTaskHandle("));
        return count;
    }

    static QString handled(const QString &text)
    {
        return QStringLiteral("socketTaskHandle(") + KVJSWireFormat::scriptStringLiteral(text) + u')';
    }

    kv::test::FakeClock clock;
    kv::test::BoxSite site{kBox};
    kv::test::StoredAccountsScope accounts;
    kv::sim::SimTransferSocket service;
    kv::test::RecordingDeviceHost host;
    std::shared_ptr<kv::test::ScriptedDeviceServices> services;
    KVDeviceServer server;
};

TEST_F(DeviceServerWebsocket, TheIdentityNamesTheLastSignedInUserAndTheConnectedBox)
{
    auto account = std::make_shared<KVCloudAccountModel>();
    account->accountName = QStringLiteral("13800000000");
    account->userId = QStringLiteral("u-7");
    KVFunctionTools::shareFunctionTools()->upDataCloudAccount(account);
    auto device = std::make_shared<KVDeviceInfo>();
    device->device_id = QStringLiteral("box-7");
    KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(device);

    const QString identity = KVDeviceServer::identityMessage();
    const QJsonDocument parsed = QJsonDocument::fromJson(identity.toUtf8());
    EXPECT_EQ(parsed.object().toVariantMap(),
              (QVariantMap{{QStringLiteral("src"), 4}, {QStringLiteral("user_id"), QStringLiteral("u-7")},
                           {QStringLiteral("device_id"), QStringLiteral("box-7")}}));
    EXPECT_TRUE(identity.contains(u'\n')) << "the identity is the indented JSON text";

    connectIdentified();
    // The service now sends the tasks of this box (whichever box account added them), and no
    // other box's.
    service.taskChanged(1, QStringLiteral("admin"), QStringLiteral("box-8"), {{QStringLiteral("id"), 1}});
    service.taskChanged(2, QStringLiteral("admin"), QStringLiteral("box-7"), {{QStringLiteral("id"), 2}});
    ASSERT_TRUE(kv::test::waitUntil([&] { return !pageScripts().isEmpty(); }));
    kv::test::waitUntil([] { return false; }, 200);
    EXPECT_EQ(pageScripts(), QStringList{handled(QStringLiteral("{\"id\":2}"))});

    // Nobody signed in and no box: empty texts.
    KVFunctionTools::singleDeviceManager()->setCurrentConnectDevice(nullptr);
    kv::test::forgetStoredAccounts();
    EXPECT_EQ(QJsonDocument::fromJson(KVDeviceServer::identityMessage().toUtf8()).object().toVariantMap(),
              (QVariantMap{{QStringLiteral("src"), 4}, {QStringLiteral("user_id"), QString()},
                           {QStringLiteral("device_id"), QString()}}));
}

TEST_F(DeviceServerWebsocket, TheCheckIsAnsweredKorviAndNothingReachesThePage)
{
    // Every line written, none summed up.
    kv::test::LogFileCapture log({5 << 20, 3, 0});
    connectIdentified();
    // The service closes a client that has not answered by its next check.
    service.setHeartbeatInterval(150);
    kv::test::waitUntil([] { return false; }, 800);
    EXPECT_EQ(service.connectedClients(), 1);
    EXPECT_EQ(service.identifiedClients(), 1);
    EXPECT_TRUE(pageScripts().isEmpty());
    EXPECT_EQ(clock.pendingCount(), 0) << "no reconnection was scheduled";
    // The log names each check as the heartbeat, with no code to look up, so the count of an
    // idle client's checks reads as what it is.
    const QByteArrayList lines = log.lines();
    const auto beats = std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) {
        return line.endsWith(" info kv: WebSocket: the transfer service's heartbeat, answered \"korvi\"");
    });
    EXPECT_GE(beats, 2) << lines.join('\n').constData();
    EXPECT_FALSE(lines.join('\n').contains("1202")) << lines.join('\n').constData();
}

TEST_F(DeviceServerWebsocket, EventDataReachesThePageAsExactlyTheCompactJson)
{
    connectIdentified();
    const QString hostile = QStringLiteral("a'b\"c\\d\u2028e\u2029f</script><!--g\nh");
    const QString big(1024 * 1024, QLatin1Char('x'));
    struct Case
    {
        const char *name;
        QString frame;
        QString pageText;
    };
    const std::vector<Case> cases = {
        {"object", QStringLiteral("{\"error_code\":0,\"data\":{\"a\":1}}"), QStringLiteral("{\"a\":1}")},
        {"hostile text",
         QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("error_code"), 0},
                                                     {QStringLiteral("data"), QJsonObject{{QStringLiteral("name"), hostile}}}})
                               .toJson(QJsonDocument::Compact)),
         QString::fromUtf8(QJsonDocument(QJsonObject{{QStringLiteral("name"), hostile}}).toJson(QJsonDocument::Compact))},
        {"array", QStringLiteral("{\"data\":[1,\"two\",null]}"), QStringLiteral("[1,\"two\",null]")},
        {"bare text", QStringLiteral("{\"error_code\":0,\"data\":\"done\"}"), QStringLiteral("\"done\"")},
        {"a megabyte", QStringLiteral("{\"error_code\":0,\"data\":{\"big\":\"") + big + QStringLiteral("\"}}"),
         QStringLiteral("{\"big\":\"") + big + QStringLiteral("\"}")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        host.page->scripts.clear();
        service.sendTextToClients(c.frame);
        ASSERT_TRUE(kv::test::waitUntil([&] { return !pageScripts().isEmpty(); }));
        ASSERT_EQ(pageScripts().size(), 1);
        EXPECT_EQ(pageScripts().first(), handled(c.pageText));
    }
    EXPECT_EQ(service.connectedClients(), 1);
}

TEST_F(DeviceServerWebsocket, ABurstOfRowsReachesThePageWholeAndInOrder)
{
    // A bulk change pushes thousands of rows at once: they reach the page joined into a few
    // scripts, never more than a bounded number to one, each row once and in the order sent,
    // and one row the page cannot take does not keep the others from it.
    connectIdentified();
    constexpr int kRows = 1200;
    for (int i = 0; i < kRows; ++i)
        service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":{\"id\":%1}}").arg(i));
    ASSERT_TRUE(kv::test::waitUntil([&] { return rowsOnPage() == kRows; }));
    kv::test::drainEvents();
    EXPECT_EQ(rowsOnPage(), kRows);
    qsizetype next = 0;
    for (const QString &script : pageScripts()) {
        const qsizetype rows = script.count(QStringLiteral("socketTaskHandle("));
        EXPECT_LE(rows, 500);
        if (rows > 1)
            EXPECT_EQ(script.count(QStringLiteral("}catch(e){console.error(e)}")), rows) << "each row is tried on its own";
        else
            EXPECT_EQ(script, handled(QStringLiteral("{\"id\":%1}").arg(next)));
        for (qsizetype at = 0; (at = script.indexOf(QStringLiteral("socketTaskHandle("), at)) >= 0; ++at) {
            EXPECT_TRUE(script.mid(at).startsWith(handled(QStringLiteral("{\"id\":%1}").arg(next))))
                << "row " << next << " out of order";
            ++next;
        }
    }
}

TEST_F(DeviceServerWebsocket, RowsAPageCannotTakeYetAreHeldAndOfferedAgainNewestFirst)
{
    // A page still loading answers its scripts false: its rows are held, each task's newest
    // only, and offered again until the page takes them, none lost and none older than a row
    // of its task that came meanwhile.
    connectIdentified();
    host.page->result = false;
    for (int i = 0; i < 3; ++i)
        service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":{\"id\":%1,\"status\":1}}").arg(i));
    ASSERT_TRUE(kv::test::waitUntil([&] { return rowsOnPage() >= 3; }));
    // Newer rows of two of them while the page still cannot take them, and one of a new task.
    service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":{\"id\":1,\"status\":2}}"));
    service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":{\"id\":2,\"status\":3}}"));
    service.sendTextToClients(QStringLiteral("{\"error_code\":0,\"data\":{\"id\":3,\"status\":1}}"));
    ASSERT_TRUE(kv::test::waitUntil([&] {
        return pageScripts().join(u'\n').contains(handled(QStringLiteral("{\"id\":3,\"status\":1}")));
    }));
    const qsizetype offered = pageScripts().size();
    host.page->result = QVariant();
    ASSERT_TRUE(kv::test::waitUntil([&] { return pageScripts().size() > offered; }));
    kv::test::drainEvents();
    ASSERT_EQ(pageScripts().size(), offered + 1) << "taken at once, in one script";
    const QString taken = pageScripts().last();
    QStringList expected;
    for (const char *row : {"{\"id\":0,\"status\":1}", "{\"id\":1,\"status\":2}", "{\"id\":2,\"status\":3}",
                            "{\"id\":3,\"status\":1}"})
        expected.append(handled(QString::fromLatin1(row)));
    qsizetype at = 0;
    for (const QString &call : expected) {
        at = taken.indexOf(call, at);
        EXPECT_GE(at, 0) << call.toStdString() << " missing or out of order in " << taken.toStdString();
    }
    EXPECT_EQ(taken.count(QStringLiteral("socketTaskHandle(")), 4) << taken.toStdString();
}

TEST_F(DeviceServerWebsocket, ListEventsReachThePageTwoSecondsLaterAndOtherFramesAreIgnored)
{
    connectIdentified();
    service.sendTextToClients(QStringLiteral("[1,2]"));
    service.sendTextToClients(QStringLiteral("not json"));
    service.sendTextToClients(QStringLiteral("{\"error_code\":7,\"data\":{\"a\":1}}"));
    service.sendTextToClients(QStringLiteral("{\"error_code\":\"x\",\"data\":{\"b\":1}}"));
    service.sendBinaryToClients(QByteArrayLiteral("{\"error_code\":0,\"data\":{\"c\":1}}"));
    service.listChanged();
    // The list event is the last frame sent: once its delayed call is pending, the others
    // have all been read, though the row read before it may reach the page a turn later on
    // a slow machine. "x" reads as code 0, as a number read from text does: its data goes to
    // the page.
    ASSERT_TRUE(kv::test::waitUntil([&] { return clock.pendingCount() == 1 && !pageScripts().isEmpty(); }));
    EXPECT_EQ(pageScripts(), QStringList{handled(QStringLiteral("{\"b\":1}"))});
    host.page->scripts.clear();

    clock.advance(1999ms);
    kv::test::drainEvents();
    EXPECT_TRUE(pageScripts().isEmpty());
    clock.advance(1ms);
    ASSERT_TRUE(kv::test::waitUntil([&] { return !pageScripts().isEmpty(); }));
    EXPECT_EQ(pageScripts(), QStringList{handled(QStringLiteral("{\"code\":1}"))});

    // Without a page the list event reaches nothing, later either.
    host.page->scripts.clear();
    server.setDelegate(nullptr);
    service.listChanged();
    ASSERT_TRUE(kv::test::waitUntil([&] { return clock.pendingCount() == 1; }));
    server.setDelegate(&host);
    clock.advance(2s);
    kv::test::drainEvents();
    EXPECT_TRUE(pageScripts().isEmpty());
}

TEST_F(DeviceServerWebsocket, TheEleventhCheckOfAConnectionStillOpeningReconnects)
{
    // A service that takes the connection and never finishes the handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    QList<QTcpSocket *> accepted;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            accepted.append(socket);
    });
    KVConfig::instance().setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort()));
    // The opening limit would cut the attempt off first.
    KVConfig::instance().setValue(QStringLiteral("transfer/socketOpenTimeout"), QStringLiteral("1000"));

    server.realConnectWebsocket();
    ASSERT_TRUE(kv::test::waitUntil([&] { return accepted.size() == 1; }));
    QWebSocket *first = server.socket();
    ASSERT_NE(first, nullptr);
    server.sendMsg(QStringLiteral("too early"));

    server.setCheckTimes(0);
    server.checkSocketState();
    for (int check = 2; check <= 10; ++check) {
        clock.advance(2s);
        EXPECT_EQ(server.checkTimes(), check);
    }
    EXPECT_EQ(server.socket(), first) << "ten checks only wait";
    clock.advance(2s); // the eleventh
    EXPECT_EQ(server.checkTimes(), 11);
    clock.advance(2999ms);
    EXPECT_EQ(server.socket(), first);
    clock.advance(1ms);
    EXPECT_NE(server.socket(), first);
    ASSERT_TRUE(kv::test::waitUntil([&] { return accepted.size() == 2; }));
    kv::test::drainEvents();
    // Nothing but the handshake ever went out: the early message was dropped.
    EXPECT_FALSE(accepted.first()->readAll().contains("too early"));
}

TEST_F(DeviceServerWebsocket, AnOpeningThatTakesTooLongIsCutOffAndTriedAgain)
{
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    int accepted = 0;
    QObject::connect(&silent, &QTcpServer::newConnection, &silent, [&] {
        while (silent.nextPendingConnection())
            ++accepted;
    });
    KVConfig::instance().setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(silent.serverPort()));
    server.realConnectWebsocket();
    ASSERT_TRUE(kv::test::waitUntil([&] { return accepted == 1; }));
    clock.advance(10s);
    kv::test::drainEvents();
    clock.advance(3s);
    ASSERT_TRUE(kv::test::waitUntil([&] { return accepted == 2; }));
}

TEST_F(DeviceServerWebsocket, ATextFrameThatIsNotUtf8EndsTheConnectionAndNothingElse)
{
    // A service of its own that finishes the handshake, then sends a text frame holding bytes
    // that are not UTF-8, then a good event.
    QTcpServer raw;
    ASSERT_TRUE(raw.listen(QHostAddress::LocalHost, 0));
    int connections = 0;
    QObject::connect(&raw, &QTcpServer::newConnection, &raw, [&] {
        while (QTcpSocket *socket = raw.nextPendingConnection()) {
            ++connections;
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                const QByteArray request = socket->readAll();
                const qsizetype at = request.indexOf("Sec-WebSocket-Key: ");
                if (at < 0)
                    return;
                const QByteArray key = request.mid(at + 19, request.indexOf("\r\n", at) - at - 19);
                const QByteArray accept =
                    QCryptographicHash::hash(QByteArray(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), QCryptographicHash::Sha1).toBase64();
                socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Accept: " + accept + "\r\n\r\n");
                socket->write(QByteArray::fromHex("8104") + QByteArray::fromHex("c328fffe"));
                const QByteArray good = "{\"error_code\":0,\"data\":{\"a\":1}}";
                socket->write(QByteArray::fromHex("81") + char(good.size()) + good);
            });
        }
    });
    KVConfig::instance().setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(raw.serverPort()));
    server.realConnectWebsocket();
    ASSERT_TRUE(kv::test::waitUntil(
        [&] { return server.socket() && server.socket()->state() == QAbstractSocket::UnconnectedState; }));
    kv::test::waitUntil([] { return false; }, 200);
    EXPECT_TRUE(pageScripts().isEmpty()) << "nothing after the bad frame was read";
    EXPECT_EQ(clock.pendingCount(), 1) << "one reconnection";
    clock.advance(3s);
    ASSERT_TRUE(kv::test::waitUntil([&] { return connections == 2; })) << "it connects again";
}

TEST_F(DeviceServerWebsocket, AFailureWithTheModuleStoppedLeavesNoConnection)
{
    connectIdentified();
    services->moduleRuns = false;
    service.stop(); // the service goes away with the module
    ASSERT_TRUE(kv::test::waitUntil([&] { return clock.pendingCount() == 1; }));
    clock.advance(3s);
    kv::test::drainEvents();
    EXPECT_EQ(server.socket(), nullptr);
    EXPECT_EQ(clock.pendingCount(), 0);

    // While the module runs, a lost connection comes back.
    ASSERT_TRUE(service.start(0));
    KVConfig::instance().setValue(QStringLiteral("transfer/socketUrl"), QStringLiteral("ws://127.0.0.1:%1").arg(service.port()));
    services->moduleRuns = true;
    connectIdentified();
    const quint16 port = service.port();
    service.stop();
    ASSERT_TRUE(kv::test::waitUntil([&] { return clock.pendingCount() >= 1; }));
    ASSERT_TRUE(service.start(port));
    clock.advance(3s);
    ASSERT_TRUE(kv::test::waitUntil([&] { return service.identifiedClients() == 1; }));
}

// A frame that reports a failure (an error other than the check, a task row in the failed
// state) reaches the log as a failure; every other frame as a detail, a paused row carrying
// the code of its stop and a waiting row still carrying its last failure's code included.
TEST_F(DeviceServerWebsocket, AFrameThatReportsAFailureIsLoggedAsOne)
{
    connectIdentified();
    const std::pair<QString, QByteArray> cases[] = {
        {QStringLiteral(R"({"error_code":0,"data":{"id":1,"task_name":"IMG_0001.jpg","status":4,"err_no":10322}})"), "warning"},
        {QStringLiteral(R"({"error_code":0,"data":{"id":2,"task_name":"IMG_0002.jpg","status":4,"err_no":0}})"), "warning"},
        {QStringLiteral(R"({"error_code":0,"data":{"id":3,"task_name":"IMG_0003.jpg","status":1,"err_no":10320}})"), "info"},
        {QStringLiteral(R"({"error_code":0,"data":{"id":8,"task_name":"IMG_0008.jpg","status":2,"err_no":10313}})"), "info"},
        {QStringLiteral(R"({"error_code":7,"data":{"a":1}})"), "warning"},
        {QStringLiteral(R"({"error_code":0,"data":{"id":4,"task_name":"IMG_0004.jpg","status":0,"err_no":0}})"), "info"},
        {QStringLiteral(R"({"error_code":0,"data":{"id":5,"task_name":"IMG_0005.jpg","status":3,"err_no":0}})"), "info"},
        {QStringLiteral(R"({"error_code":0,"data":{"taskFlag":6,"status":2}})"), "info"},
        {QStringLiteral(R"({"error_code":1202,"data":{"a":1}})"), "info"},
        {QStringLiteral(R"({"error_code":0})"), "info"},
        {QStringLiteral(R"({"error_code":0,"data":[4,10322]})"), "info"},
        {QStringLiteral("not json 10322"), "info"},
    };
    // Every line written, none summed up.
    kv::test::LogFileCapture log({5 << 20, 3, 0});
    for (const auto &[frame, level] : cases) {
        SCOPED_TRACE(frame.toStdString());
        const QByteArray row = "WebSocket didReceiveMessage：" + frame.toUtf8();
        service.sendTextToClients(frame);
        ASSERT_TRUE(kv::test::waitUntil([&] {
            const QByteArrayList lines = log.lines();
            return std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(row); });
        }));
        const QByteArrayList lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) {
            return line.endsWith(QByteArray(" " + level + " kv: " + row));
        })) << lines.join('\n').constData();
    }
}

// Failed transfers among many rows of their shape are each written in full, with their file
// and code, however many rows of the same shape came before them.
TEST_F(DeviceServerWebsocket, EachFailedTransferIsInTheLogWithItsFileAndCode)
{
    connectIdentified();
    const auto row = [](int id, int status, int code) {
        return QStringLiteral(R"({"error_code":0,"data":{"id":%1,"task_name":"IMG_%1.jpg","status":%2,"err_no":%3}})")
            .arg(id)
            .arg(status)
            .arg(code);
    };
    kv::test::LogFileCapture log;
    constexpr int kTasks = 10;
    for (int id = 0; id < kTasks; ++id)
        service.sendTextToClients(row(id, 0, 0));
    for (int id = 0; id < kTasks; ++id)
        service.sendTextToClients(row(id, 4, 10322));
    const auto failures = [&] {
        const QByteArrayList lines = log.lines();
        return std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) { return line.contains(" warning kv: "); });
    };
    ASSERT_TRUE(kv::test::waitUntil([&] { return failures() == kTasks; })) << log.lines().join('\n').constData();
    const QByteArrayList lines = log.lines();
    for (int id = 0; id < kTasks; ++id) {
        const QByteArray said = " warning kv: WebSocket didReceiveMessage：" + row(id, 4, 10322).toUtf8();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(said); }))
            << said.constData();
    }
}

// Tens of thousands of uploads failing at sign-in, pushed one row each: the log keeps its
// start (nothing is moved aside), writes the first few hundred failed rows in full, and once
// the burst is over says how many more failed, by kind and code; every row still reaches the
// page.
TEST_F(DeviceServerWebsocket, AMassFailureLeavesTheLogItsStartAndCountsTheRest)
{
    connectIdentified();
    const auto row = [](int id, int type, int code) {
        return QStringLiteral(R"({"error_code":0,"data":{"id":%1,"task_name":"IMG_%1.jpg","src":"/home/ann/Pictures/IMG_%1.jpg","des":"/Photos","status":4,"err_no":%3,"type":%2,"completed_size":0,"total_size":2483711}})")
            .arg(id)
            .arg(type)
            .arg(code);
    };
    kv::test::LogFileCapture log({1 << 20, 3}, [] { return QDateTime(QDate(2026, 12, 14), QTime(2, 0), Qt::UTC); });
    qInfo("kvclient starts");
    constexpr int kRows = 20000;
    for (int id = 0; id < kRows; ++id)
        service.sendTextToClients(row(id, id % 10 == 9 ? 0 : 1, id % 10 == 9 ? 10322 : 10330));
    ASSERT_TRUE(kv::test::waitUntil([&] { return rowsOnPage() == kRows; }, 60000)) << rowsOnPage();
    clock.advance(KVFailedTransfers::kQuiet + 1s);

    const QByteArrayList lines = log.lines();
    EXPECT_FALSE(QFile::exists(log.log().path() + QStringLiteral(".1")));
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.first().endsWith(" info default: kvclient starts")) << lines.first().constData();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const QByteArray &line) { return line.contains(" warning kv: WebSocket didReceiveMessage"); }),
              KVFailedTransfers::kMostInFull);
    const int counted = kRows - KVFailedTransfers::kMostInFull;
    // Of the rows past those in full, one in ten is a download.
    int downloads = 0;
    for (int id = KVFailedTransfers::kMostInFull; id < kRows; ++id)
        downloads += id % 10 == 9 ? 1 : 0;
    const QByteArray count = QStringLiteral(" warning kv: %1 more transfers failed, counted rather than written one by one: "
                                            "%2 uploads with 10330, %3 downloads with 10322")
                                 .arg(counted)
                                 .arg(counted - downloads)
                                 .arg(downloads)
                                 .toUtf8();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QByteArray &line) { return line.endsWith(count); }))
        << lines.last().constData();
    EXPECT_LT(lines.size(), 400);
}

// The failures counted when the connection is closed (a sign-out, the client quitting) are
// said then, not lost with the burst.
TEST_F(DeviceServerWebsocket, FailuresStillCountedAreSaidWhenTheConnectionCloses)
{
    connectIdentified();
    kv::test::LogFileCapture log;
    const int rows = KVFailedTransfers::kMostInFull + 44;
    for (int id = 0; id < rows; ++id)
        service.sendTextToClients(
            QStringLiteral(R"({"error_code":0,"data":{"id":%1,"task_name":"IMG_%1.jpg","status":4,"err_no":10330,"type":1}})").arg(id));
    ASSERT_TRUE(kv::test::waitUntil([&] { return rowsOnPage() == rows; }));
    server.deconnectWebsocket();
    const QByteArrayList lines = log.lines();
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_TRUE(lines.last().endsWith(" warning kv: 44 more transfers failed, counted rather than written one by one: 44 uploads "
                                      "with 10330"))
        << lines.last().constData();
}

TEST_F(DeviceServerWebsocket, ADroppedConnectionsLateReportsChangeNothing)
{
    connectIdentified();
    QWebSocket *live = server.socket();
    server.deconnectWebsocket();
    EXPECT_EQ(server.socket(), nullptr);
    kv::test::drainEvents();
    EXPECT_EQ(clock.pendingCount(), 0) << "closing on purpose schedules no reconnection";

    connectIdentified();
    EXPECT_NE(server.socket(), live);
}

} // namespace
