// The road to a box that is slow to take its connections: a relay in front of the box's port
// takes one connection at a time, at its own pace, from a queue the kernel keeps short, and
// leaves the rest waiting there. A connection the box leaves silent, turns away, or never lets
// complete is given up with a line in the log saying which and the download asked again on a
// new one, so every download lands; one that never has an answer fails as unreachable after a
// bounded number of tries rather than hanging.
// KV_SLOW_ACCEPT_DOWNLOADS=100 runs the long form by hand: a hundred downloads, the road's real wait.

#include "sim/box/SimBoxPrivatePort.h"
#include "sim/box/SimBoxState.h"
#include "sim/transfer/SimBoxRoad.h"
#include "tests/support/QtMessageCapture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using kv::sim::SimBoxRoad;

// What the relay does with the first connections it takes.
enum class First {
    Silent, // held open and never answered
    Reset,  // reset at once
};

// A listening port on 127.0.0.1 whose queue holds `backlog` connections, taken one per `pace`;
// the first `harmedFirst` taken are harmed as `first` says, the others relayed to the box both
// ways until either side closes. With `holdUntil`, a connection of the relay's own fills a queue
// of none and nothing is taken until `holdUntil` says so: the kernel drops every SYN meanwhile.
class SlowAcceptRelay
{
public:
    SlowAcceptRelay(quint16 boxPort, std::chrono::milliseconds pace, int backlog, int harmedFirst,
                    First first = First::Silent, std::function<bool()> holdUntil = {})
        : m_boxPort(boxPort)
        , m_pace(pace)
        , m_harmedFirst(harmedFirst)
        , m_first(first)
        , m_holdUntil(std::move(holdUntil))
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
            || ::listen(m_listener, m_holdUntil ? 0 : backlog) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            return;
        if (m_holdUntil) {
            m_filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (m_filler < 0 || ::connect(m_filler, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
                return;
        }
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
        if (m_filler >= 0)
            ::close(m_filler);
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
        while (m_holdUntil && !m_holdUntil() && !m_stopping)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m_filler >= 0)
            ::close(::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC)); // the filler, first in the queue
        int taken = 0;
        while (!m_stopping) {
            pollfd ready{m_listener, POLLIN, 0};
            if (::poll(&ready, 1, 50) <= 0)
                continue;
            const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            if (taken++ >= m_harmedFirst) {
                m_pipes.emplace_back([this, client] { relay(client); });
            } else if (m_first == First::Silent) {
                m_held.push_back(client);
            } else {
                const linger abortive{1, 0};
                ::setsockopt(client, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
                ::close(client);
            }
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
    int m_harmedFirst = 0;
    First m_first = First::Silent;
    std::function<bool()> m_holdUntil;
    int m_filler = -1;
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
    SimBoxRoad::Outcome download(quint16 port, int n, int stallMs, bool *whole, int connectMs = SimBoxRoad::kConnectMs) const
    {
        const std::atomic<bool> cancel{false};
        SimBoxRoad road({QStringLiteral("127.0.0.1"), port, QStringLiteral("box-token")}, cancel);
        road.setStallMs(stallMs);
        road.setConnectMs(connectMs);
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

// Whether the lines given up each name the box at `port`, GET /f1.bin and `what`, and only the
// last of a download that failed says so.
void expectGivenUpLines(const QStringList &lines, quint16 port, const QString &what, bool failed)
{
    const QString box = QStringLiteral("transfer service: the box at 127.0.0.1:%1 ").arg(port);
    for (const QString &line : lines) {
        EXPECT_TRUE(line.startsWith(box) && line.contains(what) && line.contains(QStringLiteral("GET /f1.bin")))
            << line.toStdString();
        const bool last = &line == &lines.last() && failed;
        EXPECT_EQ(line.endsWith(QStringLiteral(": GET /f1.bin fails, the box unreachable")), last) << line.toStdString();
    }
}

// A connection the box takes and answers nothing on, or resets, is given up with a line naming
// the box, the file and what became of it, and the download asked again lands; where every
// connection goes so, the download fails as unreachable after the road's few connections, each
// given up with its line, the last saying the download fails. A port nothing listens on fails
// the download at once, with its line.
TEST_F(SimBoxRoadSlowAccept, AConnectionAnsweredNothingIsGivenUpWithALineAndTheDownloadAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(putOnBox(1));
    const struct
    {
        const char *name;
        int harmedFirst;
        First first;
        bool refusing; // nothing listens on the port
        SimBoxRoad::Outcome outcome;
        QString what;
        qsizetype lines;
    } cases[] = {
        {"the first connection silent", 1, First::Silent, false, SimBoxRoad::Outcome::Done,
         QStringLiteral("took the connection for GET /f1.bin but answered nothing in 0.3 s"), 1},
        {"every connection silent", 1000, First::Silent, false, SimBoxRoad::Outcome::Unreachable,
         QStringLiteral("took the connection for GET /f1.bin but answered nothing in 0.3 s"), SimBoxRoad::kMostConnections},
        {"the first connection reset", 1, First::Reset, false, SimBoxRoad::Outcome::Done,
         QStringLiteral("closed the connection before any answer"), 1},
        {"every connection reset", 1000, First::Reset, false, SimBoxRoad::Outcome::Unreachable,
         QStringLiteral("closed the connection before any answer"), SimBoxRoad::kMostConnections},
        {"the connection refused", 0, First::Silent, true, SimBoxRoad::Outcome::Unreachable,
         QStringLiteral("could not be connected to (Connection refused)"), 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kv::test::QtMessageCapture messages;
        SlowAcceptRelay relay(privatePort.port(), std::chrono::milliseconds(0), 16, c.harmedFirst, c.first);
        ASSERT_NE(relay.port(), 0);
        // A port bound and never listened on: every connection to it is refused.
        const int nobody = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto closeNobody = qScopeGuard([nobody] { ::close(nobody); });
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ASSERT_EQ(::bind(nobody, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        ASSERT_EQ(::getsockname(nobody, reinterpret_cast<sockaddr *>(&address), &length), 0);
        const quint16 port = c.refusing ? ntohs(address.sin_port) : relay.port();
        bool whole = false;
        EXPECT_EQ(download(port, 1, 300, &whole), c.outcome);
        EXPECT_EQ(whole, c.outcome == SimBoxRoad::Outcome::Done);
        const QStringList lines = messages.linesWith(QStringLiteral("the connection is given up"));
        const bool failed = c.outcome != SimBoxRoad::Outcome::Done;
        EXPECT_EQ(lines.size(), c.lines) << lines.join(u'\n').toStdString();
        expectGivenUpLines(lines, port, c.what, failed);
    }
}

// A connection whose SYNs meet a full queue for as long as it is waited for is given up with a
// line, and the download asked again on a new one, its SYNs a second apart again: it lands once
// the queue has room, and fails as unreachable where the queue stays full past the road's few.
TEST_F(SimBoxRoadSlowAccept, AConnectionNeverMadeWhileTheQueueIsFullIsGivenUpWithALineAndTheDownloadAskedAgain)
{
    ASSERT_NO_FATAL_FAILURE(putOnBox(1));
    const struct
    {
        const char *name;
        bool freed; // room made once the road gave a connection up
        int connectMs;
        SimBoxRoad::Outcome outcome;
    } cases[] = {
        {"the queue full until a connection was given up", true, 1100, SimBoxRoad::Outcome::Done},
        {"the queue full all along", false, 200, SimBoxRoad::Outcome::Unreachable},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kv::test::QtMessageCapture messages;
        const QString givenUp = QStringLiteral("the connection is given up");
        SlowAcceptRelay relay(privatePort.port(), std::chrono::milliseconds(0), 16, 0, First::Silent,
                              [&] { return c.freed && !messages.linesWith(givenUp).isEmpty(); });
        ASSERT_NE(relay.port(), 0);
        bool whole = false;
        EXPECT_EQ(download(relay.port(), 1, 300, &whole, c.connectMs), c.outcome);
        EXPECT_EQ(whole, c.outcome == SimBoxRoad::Outcome::Done);
        const QStringList lines = messages.linesWith(givenUp);
        const bool failed = c.outcome != SimBoxRoad::Outcome::Done;
        if (failed)
            EXPECT_EQ(lines.size(), SimBoxRoad::kMostConnections) << lines.join(u'\n').toStdString();
        else
            EXPECT_FALSE(lines.isEmpty());
        expectGivenUpLines(lines, relay.port(),
                           QStringLiteral("made no connection in %1 s").arg(c.connectMs / 1000.0, 0, 'f', 1), failed);
    }
}

// Downloads from eight transfer threads at once through a road that takes a connection once
// per 0.3 s from a queue of one: the kernel completes connections the queue has no room for,
// some of them left there past the road's wait, and drops the SYNs of others, whose SYNs sent
// again fall further apart while the threads that got through take each place first, until
// the connect wait runs out; every download lands, whole. A run by hand
// (KV_SLOW_ACCEPT_DOWNLOADS=100 takes a minute or so), since a short one seldom meets a
// connection left that long: the cases above show each given-up connection at once.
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
              << givenUp << " connections given up:";
    for (const char *kind : {"answered nothing", "closed the connection before any answer", "made no connection",
                             "could not be connected to"})
        std::cout << ' ' << messages.linesWith(QString::fromLatin1(kind)).size() << ' ' << kind << ',';
    std::cout << std::endl;
}

} // namespace
