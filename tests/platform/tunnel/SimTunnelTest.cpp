/*
 * Runs real bytes through a simulated tunnel engine to a simulated box on the local host, and
 * checks what arrives on both sides. The fixture starts the box first, because its ports are known
 * only then, and registers them with the engine under one box identifier. Opening a tunnel gives
 * local ports, and the blocking socket helper talks to these as an app would. Further tests make
 * opens fail, cut a tunnel after some bytes, hold an open on another thread, and set states
 * without any forwarding. The last test leaves the fixture aside and swaps the installed engines
 * while several threads use them.
 */
#include "platform/tunnel/KVTutkEngine.h"
#include "sim/box/SimBox.h"
#include "sim/tunnel/SimTutkEngine.h"
#include "tests/support/BoxStorageFolder.h"

#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using kv::sim::SimTutkEngine;
using Tunnel = SimTutkEngine::Tunnel;

const QString kBoxId = QStringLiteral("BOX-TUNNEL-0001");

// Random content makes lost, repeated or reordered bytes show up in a comparison, and it covers
// zero bytes and line breaks that a text-minded forward might damage.
QByteArray randomBytes(int size)
{
    // The buffer may start uninitialized because the loop overwrites every byte. bounded(256)
    // gives 0 to 255, the full range of a byte.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &c : bytes)
        c = char(QRandomGenerator::global()->bounded(256));
    return bytes;
}

// A refused connection leaves both defaults in place: connected is false and received is empty.
struct Exchange
{
    bool connected = false;
    QByteArray received;
};

// Sends the bytes to 127.0.0.1:port and reads until the other side closes (or the time
// runs out). Blocking: the tunnel and the box run on threads of their own.
Exchange exchange(quint16 port, const QByteArray &bytes, qint64 expected = -1)
{
    Exchange result;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    result.connected = socket.waitForConnected(3000);
    if (!result.connected)
        return result;
    socket.write(bytes);
    // Pushes out the whole request before reading. The loop ends when nothing is left to write, or
    // when a wait fails because the connection broke or three seconds passed.
    while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(3000)) {
    }
    // With expected at -1 the loop reads until the peer closes or stays silent for three seconds.
    // With a size, such as 65536, it stops once that many bytes are in, so a peer that keeps the
    // connection open costs no extra wait.
    while (expected < 0 || result.received.size() < expected) {
        if (!socket.waitForReadyRead(3000))
            break;
        result.received += socket.readAll();
    }
    // Collects bytes that are already buffered when the loop ends.
    result.received += socket.readAll();
    return result;
}

// "Connection: close" asks the server to close after its answer, which is what ends the read in
// exchange() when no size is given. Content-Length has to match the body exactly, as the random
// bytes hold no other mark of their end.
QByteArray httpPost(const QString &path, const QByteArray &body)
{
    return "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n"
           "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

QByteArray bodyOf(const QByteArray &answer)
{
    // Splits at the first blank line, so the same four bytes inside a random body do no harm. An
    // answer without a complete header gives an empty body.
    const int split = answer.indexOf("\r\n\r\n");
    return split < 0 ? QByteArray() : answer.mid(split + 4);
}

class SimTunnelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        box = std::make_unique<kv::sim::SimBox>(storage.path());
        box->http().route("POST", QStringLiteral("/echo"), [](const kv::sim::HttpRequest &request) {
            return kv::sim::HttpResponse::text(request.body);
        });
        // The box must be running before it is added to the engine, because its port numbers are
        // read for the registration below.
        ASSERT_TRUE(box->start(QHostAddress::LocalHost));
        ASSERT_NE(box->privateProtocolPort(), 0);
        engine = std::make_shared<SimTutkEngine>();
        engine->addBox(kBoxId, {QHostAddress(QHostAddress::LocalHost), box->http().port(), box->privateProtocolPort()});
        // The error text can arrive on whichever thread opens the tunnel, so the list is changed
        // under the mutex.
        engine->setTutkOpenErrorBlock([this](const QString &text) {
            std::lock_guard lock(errorsMutex);
            errors.append(text);
        });
    }
    void TearDown() override
    {
        // The engine goes first. Its error block uses the mutex and the list, which are declared
        // after the engine and would be destroyed before it if this were left to the destructor.
        engine.reset();
        box->stop();
    }
    // Returns a copy taken under the lock, so a test can inspect it while the engine may still
    // report.
    QStringList openErrors()
    {
        std::lock_guard lock(errorsMutex);
        return errors;
    }

    kv::test::BoxStorageFolder storage;
    std::unique_ptr<kv::sim::SimBox> box;
    std::shared_ptr<SimTutkEngine> engine;
    std::mutex errorsMutex;
    QStringList errors;
};

