// The local transfer service against plain tools, in one run:
//   - a 64 MiB download and a 64 MiB upload through the simulated service, over the box's
//     private port, against curl fetching and sending the same bytes from and to the same
//     box endpoint; each stated as the service's throughput over curl's (targets: the
//     download at least 0.8 of curl's, the upload at least 1.5 times curl's), the service
//     proving every byte with the digest of the whole file on both ends and curl proving
//     none; the service and curl timed in turns, each side at its best of six rounds (ten for
//     the upload), each of curl's uploads with a token of its own as each of the service's; the
//     digest's own throughput is shown beside them;
//   - the client's batched add of 10,000 sources (ten requests of 1,000, one after
//     another) against parsing the same ten JSON bodies;
//   - two adds of 1,000 uploads, one after the other, to a service that keeps its journal
//     against the same adds to one that keeps none (target: at most 3 times as long); the
//     time until the add answers and until the uploads are listed is shown per add;
//   - the journal of a service holding 1,000, 21,000 and 30,000 unfinished tasks, and as many
//     as its limit holds: the time from a change to the journal file holding it (the kill
//     window), the bytes one change writes, the longest the module's lock was kept from
//     another thread meanwhile, and the longest a poll of the task count took (shown, not
//     judged);
//   - the bytes the journal writes for 10,000 and for 40,000 downloads queued at once and run
//     to their end (target: four times the downloads at most 6 times the bytes, so they grow
//     with the changes, not with the list times the changes); every download lands and the
//     journal ends holding none of them still to do. The shortest run checks the same on a
//     twentieth of them.
//   - 10,000 uploads queued at once (ten adds of 1,000, none of them granted, so each run
//     ends at once) against 1,000 queued the same way (target: at most 15 times as long, so
//     a long list costs no more per transfer); the service takes them up a few at a time on
//     a few threads: each run checks that every one ended refused and that the process never
//     held more than kMaxWorkerThreads threads more than before, and shows its peak of
//     threads and the mappings it left;
//   - a 16 MiB journal of uploads (tens of thousands, none of them granted, as after a
//     restart with a photo library's backup cut off) taken up at "init" while 1,000 small
//     downloads are added, against the same 1,000 downloads alone (target: at most 25 times
//     as long; the uploads' refusals rewrite the whole journal as they come): every download
//     lands, none waits behind the uploads, and the process keeps its few threads.

#include "bench/BenchMain.h"
#include "bench/Interleaved.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sdk/transfer/KVTransmitDataRestApiHandle.h"
#include "sim/SimWorld.h"
#include "sim/common/SimFileDigest.h"
#include "sim/common/SimHttpServer.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr qint64 kBigBytes = 64LL * 1024 * 1024;
constexpr int kSources = 10000;
// Throughput at least this share of curl's: the time at most its inverse. The box's side of
// an upload is the same for both; the service sends from a process already running, where
// curl spends a third of its time and more starting and loading its libraries.
constexpr double kMinThroughputShare = 0.8;
constexpr double kMinUploadShare = 1.5;
// The batched add writes the ten bodies it sends and waits for ten answers one after
// another; each round trip of a body this size over loopback costs tens of milliseconds of
// waiting (the body leaves in several segments and the last one waits for the server's
// acknowledgement), against a few of parsing. At most this many times parsing the bodies.
constexpr double kMaxAddRatio = 250.0;
// One add of uploads: as many sources as the client sends in one request.
constexpr int kUploadsPerAdd = 1000;
// Keeping the journal may cost the adds at most this many times their time without it.
constexpr double kMaxJournalRatio = 3.0;
// Transfers queued at once; small files on the box, downloaded many at a time.
constexpr int kQueued = 10000;
constexpr int kQueuedFew = 1000;
constexpr int kSmallBytes = 512;
// Ten times the transfers: at most this many times as long.
constexpr double kMaxQueuedRatio = 15.0;
// Downloads queued at once for what the journal writes: four times as many write at most
// this many times the bytes (a journal written whole at each change writes sixteen times).
constexpr int kJournalFewDownloads = 10000;
constexpr int kJournalManyDownloads = 40000;
// The file is written whole each time it has doubled, so the bytes step with the list: 4 to
// about 5.5 times here.
constexpr double kMaxJournalGrowthRatio = 6.0;
// The shortest run checks the same on a twentieth of the downloads (each takes milliseconds).
int journalDownloads(int count)
{
    return kv::bench::shortest() ? count / 20 : count;
}
// 1,000 downloads while a full journal of uploads comes back: at most this many times as
// long as alone. "init" takes up tens of thousands of tasks, and each upload's refusal has
// the journal written again whole (16 MiB: its entries are past the limit, so no change is
// appended), which the downloads wait on: 10 to 16 times here.
constexpr double kMaxComebackRatio = 25.0;

struct Bench : kv::bench::Session
{
    ~Bench() override
    {
        adapter.reset();
        KVPPCEngine::install(nullptr);
    }
    QTemporaryDir home;
    std::unique_ptr<kv::sim::SimWorld> world;
    std::shared_ptr<KVConnectImplementation> adapter;
    kv::sim::SimHttpServer addService;
    quint16 servicePort = 0;
    QString source;   // the 64 MiB local file
    QString back;     // where downloads go
    QList<QByteArray> addBodies;
    // Two services of their own for the adds of uploads: one keeps its journal, one none.
    std::unique_ptr<kv::sim::SimTransferModule> journaled;
    std::unique_ptr<kv::sim::SimTransferModule> unjournaled;
    int addRound = 0; // names each add's sources anew
    int downloadRound = 0; // names each run's download folder anew
    QString comebackJournal; // a journal of uploads at its limit
    qint64 comebackUploads = 0; // the uploads it holds
};

Bench *g_bench = nullptr;

QByteArray serviceHost()
{
    return "127.0.0.1:" + QByteArray::number(g_bench->servicePort);
}

QByteArray post(const QByteArray &opt, const QJsonObject &body)
{
    return kv::test::rawHttp(g_bench->servicePort, "POST", "/middleware/transfer/v1/task?opt=" + opt, serviceHost(),
                             QJsonDocument(body).toJson(QJsonDocument::Compact))
        .body;
}

