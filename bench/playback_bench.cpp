// What showing the video costs, stated against the engine's own work in the same run.
//
// A 1920 x 1080 clip at 30 pictures a second (Motion JPEG, a bar sweeping over four colours)
// plays to its end in a shown 960 x 540 window on the X display, its pictures handed over by
// the engine and painted by the window (scaled smoothly, letter-boxed).
//
// Targets:
// - at least kMinShownShare of the pictures the engine decodes are painted (a GUI thread
//   that falls behind drops pictures instead of queueing them, so this is where lateness
//   shows), not counting those the window missed while its GUI thread was ready to run but
//   waited for a processor (the kernel's count of the thread's time on a run queue, read at
//   each paint of a new picture: a picture missed in a stretch counts as the scheduler's only
//   while the thread waited at least a picture's interval per such picture in that stretch).
//   On a busy machine that wait, not the window's work, is what stands between a picture and
//   its paint; both shares are printed;
// - showing a picture (its hand-over and its paint) costs at most kMaxShowRatio times what
//   the process spends on everything else while the clip plays (reading, decoding and
//   converting it into the handed-over buffer), both as processor time of the process's
//   threads in the same run (the hand-over and the paint on their own thread's clock: timed
//   by the wall clock, a paint the machine preempted read 8.8 ms a picture where it costs 0.4).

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

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>

#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr double kMinShownShare = 0.95;
constexpr double kMaxShowRatio = 0.25;
// The clip's pictures come 30 a second.
constexpr qint64 kPictureIntervalNs = 1'000'000'000 / 30;

qint64 processCpuNs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// The time a thread of this process waited on a run queue, ready to run, as the kernel counts it.
qint64 runQueueWaitNs(long tid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld/schedstat", tid);
    long long run = 0;
    long long wait = 0;
    if (std::FILE *file = std::fopen(path, "r")) {
        if (std::fscanf(file, "%lld %lld", &run, &wait) != 2)
            wait = 0;
        std::fclose(file);
    }
    return wait;
}

// Watches the window paint on the GUI thread. At each paint of a new picture it settles the
// stretch since the last one: every picture the engine handed over meanwhile but the one
// painted was missed, and of those, as many as whole picture intervals the GUI thread spent
// on a run queue in the stretch count as missed while it waited to be scheduled.
class PaintWatch : public QObject
{
public:
    PaintWatch(kv::VideoFrameView *view, qint64 intervalNs)
        : m_view(view)
        , m_intervalNs(intervalNs)
        , m_tid(::syscall(SYS_gettid))
    {
        m_lastWaitNs = runQueueWaitNs(m_tid);
        view->installEventFilter(this);
    }

    // Pictures missed while the GUI thread waited to be scheduled, and the time it waited.
    quint64 missedWaiting() const { return m_missedWaiting; }
    qint64 waitedNs() const { return m_waitedNs; }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == m_view && event->type() == QEvent::Paint)
            settle();
        return false;
    }

private:
    void settle()
    {
        const QImage frame = m_view->frame();
        if (frame.isNull() || frame.cacheKey() == m_lastKey || !m_view->sink())
            return;
        m_lastKey = frame.cacheKey();
        const quint64 delivered = m_view->sink()->counts().delivered;
        const qint64 waitNs = runQueueWaitNs(m_tid);
        const quint64 handed = delivered - m_lastDelivered;
        const quint64 missed = handed > 0 ? handed - 1 : 0;
        const qint64 waited = std::max<qint64>(0, waitNs - m_lastWaitNs);
        m_missedWaiting += std::min<quint64>(missed, quint64(waited / m_intervalNs));
        m_waitedNs += waited;
        m_lastDelivered = delivered;
        m_lastWaitNs = waitNs;
    }

    kv::VideoFrameView *m_view;
    qint64 m_intervalNs;
    long m_tid;
    qint64 m_lastKey = 0;
    quint64 m_lastDelivered = 0;
    qint64 m_lastWaitNs = 0;
    quint64 m_missedWaiting = 0;
    qint64 m_waitedNs = 0;
};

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
        PaintWatch watch(player.frameView(), kPictureIntervalNs);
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
        // Missed by the engine's output (late before it was handed over), by the GUI thread
        // (replaced before it was taken or painted), and of all those, the ones the window
        // missed while its thread waited to be scheduled.
        const qint64 missed = std::max<qint64>(0, decoded - qint64(painted));
        const qint64 missedWaiting = std::min<qint64>(missed, qint64(watch.missedWaiting()));
        state.counters["missed"] = double(missed);
        state.counters["missed_waiting"] = double(missedWaiting);
        state.counters["gui_waited_ms"] = double(watch.waitedNs()) / 1e6;
        state.counters["painted_share"] = double(painted) / double(decoded);
        state.counters["missed_share"] = double(missed - missedWaiting) / double(decoded);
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
                                    {.numerator = "BM_PlayInWindow", .counter = "show_ms_per_frame"},
                                    {.numerator = "BM_PlayInWindow", .counter = "painted_share"},
                                    {.numerator = "BM_PlayInWindow", .counter = "missed_waiting"},
                                    {.numerator = "BM_PlayInWindow", .counter = "gui_waited_ms"}},
                         .print = [](const auto &value) {
                             std::printf("a 1080p 30 fps clip in a window: %.1f %% of the decoded pictures painted or "
                                         "missed only while the GUI thread waited to be scheduled (target >= %.0f %%)\n",
                                         100.0 * (1.0 - *value[0]), 100.0 * kMinShownShare);
                             std::printf("  painted: %.1f %%; missed while the GUI thread waited on a run queue: %.0f "
                                         "pictures (it waited %.0f ms over the clip)\n",
                                         100.0 * *value[3], *value[4], *value[5]);
                             std::printf("showing a picture (hand-over and paint, %.2f ms) costs %.3f x the engine's "
                                         "reading, decoding and converting it (target <= %.2f)\n",
                                         *value[2], *value[1], kMaxShowRatio);
                         }}}};
}
