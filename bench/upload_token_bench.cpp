// A spent upload token through the box's transfer port, at the count and across the start that
// once let one land again:
//   - prepared (and checked, so a fast but wrong box cannot pass): kUploads uploads, each under
//     a token the box gave, half of them empty files, put in place; the user then writes every
//     file anew (kLater, 22 bytes), and every upload's finishing request is replayed, once in
//     the run that spent them (past the box's kMostSpent many times) and once after the box
//     started again on the same folders: each must be refused (409) and no byte of the user's
//     files may change. The counts are printed either way.
//   - measured: a replayed finishing request, refused, against a 10-byte download on the same
//     box (target: at most kMaxReplayRatio times as long): refusing costs no more than a cheap
//     call however much the box remembers.
// KV_BENCH_SHORTEST=1 runs each measurement once, with every upload and every check as in a
// full run.

#include "bench/BenchMain.h"
#include "sim/box/SimBox.h"
#include "sim/box/SimBoxUploadRegistry.h"
#include "sim/common/SimFileDigest.h"
#include "sim/transfer/SimBoxRoad.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int kUploads = 20000;
constexpr int kSenders = 4;
constexpr double kMaxReplayRatio = 3.0;
const QByteArray kLater = "the user's later file!";
const QByteArray kSmall = "0123456789";
const QString kKid = QStringLiteral("bench-kid");

using kv::sim::SimBoxRoad;
using kv::sim::SimFileDigest;

struct Upload
{
    QString path;
    QString token;
    QByteArray content;
};

struct Bench : kv::bench::Session
{
    QTemporaryDir folder;
    std::unique_ptr<kv::sim::SimBox> box;
    std::vector<Upload> uploads;
};

Bench *g_bench = nullptr;

SimBoxRoad::Outcome exchange(const QByteArray &method, const QString &route, const QString &boxPath, const QString &query,
                             QByteArray *body, const QByteArray &head = {}, int *status = nullptr)
{
    const std::atomic<bool> cancel{false};
    SimBoxRoad road({QStringLiteral("127.0.0.1"), g_bench->box->privateProtocolPort(), kKid}, cancel);
    const SimBoxRoad::Outcome outcome = road.exchange(method, route, boxPath, query, body, head);
    if (status)
        *status = road.status();
    return outcome;
}

QByteArray proof(const QByteArray &content)
{
    return "Repr-Digest: " + SimFileDigest::field(SimFileDigest::of(content)) + "\r\n";
}

// The finishing request of `upload`: no body, at its end, with the digest of the whole file.
int finish(const Upload &upload)
{
    QByteArray answered;
    int status = 0;
    const QString size = QString::number(upload.content.size());
    exchange("PUT", QStringLiteral("/transfer/file"), upload.path,
             QStringLiteral("offset=%1&total=%1&token=%2").arg(size, upload.token), &answered, proof(upload.content),
             &status);
    return status;
}

// The bytes of `upload`, without the digest: they wait on the box for the finishing request.
bool send(const Upload &upload)
{
    if (upload.content.isEmpty())
        return true;
    const std::atomic<bool> cancel{false};
    SimBoxRoad road({QStringLiteral("127.0.0.1"), g_bench->box->privateProtocolPort(), kKid}, cancel);
    qint64 at = 0;
    const auto source = [&](char *buffer, qint64 length) {
        const qint64 count = std::min<qint64>(length, upload.content.size() - at);
        std::memcpy(buffer, upload.content.constData() + at, size_t(count));
        at += count;
        return count;
    };
    return road.upload(upload.path, 0, upload.content.size(), source, QStringLiteral("token=") + upload.token)
           == SimBoxRoad::Outcome::Done;
}

// Runs `each` over every upload on kSenders threads; the count of those it held for.
template <typename Each>
int overAll(Each &&each)
{
    std::atomic<int> held{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kSenders; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = size_t(t); i < g_bench->uploads.size(); i += kSenders)
                held += each(g_bench->uploads[i]) ? 1 : 0;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    return held.load();
}

bool startBox(const QString &storage)
{
    g_bench->box = std::make_unique<kv::sim::SimBox>(storage);
    if (!g_bench->box->start())
        return false;
    g_bench->box->setSourceToken(kKid);
    return true;
}

