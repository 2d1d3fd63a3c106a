// A box late to answer a download's request: it answers only once it knows the digest of the
// whole file, which a large file not hashed before takes a while to have. The road waits for
// the answer's head as long as it waits for any silence, then gives the connection up and asks
// again on a new one. Whether the digest comes just before the wait runs out, just after one
// connection or all but the last were given up, or only after the last, and on each road (the
// box's port on the local network, a tunnel's forward, a relay in the middle): the file is
// hashed once however often it is asked for meanwhile, every connection is closed on both
// sides once it is over, a download that gave up says so in a line and as unreachable, and
// asked again once the box answers in time it lands whole.

#include "tests/sim/SimTransferRoadFixture.h"

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/box/SimBoxTransferConnection.h"
#include "sim/transfer/SimBoxRoad.h"
#include "sim/tunnel/SimPortForward.h"
#include "tests/support/QtMessageCapture.h"
#include "tests/support/SettledFile.h"
#include "tests/support/Wait.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

namespace {

using kv::sim::SimBoxRoad;

// The sockets the process holds open (a worker thread's own descriptors come and go with it).
QStringList openSockets()
{
    QStringList sockets;
    for (const QFileInfo &fd :
         QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::Files | QDir::System | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget().contains(QStringLiteral("socket:")))
            sockets.append(fd.symLinkTarget());
    }
    return sockets;
}

class SimBoxRoadLateAnswer : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        ASSERT_TRUE(QDir().mkpath(boxFolder()));
        box->files().setStorageRoot(boxFolder());
        privatePort.setStorage({box, [] { return QStringLiteral("box-token"); }});
        ASSERT_TRUE(privatePort.start(QHostAddress::LocalHost));
    }

    void TearDown() override
    {
        release = true;
        box->digestCache().setHashGate({});
    }

    QString boxFolder() const { return folder.filePath(QStringLiteral("box")); }

    // A file of its own size for each case, so that the gate holds its hash alone, and settled,
    // so that the box keeps its digest.
    static QByteArray bytesOf(int n) { return QByteArray(64 * 1024 + n * 101, char('a' + n % 26)); }
    void putOnBox(int n) const
    {
        const QString path = boxFolder() + QStringLiteral("/f%1.bin").arg(n);
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(bytesOf(n)), bytesOf(n).size());
        }
        ASSERT_TRUE(kv::test::waitSettled(path));
    }

    SimBoxRoad::Outcome download(quint16 port, int n, bool *whole) const
    {
        const std::atomic<bool> cancel{false};
        SimBoxRoad road({QStringLiteral("127.0.0.1"), port, QStringLiteral("box-token")}, cancel);
        road.setStallMs(kStallMs);
        SimBoxRoad::Answered answered;
        QByteArray got;
        const SimBoxRoad::Outcome outcome =
            road.download(QStringLiteral("/f%1.bin").arg(n), 0, {}, &answered, [&](const QByteArray &piece) {
                got += piece;
                return true;
            });
        *whole = got == bytesOf(n) && !answered.digest.isEmpty();
        return outcome;
    }

    static constexpr int kStallMs = 1000;

    std::atomic<bool> release{false}; // first: a hash held by the gate may look at it until the box is gone
    QTemporaryDir folder;
    std::shared_ptr<kv::sim::SimBoxState> box = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
};