TEST_F(SimTunnelTest, EachTunnelForwardsRestAndThePrivatePortBothWaysUntilItStops)
{
    for (const Tunnel tunnel : {Tunnel::Normal, Tunnel::Fast}) {
        SCOPED_TRACE(tunnel == Tunnel::Normal ? "normal" : "fast");
        const bool normal = tunnel == Tunnel::Normal;
        ASSERT_TRUE(normal ? engine->dmKalayStartNormalTunnelWithP2PUUID(kBoxId)
                           : engine->dmKalayStartFastTunnelWithP2PUUID(kBoxId));
        EXPECT_TRUE(normal ? engine->isOpenNormalTutk() : engine->isOpenFastTutk());
        const quint16 rest = quint16(normal ? engine->deviceNormalPort() : engine->deviceFastPort());
        const quint16 rest2 = quint16(normal ? engine->deviceNormalPort_2() : engine->deviceFastPort_2());
        const quint16 tcp = quint16(normal ? engine->tcpNormalPort() : engine->tcpFastPort());
        ASSERT_NE(rest, 0);
        EXPECT_NE(rest, rest2);
        EXPECT_NE(tcp, rest);
        EXPECT_GE(normal ? engine->tutkNormalGSID() : engine->tutkFastGSID(), 0);

        // 64 KiB through each REST port to the box and back, intact.
        for (const quint16 port : {rest, rest2}) {
            // Clearing per port lets the count of one below prove that this port's request reached
            // the box once.
            box->http().clearRequests();
            const QByteArray body = randomBytes(64 * 1024);
            const Exchange answer = exchange(port, httpPost(QStringLiteral("/echo"), body));
            ASSERT_TRUE(answer.connected);
            EXPECT_TRUE(answer.received.startsWith("HTTP/1.1 200"));
            EXPECT_EQ(bodyOf(answer.received), body);
            ASSERT_EQ(box->http().requests().size(), 1);
            EXPECT_EQ(box->http().requests()[0].path, QStringLiteral("/echo"));
        }
        // And the private-protocol port, which echoes.
        const QByteArray bytes = randomBytes(64 * 1024);
        // The size is passed so that reading stops when the whole echo is back, without relying on
        // the box to close.
        EXPECT_EQ(exchange(tcp, bytes, bytes.size()).received, bytes);

        normal ? engine->dmKalayStopNormalTunnel() : engine->dmKalayStopFastTunnel();
        EXPECT_FALSE(normal ? engine->isOpenNormalTutk() : engine->isOpenFastTutk());
        EXPECT_EQ(normal ? engine->deviceNormalPort_2() : engine->deviceFastPort_2(), 0);
        // Uses the port numbers saved while the tunnel was open, since the getters are reset by
        // the stop. A refused connection returns from exchange() before the "x" is sent.
        for (const quint16 port : {rest, rest2, tcp})
            EXPECT_FALSE(exchange(port, "x").connected) << "port " << port << " still answers after the stop";
    }
    // The loop ran once for each tunnel, so each start and stop must have been counted once under
    // its own name.
    EXPECT_EQ(engine->callCount(QStringLiteral("dmKalayStartNormalTunnelWithP2PUUID")), 1);
    EXPECT_EQ(engine->callCount(QStringLiteral("dmKalayStopFastTunnel")), 1);
    EXPECT_TRUE(openErrors().isEmpty());
}

