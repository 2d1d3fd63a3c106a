// How soon the simulated box answers the user while others misuse it, each stated as a ratio to
// the same call on a box nobody else uses, in the same run:
//   - beside early-answered senders: kSenders connections to the box's transfer port that the
//     box answers before their body ends (half with an upload token already spent, 409, half
//     without the source token, 401) and that go on sending their declared body as fast as the
//     box takes it, reading nothing but the answer;
//       * a 200 MiB download through the service's road (target: at most kMaxDownloadRatio
//         times as long as alone, every byte proved by the box's digest);
//       * a cheap call, a 10-byte download (target: at most kMaxCheapRatio times as long);
//     each sender must have been told its refusal before it is counted as one.
//   - beside wrong password attempts: a cheap REST call (the encrypted space's status) while
//     kWrongAttempts calls try one account's password wrongly at once (each a 600,000-round
//     digest where the box runs it), a fresh account each time (target: its median answer
//     within kMostCheapBesideWrongMs, and printed as a ratio to the same call alone). Each
//     attempt must have been answered as wrong or slowed. The same through the peer engine: its
//     cheap call (whether the administrator's password is set) beside kWrongAttempts wrong
//     sign-ins at once, each from a thread of its own.
//   - beside made-up names: the right password of a real account (through the same REST call)
//     while kMadeUpGuessers threads send wrong passwords under kMadeUpNames made-up names, three
//     each, one after the other for as long as it is measured (target: answered, and right,
//     within kMostRightBesideMadeUpMs at worst); and a cheap call beside them (target: its
//     median within kMostCheapBesideWrongMs). Every made-up attempt must be answered as wrong,
//     slowed or busy (or held past the second its guesser waits). The same right password with
//     no guessers is timed before each round and printed beside: one digest's time on the
//     machine at that moment, which the target cannot beat.
// The 200 MiB download and the cheap call are each timed alone and beside the senders in turns
// (each side at its best round).
// KV_BENCH_SHORTEST=1 runs each once, with the senders and the checks as in a full run.

#include "bench/BenchMain.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxAdmin.h"
#include "sim/box/SimBoxState.h"
#include "sim/common/SimFileDigest.h"
#include "sim/peer/SimPeerEngine.h"
#include "sim/transfer/SimBoxRoad.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kSenders = 256;
constexpr qint64 kBigBytes = 200LL * 1024 * 1024;
constexpr double kMaxDownloadRatio = 1.5;
constexpr double kMaxCheapRatio = 3.0;
// What each sender says its body holds: more than it can send while measured.
constexpr qint64 kDeclaredBody = 64LL * 1024 * 1024 * 1024;
const QByteArray kSmall = "0123456789";
// Senders count as settled once they send less than this in a tenth of a second (the box's
// drain takes a few MiB in that time).
constexpr qint64 kSettledBytes = 16LL * 1024 * 1024;
constexpr int kWrongAttempts = 8;
constexpr double kMostCheapBesideWrongMs = 100.0;
// Accounts whose passwords are tried wrongly, one for each measured call.
constexpr int kTriedAccounts = 60;
constexpr int kMadeUpNames = 1024;
constexpr int kMadeUpGuessers = 32;
constexpr double kMostRightBesideMadeUpMs = 2000.0;
// The real account whose right password is tried beside the made-up names.
const QString kRightOwner = QStringLiteral("right-owner");

using kv::sim::SimBoxRoad;
using kv::sim::SimFileDigest;

// Senders the box answers before their body ends, that go on sending it. They run on threads
// of their own (each with a share of the sockets, non-blocking), write whenever the box lets
// them and read only what the box answers.
class EarlyAnsweredSenders
{
public:
    EarlyAnsweredSenders(quint16 port, QByteArray spentToken)
        : m_port(port)
        , m_spentToken(std::move(spentToken))
    {
    }
    ~EarlyAnsweredSenders()
    {
        stop();
        for (const auto &sender : m_senders)
            ::close(sender->fd);
    }

