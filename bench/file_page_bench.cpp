// Cost of turning the peer engine's 10,000-item file page into file records, stated as a
// ratio to building the same number of plain file records in the same run, so a slow or busy
// machine does not decide the outcome.
//
// Target: converting the page costs at most kMaxRatio times building the plain records. The
// conversion reads a dozen keys per item and classifies each name by its suffix; the suffix
// lookup is one hash lookup of the name's last extension, not a scan of the whole suffix
// table per item.

#include "bench/BenchMain.h"
#include "sdk/core/KVFileListResponse.h"
#include "sdk/engine/EngineFileRecords.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr double kMaxRatio = 6.0;
constexpr int kItems = 10000;

// Names cycle through the table's kinds, and through names it does not know.
const char *const kSuffixes[] = {".jpg", ".mp4", ".mp3", ".docx", ".zip", ".cpp", ".unknown", ""};

QString nameOf(int i)
{
    return QStringLiteral("file_%1").arg(i, 5, 10, QLatin1Char('0'))
        + QString::fromLatin1(kSuffixes[i % std::size(kSuffixes)]);
}

const QVariantMap &page()
{
    static const QVariantMap value = [] {
        QVariantList items;
        items.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            const QString name = nameOf(i);
            items.append(QVariantMap{{QStringLiteral("size"), 100000 + i},
                                     {QStringLiteral("date"), 1690000000 + i},
                                     {QStringLiteral("name"), name},
                                     {QStringLiteral("path"), QString(QStringLiteral("/photos/") + name)},
                                     {QStringLiteral("subFileCount"), 0},
                                     {QStringLiteral("isFolder"), i % 50 == 0},
                                     {QStringLiteral("bucketId"), 7},
                                     {QStringLiteral("GPS_latitude"), 39.9},
                                     {QStringLiteral("GPS_longtitude"), 116.4},
                                     {QStringLiteral("location"), QStringLiteral("Somewhere")},
                                     {QStringLiteral("videoDuration"), 0},
                                     {QStringLiteral("isFavorites"), 0}});
        }
        return QVariantMap{{QStringLiteral("count"), kItems},
                           {QStringLiteral("totalCount"), kItems},
                           {QStringLiteral("fileList"), items}};
    }();
    return value;
}

const QStringList &names()
{
    static const QStringList list = [] {
        QStringList out;
        for (int i = 0; i < kItems; ++i)
            out.append(nameOf(i));
        return out;
    }();
    return list;
}

void BM_BuildPlainRecords(benchmark::State &state)
{
    const QStringList &all = names();
    const QString folder = QStringLiteral("/photos/");
    for (auto _ : state) {
        QList<KVFileInfoPtr> records;
        records.reserve(kItems);
        for (int i = 0; i < kItems; ++i) {
            auto info = std::make_shared<KVFileInfo>();
            info->size = 100000 + i;
            info->date = 1690000000 + i;
            info->name = all[i];
            info->path = folder + all[i];
            info->bucketId = 7;
            info->location = folder;
            records.append(std::move(info));
        }
        benchmark::DoNotOptimize(records.size());
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_BuildPlainRecords)->Unit(benchmark::kMillisecond);

void BM_ConvertFilePage(benchmark::State &state)
{
    const QVariant value = page();
    for (auto _ : state) {
        const auto converted = kv::engine::fileListPage(value, kv::engine::PageForm::Full);
        benchmark::DoNotOptimize(converted);
    }
    state.SetItemsProcessed(state.iterations() * kItems);
}
BENCHMARK(BM_ConvertFilePage)->Unit(benchmark::kMillisecond);

} // namespace

kv::bench::Suite kv::bench::suite()
{
    const auto prepare = []() -> std::unique_ptr<Session> {
        // A converted page is checked once, so a fast but wrong conversion cannot pass.
        const auto check = kv::engine::fileListPage(page(), kv::engine::PageForm::Full);
        if (!check || !(*check)->fileList || (*check)->fileList->size() != kItems
            || (*check)->fileList->at(1)->fileType != 1 || (*check)->fileList->at(0)->fileType != 6) {
            std::fprintf(stderr, "file page conversion gave a wrong page\n");
            return nullptr;
        }
        return std::make_unique<Session>();
    };
    return {.prepare = prepare,
            .targets = {{.ratios = {{"BM_ConvertFilePage", "BM_BuildPlainRecords", kMaxRatio}}, .print = [](const auto &ratio) {
                             std::printf("converting a %d-item file page costs %.2f x building %d plain records (target <= %.1f)\n",
                                         kItems, *ratio[0], kItems, kMaxRatio);
                         }}}};
}