TEST_F(SimTunnelTest, UnknownEmptyOrFailingOpensAnswerNoWithAText)
{
    // One failing open: the identifier to use, an optional scripted failure, and a fragment that
    // the reported text must contain.
    struct Case
    {
        const char *name;
        QString identifier;
        const char *scriptedFailure; // nullptr: none
        const char *errorHolds;
    };
    const Case cases[] = {
        {"empty", QStringLiteral(""), nullptr, "identifier"},
        {"nil", QString(), nullptr, "identifier"},
        {"unknown", QStringLiteral("BOX-NOBODY"), nullptr, "BOX-NOBODY"},
        {"removed", QStringLiteral("BOX-GONE"), nullptr, "BOX-GONE"},
        {"scripted", kBoxId, "relay refused", "relay refused"},
    };
    // This box is known for a moment and then removed, so opening it must fail in the same way as
    // for a box that was never added.
    engine->addBox(QStringLiteral("BOX-GONE"), {QHostAddress(QHostAddress::LocalHost), box->http().port(), 1});
    engine->removeBox(QStringLiteral("BOX-GONE"));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that the check for exactly one text counts this open alone.
        errors.clear();
        if (c.scriptedFailure)
            engine->failOpens(QStringLiteral("dmKalayStartNormalTunnelWithP2PUUID"), QString::fromLatin1(c.scriptedFailure));
        EXPECT_FALSE(engine->dmKalayStartNormalTunnelWithP2PUUID(c.identifier));
        EXPECT_FALSE(engine->isOpenNormalTutk());
        EXPECT_EQ(engine->deviceNormalPort(), 0);
        EXPECT_EQ(engine->tcpNormalPort(), 0);
        ASSERT_EQ(openErrors().size(), 1);
        EXPECT_TRUE(openErrors()[0].contains(QString::fromLatin1(c.errorHolds))) << openErrors()[0].toStdString();
        // Takes the scripted failure away again, so that it cannot leak into a case added after
        // it.
        engine->clearScript(QStringLiteral("dmKalayStartNormalTunnelWithP2PUUID"));
    }
    // The fast tunnel was never scripted: it opens.
    EXPECT_TRUE(engine->dmKalayStartFastTunnelWithP2PUUID(kBoxId));
}

TEST_F(SimTunnelTest, ATunnelBrokenAfterSomeBytesFailsTheRequest)
{
    // The limit is set before the open. The request headers take well under 1000 bytes, so the cut
    // falls inside the 65536-byte body and the box can never see the full Content-Length.
    engine->breakAfter(Tunnel::Normal, 1000);
    ASSERT_TRUE(engine->dmKalayStartNormalTunnelWithP2PUUID(kBoxId));
    const QByteArray body = randomBytes(64 * 1024);
    const Exchange answer = exchange(quint16(engine->deviceNormalPort_2()), httpPost(QStringLiteral("/echo"), body));
    EXPECT_TRUE(answer.connected);
    EXPECT_NE(bodyOf(answer.received), body);
    EXPECT_TRUE(box->http().requests().isEmpty()) << "the box never got the whole request";
    // Later connections through the broken tunnel are cut at once.
    EXPECT_TRUE(exchange(quint16(engine->tcpNormalPort()), "hello", 5).received.isEmpty());

    // A tunnel opened without the break carries everything again.
    engine->breakAfter(Tunnel::Normal, -1);
    // There is no stop in between: starting again over the broken tunnel must succeed. The port is
    // read again afterwards because the new tunnel may listen elsewhere.
    ASSERT_TRUE(engine->dmKalayStartNormalTunnelWithP2PUUID(kBoxId));
    EXPECT_EQ(bodyOf(exchange(quint16(engine->deviceNormalPort_2()), httpPost(QStringLiteral("/echo"), body)).received), body);
}

