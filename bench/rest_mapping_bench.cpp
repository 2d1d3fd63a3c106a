// Cost of mapping a large REST answer, stated as a ratio to parsing the same bytes with
// QJsonDocument in the same run, so a slow or busy machine does not decide the outcome.
//
// Target: mapping a 10,000-row answer of a polling address (which is not logged) costs at
// most kMaxPollingRatio times parsing it. The logged form (an ordinary address, whose whole
// answer goes to the user and system logs) is measured and reported alongside.

#include "bench/BenchMain.h"
#include "bench/Interleaved.h"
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

// Mapping and parsing are timed in turns, one call of each a round, each at its best round
// (bench/Interleaved.h), so both meet the same load: mapping's time goes mostly to the
// allocator, which a busy machine slowed more than it slowed parsing.
constexpr int kPollingRounds = 20;
constexpr int kLoggedRounds = 5;

void parse()
{
    const QJsonDocument document = QJsonDocument::fromJson(answer());
    benchmark::DoNotOptimize(document.object().size());
}

void mapAgainstParsing(benchmark::State &state, const char *address, int rounds)
{
    const KVHttpHandle::Exchange answered = exchange(address);
    const auto map = [&answered] {
        const KVResponseInfoPtr response = KVHttpHandle::responseForExchange(answered);
        benchmark::DoNotOptimize(response->responseCode);
    };
    for (auto _ : state) {
        const kv::bench::BestTimes best = kv::bench::interleaved(kv::bench::shortest() ? 2 : rounds, 1, map, parse);
        state.counters["map_ms"] = best.first * 1e3;
        state.counters["parse_ms"] = best.second * 1e3;
        state.counters["ratio"] = best.first / best.second;
    }
}

void BM_MapPollingAnswer(benchmark::State &state)
{
    const qint64 before = QFileInfo(g_userLog).size();
    mapAgainstParsing(state, "http://127.0.0.1:80/cloud/v1/task?opt=get_list", kPollingRounds);
    g_pollingLogBytes = QFileInfo(g_userLog).size() - before;
}
BENCHMARK(BM_MapPollingAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_MapLoggedAnswer(benchmark::State &state)
{
    mapAgainstParsing(state, "http://127.0.0.1:80/cloud/v1/basic/file?opt=get_list", kLoggedRounds);
}
BENCHMARK(BM_MapLoggedAnswer)->Unit(benchmark::kMillisecond)->Iterations(1);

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
            .targets = {{.ratios = {{.numerator = "BM_MapPollingAnswer", .max = kMaxPollingRatio, .counter = "ratio"},
                                    {.numerator = "BM_MapLoggedAnswer", .counter = "ratio", .optional = true},
                                    {.numerator = "BM_MapPollingAnswer", .counter = "map_ms"},
                                    {.numerator = "BM_MapPollingAnswer", .counter = "parse_ms"}},
                         .print =
                             [](const auto &ratio) {
                                 std::printf("\n%d-row answer (%lld bytes): mapping a polling answer costs %.2f x parsing it "
                                             "(target <= %.1f; best of each, timed in turns: %.2f ms against %.2f ms)\n",
                                             kRows, static_cast<long long>(answer().size()), *ratio[0], kMaxPollingRatio,
                                             *ratio[2], *ratio[3]);
                                 if (ratio[1])
                                     std::printf("mapping and logging an ordinary answer costs %.2f x parsing it\n", *ratio[1]);
                                 // Polling answers stay out of the user log.
                                 std::printf("user log bytes added by mapping polling answers: %lld\n",
                                             static_cast<long long>(g_pollingLogBytes));
                             },
                         .alsoHolds = [] { return g_pollingLogBytes == 0; }}}};
}
