// Cost of opening and stopping file access through the bookmark store, stated as a ratio to
// plain stat(2) calls on the same paths in the same run, so a slow or busy machine does not
// decide the outcome.
//
// Target: opening and then stopping access to 500 folders ten levels under one bookmarked
// download folder (each found through that folder's bookmark, each writing its log line)
// costs at most kMaxRatio times 500 stat calls on the same folders.

#include "bench/BenchMain.h"

#include "app/utilities/KVFunctionTools.h"
#include "platform/core/Folders.h"
#include "platform/core/UserDefaults.h"
#include "sdk/core/KVSDKTools.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>

#include <sys/stat.h>

namespace {

constexpr double kMaxRatio = 150.0;
constexpr int kPaths = 500;
constexpr int kDepth = 10;

QString g_bookmarked;
QStringList g_paths;
QList<QByteArray> g_nativePaths;

void BM_StatPaths(benchmark::State &state)
{
    for (auto _ : state) {
        int found = 0;
        for (const QByteArray &path : std::as_const(g_nativePaths)) {
            struct stat info;
            found += ::stat(path.constData(), &info) == 0;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_StatPaths)->Unit(benchmark::kMicrosecond);

void BM_OpenAndStopAccess(benchmark::State &state)
{
    for (auto _ : state) {
        const bool opened = KVFunctionTools::accessFileWithFilePaths(g_paths, true);
        KVFunctionTools::stopFileAccessWithFilePaths(g_paths, true);
        benchmark::DoNotOptimize(opened);
    }
}
BENCHMARK(BM_OpenAndStopAccess)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

// The bookmarked download folder and the folders under it, in a scratch home.
struct Home : kv::bench::Session
{
    ~Home() override
    {
        kv::UserDefaults::resetStandard();
        kv::Folders::setRoot({});
    }
    QTemporaryDir home;
};

std::unique_ptr<kv::bench::Session> prepare()
{
    auto made = std::make_unique<Home>();
    const QTemporaryDir &home = made->home;
    kv::Folders::setRoot(home.path());
    kv::UserDefaults::resetStandard();

    g_bookmarked = QFileInfo(home.path()).canonicalFilePath() + QStringLiteral("/chosen");
    QString deep = g_bookmarked;
    for (int level = 1; level < kDepth; ++level)
        deep += QStringLiteral("/level%1").arg(level);
    for (int i = 0; i < kPaths; ++i) {
        const QString path = deep + QStringLiteral("/item%1").arg(i);
        QDir().mkpath(path);
        g_paths.append(path);
        g_nativePaths.append(QFile::encodeName(path));
    }
    // Checked once, so a fast but wrong answer cannot pass.
    auto *tools = KVFunctionTools::shareFunctionTools();
    const QString key = KVSDKTools::md5ForString(g_bookmarked);
    if (!KVFunctionTools::writeBookMarkToUserDocumentWithPathUrl(QUrl::fromLocalFile(g_bookmarked), true)
        || !KVFunctionTools::accessFileWithFilePaths(g_paths, true) || tools->fileAccessCountWithFilePathKey(key) != kPaths) {
        std::fprintf(stderr, "access to the paths under the bookmarked folder was not counted under its key\n");
        return nullptr;
    }
    KVFunctionTools::stopFileAccessWithFilePaths(g_paths, true);
    if (tools->fileAccessCountWithFilePathKey(key) != 0) {
        std::fprintf(stderr, "stopping the access left a count behind\n");
        return nullptr;
    }
    return made;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.prepare = prepare,
            .targets = {{.ratios = {{"BM_OpenAndStopAccess", "BM_StatPaths", kMaxRatio}}, .print = [](const auto &ratio) {
                             std::printf("opening and stopping access to %d paths %d levels under a bookmarked folder costs %.1f x "
                                         "%d stat calls (target <= %.0f)\n",
                                         kPaths, kDepth, *ratio[0], kPaths, kMaxRatio);
                         }}}};
}
