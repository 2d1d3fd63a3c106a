// What showing the video costs, stated against the engine's own work in the same run.
//
// A 1920 x 1080 clip at 30 pictures a second (Motion JPEG, a bar sweeping over four colours)
// plays to its end in a shown 960 x 540 window on the X display, its pictures handed over by
// the engine and painted by the window (scaled smoothly, letter-boxed).
//
// Targets:
// - at least kMinShownShare of the pictures the engine decodes are painted (a GUI thread
//   that falls behind drops pictures instead of queueing them, so this is where lateness
//   shows);
// - showing a picture (its hand-over and its paint) costs at most kMaxShowRatio times what
//   the process spends on everything else while the clip plays (reading, decoding and
//   converting it into the handed-over buffer), both as time spent on the process's threads
//   in the same run.

#include "bench/BenchMain.h"
#include "platform/media/LibVlc.h"
#include "platform/media/VideoFrameSink.h"
#include "platform/media/VideoFrameView.h"
#include "platform/media/VlcMediaPlayer.h"
#include "tests/support/gui/TestMedia.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>
#include <QWindow>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <ctime>

namespace {

constexpr double kMinShownShare = 0.95;
constexpr double kMaxShowRatio = 0.25;

qint64 processCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

QString clip()
{
    static const QString path = kv::test::TestMedia::shared().movingClip1080();
    return path;
}

void BM_PlayInWindow(benchmark::State &state)
{
    for (auto _ : state) {
        QWidget window;
        window.setWindowTitle(QStringLiteral("playback bench"));
        window.setGeometry(40, 40, 960, 540);
        window.show();
        QElapsedTimer wait;
        wait.start();
        while (!window.windowHandle() || !window.windowHandle()->isExposed()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (wait.elapsed() > 5000)
                break;
        }
        kv::VlcMediaPlayer player(&window);
        // Shared with the observer: the stop's report arrives after this run has ended.
        auto endSeen = std::make_shared<bool>(false);
        player.reports().addStateObserver([endSeen](const kv::MediaPlayerStateReport &report) {
            *endSeen = *endSeen || report.state == kv::MediaPlayerState::Error
                || (report.state == kv::MediaPlayerState::Paused && !report.userPause);
        });
        const bool &ended = *endSeen;
        player.setMedia(QUrl::fromLocalFile(clip()), {QStringLiteral(":file-caching=300")});
        const qint64 cpuBefore = processCpuNs();
        QElapsedTimer wall;
        wall.start();
        player.play();
        // A hang guard only: the clip lasts three seconds.
        while (!ended && wall.elapsed() < 30000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        const qint64 cpu = processCpuNs() - cpuBefore;
        const kv::VlcMediaPlayer::PictureCounts engine = player.pictureCounts();
        const kv::VideoFrameSink::Counts handed = player.frameSink()->counts();
        const quint64 painted = player.frameView()->framesPainted();
        const qint64 show = handed.handOverNs + player.frameView()->paintNs();
        state.SetIterationTime(double(wall.nsecsElapsed()) / 1e9);
        player.stop();
        // The pictures decoded for showing: every one the engine handed over (counted exactly
        // at the hand-over) and every one its output lost on the way (its own count; its
        // decoder and display counters are updated only now and then and count other work).
        const qint64 decoded = qint64(handed.delivered) + engine.lost;
        if (!ended || decoded <= 0) {
            state.SkipWithError("the clip did not play to its end");
            return;
        }
        state.counters["decoded"] = double(decoded);
        state.counters["lost"] = double(engine.lost);
        state.counters["handed_over"] = double(handed.delivered);
        state.counters["painted"] = double(painted);
        state.counters["missed_share"] = 1.0 - double(painted) / double(decoded);
        state.counters["show_per_engine"] = double(show) / double(std::max<qint64>(1, cpu - show));
        state.counters["show_ms_per_frame"] = double(show) / 1e6 / double(std::max<quint64>(1, painted));
    }
}
BENCHMARK(BM_PlayInWindow)->Iterations(kv::bench::iterations(1))->Repetitions(kv::bench::repetitions(3))->ReportAggregatesOnly(false)->UseManualTime()->Unit(benchmark::kMillisecond);

struct Prepared : kv::bench::Session
{
};

std::unique_ptr<kv::bench::Session> prepare()
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::fprintf(stderr, "the playback benchmark shows a window: run it on an X display (QT_QPA_PLATFORM=xcb)\n");
        return nullptr;
    }
    kv::LibVlc::setSharedArguments({QStringLiteral("--aout=dummy")});
    if (QFileInfo(clip()).size() <= 0) {
        std::fprintf(stderr, "no 1080p clip\n");
        return nullptr;
    }
    return std::make_unique<Prepared>();
}

} // namespace

kv::bench::Suite kv::bench::suite()
{
    return {.widgets = true,
            .prepare = prepare,
            .targets = {{.ratios = {{.numerator = "BM_PlayInWindow", .max = 1.0 - kMinShownShare, .counter = "missed_share"},
                                    {.numerator = "BM_PlayInWindow", .max = kMaxShowRatio, .counter = "show_per_engine"},
                                    {.numerator = "BM_PlayInWindow", .counter = "show_ms_per_frame"}},
                         .print = [](const auto &value) {
                             std::printf("a 1080p 30 fps clip in a window: %.1f %% of the decoded pictures painted "
                                         "(target >= %.0f %%)\n",
                                         100.0 * (1.0 - *value[0]), 100.0 * kMinShownShare);
                             std::printf("showing a picture (hand-over and paint, %.2f ms) costs %.3f x the engine's "
                                         "reading, decoding and converting it (target <= %.2f)\n",
                                         *value[2], *value[1], kMaxShowRatio);
                         }}}};
}
