#include "platform/media/VideoFrameSink.h"

#include "platform/media/ThreadCpuTime.h"

#include <QMetaObject>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kv {

namespace {

constexpr unsigned kAlign = 32;
// One being drawn by the engine, one waiting, one shown (and one spare while the widget swaps
// its picture); more never help, since a waiting picture is dropped, not queued.
constexpr size_t kBuffers = 4;

unsigned alignUp(unsigned value)
{
    return (value + kAlign - 1) / kAlign * kAlign;
}

// What the hand-over cost the calling thread since `start` (its processor time).
qint64 nanosSince(qint64 start)
{
    return threadCpuNs() - start;
}

} // namespace

struct VideoFrameSink::Pool
{
    enum class State { Free, Drawing, Waiting, Shown };
    struct Buffer
    {
        uchar *bits = nullptr;
        State state = State::Free;
        quint64 format = 0; // the setup it was made for
        ~Buffer() { std::free(bits); }
    };

    std::mutex mutex;
    std::vector<std::unique_ptr<Buffer>> buffers;
    // What the engine draws when every buffer is taken: never handed over.
    std::unique_ptr<Buffer> scratch;
    Buffer *waiting = nullptr;
    quint64 format = 0;
    int width = 0;
    int height = 0;
    int pitch = 0;
    size_t bytes = 0;
    Counts counts;

    std::unique_ptr<Buffer> makeBuffer()
    {
        auto buffer = std::make_unique<Buffer>();
        buffer->bits = static_cast<uchar *>(std::aligned_alloc(kAlign, bytes));
        if (!buffer->bits)
            return nullptr;
        std::memset(buffer->bits, 0, bytes);
        buffer->format = format;
        return buffer;
    }

    // Caller holds the mutex. Buffers of an earlier format that are still shown stay until
    // the widget lets go of them.
    void reformat(int w, int h, int p, size_t b)
    {
        ++format;
        width = w;
        height = h;
        pitch = p;
        bytes = b;
        waiting = nullptr;
        std::erase_if(buffers, [](const std::unique_ptr<Buffer> &buffer) { return buffer->state != State::Shown; });
        for (size_t i = 0; i < kBuffers; ++i)
            if (auto buffer = makeBuffer())
                buffers.push_back(std::move(buffer));
        scratch = makeBuffer();
    }

    void release(Buffer *buffer)
    {
        std::lock_guard lock(mutex);
        if (buffer->format != format) {
            std::erase_if(buffers, [buffer](const std::unique_ptr<Buffer> &b) { return b.get() == buffer; });
            return;
        }
        buffer->state = State::Free;
    }
};

namespace {

// What an image taken by the widget holds: the pool (which outlives the sink while images
// remain) and the buffer to give back.
struct Lease
{
    std::shared_ptr<VideoFrameSink::Pool> pool;
    void *buffer;
};

} // namespace

VideoFrameSink::VideoFrameSink() : m_pool(std::make_shared<Pool>()) {}

VideoFrameSink::~VideoFrameSink() = default;

unsigned VideoFrameSink::setupCallback(void **opaque, char *chroma, unsigned *width, unsigned *height,
                                       unsigned *pitches, unsigned *lines)
{
    return static_cast<VideoFrameSink *>(*opaque)->setup(chroma, width, height, pitches, lines);
}

void VideoFrameSink::cleanupCallback(void *) {}

void *VideoFrameSink::lockCallback(void *opaque, void **planes)
{
    return static_cast<VideoFrameSink *>(opaque)->lock(planes);
}

void VideoFrameSink::unlockCallback(void *, void *, void *const *) {}

void VideoFrameSink::displayCallback(void *opaque, void *picture)
{
    static_cast<VideoFrameSink *>(opaque)->display(picture);
}