// One task through the service, waited for; whether it finished.
bool serviceTransfer(int type, const QString &src, const QString &des)
{
    const QByteArray answer =
        post("add", {{QStringLiteral("task_type"), type},
                     {QStringLiteral("des_path"), des},
                     {QStringLiteral("task_list"), QJsonArray{QJsonObject{{QStringLiteral("path"), src},
                                                                          {QStringLiteral("is_dir"), 0}}}}});
    const int id = QJsonDocument::fromJson(answer).object().value(QStringLiteral("data")).toObject()
                       .value(QStringLiteral("task_ids")).toArray().at(0).toInt();
    const auto done = g_bench->world->peer().transfer().waitForTask(id, 120000);
    return done && done->value(QStringLiteral("taskStatus")).toInt() == 3;
}

QString boxEndpoint(const QString &boxPath, const QString &query = QString())
{
    QString url = QStringLiteral("http://%1:%2/transfer/file?path=%3")
                      .arg(kv::sim::SimWorld::kBoxAddress.toString())
                      .arg(g_bench->world->box().privateProtocolPort())
                      .arg(QString::fromLatin1(QUrl::toPercentEncoding(boxPath)));
    return query.isEmpty() ? url : url + u'&' + query;
}

bool curl(const QStringList &arguments)
{
    const QStringList common{QStringLiteral("-sf"), QStringLiteral("-H"),
                             QStringLiteral("kid: ") + g_bench->world->box().sourceToken()};
    return QProcess::execute(QStringLiteral("curl"), common + arguments) == 0;
}

// The service's transfer of the 64 MiB and curl's, timed in turns: each round runs each once,
// the order swapped every round, and each side keeps its best round. Timed one after the other,
// a second or more each, the two met different stretches of a busy machine, and the upload's
// ratio read 1.59 in one run where it read 1.98 and 2.39 in others. Each side returns false
// when its transfer failed, which skips the benchmark with what failed.
template <typename Service, typename Curl>
void timedAgainstCurl(benchmark::State &state, int rounds, const QString &what, Service &&service, Curl &&curlSide)
{
    for (auto _ : state) {
        QString failed;
        const kv::bench::BestTimes best = kv::bench::interleaved(
            kv::bench::shortest() ? 1 : rounds, 1,
            [&] {
                if (!service())
                    failed = QStringLiteral("the service's %1 failed").arg(what);
            },
            [&] {
                if (!curlSide())
                    failed = QStringLiteral("curl's %1 failed").arg(what);
            });
        if (!failed.isEmpty()) {
            state.SkipWithError(qPrintable(failed));
            return;
        }
        state.SetIterationTime(best.first);
        // Time over curl's: the throughput is its inverse.
        state.counters["ratio"] = best.first / best.second;
        state.counters["service_ms"] = best.first * 1e3;
        state.counters["curl_ms"] = best.second * 1e3;
    }
    state.SetBytesProcessed(state.iterations() * kBigBytes);
}

constexpr int kDownloadRounds = 6;

void BM_DownloadAgainstCurl(benchmark::State &state)
{
    const QString target = g_bench->back + QStringLiteral("/big.bin");
    const QString curlTarget = g_bench->back + QStringLiteral("/curl.bin");
    timedAgainstCurl(
        state, kDownloadRounds, QStringLiteral("download"),
        [&] {
            QFile::remove(target);
            return serviceTransfer(0, QStringLiteral("/bench/big.bin"), g_bench->back);
        },
        [&] { return curl({QStringLiteral("-o"), curlTarget, boxEndpoint(QStringLiteral("/bench/big.bin"))}); });
}
BENCHMARK(BM_DownloadAgainstCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The curl request to the box's `route` ("token" or "part") for the upload to `boxPath`.
QStringList boxRequest(const QString &method, const QString &route, const QString &boxPath, const QString &query = {})
{
    return {QStringLiteral("-sf"), QStringLiteral("-X"), method, QStringLiteral("-H"),
            QStringLiteral("kid: ") + g_bench->world->box().sourceToken(),
            boxEndpoint(boxPath, query).replace(QStringLiteral("/transfer/file?"),
                                                QStringLiteral("/transfer/%1?").arg(route))};
}

// An upload token, as the box gives one (it takes no other); empty when it gave none.
QString givenToken(const QString &boxPath)
{
    QProcess process;
    process.start(QStringLiteral("curl"), boxRequest(QStringLiteral("POST"), QStringLiteral("token"), boxPath));
    if (!process.waitForFinished(30000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return {};
    return QString::fromLatin1(process.readAllStandardOutput().trimmed());
}

// More rounds than the download's: the upload's two sides are nearer, and a round's time moves
// twofold with the load.
constexpr int kUploadRounds = 10;

void BM_UploadAgainstCurl(benchmark::State &state)
{
    // Each of curl's rounds is an upload of its own, as each of the service's is: a token of
    // its own, and a partial the box makes anew. One token for every round had the box cut
    // the last round's 64 MiB partial at the start of each (and the file system write all of
    // it out as it was closed), work the service's uploads never meet.
    const QString curlPath = QStringLiteral("/up/curl.bin");
    QStringList tokens;
    for (int i = 0; i < (kv::bench::shortest() ? 1 : kUploadRounds); ++i) {
        tokens.append(givenToken(curlPath));
        if (tokens.last().isEmpty()) {
            state.SkipWithError("the box gave no upload token");
            return;
        }
    }
    qsizetype round = 0;
    timedAgainstCurl(
        state, kUploadRounds, QStringLiteral("upload"),
        [&] { return serviceTransfer(1, g_bench->source, QStringLiteral("/up")); },
        [&] {
            const QString query = QStringLiteral("offset=0&total=%1&token=%2").arg(kBigBytes).arg(tokens.at(round++));
            // No "Expect: 100-continue": the box answers only once the body is in.
            return curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"), QStringLiteral("Expect:"),
                         QStringLiteral("-T"), g_bench->source, boxEndpoint(curlPath, query)});
        });
    // Curl's uploads are never finished: what the box holds of them goes.
    for (const QString &token : std::as_const(tokens))
        QProcess::execute(QStringLiteral("curl"), boxRequest(QStringLiteral("DELETE"), QStringLiteral("part"), curlPath,
                                                            QStringLiteral("token=") + token));
}
BENCHMARK(BM_UploadAgainstCurl)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The digest that proves a transfer, over the 64 MiB in memory, in the pieces a transfer
// hashes them in.
void BM_WholeFileDigest(benchmark::State &state)
{
    QFile file(g_bench->source);
    const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    if (bytes.size() != kBigBytes) {
        state.SkipWithError("the source could not be read");
        return;
    }
    constexpr qsizetype kPiece = 256 * 1024;
    // Hashed once untimed: the first pass over freshly read memory measures the memory.
    QByteArray result = kv::sim::SimFileDigest::of(bytes);
    double seconds = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        kv::sim::SimFileDigest digest;
        for (qsizetype at = 0; at < bytes.size(); at += kPiece)
            digest.update(bytes.constData() + at, std::min(kPiece, bytes.size() - at));
        result = digest.result();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        benchmark::DoNotOptimize(result);
    }
    // In pieces or at once, the same digest.
    if (result != kv::sim::SimFileDigest::of(bytes) || result.size() != kv::sim::SimFileDigest::kBytes)
        state.SkipWithError("the digest in pieces is not the digest of the whole");
    state.SetBytesProcessed(state.iterations() * kBigBytes);
    state.counters["mib_per_s"] = seconds > 0 ? double(state.iterations()) * double(kBigBytes >> 20) / seconds : 0;
}
BENCHMARK(BM_WholeFileDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kv::bench::minTime(0.5));

