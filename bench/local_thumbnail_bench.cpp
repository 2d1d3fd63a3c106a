// Costs of the facade's local thumbnails, each stated as a ratio to a plain operation measured
// in the same run, so a slow or busy machine does not decide the outcome:
// - a cold picture: a 6000 x 4000 JPEG brought under 100 KiB costs at most kMaxPictureRatio
//   times one decode of it (the shrink passes after the first work on small pictures);
// - a cold video frame: a frame a third into a 1920 x 1080 clip costs at most kMaxFrameRatio
//   times opening the clip with the media player and stopping it once it reports playing (the
//   player says so before it decodes anything; the frame needs the length read, a seek, the
//   pictures from the key frame before it decoded and one scaled and encoded), the two timed
//   in turns, each at its best round;
// - a warm hit: answering from the cache costs at most kMaxHitRatio times reading the cache
//   file with plain file reads (besides the read, a look at the source file and one at the
//   entry's record, whose contents are kept in memory once it has settled; no decoding).

#include "app/webapi/KVApiTools.h"
#include "bench/BenchMain.h"
#include "bench/Interleaved.h"
#include "media/common/PictureCacheEntry.h"
#include "platform/media/LibVlc.h"
#include "platform/media/MediaPlayer.h"
#include "platform/media/VideoFrameGrabber.h"
#include "sdk/core/KVSDKTools.h"
#include "tests/support/gui/TestMedia.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr double kMaxPictureRatio = 3.0;
constexpr double kMaxFrameRatio = 15.0;
constexpr double kMaxHitRatio = 1.5;

struct Scratch
{
    QTemporaryDir dir;
    QString small = dir.path() + QStringLiteral("/korvi.small.image");
    QString photo = dir.path() + QStringLiteral("/photo.jpg");
    QString clip = dir.path() + QStringLiteral("/clip1080.mp4");
    QString warm = dir.path() + QStringLiteral("/warm.jpg");
};

Scratch &scratch()
{
    static Scratch s;
    return s;
}

KVApiTools &tools()
{
    static KVApiTools facade([] {
        KVApiTools::ShellServices shell;
        shell.smallImageCacheFolderPath = [] { return scratch().small; };
        shell.accessFileWithFilePaths = [](const QStringList &, bool) { return true; };
        shell.stopFileAccessWithFilePaths = [](const QStringList &, bool) {};
        shell.imageNamed = [](const QString &) { return QImage(); };
        return shell;
    }());
    return facade;
}

// A 6000 x 4000 photo-like JPEG: gradients and edges, so the decoder has real work.
QByteArray bigJpeg()
{
    QImage image(6000, 4000, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 6000, 4000);
    sky.setColorAt(0, QColor(30, 90, 200));
    sky.setColorAt(1, QColor(240, 200, 120));
    painter.fillRect(image.rect(), sky);
    for (int i = 0; i < 60; ++i) {
        painter.setBrush(QColor::fromHsv((i * 37) % 360, 180, 200));
        painter.drawEllipse(QPoint((i * 997) % 6000, (i * 613) % 4000), 150 + i * 7, 90 + i * 5);
    }
    painter.end();
    QByteArray out;
    QBuffer buffer(&out);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 90);
    return out;
}

QString cacheOf(const QString &path)
{
    return scratch().small + u'/' + KVSDKTools::md5ForString(path);
}

void BM_DecodeBigJpeg(benchmark::State &state)
{
    for (auto _ : state) {
        QImageReader reader(scratch().photo);
        QImage image = reader.read();
        benchmark::DoNotOptimize(image.constBits());
    }
}
BENCHMARK(BM_DecodeBigJpeg)->Unit(benchmark::kMillisecond)->Iterations(kv::bench::iterations(5));

