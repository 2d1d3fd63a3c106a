// Cost of the transfer road's hot paths, each stated as a ratio to a plain baseline
// measured in the same run, so a slow or busy machine does not decide the outcome:
//   - the engine's stream reads through the adapter's callbacks (key lookup on the handle
//     queue, per-handle lock) with 16 streams at once, against 16 threads reading the
//     same file with QFile, at 4 KiB and at 1 MiB per read;
//   - converting a 10,000-task list of the engine into task records, against copying the
//     same dictionaries' values out by hand.

#include "bench/BenchMain.h"
#include "platform/core/Folders.h"
#include "platform/core/SystemLog.h"
#include "platform/peer/KVPPCEngine.h"
#include "sdk/core/KVSDKTools.h"
#include "sdk/device/KVDeviceManager.h"
#include "sdk/engine/KVConnectImplementation.h"
#include "sim/peer/SimPeerEngine.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kStreams = 16;
constexpr qint64 kFileBytes = 8 * 1024 * 1024; // read whole by each stream
constexpr int kTasks = 10000;
// Targets: reads through the callbacks cost at most this many times plain reads at 1 MiB
// (opening and closing through the handle queue weigh most there) and at 4 KiB (each
// engine thread's current stream is found without the queue); the conversion at most the
// third.
constexpr double kMaxLargeReadRatio = 3.0;
constexpr double kMaxSmallReadRatio = 4.0;
constexpr double kMaxConversionRatio = 8.0;

QString g_file;