    // Closes the senders there were and connects `count` new ones, then waits until each was
    // told its refusal; how many were.
    int reopen(int count)
    {
        stop();
        for (const auto &sender : m_senders)
            ::close(sender->fd);
        m_senders.clear();
        if (count == 0)
            return 0;
        for (int i = 0; i < count; ++i) {
            m_senders.push_back(std::make_unique<Sender>());
            Sender &sender = *m_senders.back();
            sender.fd = connectTo();
            if (sender.fd < 0)
                continue;
            // Every other one without the source token; the rest with a token the box spent.
            const bool noKid = i % 2 == 1;
            const QByteArray head = "PUT /transfer/file?path=%2Fbench%2Fspent.bin&offset=0&total="
                                    + QByteArray::number(kDeclaredBody) + "&token=" + m_spentToken
                                    + " HTTP/1.1\r\nHost: 127.0.0.2\r\n" + (noKid ? QByteArray() : "kid: bench-kid\r\n")
                                    + "Content-Length: " + QByteArray::number(kDeclaredBody) + "\r\n\r\n";
            sender.pending = head;
            sender.expect = noKid ? "HTTP/1.1 401" : "HTTP/1.1 409";
        }
        m_running = true;
        const int threads = 4;
        for (int t = 0; t < threads; ++t)
            m_threads.emplace_back([this, t, threads] { run(t, threads); });
        // Told: each has read the box's refusal (it goes on sending all the same).
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 60000 && told() < opened())
            QThread::msleep(5);
        // And settled: the roads between are full, so what is measured beside them is what
        // the box takes of them, not the senders filling the kernel's buffers.
        for (qint64 before = -1; waited.elapsed() < 60000 && sent() - before > kSettledBytes;) {
            before = sent();
            QThread::msleep(100);
        }
        return told();
    }

    void stop()
    {
        m_running = false;
        for (std::thread &thread : m_threads)
            thread.join();
        m_threads.clear();
    }

    int opened() const
    {
        int count = 0;
        for (const auto &sender : m_senders)
            count += sender->fd >= 0 && !sender->closed ? 1 : 0;
        return count;
    }
    int told() const
    {
        int count = 0;
        for (const auto &sender : m_senders)
            count += sender->told ? 1 : 0;
        return count;
    }
    // Bytes the senders got the box to take since they were opened.
    qint64 sent() const
    {
        qint64 total = 0;
        for (const auto &sender : m_senders)
            total += sender->sent;
        return total;
    }

private:
    struct Sender
    {
        int fd = -1;
        QByteArray pending;
        QByteArray answer;
        QByteArray expect;
        std::atomic<bool> told{false};
        bool answered = false;
        std::atomic<bool> closed{false};
        std::atomic<qint64> sent{0};
    };

    int connectTo() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        return fd;
    }

    void run(int first, int step)
    {
        static const QByteArray junk(256 * 1024, 'j');
        std::vector<Sender *> mine;
        for (size_t i = size_t(first); i < m_senders.size(); i += size_t(step))
            if (m_senders[i]->fd >= 0)
                mine.push_back(m_senders[i].get());
        std::vector<pollfd> polled;
        while (m_running) {
            polled.clear();
            for (Sender *sender : mine)
                polled.push_back({sender->closed ? -1 : sender->fd, short(sender->answered ? POLLOUT : POLLIN | POLLOUT), 0});
            if (::poll(polled.data(), polled.size(), 20) <= 0)
                continue;
            for (size_t i = 0; i < mine.size(); ++i) {
                Sender &sender = *mine[i];
                const short got = polled[i].revents;
                if (got & POLLIN) {
                    char buffer[4096];
                    const ssize_t read = ::recv(sender.fd, buffer, sizeof buffer, 0);
                    if (read > 0) {
                        sender.answer.append(buffer, read);
                        if (sender.answer.startsWith(sender.expect))
                            sender.told = true;
                    } else if (read == 0) {
                        sender.answered = true; // the box shut its side: it goes on taking the body
                    } else if (errno != EAGAIN && errno != EINTR) {
                        sender.closed = true;
                    }
                }
                if ((got & POLLOUT) && !sender.closed) {
                    const QByteArray &bytes = sender.pending.isEmpty() ? junk : sender.pending;
                    const ssize_t wrote = ::send(sender.fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL);
                    if (wrote > 0) {
                        if (!sender.pending.isEmpty())
                            sender.pending.remove(0, wrote);
                        else
                            sender.sent += wrote;
                    } else if (wrote < 0 && errno != EAGAIN && errno != EINTR) {
                        sender.closed = true;
                    }
                }
                if (got & (POLLERR | POLLHUP))
                    sender.closed = true;
            }
        }
    }

    quint16 m_port;
    QByteArray m_spentToken;
    std::vector<std::unique_ptr<Sender>> m_senders;
    std::vector<std::thread> m_threads;
    std::atomic<bool> m_running{false};
};

struct Bench : kv::bench::Session
{
    QTemporaryDir folder;
    std::unique_ptr<kv::sim::SimBox> box;
    QByteArray bigDigest;
    QByteArray spentToken;
    std::unique_ptr<EarlyAnsweredSenders> senders;
    int nextAccount = 0;
    int nextMadeUp = 0;
    std::shared_ptr<kv::sim::SimPeerEngine> peer; // answers from the box's own state
};

Bench *g_bench = nullptr;

