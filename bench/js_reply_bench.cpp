// Cost of the page bridge's wire format, each stated as a ratio to the JSON work on the same
// data in the same run, so a slow or busy machine does not decide the outcome.
//
// Targets:
//  - encoding the reply of a task list (code, message and the rows' JSON, as the task
//    operations answer) costs at most kMaxReplyTimeRatio times writing the rows' JSON text,
//    and the script is at most kMaxReplySizeRatio times that text's size (every letter and
//    digit travels as three characters, so about 3 is the floor), for 100 and 1,000 rows;
//  - decoding a download message of 500 entries costs at most kMaxDecodeRatio times parsing
//    its JSON text.

#include "bench/BenchMain.h"
#include "app/utilities/KVFunctionTools.h"
#include "app/bridge/KVJSDataFunction.h"
#include "app/bridge/KVJSWireFormat.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QUrl>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr double kMaxReplyTimeRatio = 3.0;
constexpr double kMaxReplySizeRatio = 3.2;
constexpr double kMaxDecodeRatio = 2.0;
constexpr int kDownloadEntries = 500;

// Builds the synthetic list that both reply benchmarks share. Values depend only on the index, so
// a given count yields the same rows each time: row 7 gets task_id 1007, task_type 1 and the name
// 假期照片_00007.jpg, which also ends both paths.
QVariantList taskRows(int count)
{
    QVariantList rows;
    for (int i = 0; i < count; ++i) {
        // Padding to five digits keeps the names equally long. With at most 1,000 rows the ids
        // (1000 to 1999) and times also keep their digit count, so the text grows evenly with the
        // rows and the size ratios of different counts stay comparable.
        const QString name = QStringLiteral("假期照片_%1.jpg").arg(i, 5, 10, QLatin1Char('0'));
        rows.append(QVariantMap{{QStringLiteral("task_id"), 1000 + i},
                                {QStringLiteral("task_type"), i % 2},
                                {QStringLiteral("status"), 1},
                                {QStringLiteral("file_name"), name},
                                {QStringLiteral("src_path"), QString(QStringLiteral("/home/user/Pictures/") + name)},
                                {QStringLiteral("des_path"), QString(QStringLiteral("/Photos/2024/") + name)},
                                {QStringLiteral("completed_bytes"), qint64(1) << 20},
                                {QStringLiteral("total_bytes"), qint64(3) << 20},
                                {QStringLiteral("speed"), 524288},
                                {QStringLiteral("add_time"), qint64(1700000000) + i},
                                {QStringLiteral("error_code"), 0}});
    }
    return rows;
}

// Builds the rows of a count on first request and keeps them, so the JSON and script benchmarks
// work on identical data. The returned reference stays valid when other counts are added, because
// std::map does not move its elements.
const QVariantList &rowsOf(int count)
{
    static std::map<int, QVariantList> cache;
    auto it = cache.find(count);
    if (it == cache.end())
        it = cache.emplace(count, taskRows(count)).first;
    return it->second;
}

// Text lengths in UTF-16 units, keyed by row count. The benchmarks fill both maps as they run and
// the suite's size check reads them afterwards; a count that was not measured reads as 0.
std::map<int, qsizetype> g_jsonSize;
std::map<int, qsizetype> g_scriptSize;

void BM_RowsJsonText(benchmark::State &state)
{
    const QVariantList &rows = rowsOf(int(state.range(0)));
    for (auto _ : state) {
        const QString text = KVFunctionTools::objectTojsonString(rows);
        benchmark::DoNotOptimize(text.size());
        // Every pass stores the same length. BM_ReplyScript does a matching map write inside its
        // own loop, so this small cost falls on both sides of the time ratio.
        g_jsonSize[int(state.range(0))] = text.size();
    }
}
BENCHMARK(BM_RowsJsonText)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReplyScript(benchmark::State &state)
{
    const QVariantList &rows = rowsOf(int(state.range(0)));
    // The rows go in as one nested third element, not spliced into the list, so there are three
    // parameters whatever the row count. They are put together before the loop and stay out of the
    // timing.
    const QVariantList params{0, QStringLiteral("成功"), rows};
    for (auto _ : state) {
        const QString script = KVJSDataFunction::replyScript(QStringLiteral("__cb1700000000000.123"), false, params);
        benchmark::DoNotOptimize(script.size());
        g_scriptSize[int(state.range(0))] = script.size();
    }
}
BENCHMARK(BM_ReplyScript)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

