// The road to a box that is slow to take its connections: a relay in front of the box's port
// takes one connection at a time, at its own pace, from a queue the kernel keeps short, and
// leaves the rest waiting there. A connection the box leaves silent is given up with a line in
// the log and the download asked again on a new one, so every download lands; one that never
// has an answer fails after a bounded number of tries rather than hanging.
// KV_SLOW_ACCEPT_DOWNLOADS=100 runs the long form by hand: a hundred downloads, the road's real wait.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimBoxRoad.h"
#include "tests/support/QtMessageCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kv::sim::SimBoxRoad;

// A listening port on 127.0.0.1 whose queue holds `backlog` connections, taken one per `pace`;
// the first `silentFirst` taken are held open and never answered, the others relayed to the
// box both ways until either side closes.
class SlowAcceptRelay
{
public:
    SlowAcceptRelay(quint16 boxPort, std::chrono::milliseconds pace, int backlog, int silentFirst)
        : m_boxPort(boxPort)
        , m_pace(pace)
        , m_silentFirst(silentFirst)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, backlog) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        m_port = ntohs(address.sin_port);
        m_taker = std::thread([this] { take(); });
    }

    ~SlowAcceptRelay()
    {
        m_stopping = true;
        if (m_taker.joinable())
            m_taker.join();
        for (std::thread &pipe : m_pipes)
            pipe.join();
        for (const int fd : m_held)
            ::close(fd);
        if (m_listener >= 0)
            ::close(m_listener);
    }

    quint16 port() const { return m_port; }

private:
    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    void take()
    {
        int taken = 0;
        while (!m_stopping) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (taken++ < m_silentFirst)
                m_held.push_back(client);
            else
                m_pipes.emplace_back([this, client] { relay(client); });
            // The next connection waits in the kernel's queue meanwhile.
            for (auto waited = std::chrono::milliseconds(0); waited < m_pace && !m_stopping; waited += std::chrono::milliseconds(10))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void relay(int client)
    {
        const int box = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = loopback(m_boxPort);
        if (box >= 0 && ::connect(box, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            char buffer[64 * 1024];
            pollfd ends[2] = {{client, POLLIN, 0}, {box, POLLIN, 0}};
            bool open = true;
            while (open && !m_stopping) {
                if (::poll(ends, 2, 50) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (ends[i].revents == 0)
                        continue;
                    const ssize_t got = ::read(ends[i].fd, buffer, sizeof buffer);
                    open = got > 0 && ::send(ends[1 - i].fd, buffer, size_t(got), MSG_NOSIGNAL) == got;
                }
            }
        }
        if (box >= 0)
            ::close(box);
        ::close(client);
    }

    quint16 m_boxPort = 0;
    std::chrono::milliseconds m_pace;
    int m_silentFirst = 0;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stopping{false};
    std::thread m_taker;
    std::vector<std::thread> m_pipes; // the taker's alone until it is joined
    std::vector<int> m_held;
};

class SimBoxRoadSlowAccept : public ::testing::Test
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

    QString boxFolder() const { return folder.filePath(QStringLiteral("box")); }

    static QByteArray bytesOf(int n) { return QByteArray(3000 + n * 37, char('a' + n % 26)); }

    void putOnBox(int n) const
    {
        QFile file(boxFolder() + QStringLiteral("/f%1.bin").arg(n));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytesOf(n)), bytesOf(n).size());
    }

    // Downloads the file n through the road at `port`: its outcome, and whether its bytes came whole.
    SimBoxRoad::Outcome download(quint16 port, int n, int stallMs, bool *whole) const
    {
        const std::atomic<bool> cancel{false};
        SimBoxRoad road({QStringLiteral("127.0.0.1"), port, QStringLiteral("box-token")}, cancel);
        road.setStallMs(stallMs);
        SimBoxRoad::Answered answered;
        QByteArray got;
        const SimBoxRoad::Outcome outcome =
            road.download(QStringLiteral("/f%1.bin").arg(n), 0, {}, &answered, [&](const QByteArray &piece) {
                got += piece;
                return true;
            });
        *whole = got == bytesOf(n);
        return outcome;
    }

    QTemporaryDir folder;
    std::shared_ptr<kv::sim::SimBoxState> box = std::make_shared<kv::sim::SimBoxState>();
    kv::sim::SimBoxPrivatePort privatePort;
};