void BM_BatchedAdd(benchmark::State &state)
{
    QList<KVTransmitTaskModelPtr> sources;
    for (int i = 0; i < kSources; ++i) {
        auto model = std::make_shared<KVTransmitTaskModel>();
        model->srcPath = QStringLiteral("/home/u/Pictures/IMG_%1.JPG").arg(i);
        sources.append(model);
    }
    const QVariantMap params{{QStringLiteral("task_type"), 1}, {QStringLiteral("des_path"), QStringLiteral("/photos")}};
    const QString port = QString::number(g_bench->addService.port());
    for (auto _ : state) {
        QEventLoop loop;
        qint64 code = -1;
        KVTransmitDataRestApiHandle::shareTransmitDataRestHandle()->useNetworkApiAddUpDownloadTaskWithPPCLibHttpPort(
            port, params, sources, [&](const KVResponseInfoPtr &response) {
                code = response->responseCode;
                loop.quit();
            });
        loop.exec();
        if (code != 0)
            state.SkipWithError("the add failed");
        state.PauseTiming();
        g_bench->addService.clearRequests();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BatchedAdd)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ParseAddBodies(benchmark::State &state)
{
    for (auto _ : state) {
        for (const QByteArray &body : std::as_const(g_bench->addBodies)) {
            const QJsonDocument document = QJsonDocument::fromJson(body);
            benchmark::DoNotOptimize(document.object().size());
        }
    }
}
BENCHMARK(BM_ParseAddBodies)->Unit(benchmark::kMillisecond)->UseRealTime();

// One request to a service on `port`, waited for as long as it takes (a hang guard of two
// minutes): the answer's body, empty when none came.
QByteArray slowPost(quint16 port, const QByteArray &opt, const QJsonObject &body)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(10000))
        return {};
    const QByteArray content = QJsonDocument(body).toJson(QJsonDocument::Compact);
    socket.write("POST /middleware/transfer/v1/task?opt=" + opt + " HTTP/1.1\r\nHost: 127.0.0.1:"
                 + QByteArray::number(port) + "\r\nConnection: close\r\nContent-Type: application/json\r\n"
                 + "Content-Length: " + QByteArray::number(content.size()) + "\r\n\r\n" + content);
    QByteArray answer;
    const QDeadlineTimer deadline(120000);
    while (!deadline.hasExpired()) {
        if (!socket.waitForReadyRead(1000) && socket.state() != QAbstractSocket::ConnectedState)
            break;
        answer += socket.readAll();
    }
    answer += socket.readAll();
    const qsizetype headerEnd = answer.indexOf("\r\n\r\n");
    return headerEnd < 0 ? QByteArray() : answer.mid(headerEnd + 4);
}

qint64 uploadsListed(quint16 port)
{
    return QJsonDocument::fromJson(slowPost(port, "get_count_by_type",
                                            {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), 1}}))
        .object().value(QStringLiteral("data")).toObject().value(QStringLiteral("count")).toInteger(-1);
}

// Two adds of 1,000 uploads one after the other, each timed until it answers and until its
// uploads are listed. The user chose none of the sources, so every upload ends at once,
// refused: what is measured is the service's own work on an add, the journal's included.
void addUploads(benchmark::State &state, kv::sim::SimTransferModule &module)
{
    const quint16 port = module.serverPort();
    double answered[2] = {0, 0};
    double listed[2] = {0, 0};
    for (auto _ : state) {
        for (int add = 0; add < 2; ++add) {
            QJsonArray sources;
            for (int i = 0; i < kUploadsPerAdd; ++i)
                sources.append(QJsonObject{
                    {QStringLiteral("path"), QStringLiteral("/home/u/Pictures/%1/IMG_%2.JPG").arg(g_bench->addRound).arg(i)},
                    {QStringLiteral("is_dir"), 0}});
            ++g_bench->addRound;
            QElapsedTimer clock;
            clock.start();
            const QByteArray answer = slowPost(port, "add", {{QStringLiteral("task_type"), 1},
                                                              {QStringLiteral("des_path"), QStringLiteral("/photos")},
                                                              {QStringLiteral("task_list"), sources}});
            answered[add] += double(clock.nsecsElapsed()) / 1e6;
            if (QJsonDocument::fromJson(answer).object().value(QStringLiteral("error_code")).toInt(-1) != 0) {
                state.SkipWithError("the add failed");
                return;
            }
            const QDeadlineTimer guard(120000);
            while (uploadsListed(port) < (add + 1) * kUploadsPerAdd && !guard.hasExpired()) {
            }
            listed[add] += double(clock.nsecsElapsed()) / 1e6;
        }
        // The next round starts from an empty list, once every upload has ended.
        state.PauseTiming();
        const QDeadlineTimer guard(120000);
        while (!guard.hasExpired()) {
            slowPost(port, "clear", {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), 1}});
            if (uploadsListed(port) == 0)
                break;
        }
        module.flushJournal();
        state.ResumeTiming();
    }
    const double rounds = double(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["1st_answer_ms"] = answered[0] / rounds;
    state.counters["1st_listed_ms"] = listed[0] / rounds;
    state.counters["2nd_answer_ms"] = answered[1] / rounds;
    state.counters["2nd_listed_ms"] = listed[1] / rounds;
}