TEST_F(SimBoxRoadLateAnswer, TheFileIsHashedOnceAndEveryConnectionClosedHoweverLateTheBoxAnswers)
{
    enum class Road { Local, Tunnel, Relay };
    // When the box's digest of the file comes: after a pause, or once that many connections
    // were given up, or once the test lets it go (after the download gave up).
    struct When
    {
        const char *name;
        int pauseMs;
        int givenUp;
        bool untilReleased;
        SimBoxRoad::Outcome outcome;
    };
    const When whens[] = {
        {"just before the wait runs out", kStallMs * 6 / 10, 0, false, SimBoxRoad::Outcome::Done},
        {"just after one connection was given up", 0, 1, false, SimBoxRoad::Outcome::Done},
        {"just before the last connection is given up", 0, SimBoxRoad::kMostConnections - 1, false,
         SimBoxRoad::Outcome::Done},
        {"only after the last connection was given up", 0, 0, true, SimBoxRoad::Outcome::Unreachable},
    };
    int n = 0;
    for (const Road way : {Road::Local, Road::Tunnel, Road::Relay}) {
        for (const When &when : whens) {
            ++n;
            SCOPED_TRACE(std::string(way == Road::Local ? "on the local network, " : way == Road::Tunnel ? "through a tunnel, " : "through a relay, ")
                         + when.name);
            ASSERT_NO_FATAL_FAILURE(putOnBox(n));
            // Made only for their roads: each starts a thread of its own, with descriptors of its own.
            std::optional<kv::sim::SimPortForward> tunnel;
            std::optional<MeddlingRoad> relay;
            quint16 port = privatePort.port();
            if (way == Road::Tunnel) {
                const std::vector<quint16> ports =
                    tunnel.emplace().start({{QHostAddress(QHostAddress::LocalHost), privatePort.port()}}, -1);
                ASSERT_EQ(ports.size(), 1u);
                port = ports.front();
            } else if (way == Road::Relay) {
                port = relay.emplace().start(privatePort.port(), {}, {});
            }
            ASSERT_NE(port, 0);
            kv::test::QtMessageCapture messages;
            const QString givenUp = QStringLiteral("the connection is given up");
            release = false;
            const qint64 size = bytesOf(n).size();
            // Called on the box's hashing worker: it holds the hash, and with it the answer's head.
            box->digestCache().setHashGate([this, &when, size, givenUp](qint64 hashed) {
                if (hashed != size)
                    return;
                if (when.pauseMs > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(when.pauseMs));
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!release && std::chrono::steady_clock::now() < deadline
                       && (when.untilReleased
                           || kv::test::QtMessageCapture::linesWith(givenUp).size() < when.givenUp))
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            });
            const QStringList socketsBefore = openSockets();
            const qint64 hashesBefore = box->digestCache().wholeFileHashes();

            bool whole = false;
            EXPECT_EQ(download(port, n, &whole), when.outcome);
            EXPECT_EQ(whole, when.outcome == SimBoxRoad::Outcome::Done);
            const QStringList lines = messages.linesWith(givenUp);
            if (when.outcome == SimBoxRoad::Outcome::Done) {
                EXPECT_GE(lines.size(), when.givenUp);
                EXPECT_LT(lines.size(), SimBoxRoad::kMostConnections);
            } else {
                // Each connection given up with its line, the last saying the download fails.
                ASSERT_EQ(lines.size(), SimBoxRoad::kMostConnections) << lines.join(u'\n').toStdString();
                EXPECT_TRUE(lines.last().endsWith(QStringLiteral(": GET /f%1.bin fails, the box unreachable").arg(n)))
                    << lines.last().toStdString();
                // Once the box answers in time, asked again, it lands at once.
                release = true;
                EXPECT_TRUE(kv::test::waitUntil([&] {
                    bool landed = false;
                    return download(port, n, &landed) == SimBoxRoad::Outcome::Done && landed;
                }));
            }
            release = true;
            // However many connections asked meanwhile, the file was read whole once.
            EXPECT_EQ(box->digestCache().wholeFileHashes() - hashesBefore, 1);
            // Nothing of the connections given up stays open, on either side.
            EXPECT_TRUE(kv::test::waitUntil([&] { return openSockets().size() <= socketsBefore.size(); }))
                << "open: " << openSockets().join(u' ').toStdString() << "; before: " << socketsBefore.join(u' ').toStdString();
            box->digestCache().setHashGate({});
        }
    }
}