// The user writes every file anew, every finishing request is replayed: true when each was
// refused and every file holds the user's bytes after.
bool replayAll(const char *when)
{
    const QString root = g_bench->box->storageRoot();
    const int written = overAll([&](const Upload &upload) {
        QFile file(root + upload.path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(kLater) == kLater.size();
    });
    QElapsedTimer timer;
    timer.start();
    std::atomic<int> landed{0};
    const int refused = overAll([&](const Upload &upload) {
        const int status = finish(upload);
        landed += status == 200 ? 1 : 0;
        return status == 409;
    });
    const double seconds = double(timer.elapsed()) / 1000;
    const int kept = overAll([&](const Upload &upload) {
        QFile file(root + upload.path);
        return file.open(QIODevice::ReadOnly) && file.readAll() == kLater;
    });
    const int count = int(g_bench->uploads.size());
    std::printf("%s: %d of %d replayed finishing requests refused (409), %d answered 200; %d of %d files still hold the "
                "user's %lld bytes (%.1f s)\n",
                when, refused, count, landed.load(), kept, count, static_cast<long long>(kLater.size()), seconds);
    return written == count && refused == count && kept == count;
}

std::unique_ptr<kv::bench::Session> prepare()
{
    auto bench = std::make_unique<Bench>();
    g_bench = bench.get();
    const QString storage = bench->folder.filePath(QStringLiteral("storage"));
    if (!bench->folder.isValid() || !startBox(storage) || !QDir().mkpath(bench->box->storageRoot() + QStringLiteral("/up"))) {
        std::fprintf(stderr, "the box did not start\n");
        return nullptr;
    }
    QFile small(bench->box->storageRoot() + QStringLiteral("/small.bin"));
    if (!small.open(QIODevice::WriteOnly) || small.write(kSmall) != kSmall.size()) {
        std::fprintf(stderr, "the box's file could not be written\n");
        return nullptr;
    }
    small.close();
    bench->uploads.resize(kUploads);
    for (int i = 0; i < kUploads; ++i) {
        Upload &upload = bench->uploads[size_t(i)];
        upload.path = QStringLiteral("/up/%1.bin").arg(i);
        upload.content = i % 2 == 0 ? QByteArray() : QByteArray::number(i);
    }
    QElapsedTimer timer;
    timer.start();
    const int placed = overAll([](Upload &upload) {
        QByteArray given;
        if (exchange("POST", QStringLiteral("/transfer/token"), upload.path, {}, &given) != SimBoxRoad::Outcome::Done)
            return false;
        upload.token = QString::fromLatin1(given.trimmed());
        return send(upload) && finish(upload) == 200;
    });
    std::printf("%d of %d uploads under tokens the box gave put in place (%.1f s; the box remembers %lld spent at "
                "most)\n",
                placed, kUploads, double(timer.elapsed()) / 1000,
                static_cast<long long>(kv::sim::SimBoxUploadRegistry::kMostSpent));
    bool held = placed == kUploads;
    held = replayAll("in the run that spent them") && held;
    g_bench->box.reset();
    if (!startBox(storage)) {
        std::fprintf(stderr, "the box did not start again\n");
        return nullptr;
    }
    held = replayAll("after the box started again") && held;
    if (!held) {
        std::fprintf(stderr, "a spent upload token was taken again, or the uploads did not land\n");
        return nullptr;
    }
    return bench;
}

void BM_CheapDownload(benchmark::State &state)
{
    for (auto _ : state) {
        QByteArray body;
        if (exchange("GET", QStringLiteral("/transfer/file"), QStringLiteral("/small.bin"), {}, &body)
                != SimBoxRoad::Outcome::Done
            || body != kSmall) {
            state.SkipWithError("the small download did not land whole");
            return;
        }
    }
}
BENCHMARK(BM_CheapDownload)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

void BM_SpentReplayRefused(benchmark::State &state)
{
    size_t next = 0;
    for (auto _ : state) {
        const Upload &upload = g_bench->uploads[next++ % g_bench->uploads.size()];
        if (finish(upload) != 409) {
            state.SkipWithError("a replayed finishing request was not refused");
            return;
        }
    }
}
BENCHMARK(BM_SpentReplayRefused)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(kv::bench::minTime(1.0));

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.prepare = prepare,
            .targets = {
                {.ratios = {{"BM_SpentReplayRefused", "BM_CheapDownload", kMaxReplayRatio}},
                 .print =
                     [](const auto &ratio) {
                         std::printf("a spent token's replay refused, after %d uploads and a start: %.2f x a 10-byte "
                                     "download (target <= %.1f)\n",
                                     kUploads, *ratio[0], kMaxReplayRatio);
                     }},
            }};
}