void BM_ColdBigJpeg(benchmark::State &state)
{
    for (auto _ : state) {
        state.PauseTiming();
        QFile::remove(cacheOf(scratch().photo));
        state.ResumeTiming();
        QByteArray bytes = tools().acquireLocalFileThumbImgWithPath(scratch().photo, true);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_ColdBigJpeg)->Unit(benchmark::kMillisecond)->Iterations(kv::bench::iterations(5));

// Opening the clip with the media player and stopping it once it reports playing, as the
// windows see it (the player says so before it decodes anything).
void openAndStopClip()
{
    std::unique_ptr<kv::MediaPlayer> player = kv::MediaPlayer::create(nullptr);
    bool playing = false;
    player->reports().addStateObserver([&](const kv::MediaPlayerStateReport &report) {
        playing = playing || report.state == kv::MediaPlayerState::Playing;
    });
    player->setMedia(kv::MediaPlayer::mediaUrl(scratch().clip, false));
    player->setVolume(0);
    player->play();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!playing && std::chrono::steady_clock::now() < until) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        QThread::usleep(200);
    }
    player->stop();
    QCoreApplication::processEvents();
}

// A still (100 ms and more) and the opening it is measured against (5 to 20 ms) each start a
// dozen of the engine's threads, so on a busy machine either one's time says mostly how soon
// those threads got a core. Timed one after the other, each over its own stretch, a quiet
// tenth of a second for the opening beside a busy half second for the stills read 20 x where
// the work is 13 x: they are timed in turns, one of each a round, each at its best round.
constexpr int kFrameRounds = 10;

void BM_ColdClipFrameAgainstOpening(benchmark::State &state)
{
    const auto frame = [] {
        QFile::remove(cacheOf(scratch().clip));
        QByteArray bytes = tools().acquireLocalFileThumbImgWithPath(scratch().clip, true);
        benchmark::DoNotOptimize(bytes.data());
    };
    for (auto _ : state) {
        const kv::bench::BestTimes best =
            kv::bench::interleaved(kv::bench::shortest() ? 1 : kFrameRounds, 1, frame, openAndStopClip);
        state.counters["frame_ms"] = best.first * 1e3;
        state.counters["open_ms"] = best.second * 1e3;
        state.counters["ratio"] = best.first / best.second;
    }
}
BENCHMARK(BM_ColdClipFrameAgainstOpening)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ParseClip(benchmark::State &state)
{
    for (auto _ : state) {
        kv::VideoFrameGrabber grabber;
        benchmark::DoNotOptimize(grabber.lengthOf(scratch().clip));
    }
}
BENCHMARK(BM_ParseClip)->Unit(benchmark::kMillisecond)->Iterations(kv::bench::iterations(5));

// A hit and the read it is measured against take microseconds: they are timed in turns, in
// batches, each at its best of many rounds (bench/Interleaved.h), a few tenths of a second in
// all, short enough to take the same measure in the shortest run.
constexpr int kHitRounds = 300;
constexpr int kHitCalls = 20;

void BM_WarmHitAgainstRead(benchmark::State &state)
{
    const QString path = cacheOf(scratch().warm);
    const auto read = [&path] {
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        QByteArray bytes = file.readAll();
        benchmark::DoNotOptimize(bytes.data());
    };
    const auto hit = [] {
        QByteArray bytes = tools().acquireLocalFileThumbImgWithPath(scratch().warm, true);
        benchmark::DoNotOptimize(bytes.data());
    };
    for (auto _ : state) {
        const kv::bench::BestTimes best = kv::bench::interleaved(kHitRounds, kHitCalls, hit, read);
        state.counters["hit_us"] = best.first * 1e6;
        state.counters["read_us"] = best.second * 1e6;
        state.counters["ratio"] = best.first / best.second;
    }
}
BENCHMARK(BM_WarmHitAgainstRead)->Unit(benchmark::kMillisecond)->Iterations(1);

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