void BM_AddUploadsJournaled(benchmark::State &state)
{
    addUploads(state, *g_bench->journaled);
}
BENCHMARK(BM_AddUploadsJournaled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AddUploadsUnjournaled(benchmark::State &state)
{
    addUploads(state, *g_bench->unjournaled);
}
BENCHMARK(BM_AddUploadsUnjournaled)->Unit(benchmark::kMillisecond)->UseRealTime();

// Adds `count` uploads (no road: they wait) to the service on `port`, 1,000 to an add; their
// task ids.
QList<int> addWaitingUploads(quint16 port, int from, int count)
{
    QList<int> ids;
    for (int added = from; added < from + count; added += kUploadsPerAdd) {
        QJsonArray sources;
        for (int i = added; i < std::min(from + count, added + kUploadsPerAdd); ++i)
            sources.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("/home/u/Pictures/scale/IMG_%1.JPG").arg(i)},
                                       {QStringLiteral("is_dir"), 0}});
        const QJsonArray answer = QJsonDocument::fromJson(slowPost(port, "add", {{QStringLiteral("task_type"), 1},
                                                                                  {QStringLiteral("des_path"), QStringLiteral("/photos")},
                                                                                  {QStringLiteral("task_list"), sources}}))
                                      .object().value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
        for (const QJsonValue &id : answer)
            ids.append(id.toInt());
    }
    return ids;
}

// A service holding `entries` unfinished uploads (no road: they wait) in its journal; 0: as
// many as its limit holds (within 3 %). Each round stops one more of them and waits until
// the journal file holds that change (appended to it, or the file put in place whole): the
// kill window. Meanwhile one thread takes the module's lock over and over and another polls
// the task count, each keeping the longest it waited.
void BM_JournalAtScale(benchmark::State &state)
{
    QTemporaryDir data;
    kv::sim::SimTransferModule module(g_bench->world->boxState());
    const quint16 port = kv::test::freePortRun(1);
    if (!data.isValid() || port == 0 || module.initHttpServer(port, data.path()) != 0) {
        state.SkipWithError("no service");
        return;
    }
    const QString journal = module.partJournalPath();
    int entries = int(state.range(0));
    QList<int> ids = addWaitingUploads(port, 0, entries > 0 ? entries : kUploadsPerAdd);
    module.flushJournal();
    if (entries == 0) {
        // The rest that fills the journal up to its limit, at the size of the first thousand.
        const double perEntry = double(QFileInfo(journal).size()) / double(ids.size());
        entries = int(0.97 * double(kv::sim::SimTransferModule::kMaxJournalBytes) / perEntry);
        ids += addWaitingUploads(port, int(ids.size()), entries - int(ids.size()));
        module.flushJournal();
    }
    if (ids.size() != entries) {
        state.SkipWithError("the add failed");
        return;
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, QFile::encodeName(data.path()).constData(), IN_MODIFY | IN_MOVED_TO) < 0) {
        state.SkipWithError("no inotify");
        return;
    }
    const QByteArray journalName = QFile::encodeName(QFileInfo(journal).fileName());
    // Waits until the journal file itself is written to or put in place; false when it never is.
    const auto journalWritten = [&] {
        QByteArray events(64 * 1024, Qt::Uninitialized);
        for (const QDeadlineTimer guard(120000); !guard.hasExpired();) {
            pollfd ready{watch, POLLIN, 0};
            if (::poll(&ready, 1, 1000) != 1)
                continue;
            const ssize_t got = ::read(watch, events.data(), size_t(events.size()));
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(events.constData() + at);
                if (event->len > 0 && QByteArray(event->name) == journalName)
                    return true;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
        return false;
    };
    std::atomic<bool> stop{false};
    std::atomic<qint64> lockWaitNs{0};
    std::atomic<qint64> pollNs{0};
    const auto longest = [](std::atomic<qint64> &kept, qint64 ns) {
        qint64 was = kept.load();
        while (ns > was && !kept.compare_exchange_weak(was, ns)) {
        }
    };
    std::thread locker([&] {
        while (!stop) {
            QElapsedTimer clock;
            clock.start();
            benchmark::DoNotOptimize(module.partJournalPath());
            longest(lockWaitNs, clock.nsecsElapsed());
            QThread::usleep(200);
        }
    });
    std::thread poller([&] {
        while (!stop) {
            QElapsedTimer clock;
            clock.start();
            slowPost(port, "get_count_by_type", {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), 1}});
            longest(pollNs, clock.nsecsElapsed());
            QThread::msleep(5);
        }
    });
    double durableMs = 0;
    int round = 0;
    const qint64 bytesBefore = module.journalBytesWritten();
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        slowPost(port, "stop", {{QStringLiteral("task_list"), QJsonArray{ids.at(round++ % ids.size())}}});
        if (!journalWritten()) {
            state.SkipWithError("no journal written");
            break;
        }
        durableMs += double(clock.nsecsElapsed()) / 1e6;
        state.PauseTiming();
        module.flushJournal(false);
        for (char events[4096]; ::read(watch, events, sizeof events) > 0;) {
        }
        state.ResumeTiming();
    }
    stop = true;
    locker.join();
    poller.join();
    ::close(watch);
    state.counters["entries"] = double(entries);
    state.counters["journal_mib"] = double(QFileInfo(journal).size()) / (1024.0 * 1024.0);
    state.counters["durable_ms"] = durableMs / std::max(round, 1);
    state.counters["bytes_per_change"] = double(module.journalBytesWritten() - bytesBefore) / std::max(round, 1);
    state.counters["lock_wait_max_ms"] = double(lockWaitNs.load()) / 1e6;
    state.counters["poll_max_ms"] = double(pollNs.load()) / 1e6;
}
BENCHMARK(BM_JournalAtScale)
    ->Arg(1000)
    ->Arg(21000)
    ->Arg(30000)
    ->Arg(0)
    ->Iterations(kv::bench::iterations(10))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// A number from /proc/self/status ("Threads:"), or the lines of /proc/self/maps when `key`