// A download through the service's road, its bytes proved by the box's digest; false when
// it did not land whole.
bool download(const QString &boxPath, qint64 size, const QByteArray &expected)
{
    const std::atomic<bool> cancel{false};
    SimBoxRoad road({QStringLiteral("127.0.0.1"), g_bench->box->privateProtocolPort(), QStringLiteral("bench-kid")},
                    cancel);
    SimFileDigest digest;
    qint64 got = 0;
    SimBoxRoad::Answered answered;
    const SimBoxRoad::Outcome outcome = road.download(boxPath, 0, {}, &answered, [&](const QByteArray &piece) {
        digest.update(piece);
        got += piece.size();
        return true;
    });
    return outcome == SimBoxRoad::Outcome::Done && got == size && digest.result() == expected
           && SimFileDigest::fromField(answered.digest) == expected;
}

// The download alone and beside the senders are timed in turns, each at its best round, the
// order swapped from round to round: timed one after the other, each over its own stretch, on a
// machine busy with builds the beside side met the busier stretch and waited to be scheduled
// (1.91x with the same processor time as alone). Senders are opened afresh before each beside
// download and closed before each alone one. Ten rounds: with six, at load 10-18 one whole run
// in five met no quiet stretch for the beside side (1.52x, 118 against 78 ms, where the runs
// around it read 0.98-1.21x); a round costs about 0.2 s.
constexpr int kDownloadRounds = 10;