// An upload taken up after a restart, or anywhere else than where its partial ends, has the
// partial's head read and hashed once more before the box takes the body: a head that takes
// longer than the sender's patience to read (a large partial on a slow disk) is no stall, for
// the box says it is at work (an interim answer) while the sender's body waits, or while the
// sender waits for the answer once it sent all. The read is held for four times the road's
// patience, with a body that fills the road's buffers and with a small one.
TEST_F(SimBoxRoadLateAnswer, ATakeUpLongerToProveThanTheSendersPatienceIsNoStall)
{
    kv::sim::SimBoxTransferConnection::setInterimMsForTests(kStallMs / 5);
    const auto restore = qScopeGuard([] { kv::sim::SimBoxTransferConnection::setInterimMsForTests(0); });
    struct Case
    {
        const char *name;
        qint64 body; // what the take-up sends
    };
    const Case cases[] = {
        {"a body that fills the road's buffers", 24 * 1024 * 1024},
        {"a small body, all sent before the head is proved", 1024},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        const std::atomic<bool> cancel{false};
        SimBoxRoad road({QStringLiteral("127.0.0.1"), privatePort.port(), QStringLiteral("box-token")}, cancel);
        road.setStallMs(kStallMs);
        const QString path = QStringLiteral("/up/taken%1.bin").arg(n);
        QByteArray token;
        ASSERT_EQ(road.exchange("POST", QStringLiteral("/transfer/token"), path, {}, &token), SimBoxRoad::Outcome::Done);
        const qint64 held = 4 * 1024 * 1024;
        const qint64 resumed = held - 1024 * 1024; // before the end of what the box holds
        const qint64 total = resumed + c.body;
        QByteArray whole(total, Qt::Uninitialized);
        for (qint64 i = 0; i < total; ++i)
            whole[i] = char((i * 7 + n) >> 3);
        // What an earlier life of the upload left: its first `held` bytes.
        {
            QTcpSocket first;
            first.connectToHost(QHostAddress::LocalHost, privatePort.port());
            ASSERT_TRUE(first.waitForConnected(5000));
            first.write("PUT /transfer/file?path=" + QUrl::toPercentEncoding(path) + "&token=" + token + "&offset=0&total="
                        + QByteArray::number(std::max(total, held)) + " HTTP/1.1\r\nkid: box-token\r\nContent-Length: "
                        + QByteArray::number(held) + "\r\n\r\n" + whole.left(held).leftJustified(held, 'x'));
            QByteArray answer;
            while (!answer.contains("\r\n\r\n") && first.waitForReadyRead(10000))
                answer += first.readAll();
            ASSERT_TRUE(answer.startsWith("HTTP/1.1 200")) << answer.constData();
        }
        // The head's read, as slow as four times the sender's patience.
        std::atomic<bool> proving{false};
        box->digestCache().setHashGate([&proving, resumed](qint64 hashed) {
            if (hashed != resumed)
                return;
            proving = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * kStallMs));
        });
        kv::test::QtMessageCapture messages;
        qint64 sent = resumed;
        const SimBoxRoad::Outcome outcome = road.upload(
            path, resumed, total,
            [&](char *buffer, qint64 length) {
                const qint64 taken = std::min(length, total - sent);
                std::memcpy(buffer, whole.constData() + sent, size_t(taken));
                sent += taken;
                return taken;
            },
            QStringLiteral("token=") + QString::fromLatin1(token));
        box->digestCache().setHashGate({});
        EXPECT_TRUE(proving.load()) << "the partial's head was not proved again";
        EXPECT_EQ(outcome, SimBoxRoad::Outcome::Done) << messages.linesWith(QStringLiteral("given up")).join(u'\n').toStdString();
        EXPECT_EQ(road.status(), 200);
        // The box holds the whole of it, its digest going on from the head it proved.
        QByteArray part;
        EXPECT_EQ(road.exchange("GET", QStringLiteral("/transfer/part"), path, QStringLiteral("token=") + QString::fromLatin1(token),
                                &part),
                  SimBoxRoad::Outcome::Done);
        EXPECT_EQ(part, QByteArray::number(total));
    }
}

} // namespace
