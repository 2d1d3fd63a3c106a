#include "platform/media/VideoFrameGrabber.h"

#include "platform/media/LibVlc.h"

#include <QFile>

#include <vlc/vlc.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>

namespace kv {

namespace {

using Clock = std::chrono::steady_clock;

struct ParseWait
{
    std::mutex mutex;
    std::condition_variable changed;
    bool parsed = false;
};

// libVLC's thread: only records and wakes the waiting caller.
void onParsed(const libvlc_event_t *, void *opaque)
{
    auto *wait = static_cast<ParseWait *>(opaque);
    std::lock_guard lock(wait->mutex);
    wait->parsed = true;
    wait->changed.notify_all();
}

// The memory the decoder draws into, and the first picture it hands over. The callbacks run on
// libVLC's video thread; they touch only this, never libVLC itself.
struct FrameSink
{
    int width = 0;
    int height = 0;
    QImage drawing;
    std::mutex mutex;
    std::condition_variable changed;
    QImage first;
    bool failed = false;
};

void *lockFrame(void *opaque, void **planes)
{
    auto *sink = static_cast<FrameSink *>(opaque);
    planes[0] = sink->drawing.bits();
    return nullptr;
}

void unlockFrame(void *, void *, void *const *) {}

void displayFrame(void *opaque, void *)
{
    auto *sink = static_cast<FrameSink *>(opaque);
    std::lock_guard lock(sink->mutex);
    if (sink->first.isNull()) {
        sink->first = sink->drawing.copy();
        sink->changed.notify_all();
    }
}

// The decoder offers the output a hardware surface first when the machine might decode in
// hardware, and for each the engine builds an output, its picture pools and a converter chain
// back to memory before the decoder finds it cannot use it (two outputs torn down again for
// every still). A still is copied out of memory, so those are refused here at once and the
// decoder goes straight to its software pictures, which the engine scales into the sink.
bool isHardwareSurface(const char *chroma)
{
    static constexpr const char *kSurfaces[] = {"VAO", "VDV", "VDO", "NVD"};
    return std::any_of(std::begin(kSurfaces), std::end(kSurfaces),
                       [chroma](const char *prefix) { return std::strncmp(chroma, prefix, 3) == 0; });
}

unsigned setupFormat(void **opaque, char *chroma, unsigned *width, unsigned *height, unsigned *pitches,
                     unsigned *lines)
{
    if (isHardwareSurface(chroma))
        return 0;
    const auto *sink = static_cast<const FrameSink *>(*opaque);
    // RV32 is 0x00RRGGBB in the machine's order, which is what Format_RGB32 holds; the
    // engine scales into the box itself.
    std::memcpy(chroma, "RV32", 4);
    *width = unsigned(sink->width);
    *height = unsigned(sink->height);
    pitches[0] = unsigned(sink->drawing.bytesPerLine());
    lines[0] = unsigned(sink->height);
    return 1;
}

void cleanupFormat(void *) {}

void onPlayerEnded(const libvlc_event_t *, void *opaque)
{
    auto *sink = static_cast<FrameSink *>(opaque);
    std::lock_guard lock(sink->mutex);
    sink->failed = true;
    sink->changed.notify_all();
}

libvlc_media_t *openMedium(libvlc_instance_t *vlc, const QString &path)
{
    if (!vlc || path.isEmpty())
        return nullptr;
    return libvlc_media_new_path(vlc, QFile::encodeName(path).constData());
}

bool hasVideoTrack(libvlc_media_t *medium)
{
    libvlc_media_track_t **tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(medium, &tracks);
    bool video = false;
    for (unsigned i = 0; i < count; ++i)
        video = video || tracks[i]->i_type == libvlc_track_video;
    if (tracks)
        libvlc_media_tracks_release(tracks, count);
    return video;
}

// The medium's length in milliseconds once parsed; -1 when unknown. `noVideo` is set when the
// parse finished and found no picture track (a song named like a video), so no time is spent
// waiting for a frame that cannot come.
qint64 parseLength(libvlc_media_t *medium, std::chrono::milliseconds timeLimit, bool *noVideo = nullptr)
{
    ParseWait wait;
    libvlc_event_manager_t *events = libvlc_media_event_manager(medium);
    libvlc_event_attach(events, libvlc_MediaParsedChanged, onParsed, &wait);
    const int timeout = int(std::max<qint64>(1, timeLimit.count()));
    if (libvlc_media_parse_with_options(medium, libvlc_media_parse_local, timeout) == 0) {
        std::unique_lock lock(wait.mutex);
        wait.changed.wait_for(lock, timeLimit, [&] { return wait.parsed; });
    }
    libvlc_event_detach(events, libvlc_MediaParsedChanged, onParsed, &wait);
    // A parse still running is cancelled here, so its event cannot reach `wait` once it is gone.
    libvlc_media_parse_stop(medium);
    if (libvlc_media_get_parsed_status(medium) != libvlc_media_parsed_status_done)
        return -1;
    if (noVideo)
        *noVideo = !hasVideoTrack(medium);
    const libvlc_time_t length = libvlc_media_get_duration(medium);
    return length > 0 ? qint64(length) : -1;
}

} // namespace

VideoFrameGrabber::VideoFrameGrabber(std::shared_ptr<LibVlc> vlc)
    : m_vlc(vlc ? std::move(vlc) : LibVlc::stills())
{
}

qint64 VideoFrameGrabber::lengthOf(const QString &path, std::chrono::milliseconds timeLimit) const
{
    libvlc_media_t *medium = openMedium(m_vlc->handle(), path);
    if (!medium)
        return -1;
    const qint64 length = parseLength(medium, timeLimit);
    libvlc_media_release(medium);
    return length;
}

QImage VideoFrameGrabber::frameAtThird(const QString &path, QSize size, std::chrono::milliseconds timeLimit) const
{
    if (size.isEmpty())
        return {};
    const Clock::time_point deadline = Clock::now() + timeLimit;
    libvlc_media_t *medium = openMedium(m_vlc->handle(), path);
    if (!medium)
        return {};
    bool noVideo = false;
    const qint64 length = parseLength(medium, timeLimit, &noVideo);
    if (noVideo) {
        libvlc_media_release(medium);
        return {};
    }
    const qint64 at = length > 0 ? length / 3 : 0;
    const QByteArray options[] = {
        ":start-time=" + QByteArray::number(double(at) / 1000.0, 'f', 3),
        QByteArrayLiteral(":no-audio"),
        QByteArrayLiteral(":no-sub-autodetect-file"),
        QByteArrayLiteral(":file-caching=0"),
    };
    for (const QByteArray &option : options)
        libvlc_media_add_option(medium, option.constData());
    libvlc_media_player_t *player = libvlc_media_player_new_from_media(medium);
    libvlc_media_release(medium);
    if (!player)
        return {};

    FrameSink sink;
    sink.width = size.width();
    sink.height = size.height();
    sink.drawing = QImage(size, QImage::Format_RGB32);
    sink.drawing.fill(Qt::black);
    libvlc_video_set_callbacks(player, lockFrame, unlockFrame, displayFrame, &sink);
    libvlc_video_set_format_callbacks(player, setupFormat, cleanupFormat);
    libvlc_audio_set_mute(player, 1);
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(player);
    const libvlc_event_type_t ends[] = {libvlc_MediaPlayerEndReached, libvlc_MediaPlayerEncounteredError};
    for (libvlc_event_type_t type : ends)
        libvlc_event_attach(events, type, onPlayerEnded, &sink);

    QImage frame;
    if (libvlc_media_player_play(player) == 0) {
        std::unique_lock lock(sink.mutex);
        sink.changed.wait_until(lock, std::max(deadline, Clock::now() + std::chrono::milliseconds(500)),
                                [&] { return !sink.first.isNull() || sink.failed; });
        frame = sink.first;
    }
    for (libvlc_event_type_t type : ends)
        libvlc_event_detach(events, type, onPlayerEnded, &sink);
    // Stopping joins the decoder and video threads, so no callback reaches `sink` afterwards.
    libvlc_media_player_stop(player);
    libvlc_media_player_release(player);
    return frame;
}

} // namespace kv