// is empty.
qint64 procSelf(const QByteArray &key)
{
    QFile file(key.isEmpty() ? QStringLiteral("/proc/self/maps") : QStringLiteral("/proc/self/status"));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> lines = file.readAll().split('\n');
    if (key.isEmpty())
        return std::count_if(lines.begin(), lines.end(), [](const QByteArray &line) { return !line.isEmpty(); });
    for (const QByteArray &line : lines) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().toLongLong();
    }
    return -1;
}

// Samples the threads of the process while it lives: the most seen above what ran before.
class ThreadWatch
{
public:
    ThreadWatch()
        : m_before(procSelf("Threads:") + 1) // itself
        , m_sampler([this] {
            while (!m_stop.load()) {
                m_most = std::max(m_most.load(), procSelf("Threads:") - m_before);
                QThread::msleep(2);
            }
        })
    {
    }
    ~ThreadWatch() { most(); }
    qint64 most()
    {
        if (m_sampler.joinable()) {
            m_stop = true;
            m_sampler.join();
        }
        return m_most.load();
    }

private:
    const qint64 m_before;
    std::atomic<bool> m_stop{false};
    std::atomic<qint64> m_most{0};
    std::thread m_sampler;
};

// Adds `count` downloads of the box's small files to `module`'s service, 1,000 to an add (past
// the kQueuedFew files the box holds, the same files again), each add's into the folder
// `folderOf` names for the index of its first, and waits for each to end as it comes, without
// polling the list: how many finished.
qsizetype downloadAndWait(kv::sim::SimTransferModule &module, int count, const std::function<QString(int)> &folderOf)
{
    const quint16 port = module.serverPort();
    QList<int> ids;
    for (int first = 0; first < count; first += kUploadsPerAdd) {
        const QString folder = folderOf(first);
        QDir().mkpath(folder);
        QJsonArray sources;
        for (int i = first; i < std::min(count, first + kUploadsPerAdd); ++i)
            sources.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("/small/%1.bin").arg(i % kQueuedFew)},
                                       {QStringLiteral("is_dir"), 0}});
        const QJsonObject answer = QJsonDocument::fromJson(slowPost(port, "add", {{QStringLiteral("task_type"), 0},
                                                                                   {QStringLiteral("des_path"), folder},
                                                                                   {QStringLiteral("task_list"), sources}}))
                                       .object();
        for (const QJsonValue &id : answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray())
            ids.append(id.toInt());
    }
    qsizetype finished = 0;
    for (const int id : std::as_const(ids)) {
        const auto done = module.waitForTask(id, 300000);
        finished += done && done->value(QStringLiteral("taskStatus")).toInt() == 3 ? 1 : 0;
    }
    return finished;
}

// Adds `count` downloads of the box's small files to `module`'s service, 1,000 to an add,
// into a folder of their own, and waits until each has ended, watching the threads of the
// process meanwhile. An error when any did not land or the threads grew past the workers.
struct Downloads
{
    qint64 peakThreads = 0; // above what ran before
    QString error;
};

Downloads downloadSmallFiles(kv::sim::SimTransferModule &module, int count)
{
    Downloads outcome;
    const QString folder = g_bench->back + QStringLiteral("/queued-%1").arg(g_bench->downloadRound++);
    QDir().mkpath(folder);
    ThreadWatch threads;
    const qsizetype finished = downloadAndWait(module, count, [&](int) { return folder; });
    outcome.peakThreads = threads.most();
    const qsizetype landed = QDir(folder).entryList(QDir::Files).size();
    if (finished != count || landed != count)
        outcome.error = QStringLiteral("%1 of %2 downloads finished, %3 landed").arg(finished).arg(count).arg(landed);
    else if (outcome.peakThreads > kv::sim::SimTransferModule::kMaxWorkerThreads)
        outcome.error = QStringLiteral("the process ran %1 more threads").arg(outcome.peakThreads);
    return outcome;
}

// `count` uploads queued at once (1,000 to an add) on the service that keeps its journal,
// each waited for until it ended. The user chose none of the sources, so each run ends at
// once, refused: what is measured is the service taking its tasks up a few at a time on its
// workers, and the threads that takes.
void queuedUploads(benchmark::State &state, int count)
{
    kv::sim::SimTransferModule &module = *g_bench->unjournaled;
    const quint16 port = module.serverPort();
    const qint64 mapsBefore = procSelf({});
    qint64 peak = 0;
    for (auto _ : state) {
        ThreadWatch threads;
        QList<int> ids;
        for (int first = 0; first < count; first += kUploadsPerAdd) {
            QJsonArray sources;
            for (int i = first; i < std::min(count, first + kUploadsPerAdd); ++i)
                sources.append(QJsonObject{
                    {QStringLiteral("path"), QStringLiteral("/home/u/Pictures/%1/IMG_%2.JPG").arg(g_bench->addRound).arg(i)},
                    {QStringLiteral("is_dir"), 0}});
            ++g_bench->addRound;
            const QJsonObject answer = QJsonDocument::fromJson(slowPost(port, "add", {{QStringLiteral("task_type"), 1},
                                                                                       {QStringLiteral("des_path"), QStringLiteral("/photos")},
                                                                                       {QStringLiteral("task_list"), sources}}))
                                           .object();
            for (const QJsonValue &id : answer.value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray())
                ids.append(id.toInt());
        }
        // The last one taken up ends about last; then the list says how each ended.
        qsizetype refused = 0;
        if (!ids.isEmpty())
            module.waitForTask(ids.constLast(), 300000);
        for (const QDeadlineTimer guard(300000); !guard.hasExpired(); QThread::msleep(5)) {
            const QJsonArray rows = QJsonDocument::fromJson(slowPost(port, "get_list", {{QStringLiteral("task_status"), 0},
                                                                                         {QStringLiteral("task_type"), 1},
                                                                                         {QStringLiteral("len"), count}}))
                                        .object().value(QStringLiteral("data")).toObject()
                                        .value(QStringLiteral("task_list")).toArray();
            const auto ended = [](const QJsonValue &row) { return row.toObject().value(QStringLiteral("status")).toInt() >= 3; };
            if (!std::all_of(rows.begin(), rows.end(), ended))
                continue;
            refused = std::count_if(rows.begin(), rows.end(), [](const QJsonValue &row) {
                return row.toObject().value(QStringLiteral("err_no")).toInt() == kv::sim::SimTransferModule::kPermissionRefused;
            });
            break;
        }
        peak = std::max(peak, threads.most());
        if (refused != count) {
            state.SkipWithError(qPrintable(QStringLiteral("%1 of %2 uploads ended as they should").arg(refused).arg(count)));
            return;
        }
        if (peak > kv::sim::SimTransferModule::kMaxWorkerThreads) {
            state.SkipWithError(qPrintable(QStringLiteral("the process ran %1 more threads").arg(peak)));
            return;
        }
        state.PauseTiming();
        slowPost(port, "clear", {{QStringLiteral("task_status"), 0}, {QStringLiteral("task_type"), 1}});
        module.flushJournal();
        state.ResumeTiming();
    }
    state.counters["peak_threads"] = double(peak);
    state.counters["more_maps"] = double(procSelf({}) - mapsBefore);
}