TEST_F(SimTunnelTest, AHeldOpenWaitsUntilTheTestLetsItGo)
{
    engine->block(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID"));
    // Three states: -1 while the open has not returned, then 1 for yes or 0 for no.
    std::atomic<int> opened{-1};
    std::thread opener([&] { opened = engine->dmKalayStartFastTunnelWithP2PUUID(kBoxId) ? 1 : 0; });
    // Waits until the opener is really held inside the call. Without this, the two checks below
    // could pass merely because the thread had not started yet.
    ASSERT_TRUE(engine->waitForBlocked(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID"), 1));
    EXPECT_FALSE(engine->isOpenFastTutk());
    EXPECT_EQ(opened.load(), -1);
    // The release has to come before the join, which would otherwise wait for a thread that is
    // still held.
    engine->release(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID"));
    opener.join();
    EXPECT_EQ(opened.load(), 1);
    EXPECT_TRUE(engine->isOpenFastTutk());
    EXPECT_NE(engine->calls(QStringLiteral("dmKalayStartFastTunnelWithP2PUUID"))[0].thread, std::this_thread::get_id());
}

TEST_F(SimTunnelTest, StatesAndPortsCanBeSetWithoutForwardsAndCallsAreCounted)
{
    // The values are the open flag, the two REST ports and the private-protocol port, in that
    // order. No listener stands behind them, so only the getters are exercised.
    engine->setState(Tunnel::Fast, {true, 1, 2, 3});
    EXPECT_TRUE(engine->isOpenFastTutk());
    EXPECT_FALSE(engine->isOpenNormalTutk());
    EXPECT_EQ(engine->deviceFastPort(), 1);
    EXPECT_EQ(engine->deviceFastPort_2(), 2);
    EXPECT_EQ(engine->tcpFastPort(), 3);
    EXPECT_EQ(engine->tutkModelWithGSID(engine->tutkFastGSID()), QStringLiteral("P2P"));
    // A tunnel that was never opened has -1 as its session number, while an open one has zero or
    // more.
    EXPECT_EQ(engine->tutkNormalGSID(), -1);

    engine->setDefaultValue();
    engine->setIsVirtualNas(true);
    EXPECT_TRUE(engine->isVirtualNas());
    engine->destoryTutkAgent();
    // The second call is deliberate: destroying twice must be harmless, as must the stop that
    // follows, and both calls are counted.
    engine->destoryTutkAgent();
    engine->dmKalayStopFastTunnel();
    EXPECT_FALSE(engine->isOpenFastTutk());
    EXPECT_EQ(engine->callCount(QStringLiteral("destoryTutkAgent")), 2);
    EXPECT_EQ(engine->callCount(QStringLiteral("setDefaultValue")), 1);
    EXPECT_EQ(engine->calls(QStringLiteral("setIsVirtualNas"))[0].arguments, QVariantList{true});
}

TEST(TutkEngineInstallTest, OneEnginePerSdkVersionSafeFromManyThreads)
{
    auto first = std::make_shared<SimTutkEngine>();
    auto second = std::make_shared<SimTutkEngine>();
    KVTutkEngine::install(0, first);
    KVTutkEngine::install(1, second);
    EXPECT_EQ(KVTutkEngine::singleEngineWithSDKVersion(0), first);
    EXPECT_EQ(KVTutkEngine::singleEngineWithSDKVersion(1), second);
    // Versions outside 0 and 1 give null instead of falling back to a neighbouring slot.
    EXPECT_EQ(KVTutkEngine::singleEngineWithSDKVersion(2), nullptr);
    EXPECT_EQ(KVTutkEngine::singleEngineWithSDKVersion(-1), nullptr);

    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back([&] {
            while (!stop) {
                // The shared pointer keeps this engine alive for both calls, even when the main
                // thread replaces it in the meantime.
                if (const auto engine = KVTutkEngine::singleEngineWithSDKVersion(0)) {
                    (void)engine->isOpenNormalTutk();
                    engine->setTutkOpenErrorBlock([](const QString &) {});
                }
            }
        });
    }
    // Even rounds install a fresh engine and odd rounds put first back. A fresh engine therefore
    // loses its slot one round later, possibly while a reader is still inside it.
    for (int i = 0; i < 200; ++i)
        KVTutkEngine::install(0, i % 2 ? first : std::make_shared<SimTutkEngine>());
    stop = true;
    for (auto &reader : readers)
        reader.join();
    // The slots outlive the test, so they are emptied to keep these engines from reaching later
    // tests.
    KVTutkEngine::install(0, nullptr);
    KVTutkEngine::install(1, nullptr);
    EXPECT_EQ(KVTutkEngine::singleEngineWithSDKVersion(0), nullptr);
}

} // namespace