// A connection the box takes and never answers is given up with a line naming the box and the
// file, and the download asked again lands; where every connection stays silent the download
// fails after the road's few tries, each given up with its line.
TEST_F(SimBoxRoadSlowAccept, ASilentConnectionIsGivenUpWithALineAndTheDownloadAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(putOnBox(1));
    const struct
    {
        const char *name;
        int silentFirst;
        SimBoxRoad::Outcome outcome;
        qsizetype lines;
    } cases[] = {
        {"the first connection silent", 1, SimBoxRoad::Outcome::Done, 1},
        {"every connection silent", 1000, SimBoxRoad::Outcome::Broken, SimBoxRoad::kMostSilentConnections},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kv::test::QtMessageCapture messages;
        SlowAcceptRelay relay(privatePort.port(), std::chrono::milliseconds(0), 16, c.silentFirst);
        ASSERT_NE(relay.port(), 0);
        bool whole = false;
        EXPECT_EQ(download(relay.port(), 1, 300, &whole), c.outcome);
        EXPECT_EQ(whole, c.outcome == SimBoxRoad::Outcome::Done);
        const QStringList givenUp = messages.linesWith(
            {QStringLiteral("transfer service: the box at 127.0.0.1:%1 took the connection for GET /f1.bin but answered "
                            "nothing in 0.3 s: the connection is given up")
                 .arg(relay.port())});
        EXPECT_EQ(givenUp.size(), c.lines) << givenUp.join(u'\n').toStdString();
    }
}

// Downloads from eight transfer threads at once through a road that takes a connection once
// per 0.3 s from a queue of one: the kernel completes connections the queue has no room for,
// some of them left there past the road's wait; every download lands, whole. A run by hand
// (KV_SLOW_ACCEPT_DOWNLOADS=100 takes a minute or more), since a short one seldom meets a
// connection left that long: the case above shows the given-up connection at once.
TEST_F(SimBoxRoadSlowAccept, EveryDownloadLandsThroughARoadThatAcceptsOncePerThreeTenthsOfASecond)
{
    if (!qEnvironmentVariableIsSet("KV_SLOW_ACCEPT_DOWNLOADS"))
        GTEST_SKIP() << "KV_SLOW_ACCEPT_DOWNLOADS=100 runs it";
    const int downloads = qEnvironmentVariableIntValue("KV_SLOW_ACCEPT_DOWNLOADS");
    const int stallMs = SimBoxRoad::kStallMs;
    for (int n = 0; n < downloads; ++n)
        ASSERT_NO_FATAL_FAILURE(putOnBox(n));
    kv::test::QtMessageCapture messages;
    SlowAcceptRelay relay(privatePort.port(), std::chrono::milliseconds(300), 1, 0);
    ASSERT_NE(relay.port(), 0);
    std::atomic<int> next{0};
    std::atomic<int> landed{0};
    std::mutex failedMutex;
    QStringList failed;
    QElapsedTimer took;
    took.start();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int n = next++; n < downloads; n = next++) {
                bool whole = false;
                const SimBoxRoad::Outcome outcome = download(relay.port(), n, stallMs, &whole);
                if (outcome == SimBoxRoad::Outcome::Done && whole) {
                    ++landed;
                } else {
                    std::lock_guard<std::mutex> locker(failedMutex);
                    failed << QStringLiteral("f%1.bin: outcome %2").arg(n).arg(int(outcome));
                }
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(landed.load(), downloads) << failed.join(u'\n').toStdString();
    const qsizetype givenUp = messages.linesWith(QStringLiteral("the connection is given up")).size();
    std::cout << landed.load() << " of " << downloads << " downloads landed in " << took.elapsed() / 1000.0 << " s, "
              << givenUp << " connections given up" << std::endl;
}

} // namespace
