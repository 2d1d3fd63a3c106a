// Cost of listing a 10,000-entry folder of the simulated box, through the file REST call and
// through the peer engine, each stated as a ratio to parsing the JSON of the same folder's
// REST answer in the same run, so a slow or busy machine does not decide the outcome.
//
// Targets: the REST road (the answer read into a dictionary, then the directory parser) costs
// at most kMaxRestRatio times the parse; the engine road (the engine's page turned into file
// records) at most kMaxEngineRatio times. The whole shared send's mapping, which also writes
// every listing to the user log, is measured and reported beside them.

#include "bench/BenchMain.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/engine/EngineFileRecords.h"
#include "sdk/files/KVNormalDataRestApiHandle.h"
#include "sim/box/SimBox.h"
#include "sim/peer/SimPeerEngine.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr double kMaxRestRatio = 6.0;
constexpr double kMaxEngineRatio = 4.0;
constexpr int kEntries = 10000;

QByteArray g_restAnswer;
QVariant g_enginePage;

const char *const kSuffixes[] = {".jpg", ".mp4", ".mp3", ".docx", ".zip", ".txt", ".unknown", ""};

KVHttpHandle::Exchange listExchange()
{
    KVHttpHandle::Exchange exchange;
    exchange.url = QUrl(QStringLiteral("http://127.0.0.2:80/cloud/v1/basic/file?opt=get_list"));
    exchange.httpStatus = 200;
    exchange.data = g_restAnswer;
    return exchange;
}

void BM_ParseListAnswer(benchmark::State &state)
{
    for (auto _ : state) {
        const QJsonDocument document = QJsonDocument::fromJson(g_restAnswer);
        benchmark::DoNotOptimize(document.object().size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ParseListAnswer)->Unit(benchmark::kMillisecond);

void BM_ListThroughRest(benchmark::State &state)
{
    for (auto _ : state) {
        const auto answer = KVSDKTools::jsonDataToDictionary(g_restAnswer);
        const auto page =
            KVNormalDataRestApiHandle::parserPathFileListDir(answer->value(QStringLiteral("data")).toMap());
        benchmark::DoNotOptimize(page->fileList->size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListThroughRest)->Unit(benchmark::kMillisecond);

void BM_ListThroughRestLogged(benchmark::State &state)
{
    const KVHttpHandle::Exchange exchange = listExchange();
    for (auto _ : state) {
        const KVResponseInfoPtr response = KVHttpHandle::responseForExchange(exchange);
        const auto page = KVNormalDataRestApiHandle::parserPathFileListDir(response->responseData.toMap());
        benchmark::DoNotOptimize(page->fileList->size());
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListThroughRestLogged)->Unit(benchmark::kMillisecond);

void BM_ListThroughEngine(benchmark::State &state)
{
    for (auto _ : state) {
        const auto page = kv::engine::fileListPage(g_enginePage, kv::engine::PageForm::Full);
        benchmark::DoNotOptimize(page);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}
BENCHMARK(BM_ListThroughEngine)->Unit(benchmark::kMillisecond);

// The logs go to a scratch home; the box's folder lives beside them.
struct Home : kv::bench::Session
{
    QTemporaryDir home;
};

std::unique_ptr<kv::bench::Session> prepare()
{
    auto made = std::make_unique<Home>();
    kv::Folders::setRoot(made->home.path() + QStringLiteral("/home"));
    KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
    kv::SystemLog::setSink([](const QString &) {});

    // One folder of the box, answered once by each road from the same files.
    const QString storage = made->home.path() + QStringLiteral("/box");
    QDir().mkpath(storage + QStringLiteral("/big"));
    for (int i = 0; i < kEntries; ++i) {
        QFile file(storage + QStringLiteral("/big/file_%1").arg(i, 5, 10, QLatin1Char('0'))
                   + QString::fromLatin1(kSuffixes[i % std::size(kSuffixes)]));
        if (!file.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot make the box's files\n");
            return nullptr;
        }
    }
    kv::sim::SimBox box(storage);
    kv::sim::HttpRequest request;
    request.method = "POST";
    request.body = QJsonDocument(QJsonObject{{QStringLiteral("path"), QStringLiteral("/big")},
                                             {QStringLiteral("offset"), 0},
                                             {QStringLiteral("len"), kEntries},
                                             {QStringLiteral("sort_type"), 0},
                                             {QStringLiteral("kid"), box.sourceToken()}})
                       .toJson(QJsonDocument::Compact);
    g_restAnswer = box.handleRest(QStringLiteral("/v1/basic/file/get_list"), request).body;
    kv::sim::SimPeerEngine engine(box.state());
    g_enginePage = engine.ppcAcquireFileListWithPathPullRefresh(QStringLiteral("/big"),
                                                                 box.state()->spaces().value(0).bucketId, 0, kEntries, 0,
                                                                 false).value;

    // Both roads are checked once, so a fast but wrong listing cannot pass.
    const auto rest = KVNormalDataRestApiHandle::parserPathFileListDir(
        KVHttpHandle::responseForExchange(listExchange())->responseData.toMap());
    const auto viaEngine = kv::engine::fileListPage(g_enginePage, kv::engine::PageForm::Full);
    if (!rest->fileList || rest->fileList->size() != kEntries || !viaEngine || !(*viaEngine)->fileList
        || (*viaEngine)->fileList->size() != kEntries) {
        std::fprintf(stderr, "a listing of the folder came back wrong\n");
        return nullptr;
    }
    return made;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.prepare = prepare,
            .targets = {{.ratios = {{"BM_ListThroughRest", "BM_ParseListAnswer", kMaxRestRatio},
                                    {"BM_ListThroughEngine", "BM_ParseListAnswer", kMaxEngineRatio},
                                    {.numerator = "BM_ListThroughRestLogged",
                                     .denominator = "BM_ParseListAnswer",
                                     .max = std::nullopt,
                                     .optional = true}},
                         .print = [](const auto &ratio) {
                             std::printf("listing a %d-entry folder: through REST %.2f x parsing its JSON (target <= %.1f), "
                                         "through the engine %.2f x (target <= %.1f)\n",
                                         kEntries, *ratio[0], kMaxRestRatio, *ratio[1], kMaxEngineRatio);
                             if (ratio[2])
                                 std::printf("with the shared send's mapping and user log: %.2f x\n", *ratio[2]);
                         }}}};
}