std::unique_ptr<kv::bench::Session> prepare()
{
    kv::LibVlc::setSharedArguments({QStringLiteral("--aout=dummy"), QStringLiteral("--vout=dummy")});
    Scratch &s = scratch();
    QDir().mkpath(s.small);
    const QByteArray photo = bigJpeg();
    if (!writeFile(s.photo, photo) || !QFile::copy(kv::test::TestMedia::shared().clip1080(), s.clip)
        || !writeFile(s.warm, QByteArrayLiteral("only its cache entry is read"))) {
        std::fprintf(stderr, "cannot write the benchmark's media\n");
        return nullptr;
    }
    // Each path is checked once, so a fast but wrong answer cannot pass.
    const QByteArray thumb = tools().acquireLocalFileThumbImgWithPath(s.photo, true);
    const QByteArray frame = tools().acquireLocalFileThumbImgWithPath(s.clip, true);
    if (thumb.isEmpty() || thumb.size() > KVApiTools::kThumbImgSizeLimit || QImage::fromData(frame).size() != QSize(400, 400)) {
        std::fprintf(stderr, "the facade made no thumbnail of the photo (%lld bytes) or no frame of the clip\n",
                     static_cast<long long>(thumb.size()));
        return nullptr;
    }
    // The cache entry with its record of the file it was made of, as the facade keeps them.
    using kv::media::PictureCacheEntry;
    if (!PictureCacheEntry::write(cacheOf(s.warm), thumb, PictureCacheEntry::sourceOfLocalFile(s.warm))
        || tools().acquireLocalFileThumbImgWithPath(s.warm, true) != thumb) {
        std::fprintf(stderr, "the warm entry was not answered from the cache\n");
        return nullptr;
    }
    // A warm entry is one written a while ago: a record changed lately is read from its file
    // at every hit until it has settled.
    QThread::msleep(PictureCacheEntry::kSettledRecordAgeMs + 100);
    if (tools().acquireLocalFileThumbImgWithPath(s.warm, true) != thumb) {
        std::fprintf(stderr, "the settled warm entry was not answered from the cache\n");
        return nullptr;
    }
    return std::make_unique<kv::bench::Session>();
}

kv::bench::Target target(const char *what, const char *measured, const char *base, double max)
{
    return {.ratios = {{measured, base, max}}, .print = [what, max](const auto &ratio) {
                std::printf("%s costs %.3f x its baseline (target <= %.1f)\n", what, *ratio[0], max);
            }};
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    // The frame grabber's player needs a GUI application object.
    return {.widgets = true,
            .prepare = prepare,
            .targets = {target("a cold 6000 x 4000 JPEG thumbnail", "BM_ColdBigJpeg", "BM_DecodeBigJpeg", kMaxPictureRatio),
                        {.ratios = {{.numerator = "BM_ColdClipFrameAgainstOpening", .max = kMaxFrameRatio, .counter = "ratio"},
                                    {.numerator = "BM_ColdClipFrameAgainstOpening", .counter = "frame_ms"},
                                    {.numerator = "BM_ColdClipFrameAgainstOpening", .counter = "open_ms"}},
                         .print = [](const auto &ratio) {
                             std::printf("a cold 1920 x 1080 video frame costs %.3f x its baseline (target <= %.1f; best of "
                                         "each, timed in turns: %.1f ms a frame, %.1f ms opening and stopping)\n",
                                         *ratio[0], kMaxFrameRatio, *ratio[1], *ratio[2]);
                         }},
                        {.ratios = {{.numerator = "BM_WarmHitAgainstRead", .max = kMaxHitRatio, .counter = "ratio"},
                                    {.numerator = "BM_WarmHitAgainstRead", .counter = "hit_us"},
                                    {.numerator = "BM_WarmHitAgainstRead", .counter = "read_us"}},
                         .print = [](const auto &ratio) {
                             std::printf("a warm cache hit costs %.3f x its baseline (target <= %.1f; best of each, timed in "
                                         "turns: %.1f us a hit, %.1f us a read)\n",
                                         *ratio[0], kMaxHitRatio, *ratio[1], *ratio[2]);
                         }}}};
}
