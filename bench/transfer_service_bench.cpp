// The local transfer service against plain tools, in one run:
//   - a 64 MiB download and a 64 MiB upload through the simulated service, over the box's
//     private port, against curl fetching and sending the same bytes from and to the same
//     box endpoint; each stated as the service's throughput over curl's (target: at least
//     0.8 of curl's);
//   - the client's batched add of 10,000 sources (ten requests of 1,000, one after
//     another) against parsing the same ten JSON bodies;
//   - two adds of 1,000 uploads, one after the other, to a service that keeps its journal
//     against the same adds to one that keeps none (target: at most 3 times as long); the
//     time until the add answers and until the uploads are listed is shown per add;
//   - the journal of a service holding 1,000, 21,000 and 30,000 unfinished tasks: the time from a
//     change to the journal holding it on the disk, the longest the module's lock was kept
//     from another thread meanwhile, and the longest a poll of the task count took (shown,
//     not judged).

#include "bench/BenchMain.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sdk/transfer/KVTransmitDataRestApiHandle.h"
#include "sim/SimWorld.h"
#include "sim/common/SimHttpServer.h"
#include "sim/transfer/SimTransferModule.h"
#include "tests/support/LocalPorts.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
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

#include <atomic>
#include <cstdio>
#include <thread>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace {

constexpr qint64 kBigBytes = 64LL * 1024 * 1024;
constexpr int kSources = 10000;
// Throughput at least this share of curl's: the time at most its inverse.
constexpr double kMinThroughputShare = 0.8;
// The batched add writes the ten bodies it sends and waits for ten answers one after
// another; each round trip of a body this size over loopback costs tens of milliseconds of
// waiting (the body leaves in several segments and the last one waits for the server's
// acknowledgement), against a few of parsing. At most this many times parsing the bodies.
constexpr double kMaxAddRatio = 250.0;
// One add of uploads: as many sources as the client sends in one request.
constexpr int kUploadsPerAdd = 1000;
// Keeping the journal may cost the adds at most this many times their time without it.
constexpr double kMaxJournalRatio = 3.0;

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

void BM_ServiceDownload(benchmark::State &state)
{
    const QString target = g_bench->back + QStringLiteral("/big.bin");
    for (auto _ : state) {
        QFile::remove(target);
        if (!serviceTransfer(0, QStringLiteral("/bench/big.bin"), g_bench->back))
            state.SkipWithError("the service's download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_ServiceDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

void BM_CurlDownload(benchmark::State &state)
{
    const QString target = g_bench->back + QStringLiteral("/curl.bin");
    for (auto _ : state) {
        if (!curl({QStringLiteral("-o"), target, boxEndpoint(QStringLiteral("/bench/big.bin"))}))
            state.SkipWithError("curl's download failed");
    }
    state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_CurlDownload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

void BM_ServiceUpload(benchmark::State &state)
{
    for (auto _ : state) {
        if (!serviceTransfer(1, g_bench->source, QStringLiteral("/up")))
            state.SkipWithError("the service's upload failed");
    }
    state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_ServiceUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

void BM_CurlUpload(benchmark::State &state)
{
    const QString query = QStringLiteral("offset=0&total=%1").arg(kBigBytes);
    for (auto _ : state) {
        // No "Expect: 100-continue": the box answers only once the body is in.
        if (!curl({QStringLiteral("-o"), QStringLiteral("/dev/null"), QStringLiteral("-H"), QStringLiteral("Expect:"),
                   QStringLiteral("-T"), g_bench->source,
                   boxEndpoint(QStringLiteral("/up/curl.bin"), query)}))
            state.SkipWithError("curl's upload failed");
    }
    state.SetBytesProcessed(state.iterations() * kBigBytes);
}
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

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

// A service holding `entries` unfinished uploads (no road: they wait) in its journal. Each
// round stops one more of them and waits until the journal holding that change is renamed
// into place; meanwhile one thread takes the module's lock over and over and another polls
// the task count, each keeping the longest it waited.
void BM_JournalAtScale(benchmark::State &state)
{
    const int entries = int(state.range(0));
    QTemporaryDir data;
    kv::sim::SimTransferModule module(g_bench->world->boxState());
    const quint16 port = kv::test::freePortRun(1);
    if (!data.isValid() || port == 0 || module.initHttpServer(port, data.path()) != 0) {
        state.SkipWithError("no service");
        return;
    }
    QList<int> ids;
    for (int added = 0; added < entries; added += kUploadsPerAdd) {
        QJsonArray sources;
        for (int i = added; i < std::min(entries, added + kUploadsPerAdd); ++i)
            sources.append(QJsonObject{{QStringLiteral("path"), QStringLiteral("/home/u/Pictures/scale/IMG_%1.JPG").arg(i)},
                                       {QStringLiteral("is_dir"), 0}});
        const QJsonArray answer = QJsonDocument::fromJson(slowPost(port, "add", {{QStringLiteral("task_type"), 1},
                                                                                  {QStringLiteral("des_path"), QStringLiteral("/photos")},
                                                                                  {QStringLiteral("task_list"), sources}}))
                                      .object().value(QStringLiteral("data")).toObject().value(QStringLiteral("task_ids")).toArray();
        for (const QJsonValue &id : answer)
            ids.append(id.toInt());
    }
    module.flushJournal();
    if (ids.size() != entries) {
        state.SkipWithError("the add failed");
        return;
    }
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, QFile::encodeName(data.path()).constData(), IN_MOVED_TO) < 0) {
        state.SkipWithError("no inotify");
        return;
    }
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
    for (auto _ : state) {
        QElapsedTimer clock;
        clock.start();
        slowPost(port, "stop", {{QStringLiteral("task_list"), QJsonArray{ids.at(round++ % ids.size())}}});
        // The next rename of the journal into place holds the change.
        pollfd ready{watch, POLLIN, 0};
        if (::poll(&ready, 1, 120000) != 1) {
            state.SkipWithError("no journal written");
            break;
        }
        durableMs += double(clock.nsecsElapsed()) / 1e6;
        state.PauseTiming();
        module.flushJournal();
        for (char events[4096]; ::read(watch, events, sizeof events) > 0;) {
        }
        state.ResumeTiming();
    }
    stop = true;
    locker.join();
    poller.join();
    ::close(watch);
    state.counters["durable_ms"] = durableMs / std::max(round, 1);
    state.counters["lock_wait_max_ms"] = double(lockWaitNs.load()) / 1e6;
    state.counters["poll_max_ms"] = double(pollNs.load()) / 1e6;
}
BENCHMARK(BM_JournalAtScale)
    ->Arg(1000)
    ->Arg(21000)
    ->Arg(30000)
    ->Iterations(kv::bench::iterations(10))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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
        [chosen, downloads](const QString &path) { return path == chosen || path == downloads; }, nullptr, nullptr);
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
    return bench;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    const double maxTime = 1.0 / kMinThroughputShare;
    return {.key = RatioReporter::Key::Function,
            .prepare = prepare,
            .targets = {{.ratios = {{"BM_ServiceDownload", "BM_CurlDownload", maxTime},
                                    {"BM_ServiceUpload", "BM_CurlUpload", maxTime}},
                         .print =
                             [](const auto &ratio) {
                                 std::printf("\n64 MiB through the transfer service: download at %.2f of curl's throughput, "
                                             "upload at %.2f (target >= %.2f each)\n",
                                             1.0 / *ratio[0], 1.0 / *ratio[1], kMinThroughputShare);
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
                         }}}};
}
