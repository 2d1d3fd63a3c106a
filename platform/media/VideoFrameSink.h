#pragma once

#include <QImage>
#include <QObject>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace kv {

// Where the media engine draws decoded pictures for a Qt widget to paint. The engine's video
// thread asks for a buffer (lock), draws into it and hands it over (display); the GUI thread
// takes the newest one (take). Nothing is copied on the way: the engine converts straight into
// a buffer the widget later paints from, and the widget's picture holds that buffer until it
// lets go of it. The engine never waits for the GUI thread: a picture the GUI thread has not
// taken by the time the next one is handed over is dropped, never queued, and the GUI thread
// is told only once per batch of hand-overs.
//
// The engine side (setup, lock, display, cleanup) runs on the engine's threads, the rest on any
// thread; the counters may be read anywhere.
class VideoFrameSink
{
public:
    struct Counts
    {
        quint64 delivered = 0; // pictures the engine handed over
        quint64 taken = 0; // of those, taken by the GUI thread
        quint64 dropped = 0; // of those, replaced by a newer one before they were taken
        qint64 handOverNs = 0; // processor time spent in lock, display and take
    };

    VideoFrameSink();
    ~VideoFrameSink();
    VideoFrameSink(const VideoFrameSink &) = delete;
    VideoFrameSink &operator=(const VideoFrameSink &) = delete;

    // The engine's callbacks; `opaque` is the sink.
    static unsigned setupCallback(void **opaque, char *chroma, unsigned *width, unsigned *height, unsigned *pitches,
                                  unsigned *lines);
    static void cleanupCallback(void *opaque);
    static void *lockCallback(void *opaque, void **planes);
    static void unlockCallback(void *opaque, void *picture, void *const *planes);
    static void displayCallback(void *opaque, void *picture);

    // The engine side, callable directly (the callbacks above forward here).
    unsigned setup(char *chroma, unsigned *width, unsigned *height, unsigned *pitches, unsigned *lines);
    void *lock(void **planes);
    void display(void *picture);

    // The size the picture is shown at (its visible area, the sample aspect applied), asked on
    // the engine's thread when it sets the format up: the engine's own sizes can include the
    // decoder's padding rows. Empty answers leave the engine's size.
    void setDisplaySize(std::function<QSize()> displaySize) { m_displaySize = std::move(displaySize); }

    // Told on its own thread that a picture waits: `onFrame` runs as a queued call on
    // `receiver`, at most once until the next take(). A null receiver tells nobody.
    void setReceiver(QObject *receiver, std::function<void()> onFrame);
    // The newest picture handed over since the last take, or a null image. The image shares
    // the engine's buffer, which returns to the engine once every copy of the image is gone.
    QImage take();

    Counts counts() const;
    // The largest picture asked for: bigger media are scaled down by the engine, aspect kept.
    static constexpr int kMaxWidth = 3840;
    static constexpr int kMaxHeight = 2160;

    // The buffers; shared with the pictures still shown, so it outlives the sink while any is.
    struct Pool;

private:
    std::shared_ptr<Pool> m_pool;
    std::function<QSize()> m_displaySize;

    std::mutex m_receiverMutex;
    // Raw: the receiver clears itself here (under the mutex) before it goes.
    QObject *m_receiver = nullptr;
    std::function<void()> m_onFrame;
    std::atomic<bool> m_told{false};
};

} // namespace kv
