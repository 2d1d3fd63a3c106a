// Cost of mapping a large REST answer, stated as a ratio to parsing the same bytes with
// QJsonDocument in the same run, so a slow or busy machine does not decide the outcome.
//
// Target: mapping a 10,000-row answer of a polling address (which is not logged) costs at
// most kMaxPollingRatio times parsing it. The logged form (an ordinary address, whose whole
// answer goes to the user and system logs) is measured and reported alongside.

#include "bench/BenchMain.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "sdk/core/KVHttpHandle.h"
#include "sdk/core/KVSDKTools.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr double kMaxPollingRatio = 4.0;
constexpr int kRows = 10000;

QString g_userLog;
qint64 g_pollingLogBytes = -1; // what mapping polling answers added to the user log

const QByteArray &answer()
{
    static const QByteArray bytes = [] {
        QJsonArray list;
        for (int i = 0; i < kRows; ++i) {
            const QString name = QStringLiteral("file_") + QString::number(i).rightJustified(5, u'0')
                + QStringLiteral(".jpg");
            const QString path = QStringLiteral("/photos/2023/") + name;
            list.append(QJsonObject{{QStringLiteral("name"), name},
                                    {QStringLiteral("path"), path},
                                    {QStringLiteral("size"), 100000 + i},
                                    {QStringLiteral("mtime"), 1690000000 + i},
                                    {QStringLiteral("type"), 1},
                                    {QStringLiteral("isDir"), false},
                                    {QStringLiteral("bucketId"), 7}});
        }
        const QJsonObject data{{QStringLiteral("total"), kRows}, {QStringLiteral("list"), list}};
        return QJsonDocument(QJsonObject{{QStringLiteral("error_code"), 0}, {QStringLiteral("data"), data}})
            .toJson(QJsonDocument::Compact);
    }();
    return bytes;
}

KVHttpHandle::Exchange exchange(const char *address)
{
    KVHttpHandle::Exchange exchange;
    exchange.url = QUrl(QString::fromLatin1(address));
    exchange.httpStatus = 200;
    exchange.data = answer();
    return exchange;
}

void BM_ParseWithQJsonDocument(benchmark::State &state)
{
    for (auto _ : state) {
        const QJsonDocument document = QJsonDocument::fromJson(answer());
        benchmark::DoNotOptimize(document.object().size());
    }
    state.SetBytesProcessed(state.iterations() * answer().size());
}
BENCHMARK(BM_ParseWithQJsonDocument)->Unit(benchmark::kMillisecond);

void BM_MapPollingAnswer(benchmark::State &state)
{
    const KVHttpHandle::Exchange polled = exchange("http://127.0.0.1:80/cloud/v1/task?opt=get_list");
    const qint64 before = QFileInfo(g_userLog).size();
    for (auto _ : state) {
        const KVResponseInfoPtr response = KVHttpHandle::responseForExchange(polled);
        benchmark::DoNotOptimize(response->responseCode);
    }
    g_pollingLogBytes = QFileInfo(g_userLog).size() - before;
    state.SetBytesProcessed(state.iterations() * answer().size());
}
BENCHMARK(BM_MapPollingAnswer)->Unit(benchmark::kMillisecond);

void BM_MapLoggedAnswer(benchmark::State &state)
{
    const KVHttpHandle::Exchange listed = exchange("http://127.0.0.1:80/cloud/v1/basic/file?opt=get_list");
    for (auto _ : state) {
        const KVResponseInfoPtr response = KVHttpHandle::responseForExchange(listed);
        benchmark::DoNotOptimize(response->responseCode);
    }
    state.SetBytesProcessed(state.iterations() * answer().size());
}
BENCHMARK(BM_MapLoggedAnswer)->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// The logs and caches go to a scratch home.
struct Home : kv::bench::Session
{
    QTemporaryDir home;
};

std::unique_ptr<kv::bench::Session> prepare()
{
    auto made = std::make_unique<Home>();
    kv::Folders::setRoot(made->home.path());
    KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
    kv::SystemLog::setSink([](const QString &) {});
    g_userLog = KVSDKTools::cacheLogDir() + QStringLiteral("/KorviCloudUserLog.txt");
    return made;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.prepare = prepare,
            .targets = {{.ratios = {{"BM_MapPollingAnswer", "BM_ParseWithQJsonDocument", kMaxPollingRatio},
                                    {.numerator = "BM_MapLoggedAnswer",
                                     .denominator = "BM_ParseWithQJsonDocument",
                                     .max = std::nullopt,
                                     .optional = true}},
                         .print =
                             [](const auto &ratio) {
                                 std::printf("\n%d-row answer (%lld bytes): mapping a polling answer costs %.2f x parsing it "
                                             "(target <= %.1f)\n",
                                             kRows, static_cast<long long>(answer().size()), *ratio[0], kMaxPollingRatio);
                                 if (ratio[1])
                                     std::printf("mapping and logging an ordinary answer costs %.2f x parsing it\n", *ratio[1]);
                                 // Polling answers stay out of the user log.
                                 std::printf("user log bytes added by mapping polling answers: %lld\n",
                                             static_cast<long long>(g_pollingLogBytes));
                             },
                         .alsoHolds = [] { return g_pollingLogBytes == 0; }}}};
}