void BM_QueuedUploads(benchmark::State &state)
{
    queuedUploads(state, kQueued);
}
BENCHMARK(BM_QueuedUploads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kv::bench::iterations(3));

void BM_QueuedUploadsFew(benchmark::State &state)
{
    queuedUploads(state, kQueuedFew);
}
BENCHMARK(BM_QueuedUploadsFew)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kv::bench::iterations(10));

// 1,000 downloads of the box's small files, alone.
void BM_Downloads(benchmark::State &state)
{
    for (auto _ : state) {
        const Downloads outcome = downloadSmallFiles(g_bench->world->peer().transfer(), kQueuedFew);
        if (!outcome.error.isEmpty()) {
            state.SkipWithError(qPrintable(outcome.error));
            return;
        }
        state.PauseTiming();
        slowPost(g_bench->servicePort, "clear", {{QStringLiteral("task_status"), 2}, {QStringLiteral("task_type"), 0}});
        QDir(g_bench->back + QStringLiteral("/queued-%1").arg(g_bench->downloadRound - 1)).removeRecursively();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_Downloads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kv::bench::iterations(5));

// `count` downloads of the box's small files queued at once on a service of its own that
// keeps its journal (1,000 to an add, each thousand into a folder of its own), each waited
// for until it landed: the bytes the journal wrote meanwhile, or -1 with `error` said.
qint64 journalBytesOfDownloads(int count, QString &error)
{
    QTemporaryDir data;
    kv::sim::SimTransferModule module(g_bench->world->boxState());
    const quint16 port = kv::test::freePortRun(1);
    if (!data.isValid() || port == 0 || module.initHttpServer(port, data.path()) != 0) {
        error = QStringLiteral("no service");
        return -1;
    }
    slowPost(port, "init", {{QStringLiteral("ip"), kv::sim::SimWorld::kBoxAddress.toString()},
                            {QStringLiteral("port"), g_bench->world->box().privateProtocolPort()},
                            {QStringLiteral("kid"), g_bench->world->box().sourceToken()}});
    module.flushJournal(false);
    const qint64 before = module.journalBytesWritten();
    const QString base = g_bench->back + QStringLiteral("/journaled-%1").arg(g_bench->downloadRound++);
    const qsizetype finished =
        downloadAndWait(module, count, [&](int first) { return base + QStringLiteral("/%1").arg(first); });
    module.flushJournal(false);
    const qint64 bytes = module.journalBytesWritten() - before;
    qsizetype landed = 0;
    for (int first = 0; first < count; first += kUploadsPerAdd)
        landed += QDir(base + QStringLiteral("/%1").arg(first)).entryList(QDir::Files).size();
    // Every one finished: the journal, written whole, holds none of them still to do (finished
    // transfers are kept in it until they are cleared).
    module.flushJournal();
    QFile journal(module.partJournalPath());
    bool empty = journal.open(QIODevice::ReadOnly);
    if (empty) {
        for (const QJsonValue &entry : QJsonDocument::fromJson(journal.readAll()).array())
            empty = empty && entry.toObject().value(QStringLiteral("state")).toString() == QLatin1String("done");
    }
    QDir(base).removeRecursively();
    if (finished != count || landed != count || !empty) {
        error = QStringLiteral("%1 of %2 downloads finished, %3 landed; the journal %4 empty")
                    .arg(finished).arg(count).arg(landed).arg(empty ? QStringLiteral("is") : QStringLiteral("is not"));
        return -1;
    }
    return bytes;
}

// What the journal writes for 10,000 and for 40,000 downloads queued at once and run to their
// end: four times the downloads should write about four times the bytes, not sixteen.
void BM_QueuedDownloadsJournal(benchmark::State &state)
{
    for (auto _ : state) {
        QString error;
        const qint64 ten = journalBytesOfDownloads(journalDownloads(kJournalFewDownloads), error);
        const qint64 forty = ten < 0 ? -1 : journalBytesOfDownloads(journalDownloads(kJournalManyDownloads), error);
        if (ten <= 0 || forty <= 0) {
            state.SkipWithError(qPrintable(error.isEmpty() ? QStringLiteral("the journal wrote nothing") : error));
            return;
        }
        state.counters["few_mb"] = double(ten) / 1e6;
        state.counters["many_mb"] = double(forty) / 1e6;
        state.counters["bytes_per_download"] = double(forty) / journalDownloads(kJournalManyDownloads);
        state.counters["many_over_few"] = double(forty) / double(ten);
    }
}
BENCHMARK(BM_QueuedDownloadsJournal)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A journal of uploads at its limit comes back in a service started on it; "init" takes the
// uploads up (none is granted: each ends refused) while 1,000 downloads are added.
void BM_JournalComebackDownloads(benchmark::State &state)
{
    qint64 peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir data;
        QFile::copy(g_bench->comebackJournal, data.filePath(QStringLiteral("kv-transfer-parts.json")));
        auto module = std::make_unique<kv::sim::SimTransferModule>(g_bench->world->boxState());
        const quint16 port = kv::test::freePortRun(1);
        if (port == 0 || module->initHttpServer(port, data.path()) != 0) {
            state.SkipWithError("the service did not start on the journal");
            return;
        }
        if (uploadsListed(port) != g_bench->comebackUploads) {
            state.SkipWithError("the journal's uploads did not all come back");
            return;
        }
        state.ResumeTiming();
        slowPost(port, "init", {{QStringLiteral("ip"), kv::sim::SimWorld::kBoxAddress.toString()},
                                {QStringLiteral("port"), g_bench->world->box().privateProtocolPort()},
                                {QStringLiteral("kid"), g_bench->world->box().sourceToken()}});
        const Downloads outcome = downloadSmallFiles(*module, kQueuedFew);
        if (!outcome.error.isEmpty()) {
            state.SkipWithError(qPrintable(outcome.error));
            return;
        }
        peak = std::max(peak, outcome.peakThreads);
        state.PauseTiming();
        module.reset();
        QDir(g_bench->back + QStringLiteral("/queued-%1").arg(g_bench->downloadRound - 1)).removeRecursively();
        state.ResumeTiming();
    }
    state.counters["peak_threads"] = double(peak);
}
BENCHMARK(BM_JournalComebackDownloads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(kv::bench::iterations(3));

bool sameFile(const QString &a, const QString &b)
{
    QFile fa(a);
    QFile fb(b);
    return fa.open(QIODevice::ReadOnly) && fb.open(QIODevice::ReadOnly) && fa.size() == fb.size()
           && fa.readAll() == fb.readAll();
}

std::unique_ptr<kv::bench::Session> prepare()
{
    if (QProcess::execute(QStringLiteral("curl"), {QStringLiteral("--version")}) != 0) {
        std::fprintf(stderr, "curl is missing (scripts/setup installs it)\n");
        return nullptr;
    }
    auto bench = std::make_unique<Bench>();
    g_bench = bench.get();
    kv::Folders::setRoot(bench->home.path());
    KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
    kv::SystemLog::setSink([](const QString &) {});

    bench->world = std::make_unique<kv::sim::SimWorld>(bench->home.filePath(QStringLiteral("world")),
                                                       kv::sim::SimWorld::Credentials{QStringLiteral("bench"),
                                                                                      QStringLiteral("bench-key"),
                                                                                      QStringLiteral("bench")});
    if (!bench->world->start())
        return nullptr;
    KVPPCEngine::install(bench->world->peerEngine());

    // 64 MiB of random bytes, on the computer and on the box.
    bench->source = bench->home.filePath(QStringLiteral("big.bin"));
    {
        QFile file(bench->source);
        if (!file.open(QIODevice::WriteOnly))
            return nullptr;
        QByteArray block(1024 * 1024, Qt::Uninitialized);
        QRandomGenerator generator(64);
        for (qint64 written = 0; written < kBigBytes; written += block.size()) {
            generator.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            file.write(block);
        }
    }
    const QString onBox = bench->world->box().storageRoot() + QStringLiteral("/bench/big.bin");
    QDir().mkpath(QFileInfo(onBox).path());
    if (!QFile::copy(bench->source, onBox))
        return nullptr;
    bench->back = bench->home.filePath(QStringLiteral("back"));
    QDir().mkpath(bench->back);

    // The module started as the client starts it, its road the box's private port.
    KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(true);
    bench->adapter = KVConnectImplementation::create();
    KVRequestInfo start;
    start.parameterDic = {{QStringLiteral("dbPath"), bench->home.filePath(QStringLiteral("db"))},
                          {QStringLiteral("username"), QStringLiteral("bench")}};
    if (bench->adapter->startTransmitModule(start)->responseCode != 0)
        return nullptr;
    // The service asks for what it reads and for the folder it downloads into: the user
    // chose the one file and the download folder, nothing else.
    const QString chosen = bench->source;
    const QString downloads = bench->back;
    bench->adapter->setFilePermissionWithOpen(
        [chosen, downloads](const QString &path) {
            return path == chosen || path == downloads || path.startsWith(downloads + u'/');
        },
        nullptr, nullptr);
    bench->servicePort = bench->world->peer().transfer().serverPort();
    post("init", {{QStringLiteral("ip"), kv::sim::SimWorld::kBoxAddress.toString()},
                  {QStringLiteral("port"), bench->world->box().privateProtocolPort()},
                  {QStringLiteral("kid"), bench->world->box().sourceToken()}});

    // Check every road once before measuring it: the same bytes arrive.
    if (!serviceTransfer(0, QStringLiteral("/bench/big.bin"), bench->back)
        || !sameFile(bench->back + QStringLiteral("/big.bin"), bench->source)
        || !serviceTransfer(1, bench->source, QStringLiteral("/up"))
        || !sameFile(bench->world->box().storageRoot() + QStringLiteral("/up/big.bin"), bench->source)
        || !curl({QStringLiteral("-o"), bench->back + QStringLiteral("/curl.bin"), boxEndpoint(QStringLiteral("/bench/big.bin"))})
        || !sameFile(bench->back + QStringLiteral("/curl.bin"), bench->source)) {
        std::fprintf(stderr, "a 64 MiB transfer did not arrive whole\n");
        return nullptr;
    }

    // A service that takes adds and keeps their bodies, for the batched add.
    bench->addService.route("POST", QStringLiteral("/middleware/transfer/v1/task"), [](const kv::sim::HttpRequest &request) {
        if (g_bench->addBodies.size() < kSources / KVTransmitDataRestApiHandle::kAddBatchSize)
            g_bench->addBodies.append(request.body);
        return kv::sim::HttpResponse::json(R"({"error_code":0})");
    });
    if (!bench->addService.start())
        return nullptr;

    // The services for the adds of uploads, on the same box road; one keeps its journal in a
    // data folder of its own, the other is given none.
    const QString journalData = bench->home.filePath(QStringLiteral("journal-db"));
    QDir().mkpath(journalData);
    for (auto [module, data] : {std::pair{&bench->journaled, journalData}, std::pair{&bench->unjournaled, QString()}}) {
        *module = std::make_unique<kv::sim::SimTransferModule>(bench->world->boxState());
        const quint16 port = kv::test::freePortRun(1);
        if (port == 0 || (*module)->initHttpServer(port, data) != 0)
            return nullptr;
        slowPost(port, "init", {{QStringLiteral("ip"), kv::sim::SimWorld::kBoxAddress.toString()},
                                {QStringLiteral("port"), bench->world->box().privateProtocolPort()},
                                {QStringLiteral("kid"), bench->world->box().sourceToken()}});
    }
    if (bench->journaled->partJournalPath().isEmpty() || !bench->unjournaled->partJournalPath().isEmpty()) {
        std::fprintf(stderr, "the journal is not kept where it should be\n");
        return nullptr;
    }

    // The small files the queued downloads fetch.
    const QString small = bench->world->box().storageRoot() + QStringLiteral("/small");
    QDir().mkpath(small);
    const QByteArray smallContent(kSmallBytes, 's');
    for (int i = 0; i < kQueuedFew; ++i) {
        QFile file(small + QStringLiteral("/%1.bin").arg(i));
        if (!file.open(QIODevice::WriteOnly) || file.write(smallContent) != kSmallBytes)
            return nullptr;
    }
    // A journal of uploads cut off by a kill, as full as the service writes one.
    bench->comebackJournal = bench->home.filePath(QStringLiteral("comeback.json"));
    {
        QByteArray text = "[";
        for (int i = 0;; ++i) {
            const QByteArray entry =
                QJsonDocument(QJsonObject{{QStringLiteral("src"), QStringLiteral("/home/someone/Pictures/Photos Library/originals/%1/IMG_%2 - family holiday at the seaside, second week.JPG").arg(i % 16, 2, 16, QChar(u'0')).arg(i, 6, 10, QChar(u'0'))},
                                          {QStringLiteral("des"), QStringLiteral("/photos")},
                                          {QStringLiteral("is_dir"), false},
                                          {QStringLiteral("user_id"), QStringLiteral("bench")},
                                          {QStringLiteral("device_id"), QStringLiteral("box1")},
                                          {QStringLiteral("total"), 3 * 1024 * 1024},
                                          {QStringLiteral("state"), QStringLiteral("cut")},
                                          {QStringLiteral("upload"), true},
                                          {QStringLiteral("err_no"), 0}})
                    .toJson(QJsonDocument::Compact);
            if (text.size() + entry.size() + 2 > kv::sim::SimTransferModule::kMaxJournalBytes)
                break;
            text += (i > 0 ? "," : "") + entry;
            bench->comebackUploads = i + 1;
        }
        text += ']';
        QFile file(bench->comebackJournal);
        if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
            return nullptr;
    }
    return bench;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    const double maxTime = 1.0 / kMinThroughputShare;
    const double maxUploadTime = 1.0 / kMinUploadShare;
    return {.key = RatioReporter::Key::Function,
            .prepare = prepare,
            .targets = {{.ratios = {{.numerator = "BM_DownloadAgainstCurl", .max = maxTime, .counter = "ratio"},
                                    {.numerator = "BM_UploadAgainstCurl", .max = maxUploadTime, .counter = "ratio"},
                                    {.numerator = "BM_UploadAgainstCurl", .counter = "service_ms"},
                                    {.numerator = "BM_UploadAgainstCurl", .counter = "curl_ms"},
                                    {.numerator = "BM_WholeFileDigest", .counter = "mib_per_s", .optional = true},
                                    {.numerator = "BM_DownloadAgainstCurl", .counter = "curl_ms"}},
                         .print =
                             [](const auto &ratio) {
                                 std::printf("\n64 MiB through the transfer service, every byte proved by the digest of "
                                             "the whole file: download at %.2f of curl's throughput (target >= %.2f), "
                                             "upload at %.2f (target >= %.2f); best of each, timed in turns: the upload "
                                             "%.0f ms against curl's %.0f ms, the download %.0f ms against %.0f ms\n",
                                             1.0 / *ratio[0], kMinThroughputShare, 1.0 / *ratio[1], kMinUploadShare, *ratio[2],
                                             *ratio[3], *ratio[0] * *ratio[5], *ratio[5]);
                                 if (ratio[4])
                                     std::printf("the digest (%s) alone: %.0f MiB/s, %.1f x curl's download\n",
                                                 kv::sim::SimFileDigest::kAlgorithm, *ratio[4],
                                                 *ratio[4] * (*ratio[5] / 1e3) / double(kBigBytes >> 20));
                             }},
                        {.ratios = {{"BM_BatchedAdd", "BM_ParseAddBodies", kMaxAddRatio}},
                         .print = [](const auto &ratio) {
                             std::printf("batched add of %d sources: %.2f x parsing its ten JSON bodies (target <= %.1f)\n",
                                         kSources, *ratio[0], kMaxAddRatio);
                         }},
                        {.ratios = {{"BM_AddUploadsJournaled", "BM_AddUploadsUnjournaled", kMaxJournalRatio}},
                         .print = [](const auto &ratio) {
                             std::printf("two adds of %d uploads with the journal kept: %.2f x without it (target <= %.1f)\n",
                                         kUploadsPerAdd, *ratio[0], kMaxJournalRatio);
                         }},
                        {.ratios = {{"BM_QueuedUploads", "BM_QueuedUploadsFew", kMaxQueuedRatio},
                                    {.numerator = "BM_QueuedUploads", .counter = "peak_threads"}},
                         .print = [](const auto &ratio) {
                             std::printf("%d uploads queued at once: %.2f x %d of them (target <= %.1f); at most "
                                         "%.0f threads more than before (at most %d)\n",
                                         kQueued, *ratio[0], kQueuedFew, kMaxQueuedRatio, *ratio[1],
                                         kv::sim::SimTransferModule::kMaxWorkerThreads);
                         }},
                        {.ratios = {{.numerator = "BM_QueuedDownloadsJournal", .max = kMaxJournalGrowthRatio,
                                     .counter = "many_over_few"},
                                    {.numerator = "BM_QueuedDownloadsJournal", .counter = "few_mb"},
                                    {.numerator = "BM_QueuedDownloadsJournal", .counter = "many_mb"}},
                         .print = [](const auto &ratio) {
                             std::printf("the journal for %d downloads queued at once: %.1f MB, for %d: %.1f MB, "
                                         "%.2f x (target <= %.1f)\n",
                                         journalDownloads(kJournalFewDownloads), *ratio[1],
                                         journalDownloads(kJournalManyDownloads), *ratio[2], *ratio[0],
                                         kMaxJournalGrowthRatio);
                         }},
                        {.ratios = {{"BM_JournalComebackDownloads", "BM_Downloads", kMaxComebackRatio},
                                    {.numerator = "BM_JournalComebackDownloads", .counter = "peak_threads"}},
                         .print = [](const auto &ratio) {
                             std::printf("%d downloads while a %lld MiB journal of uploads comes back: %.2f x alone "
                                         "(target <= %.1f); at most %.0f threads more than before\n",
                                         kQueuedFew, kv::sim::SimTransferModule::kMaxJournalBytes >> 20, *ratio[0],
                                         kMaxComebackRatio, *ratio[1]);
                         }}}};
}