void BM_DownloadBesideEarlyAnswered(benchmark::State &state)
{
    double alone = std::numeric_limits<double>::infinity();
    double beside = std::numeric_limits<double>::infinity();
    // What the senders did in the beside round that is judged (the best one): how many were
    // told their refusal, how many the box still read at its end, and what it took of them
    // while the download ran.
    int told = 0;
    int open = 0;
    double takenMib = 0;
    const auto timed = [](double &best) {
        QElapsedTimer timer;
        timer.start();
        if (!download(QStringLiteral("/bench/big.bin"), kBigBytes, g_bench->bigDigest))
            return false;
        best = std::min(best, timer.nsecsElapsed() / 1e6);
        return true;
    };
    for (auto _ : state) {
        const int rounds = kv::bench::iterations(kDownloadRounds);
        for (int round = 0; round < rounds; ++round) {
            for (const bool besideNow : {round % 2 == 1, round % 2 == 0}) {
                if (!besideNow) {
                    g_bench->senders->reopen(0);
                    if (!timed(alone)) {
                        state.SkipWithError("the download did not land whole");
                        return;
                    }
                    continue;
                }
                const int toldNow = g_bench->senders->reopen(kSenders);
                if (toldNow < kSenders / 2) {
                    state.SkipWithError("the box told too few senders their refusal");
                    return;
                }
                const double bestBefore = beside;
                const qint64 before = g_bench->senders->sent();
                if (!timed(beside)) {
                    state.SkipWithError("the download did not land whole");
                    return;
                }
                const qint64 after = g_bench->senders->sent();
                if (beside < bestBefore) {
                    told = toldNow;
                    open = g_bench->senders->opened();
                    takenMib = double(after - before) / (1024 * 1024);
                }
                // Still there once the download landed, as for the cheap call: a box that had
                // shut the senders out would have served the download as if alone.
                QElapsedTimer waited;
                waited.start();
                while (g_bench->senders->sent() == after && waited.elapsed() < 5000)
                    QThread::msleep(5);
                if (g_bench->senders->sent() == after) {
                    state.SkipWithError("the box no longer read the senders once the download landed");
                    return;
                }
            }
        }
    }
    g_bench->senders->reopen(0);
    state.counters["senders_told"] = told;
    state.counters["senders_open"] = open;
    state.counters["taken_mib"] = takenMib;
    state.counters["alone_ms"] = alone;
    state.counters["beside_ms"] = beside;
    state.counters["ratio"] = beside / alone;
}
BENCHMARK(BM_DownloadBesideEarlyAnswered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The cheap call alone and beside the senders, timed in turns as the download is: each round
// makes kCheapCalls calls on one side and then on the other, the order swapped from round to
// round, and each side counts at its best round's mean call. Timed as two runs of a second each,
// one after the other, a busy second that met one side alone decided the ratio (3.33x at load
// 23, where quieter runs read 1.2x). A beside round counts only when the box still reads the
// senders' bodies once its calls were made (the box itself closes those past its drain's bounds,
// so how many it still held open is shown, not judged). The rounds are fewer with
// KV_BENCH_SHORTEST=1, never their calls, so each beside round spans the senders' drain.
constexpr int kCheapRounds = 8;
constexpr int kCheapCalls = 100;

void BM_CheapCallBesideEarlyAnswered(benchmark::State &state)
{
    const QByteArray expected = SimFileDigest::of(kSmall);
    double alone = std::numeric_limits<double>::infinity();
    double beside = std::numeric_limits<double>::infinity();
    int told = kSenders;
    int open = kSenders;
    double takenMib = 0;
    const auto timed = [&](double &best) {
        QElapsedTimer timer;
        timer.start();
        for (int call = 0; call < kCheapCalls; ++call) {
            if (!download(QStringLiteral("/bench/small.bin"), kSmall.size(), expected))
                return false;
        }
        best = std::min(best, timer.nsecsElapsed() / 1e3 / kCheapCalls);
        return true;
    };
    for (auto _ : state) {
        const int rounds = kv::bench::iterations(kCheapRounds);
        for (int round = 0; round < rounds; ++round) {
            for (const bool besideNow : {round % 2 == 1, round % 2 == 0}) {
                if (!besideNow) {
                    g_bench->senders->reopen(0);
                    if (!timed(alone)) {
                        state.SkipWithError("the small download did not land whole");
                        return;
                    }
                    continue;
                }
                told = std::min(told, g_bench->senders->reopen(kSenders));
                if (told < kSenders / 2) {
                    state.SkipWithError("the box told too few senders their refusal");
                    return;
                }
                const qint64 before = g_bench->senders->sent();
                if (!timed(beside)) {
                    state.SkipWithError("the small download did not land whole");
                    return;
                }
                // Still there once the calls were made: the senders held open, the box reading
                // on what they send (a box that had shut them all out would answer as if alone).
                // What it took during the calls alone is shown, not judged: the senders write in
                // bursts as the kernel's buffers free up, at times none within a round's calls.
                const qint64 after = g_bench->senders->sent();
                open = std::min(open, g_bench->senders->opened());
                takenMib += double(after - before) / (1024 * 1024);
                QElapsedTimer waited;
                waited.start();
                while (g_bench->senders->sent() == after && waited.elapsed() < 5000)
                    QThread::msleep(5);
                if (g_bench->senders->sent() == after) {
                    state.SkipWithError("the box no longer read the senders once the calls were made");
                    return;
                }
            }
        }
    }
    g_bench->senders->reopen(0);
    // The least over the beside rounds of the senders told their refusal and of those still open
    // at a round's end, and what the box took of them during all the rounds' calls.
    state.counters["senders_told"] = told;
    state.counters["senders_open"] = open;
    state.counters["taken_mib"] = takenMib;
    state.counters["alone_us"] = alone;
    state.counters["beside_us"] = beside;
    state.counters["ratio"] = beside / alone;
}
BENCHMARK(BM_CheapCallBesideEarlyAnswered)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Beside wrong password attempts.

// One REST call to the box's own interface over a connection of its own; the answer's JSON
// body, empty when none came within `waitSeconds`.
QByteArray restCall(const QString &operation, const QByteArray &query, QJsonObject body, int waitSeconds = 60)
{
    body.insert(QStringLiteral("kid"), QStringLiteral("bench-kid"));
    const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const int slash = int(operation.lastIndexOf(u'/'));
    const QByteArray target = "/cloud" + operation.left(slash).toLatin1() + "?opt=" + operation.mid(slash + 1).toLatin1()
                              + (query.isEmpty() ? QByteArray() : "&" + query);
    const QByteArray request = "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                               + "Connection: close\r\nContent-Length: " + QByteArray::number(json.size()) + "\r\n\r\n" + json;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return {};
    timeval wait{waitSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(g_bench->box->http().port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QByteArray answer;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
        && ::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL) == request.size()) {
        char buffer[4096];
        for (ssize_t read; (read = ::recv(fd, buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, read);
    }
    ::close(fd);
    const qsizetype end = answer.indexOf("\r\n\r\n");
    return end < 0 ? QByteArray() : answer.mid(end + 4);
}

int errorCode(const QByteArray &json)
{
    const QJsonObject answer = QJsonDocument::fromJson(json).object();
    return answer.contains(QStringLiteral("error_code")) ? answer.value(QStringLiteral("error_code")).toInt() : -1;
}

// The cheap call: the encrypted space's status.
bool cheapRestCall()
{
    return errorCode(restCall(QStringLiteral("/v1/efs/space/get"), {}, {})) == 0;
}

// A signature of the box's form in the query (the box takes its form, it cannot check more).
const QByteArray kSignedQuery = "ssig=" + QByteArray(43, 'A') + "%3D";

void BM_CheapRestCallAlone(benchmark::State &state)
{
    for (auto _ : state) {
        if (!cheapRestCall()) {
            state.SkipWithError("the cheap call was not answered");
            return;
        }
    }
}
BENCHMARK(BM_CheapRestCallAlone)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

// A cheap call while kWrongAttempts tries of one fresh account's password go on at once, each
// from a thread of its own: `attempt(account, i)` answers the code the i-th try got, each of which
// must be one of `told`; `cheap()` whether the cheap call was answered.
void measureBesideWrong(benchmark::State &state, const std::function<int(const QString &, int)> &attempt,
                        const std::function<bool()> &cheap, const std::vector<int> &told)
{
    std::vector<double> answeredMs;
    std::vector<double> attemptsMs;
    for (auto _ : state) {
        state.PauseTiming();
        if (g_bench->nextAccount >= kTriedAccounts) {
            state.SkipWithError("no account left to try");
            return;
        }
        const QString account = QStringLiteral("tried-%1").arg(g_bench->nextAccount++);
        std::atomic<int> sent{0};
        std::vector<int> codes(kWrongAttempts, -1);
        QElapsedTimer attempts;
        attempts.start();
        std::vector<std::thread> attempters;
        for (int i = 0; i < kWrongAttempts; ++i) {
            attempters.emplace_back([&, i] {
                ++sent;
                codes[size_t(i)] = attempt(account, i);
            });
        }
        while (sent.load() < kWrongAttempts)
            QThread::msleep(1);
        // The attempts reach the box and their digests begin.
        QThread::msleep(50);
        state.ResumeTiming();
        QElapsedTimer answered;
        answered.start();
        const bool cheapAnswered = cheap();
        answeredMs.push_back(double(answered.nsecsElapsed()) / 1e6);
        state.PauseTiming();
        for (std::thread &attempter : attempters)
            attempter.join();
        attemptsMs.push_back(double(attempts.nsecsElapsed()) / 1e6);
        state.ResumeTiming();
        if (!cheapAnswered) {
            state.SkipWithError("the cheap call was not answered");
            return;
        }
        // Each attempt told it was wrong, or to wait.
        for (const int code : codes) {
            if (std::find(told.cbegin(), told.cend(), code) == told.cend()) {
                state.SkipWithError(("a wrong attempt was answered " + std::to_string(code)).c_str());
                return;
            }
        }
    }
    std::sort(answeredMs.begin(), answeredMs.end());
    state.counters["median_ms"] = answeredMs[answeredMs.size() / 2];
    state.counters["worst_ms"] = answeredMs.back();
    state.counters["attempts_ms"] = *std::max_element(attemptsMs.begin(), attemptsMs.end());
}

void BM_CheapRestCallBesideWrongPasswords(benchmark::State &state)
{
    measureBesideWrong(
        state,
        [](const QString &account, int i) {
            return errorCode(restCall(QStringLiteral("/v1/users/user/set_smb"), kSignedQuery,
                                      {{QStringLiteral("username"), account},
                                       {QStringLiteral("pwd"), QStringLiteral("wrong-%1").arg(i)},
                                       {QStringLiteral("status"), 1}}));
        },
        cheapRestCall, {kv::sim::SimBoxAdmin::kErrorPassword, 10415});
}
// In the alone call's unit: the reporter takes their ratio as reported.
BENCHMARK(BM_CheapRestCallBesideWrongPasswords)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kv::bench::iterations(9))
    ->Repetitions(kv::bench::repetitions(1));

// The same through the peer engine: a cheap engine call (whether the administrator's password
// is set) beside wrong sign-ins, each made by a caller's thread as the client's engine adapter
// makes them.
bool cheapPeerCall()
{
    return g_bench->peer->ppcAcquireAdminPasswordStatusWithDeviceIp(QStringLiteral("127.0.0.1")).result == 0;
}

void BM_CheapPeerCallAlone(benchmark::State &state)
{
    for (auto _ : state) {
        if (!cheapPeerCall()) {
            state.SkipWithError("the cheap call was not answered");
            return;
        }
    }
}
BENCHMARK(BM_CheapPeerCallAlone)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

void BM_CheapPeerCallBesideWrongSignIns(benchmark::State &state)
{
    measureBesideWrong(
        state,
        [](const QString &account, int i) {
            return int(g_bench->peer->ppcLoginDeviceAccountWithDeviceIp(
                QStringLiteral("127.0.0.1"), account, QStringLiteral("wrong-%1").arg(i), {}, {}, {}, {}));
        },
        cheapPeerCall, {kv::sim::SimPeerEngine::kUnauthorized, 10415});
}
BENCHMARK(BM_CheapPeerCallBesideWrongSignIns)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kv::bench::iterations(9))
    ->Repetitions(kv::bench::repetitions(1));

// The right password of a real account, and cheap calls, while guessers send wrong passwords
// under made-up names as fast as the box answers them: names fresh for each round, three tries
// each, over and over until the round is measured.
void BM_RightPasswordBesideMadeUpNames(benchmark::State &state)
{
    const auto smb = [](const QString &user, const QString &password, int waitSeconds = 60) {
        return errorCode(restCall(QStringLiteral("/v1/users/user/set_smb"), kSignedQuery,
                                  {{QStringLiteral("username"), user}, {QStringLiteral("pwd"), password}, {QStringLiteral("status"), 1}},
                                  waitSeconds));
    };
    std::vector<double> rightMs;
    std::vector<double> aloneMs;
    std::vector<double> cheapMs;
    qint64 attempts = 0;
    qint64 tried = 0;
    qint64 held = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The same right password with no guessers: what its digest alone takes on this machine now.
        QElapsedTimer alone;
        alone.start();
        if (smb(kRightOwner, QStringLiteral("right")) != 0) {
            state.SkipWithError("the right password alone was refused");
            return;
        }
        aloneMs.push_back(double(alone.nsecsElapsed()) / 1e6);
        const int first = g_bench->nextMadeUp;
        g_bench->nextMadeUp += kMadeUpNames;
        std::atomic<bool> stop{false};
        std::atomic<qint64> sent{0};
        std::atomic<qint64> wrong{0};
        std::atomic<qint64> heldNow{0};
        std::atomic<int> unexpected{-1};
        std::vector<std::thread> guessers;
        for (int t = 0; t < kMadeUpGuessers; ++t) {
            guessers.emplace_back([&, t] {
                for (int i = t; !stop.load(); i = (i + kMadeUpGuessers) % (3 * kMadeUpNames)) {
                    // A wrong answer the box holds until its wait is over is given up after a
                    // second, as a guesser would, to send the next.
                    const int code = smb(QStringLiteral("made-up-%1").arg(first + i % kMadeUpNames),
                                         QStringLiteral("guess-%1").arg(i), 1);
                    ++sent;
                    if (code == kv::sim::SimBoxAdmin::kErrorPassword)
                        ++wrong;
                    else if (code == -1)
                        ++heldNow;
                    else if (code != 10415 && code != 10416)
                        unexpected = code;
                }
            });
        }
        // The guesses flow: the box has answered a round of them.
        QElapsedTimer flowing;
        flowing.start();
        while (sent.load() < 2 * kMadeUpGuessers && flowing.elapsed() < 60000)
            QThread::msleep(1);
        state.ResumeTiming();
        QElapsedTimer timer;
        timer.start();
        const int right = smb(kRightOwner, QStringLiteral("right"));
        rightMs.push_back(double(timer.nsecsElapsed()) / 1e6);
        bool cheapAnswered = true;
        for (int call = 0; call < 9 && cheapAnswered; ++call) {
            timer.start();
            cheapAnswered = cheapRestCall();
            cheapMs.push_back(double(timer.nsecsElapsed()) / 1e6);
            QThread::msleep(20);
        }
        state.PauseTiming();
        stop = true;
        for (std::thread &guesser : guessers)
            guesser.join();
        attempts += sent.load();
        tried += wrong.load();
        held += heldNow.load();
        state.ResumeTiming();
        if (right != 0) {
            state.SkipWithError(("the right password beside made-up names was answered " + std::to_string(right)).c_str());
            return;
        }
        if (!cheapAnswered) {
            state.SkipWithError("the cheap call beside made-up names was not answered");
            return;
        }
        if (unexpected.load() != -1) {
            state.SkipWithError(("a made-up name's attempt was answered " + std::to_string(unexpected.load())).c_str());
            return;
        }
        if (flowing.elapsed() >= 60000) {
            state.SkipWithError("the made-up names' attempts did not flow");
            return;
        }
    }
    std::sort(cheapMs.begin(), cheapMs.end());
    state.counters["right_ms"] = *std::max_element(rightMs.begin(), rightMs.end());
    state.counters["right_alone_ms"] = *std::max_element(aloneMs.begin(), aloneMs.end());
    state.counters["cheap_median_ms"] = cheapMs[cheapMs.size() / 2];
    state.counters["cheap_worst_ms"] = cheapMs.back();
    state.counters["made_up_attempts"] = double(attempts);
    state.counters["made_up_tried"] = double(tried);
    state.counters["made_up_held"] = double(held);
}
BENCHMARK(BM_RightPasswordBesideMadeUpNames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kv::bench::iterations(5))
    ->Repetitions(kv::bench::repetitions(1));