void plainReads(qint64 chunk)
{
    std::vector<std::thread> threads;
    for (int s = 0; s < kStreams; ++s) {
        threads.emplace_back([chunk] {
            QFile file(g_file);
            if (!file.open(QIODevice::ReadOnly))
                return;
            QByteArray buffer(chunk, Qt::Uninitialized);
            while (file.read(buffer.data(), chunk) > 0) {
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
}

void callbackReads(qint64 chunk)
{
    const KVPPCEngine::RegisteredCallbacks callbacks = KVPPCEngine::registeredCallbacks();
    std::vector<std::thread> threads;
    for (int s = 0; s < kStreams; ++s) {
        threads.emplace_back([chunk, &callbacks] {
            const char *opened = callbacks.transferOpenStream(g_file.toUtf8().constData());
            if (!opened)
                return;
            const QByteArray key(opened);
            QByteArray buffer(chunk, Qt::Uninitialized);
            while (callbacks.transferReadStream(key.constData(), buffer.data(), static_cast<uint64_t>(chunk)) > 0) {
            }
            callbacks.transferCloseStream(key.constData());
        });
    }
    for (std::thread &thread : threads)
        thread.join();
}

void BM_PlainRead(benchmark::State &state)
{
    for (auto _ : state)
        plainReads(state.range(0));
    state.SetBytesProcessed(state.iterations() * kStreams * kFileBytes);
}
BENCHMARK(BM_PlainRead)->Arg(4096)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CallbackRead(benchmark::State &state)
{
    for (auto _ : state)
        callbackReads(state.range(0));
    state.SetBytesProcessed(state.iterations() * kStreams * kFileBytes);
}
BENCHMARK(BM_CallbackRead)->Arg(4096)->Arg(1024 * 1024)->Unit(benchmark::kMillisecond)->UseRealTime();

const QVariantList &taskList()
{
    static const QVariantList list = [] {
        QVariantList tasks;
        for (int i = 0; i < kTasks; ++i) {
            tasks.append(QVariantMap{
                {QStringLiteral("taskType"), 1},
                {QStringLiteral("taskStatus"), 1},
                {QStringLiteral("title"), QStringLiteral("IMG_%1.JPG").arg(i)},
                {QStringLiteral("startTime"), Q_INT64_C(1700000000000) + i},
                {QStringLiteral("add_time"), Q_INT64_C(1700000000000)},
                {QStringLiteral("taskId"), i},
                {QStringLiteral("userId"), QStringLiteral("1001")},
                {QStringLiteral("deviceId"), QStringLiteral("SIMBOX0001")},
                {QStringLiteral("srcPath"), QStringLiteral("/home/u/Pictures/IMG_%1.JPG").arg(i)},
                {QStringLiteral("desPath"), QStringLiteral("/photos/2026")},
                {QStringLiteral("completed_bytes"), i * 1000},
                {QStringLiteral("total_bytes"), 4000000},
                {QStringLiteral("speed"), 100000},
            });
        }
        return tasks;
    }();
    return list;
}

// The baseline: the values read out of every dictionary into a plain record.
void BM_PlainTaskCopy(benchmark::State &state)
{
    struct Plain
    {
        qint64 taskId;
        qint64 status;
        QString srcPath;
        QString desPath;
        qint64 bytes;
    };
    for (auto _ : state) {
        std::vector<Plain> plain;
        plain.reserve(kTasks);
        for (const QVariant &entry : taskList()) {
            const QVariantMap map = entry.toMap();
            plain.push_back({map.value(QStringLiteral("taskId")).toLongLong(),
                             map.value(QStringLiteral("taskStatus")).toLongLong(),
                             map.value(QStringLiteral("srcPath")).toString(),
                             map.value(QStringLiteral("desPath")).toString(),
                             map.value(QStringLiteral("completed_bytes")).toLongLong()});
        }
        benchmark::DoNotOptimize(plain.data());
    }
}
BENCHMARK(BM_PlainTaskCopy)->Unit(benchmark::kMillisecond);

void BM_TaskListConversion(benchmark::State &state)
{
    for (auto _ : state) {
        QList<KVTransmitTaskModelPtr> tasks;
        tasks.reserve(kTasks);
        for (const QVariant &entry : taskList())
            tasks.append(KVConnectImplementation::transmitDicToTaskModel(entry.toMap()));
        benchmark::DoNotOptimize(tasks.data());
    }
}
BENCHMARK(BM_TaskListConversion)->Unit(benchmark::kMillisecond);

// The stream file in a scratch home and the adapter serving it through the simulated engine.
struct Served : kv::bench::Session
{
    ~Served() override { KVPPCEngine::install(nullptr); }
    QTemporaryDir home;
    std::shared_ptr<kv::sim::SimPeerEngine> engine;
    std::shared_ptr<KVConnectImplementation> adapter;
};

std::unique_ptr<kv::bench::Session> prepare()
{
    auto served = std::make_unique<Served>();
    const QTemporaryDir &home = served->home;
    kv::Folders::setRoot(home.path());
    KVSDKTools::setFreeDiskSpaceProvider([] { return qint64(1) << 40; });
    kv::SystemLog::setSink([](const QString &) {});

    g_file = home.filePath(QStringLiteral("stream.bin"));
    {
        QFile file(g_file);
        if (!file.open(QIODevice::WriteOnly))
            return nullptr;
        const QByteArray block(1024 * 1024, 's');
        for (qint64 written = 0; written < kFileBytes; written += block.size())
            file.write(block);
    }

    // The adapter registers its stream callbacks as the transfer server starts.
    served->engine = std::make_shared<kv::sim::SimPeerEngine>();
    served->engine->scriptCode(QStringLiteral("ppcInitHttpServerWithPort"), 0);
    KVPPCEngine::install(served->engine);
    KVSDKTools::singleDeviceManager()->setIsSupportUploadDownload_networkApi(true);
    served->adapter = KVConnectImplementation::create();
    KVRequestInfo start;
    start.parameterDic = {{QStringLiteral("dbPath"), home.filePath(QStringLiteral("db"))},
                          {QStringLiteral("username"), QStringLiteral("bench")}};
    if (served->adapter->startTransmitModule(start)->responseCode != 0)
        return nullptr;
    const QString chosen = g_file;
    served->adapter->setFilePermissionWithOpen([chosen](const QString &path) { return path == chosen; }, nullptr, nullptr);
    return served;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.key = RatioReporter::Key::FullName,
            .prepare = prepare,
            .targets = {{.ratios = {{"BM_CallbackRead/4096/real_time", "BM_PlainRead/4096/real_time", kMaxSmallReadRatio},
                                    {"BM_CallbackRead/1048576/real_time", "BM_PlainRead/1048576/real_time", kMaxLargeReadRatio}},
                         .print =
                             [](const auto &ratio) {
                                 std::printf("\n%d streams reading %lld bytes each: through the callbacks %.2f x plain reads at 4 KiB "
                                             "(target <= %.1f), %.2f x at 1 MiB (target <= %.1f)\n",
                                             kStreams, static_cast<long long>(kFileBytes), *ratio[0], kMaxSmallReadRatio, *ratio[1],
                                             kMaxLargeReadRatio);
                             }},
                        {.ratios = {{"BM_TaskListConversion", "BM_PlainTaskCopy", kMaxConversionRatio}},
                         .print = [](const auto &ratio) {
                             std::printf("%d-task list: conversion to task records costs %.2f x copying the values (target <= %.1f)\n",
                                         kTasks, *ratio[0], kMaxConversionRatio);
                         }}}};
}
