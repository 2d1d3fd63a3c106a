// What showing a large photo costs the GUI thread, stated as a ratio to decoding it on the
// worker in the same run, so a slow or busy machine does not decide the outcome.
//
// Target: for a 6000 x 4000 JPEG of this computer, the GUI thread's share (preparing the
// page, storing the decoded result, fitting the layers and painting the page) costs at most
// kMaxRatio times the worker's decode. The GUI thread must never decode, convert or scale
// the full-size picture: it paints from the raster the worker made.

#include "bench/BenchPictures.h"
#include "bench/BenchMain.h"
#include "media/photo/XXOnePageViewController.h"
#include "media/photo/XXPhotoDecoder.h"
#include "media/photo/XXPhotoDownloader.h"
#include "media/photo/XXPhotoFileManager.h"
#include "media/photo/XXPhotoScrollView.h"
#include "platform/gui/WebImageDownloader.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr double kMaxRatio = 0.25;
const QSizeF kPage(1000, 800);

// A 6000 x 4000 photo-like JPEG: gradients and edges, so the decoder has real work.
const QByteArray &jpeg()
{
    static const QByteArray bytes = photoLikeJpeg(6000, 4000, 60);
    return bytes;
}

struct Scene
{
    QTemporaryDir dir;
    QString path;
    kv::media::XXPhotoFileManager fileManager;
    kv::WebImageDownloader webImageDownloader;
    kv::media::XXPhotoDownloader downloader{fileManager, webImageDownloader};
    kv::media::XXOnePageViewController page;

    Scene()
    {
        path = dir.filePath(QStringLiteral("big.jpg"));
        QFile file(path);
        if (file.open(QIODevice::WriteOnly))
            file.write(jpeg());
        page.setDownloader(&downloader);
        page.backingScaleFactor = [] { return 1.0; };
        page.view()->resize(kPage.toSize());
        page.view()->show();
        QCoreApplication::processEvents();
    }

    kv::media::XXFileModelPtr record() const
    {
        auto model = std::make_shared<kv::media::XXFileModel>();
        model->path = path;
        model->name = QStringLiteral("big.jpg");
        model->fileType = kv::media::kFileTypePhoto;
        model->locationType = 1;
        return model;
    }
};

Scene *scene = nullptr;

void BM_DecodeOnWorker(benchmark::State &state)
{
    for (auto _ : state) {
        const auto decoded = kv::media::XXPhotoDecoder::decode(jpeg(), kPage, 1.0);
        benchmark::DoNotOptimize(decoded.raster.width());
    }
}
BENCHMARK(BM_DecodeOnWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

// Only the time the GUI thread is awake counts: from each wake-up of its event loop to the
// next wait, plus the call that prepares the page and the paint after the picture came.
void BM_ShowOnGuiThread(benchmark::State &state)
{
    QAbstractEventDispatcher *dispatcher = QAbstractEventDispatcher::instance();
    QElapsedTimer clock;
    qint64 busy = 0;
    qint64 awakeSince = -1;
    QObject context;
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, &context, [&] { awakeSince = clock.nsecsElapsed(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, &context, [&] {
        if (awakeSince >= 0)
            busy += clock.nsecsElapsed() - awakeSince;
        awakeSince = -1;
    });
    for (auto _ : state) {
        clock.start();
        busy = 0;
        awakeSince = -1;
        QEventLoop loop;
        bool done = false;
        const qint64 before = clock.nsecsElapsed();
        scene->page.prepareLoadModel(scene->record(), [&](bool) {
            done = true;
            loop.quit();
        });
        busy += clock.nsecsElapsed() - before;
        if (!done)
            loop.exec();
        const qint64 paintStart = clock.nsecsElapsed();
        scene->page.view()->viewport()->repaint();
        busy += clock.nsecsElapsed() - paintStart;
        state.SetIterationTime(double(busy) / 1e9);
    }
}
BENCHMARK(BM_ShowOnGuiThread)->Unit(benchmark::kMillisecond)->UseManualTime();

} // namespace

namespace {

struct ShownScene : kv::bench::Session
{
    ShownScene() { scene = &made; }
    ~ShownScene() override { scene = nullptr; }
    Scene made;
};

std::unique_ptr<kv::bench::Session> prepare()
{
    auto shown = std::make_unique<ShownScene>();
    Scene &made = shown->made;
    // The page must really show the picture, so a fast but empty show cannot pass.
    QEventLoop loop;
    bool failed = true;
    made.page.prepareLoadModel(made.record(), [&](bool result) {
        failed = result;
        loop.quit();
    });
    loop.exec();
    if (failed || made.page.originImg().size() != QSize(6000, 4000)) {
        std::fprintf(stderr, "the page did not show the picture\n");
        return nullptr;
    }
    return shown;
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.widgets = true,
            .prepare = prepare,
            .targets = {{.ratios = {{"BM_ShowOnGuiThread", "BM_DecodeOnWorker", kMaxRatio}}, .print = [](const auto &ratio) {
                             std::printf("showing a 6000 x 4000 JPEG costs the GUI thread %.3f x its decode on the worker "
                                         "(target <= %.2f)\n",
                                         *ratio[0], kMaxRatio);
                         }}}};
}