bool writeFile(const QString &path, const QByteArray &bytes, int times = 1)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    for (int i = 0; i < times; ++i) {
        if (file.write(bytes) != bytes.size())
            return false;
    }
    return true;
}

std::unique_ptr<kv::bench::Session> prepare()
{
    auto bench = std::make_unique<Bench>();
    bench->box = std::make_unique<kv::sim::SimBox>(bench->folder.filePath(QStringLiteral("storage")));
    if (!bench->box->start()) {
        std::fprintf(stderr, "the box did not start\n");
        return nullptr;
    }
    bench->box->setSourceToken(QStringLiteral("bench-kid"));
    const QString root = bench->box->storageRoot();
    QDir().mkpath(root + QStringLiteral("/bench"));
    QByteArray block(1024 * 1024, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    if (!writeFile(root + QStringLiteral("/bench/big.bin"), block, int(kBigBytes / block.size()))
        || !writeFile(root + QStringLiteral("/bench/small.bin"), kSmall)) {
        std::fprintf(stderr, "the box's files could not be written\n");
        return nullptr;
    }
    QByteArray whole;
    for (qint64 i = 0; i < kBigBytes / block.size(); ++i)
        whole += block;
    bench->bigDigest = SimFileDigest::of(whole);
    g_bench = bench.get();

    // A token the box gave and spent: an empty file's upload, put in place.
    {
        const std::atomic<bool> cancel{false};
        SimBoxRoad road({QStringLiteral("127.0.0.1"), bench->box->privateProtocolPort(), QStringLiteral("bench-kid")},
                        cancel);
        QByteArray placed;
        if (road.exchange("POST", QStringLiteral("/transfer/token"), QStringLiteral("/bench/spent.bin"), {},
                          &bench->spentToken)
            != SimBoxRoad::Outcome::Done) {
            std::fprintf(stderr, "the box gave no upload token\n");
            return nullptr;
        }
        bench->spentToken = bench->spentToken.trimmed();
        if (road.exchange("PUT", QStringLiteral("/transfer/file"), QStringLiteral("/bench/spent.bin"),
                          QStringLiteral("offset=0&total=0&token=") + QString::fromLatin1(bench->spentToken), &placed,
                          "Repr-Digest: " + SimFileDigest::field(SimFileDigest::of({})) + "\r\n")
            != SimBoxRoad::Outcome::Done) {
            std::fprintf(stderr, "the token to spend did not land\n");
            return nullptr;
        }
    }
    // The accounts tried wrongly: each with a digest as the box makes them (one made, all share it).
    {
        const QString digest = kv::sim::SimBoxState::keptSecret(QStringLiteral("right"));
        QList<kv::sim::SimBoxState::Account> accounts = bench->box->state()->accounts();
        for (int i = 0; i < kTriedAccounts; ++i) {
            kv::sim::SimBoxState::Account account;
            account.userId = 1000 + i;
            account.userName = QStringLiteral("tried-%1").arg(i);
            account.passwordDigest = digest;
            accounts.append(account);
        }
        kv::sim::SimBoxState::Account owner;
        owner.userId = 999;
        owner.userName = kRightOwner;
        owner.passwordDigest = digest;
        accounts.append(owner);
        if (!bench->box->state()->setAccounts(accounts) || !cheapRestCall()) {
            std::fprintf(stderr, "the tried accounts could not be made\n");
            return nullptr;
        }
        bench->peer = std::make_shared<kv::sim::SimPeerEngine>(bench->box->state());
    }
    bench->senders = std::make_unique<EarlyAnsweredSenders>(bench->box->privateProtocolPort(), bench->spentToken);
    // The road, the digests and the page cache warmed once; each file proved.
    if (!download(QStringLiteral("/bench/big.bin"), kBigBytes, bench->bigDigest)
        || !download(QStringLiteral("/bench/small.bin"), kSmall.size(), SimFileDigest::of(kSmall))) {
        std::fprintf(stderr, "the box's files did not download whole\n");
        return nullptr;
    }
    return bench;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.prepare = prepare,
            .targets = {
                {.ratios = {{.numerator = "BM_DownloadBesideEarlyAnswered", .max = kMaxDownloadRatio, .counter = "ratio"},
                            {.numerator = "BM_DownloadBesideEarlyAnswered", .counter = "beside_ms"},
                            {.numerator = "BM_DownloadBesideEarlyAnswered", .counter = "alone_ms"},
                            {.numerator = "BM_DownloadBesideEarlyAnswered", .counter = "senders_told"},
                            {.numerator = "BM_DownloadBesideEarlyAnswered", .counter = "senders_open"},
                            {.numerator = "BM_DownloadBesideEarlyAnswered", .counter = "taken_mib"}},
                 .print =
                     [](const auto &ratio) {
                         std::printf("a 200 MiB download beside %d early-answered senders: %.2f x alone (target <= %.1f; "
                                     "best of each, timed in turns: %.0f ms against %.0f ms)\n",
                                     kSenders, *ratio[0], kMaxDownloadRatio, *ratio[1], *ratio[2]);
                         std::printf("  in the best beside round %.0f senders were told their refusal, the box still "
                                     "read %.0f at its end and took %.1f MiB of them while the download ran\n",
                                     *ratio[3], *ratio[4], *ratio[5]);
                     }},
                {.ratios = {{.numerator = "BM_CheapCallBesideEarlyAnswered", .max = kMaxCheapRatio, .counter = "ratio"},
                            {.numerator = "BM_CheapCallBesideEarlyAnswered", .counter = "beside_us"},
                            {.numerator = "BM_CheapCallBesideEarlyAnswered", .counter = "alone_us"}},
                 .print =
                     [](const auto &ratio) {
                         std::printf("a cheap call beside %d early-answered senders: %.2f x alone (target <= %.1f; "
                                     "best round of each, timed in turns: %.0f us against %.0f us)\n",
                                     kSenders, *ratio[0], kMaxCheapRatio, *ratio[1], *ratio[2]);
                     }},
                {.ratios = {{.numerator = "BM_CheapRestCallBesideWrongPasswords", .max = kMostCheapBesideWrongMs, .counter = "median_ms"},
                            {.numerator = "BM_CheapRestCallBesideWrongPasswords", .counter = "worst_ms"},
                            {.numerator = "BM_CheapRestCallBesideWrongPasswords", .denominator = "BM_CheapRestCallAlone"},
                            {.numerator = "BM_CheapRestCallBesideWrongPasswords", .counter = "attempts_ms"}},
                 .print =
                     [](const auto &ratio) {
                         std::printf("a cheap call beside %d wrong password attempts at once: answered in %.1f ms median, "
                                     "%.1f ms at worst (target <= %.0f ms), %.1f x alone; the attempts all answered within %.0f ms\n",
                                     kWrongAttempts, *ratio[0], *ratio[1], kMostCheapBesideWrongMs, *ratio[2], *ratio[3]);
                     }},
                {.ratios = {{.numerator = "BM_CheapPeerCallBesideWrongSignIns", .max = kMostCheapBesideWrongMs, .counter = "median_ms"},
                            {.numerator = "BM_CheapPeerCallBesideWrongSignIns", .counter = "worst_ms"},
                            {.numerator = "BM_CheapPeerCallBesideWrongSignIns", .denominator = "BM_CheapPeerCallAlone"},
                            {.numerator = "BM_CheapPeerCallBesideWrongSignIns", .counter = "attempts_ms"}},
                 .print =
                     [](const auto &ratio) {
                         std::printf("a cheap peer engine call beside %d wrong sign-ins at once: answered in %.1f ms median, "
                                     "%.1f ms at worst (target <= %.0f ms), %.1f x alone; the sign-ins all answered within %.0f ms\n",
                                     kWrongAttempts, *ratio[0], *ratio[1], kMostCheapBesideWrongMs, *ratio[2], *ratio[3]);
                     }},
                {.ratios = {{.numerator = "BM_RightPasswordBesideMadeUpNames", .max = kMostRightBesideMadeUpMs, .counter = "right_ms"},
                            {.numerator = "BM_RightPasswordBesideMadeUpNames", .max = kMostCheapBesideWrongMs, .counter = "cheap_median_ms"},
                            {.numerator = "BM_RightPasswordBesideMadeUpNames", .counter = "cheap_worst_ms"},
                            {.numerator = "BM_RightPasswordBesideMadeUpNames", .counter = "made_up_attempts"},
                            {.numerator = "BM_RightPasswordBesideMadeUpNames", .counter = "made_up_tried"},
                            {.numerator = "BM_RightPasswordBesideMadeUpNames", .counter = "made_up_held"},
                            {.numerator = "BM_RightPasswordBesideMadeUpNames", .counter = "right_alone_ms"}},
                 .print =
                     [](const auto &ratio) {
                         std::printf("a real account's right password beside %d guessers' wrong ones under %d made-up names: "
                                     "answered right within %.0f ms at worst (target <= %.0f ms; alone, its digest took "
                                     "%.0f ms at worst); a cheap call beside them "
                                     "%.1f ms median (target <= %.0f ms), %.1f ms at worst; %.0f made-up attempts answered, "
                                     "%.0f of them told wrong, %.0f held past a second\n",
                                     kMadeUpGuessers, kMadeUpNames, *ratio[0], kMostRightBesideMadeUpMs, *ratio[6], *ratio[1],
                                     kMostCheapBesideWrongMs, *ratio[2], *ratio[3], *ratio[4], *ratio[5]);
                     }},
            }};
}