const QByteArray &downloadJson()
{
    // The lambda runs on the first call only; later calls return the same bytes. The message below
    // is made from these bytes too, so the decoder and the plain parser face the same entries.
    static const QByteArray json = [] {
        QVariantList entries;
        for (int i = 0; i < kDownloadEntries; ++i) {
            entries.append(QVariantMap{{QStringLiteral("path"), QStringLiteral("/Photos/2024/假期 照片_%1.jpg").arg(i)},
                                       {QStringLiteral("name"), QStringLiteral("假期 照片_%1.jpg").arg(i)},
                                       {QStringLiteral("size"), 3145728 + i},
                                       {QStringLiteral("isDir"), false},
                                       {QStringLiteral("bucketId"), 7}});
        }
        return KVFunctionTools::objectToJsonData(entries);
    }();
    return json;
}

// The body the page posts for Native.download(json, callback).
const QString &downloadMessage()
{
    static const QString body = []() -> QString {
        // Together with the characters Qt leaves alone by itself, the excluded ones give the set
        // that JavaScript's encodeURIComponent keeps. The result is pure ASCII, so reading it as
        // Latin-1 loses nothing.
        const auto encode = [](const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text, "!~*'()")); };
        // The JSON is encoded here and again with the whole list below, so a space becomes %20 and
        // then %2520. Inner colons are escaped as well, which leaves exactly two bare colons in
        // the message, splitting it into three parts.
        const QString list = QStringLiteral("s:") + encode(QString::fromUtf8(downloadJson())) + QStringLiteral(":f:__cb1700000000000.5");
        return QStringLiteral("Native:") + encode(QStringLiteral("download::")) + u':' + encode(list);
    }();
    return body;
}

void BM_ParseDownloadJson(benchmark::State &state)
{
    for (auto _ : state) {
        const QJsonDocument document = QJsonDocument::fromJson(downloadJson());
        benchmark::DoNotOptimize(document.isArray());
    }
}
BENCHMARK(BM_ParseDownloadJson)->Unit(benchmark::kMicrosecond);

void BM_DecodeDownloadMessage(benchmark::State &state)
{
    for (auto _ : state) {
        const auto message = KVJSWireFormat::decodeMessage(downloadMessage());
        benchmark::DoNotOptimize(message.has_value());
    }
}
BENCHMARK(BM_DecodeDownloadMessage)->Unit(benchmark::kMicrosecond);

} // namespace

kv::bench::Suite kv::bench::suite()
{
    // Ratios are looked up by names that include the argument, such as BM_ReplyScript/100, so the
    // counts in this loop must match the Arg values registered above.
    Suite suite{.key = RatioReporter::Key::FullName};
    for (const int rows : {1, 100, 1000}) {
        // A one-row reply is reported beside the others but not judged.
        const bool judged = rows >= 100;
        // The maps are read when this is called, not when the suite is built, so it sees the
        // lengths the benchmarks have stored by then. A script of 3,100 characters for 1,000 of
        // JSON gives 3.1, within the limit of 3.2.
        const auto sizeRatio = [rows] { return double(g_scriptSize[rows]) / double(g_jsonSize[rows]); };
        // The time limit travels with the ratio, while the size limit is checked separately in
        // alsoHolds. For one row the first is nullopt and the second holds at once, so neither can
        // fail the run.
        suite.targets.push_back(
            {.ratios = {{"BM_ReplyScript/" + std::to_string(rows), "BM_RowsJsonText/" + std::to_string(rows),
                         judged ? std::optional(kMaxReplyTimeRatio) : std::nullopt}},
             .print =
                 [rows, judged, sizeRatio](const auto &ratio) {
                     std::printf("reply of %4d task rows: %.2f x the JSON text's time (target <= %.1f%s), "
                                 "script %lld characters = %.2f x the JSON text (target <= %.1f%s)\n",
                                 rows, *ratio[0], kMaxReplyTimeRatio, judged ? "" : ", not judged",
                                 static_cast<long long>(g_scriptSize[rows]), sizeRatio(), kMaxReplySizeRatio,
                                 judged ? "" : ", not judged");
                 },
             .alsoHolds = [judged, sizeRatio] { return !judged || sizeRatio() <= kMaxReplySizeRatio; }});
    }
    suite.targets.push_back({.ratios = {{"BM_DecodeDownloadMessage", "BM_ParseDownloadJson", kMaxDecodeRatio}},
                             .print = [](const auto &ratio) {
                                 std::printf("decoding a %d-entry download message (%lld characters): %.2f x parsing its JSON "
                                             "(target <= %.1f)\n",
                                             kDownloadEntries, static_cast<long long>(downloadMessage().size()), *ratio[0],
                                             kMaxDecodeRatio);
                             }});
    return suite;
}