unsigned VideoFrameSink::setup(char *chroma, unsigned *width, unsigned *height, unsigned *pitches, unsigned *lines)
{
    unsigned w = *width;
    unsigned h = *height;
    if (w == 0 || h == 0)
        return 0;
    // The engine scales what it shows into the size asked for, so asking for the visible
    // size with its aspect leaves out padding rows and shows non-square pixels right.
    if (m_displaySize) {
        const QSize shown = m_displaySize();
        if (shown.width() > 0 && shown.height() > 0) {
            w = unsigned(shown.width());
            h = unsigned(shown.height());
        }
    }
    if (w > unsigned(kMaxWidth) || h > unsigned(kMaxHeight)) {
        const double scale = std::min(double(kMaxWidth) / w, double(kMaxHeight) / h);
        w = std::max(1u, unsigned(w * scale));
        h = std::max(1u, unsigned(h * scale));
    }
    // RV32 is 0x00RRGGBB in the machine's order: what QImage::Format_RGB32 holds.
    std::memcpy(chroma, "RV32", 4);
    *width = w;
    *height = h;
    const unsigned pitch = alignUp(w * 4);
    const unsigned rows = alignUp(h);
    pitches[0] = pitch;
    lines[0] = rows;
    std::lock_guard lock(m_pool->mutex);
    m_pool->reformat(int(w), int(h), int(pitch), size_t(pitch) * rows);
    return m_pool->scratch ? 1 : 0;
}

void *VideoFrameSink::lock(void **planes)
{
    const qint64 start = threadCpuNs();
    Pool &pool = *m_pool;
    std::lock_guard lock(pool.mutex);
    Pool::Buffer *chosen = nullptr;
    // A buffer the engine asked for before and never handed over was given up by it.
    for (auto &buffer : pool.buffers)
        if (buffer->format == pool.format && buffer->state == Pool::State::Drawing)
            buffer->state = Pool::State::Free;
    for (auto &buffer : pool.buffers) {
        if (buffer->format == pool.format && buffer->state == Pool::State::Free) {
            chosen = buffer.get();
            break;
        }
    }
    if (!chosen && pool.waiting) {
        // The GUI thread is late: the waiting picture is dropped for the new one.
        chosen = pool.waiting;
        pool.waiting = nullptr;
        ++pool.counts.dropped;
    }
    if (chosen)
        chosen->state = Pool::State::Drawing;
    else
        chosen = pool.scratch.get();
    planes[0] = chosen ? chosen->bits : nullptr;
    pool.counts.handOverNs += nanosSince(start);
    return chosen;
}

void VideoFrameSink::display(void *picture)
{
    const qint64 start = threadCpuNs();
    auto *buffer = static_cast<Pool::Buffer *>(picture);
    {
        Pool &pool = *m_pool;
        std::lock_guard lock(pool.mutex);
        if (!buffer || buffer == pool.scratch.get() || buffer->state != Pool::State::Drawing
            || buffer->format != pool.format) {
            ++pool.counts.delivered;
            ++pool.counts.dropped;
            pool.counts.handOverNs += nanosSince(start);
            return;
        }
        if (pool.waiting) {
            pool.waiting->state = Pool::State::Free;
            ++pool.counts.dropped;
        }
        buffer->state = Pool::State::Waiting;
        pool.waiting = buffer;
        ++pool.counts.delivered;
    }
    if (!m_told.exchange(true)) {
        std::lock_guard lock(m_receiverMutex);
        if (m_receiver && m_onFrame)
            QMetaObject::invokeMethod(m_receiver, m_onFrame, Qt::QueuedConnection);
        else
            m_told = false;
    }
    std::lock_guard lock(m_pool->mutex);
    m_pool->counts.handOverNs += nanosSince(start);
}

void VideoFrameSink::setReceiver(QObject *receiver, std::function<void()> onFrame)
{
    std::lock_guard lock(m_receiverMutex);
    m_receiver = receiver;
    m_onFrame = std::move(onFrame);
    m_told = false;
}

QImage VideoFrameSink::take()
{
    const qint64 start = threadCpuNs();
    m_told = false;
    Pool &pool = *m_pool;
    std::lock_guard lock(pool.mutex);
    Pool::Buffer *buffer = pool.waiting;
    if (!buffer) {
        pool.counts.handOverNs += nanosSince(start);
        return {};
    }
    pool.waiting = nullptr;
    buffer->state = Pool::State::Shown;
    ++pool.counts.taken;
    auto *lease = new Lease{m_pool, buffer};
    QImage image(
        buffer->bits, pool.width, pool.height, pool.pitch, QImage::Format_RGB32,
        [](void *info) {
            auto *held = static_cast<Lease *>(info);
            held->pool->release(static_cast<Pool::Buffer *>(held->buffer));
            delete held;
        },
        lease);
    pool.counts.handOverNs += nanosSince(start);
    return image;
}

VideoFrameSink::Counts VideoFrameSink::counts() const
{
    std::lock_guard lock(m_pool->mutex);
    return m_pool->counts;
}

} // namespace kv
