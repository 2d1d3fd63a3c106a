/*
 * Drives one libVLC media player and connects it to the rest of the player code. Control goes in
 * through the playback methods, and state comes back through libVLC's events, which a translator
 * turns into reports stamped with the generation of the current medium. Pictures take a separate
 * path: the engine draws into a frame sink, and a frame view attached to the given widget paints
 * them. The address and options of the last medium are kept, because one that has ended, failed or
 * stopped must be opened again before it plays. Without an engine player the methods still run:
 * queries give empty or zero answers and opening reports a failure.
 */
#include "platform/media/VlcMediaPlayer.h"

#include "platform/core/SystemLog.h"
#include "platform/media/LibVlc.h"
#include "platform/media/VlcEventTranslator.h"

#include "platform/media/VideoFrameSink.h"
#include "platform/media/VideoFrameView.h"

#include <QWidget>

#include <vlc/vlc.h>

#include <algorithm>

namespace kv {

namespace {

// Used for both attaching and detaching, so the two always match. An event added here also needs a
// case in onEvent, or it is ignored.
constexpr libvlc_event_type_t kEvents[] = {
    libvlc_MediaPlayerMediaChanged, libvlc_MediaPlayerOpening,    libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,      libvlc_MediaPlayerPaused,     libvlc_MediaPlayerStopped,
    libvlc_MediaPlayerEndReached,   libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
};

// The first video track's visible size with its sample aspect applied (wider, never taller);
// empty when the medium does not say yet.
QSize displaySizeOf(libvlc_media_player_t *player)
{
    libvlc_media_t *medium = libvlc_media_player_get_media(player);
    if (!medium)
        return {};
    QSize size;
    libvlc_media_track_t **tracks = nullptr;
    const unsigned count = libvlc_media_tracks_get(medium, &tracks);
    for (unsigned i = 0; i < count && size.isEmpty(); ++i) {
        const libvlc_media_track_t *track = tracks[i];
        if (track->i_type != libvlc_track_video || !track->video)
            continue;
        const libvlc_video_track_t *video = track->video;
        // Zero or implausibly large dimensions skip the track, so the search goes on to the next
        // one.
        if (video->i_width == 0 || video->i_height == 0 || video->i_width > 16384 || video->i_height > 16384)
            continue;
        double width = video->i_width;
        // Computed in floating point so the ratio is not cut: 720x480 with a sample aspect of
        // 32:27 gives 853.33, which rounds below to 853x480.
        if (video->i_sar_num > 0 && video->i_sar_den > 0)
            width = width * video->i_sar_num / video->i_sar_den;
        size = QSize(std::clamp(int(width + 0.5), 1, 16384), int(video->i_height));
    }
    if (tracks)
        libvlc_media_tracks_release(tracks, count);
    // libvlc_media_player_get_media hands out a reference of our own, so it is given back once the
    // tracks have been read.
    libvlc_media_release(medium);
    return size;
}

} // namespace

VlcMediaPlayer::VlcMediaPlayer(QWidget *videoView, std::shared_ptr<LibVlc> vlc)
    : m_vlc(vlc ? std::move(vlc) : LibVlc::shared()),
      m_translator(std::make_unique<VlcEventTranslator>(m_reports)),
      m_audioOnly(videoView == nullptr)
{
    if (m_vlc->handle())
        m_player = libvlc_media_player_new(m_vlc->handle());
    if (!m_player)
        return;
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(m_player);
    // libVLC keeps the bare translator pointer, so the translator must live until the destructor
    // has detached the events.
    for (libvlc_event_type_t type : kEvents)
        libvlc_event_attach(events, type, &VlcMediaPlayer::onEvent, m_translator.get());
    if (videoView) {
        // The engine hands its pictures to us and a widget paints them, so whatever the
        // window lays over the picture is an ordinary widget over an ordinary widget.
        m_frames = std::make_shared<VideoFrameSink>();
        // Asked on the engine's video thread while the player lives (it stops the thread
        // before it goes): the medium's track description, read under the medium's own lock.
        libvlc_media_player_t *player = m_player;
        m_frames->setDisplaySize([player] { return displaySizeOf(player); });
        // The sink is passed as a bare pointer too; m_frames has to hold it until the player has
        // stopped. The callbacks are set before any medium is opened, since the video output picks
        // them up when it starts.
        libvlc_video_set_callbacks(m_player, &VideoFrameSink::lockCallback, &VideoFrameSink::unlockCallback,
                                   &VideoFrameSink::displayCallback, m_frames.get());
        libvlc_video_set_format_callbacks(m_player, &VideoFrameSink::setupCallback, &VideoFrameSink::cleanupCallback);
        setDrawable(videoView);
    }
}

VlcMediaPlayer::~VlcMediaPlayer()
{
    if (!m_player)
        return;
    // Detaching waits for a handler still running on libVLC's thread, so none outlives us;
    // what the handlers already queued is delivered or dropped by the reports.
    libvlc_event_manager_t *events = libvlc_media_player_event_manager(m_player);
    for (libvlc_event_type_t type : kEvents)
        libvlc_event_detach(events, type, &VlcMediaPlayer::onEvent, m_translator.get());
    // Stopping joins the video thread, so no picture reaches the sink afterwards.
    libvlc_media_player_stop(m_player);
    libvlc_media_player_release(m_player);
    if (m_frameView)
        m_frameView->setSink(nullptr);
}

// Runs on libVLC's threads, so it touches nothing but the translator, which has its own lock.
// Calling back into the player from here could deadlock.
void VlcMediaPlayer::onEvent(const libvlc_event_t *event, void *opaque)
{
    auto *translator = static_cast<VlcEventTranslator *>(opaque);
    switch (event->type) {
    case libvlc_MediaPlayerMediaChanged:
        translator->mediaChanged();
        break;
    case libvlc_MediaPlayerOpening:
        translator->opening();
        break;
    case libvlc_MediaPlayerBuffering:
        translator->buffering(event->u.media_player_buffering.new_cache);
        break;
    case libvlc_MediaPlayerPlaying:
        translator->playing();
        break;
    case libvlc_MediaPlayerPaused:
        translator->paused();
        break;
    case libvlc_MediaPlayerStopped:
        translator->stopped();
        break;
    case libvlc_MediaPlayerEndReached:
        translator->endReached();
        break;
    case libvlc_MediaPlayerEncounteredError:
        translator->encounteredError();
        break;
    case libvlc_MediaPlayerTimeChanged:
        translator->timeChanged(event->u.media_player_time_changed.new_time);
        break;
    default:
        break;
    }
}

// Opens the medium without starting it; play() does that.
void VlcMediaPlayer::setMedia(const QUrl &url, const QStringList &options)
{
    m_url = url;
    m_options = options;
    openMedia();
}

bool VlcMediaPlayer::openMedia()
{
    if (!m_player) {
        failOpen(QStringLiteral("the media engine is not running"));
        return false;
    }
    if (!m_url.isValid() || m_url.isRelative()) {
        failOpen(QStringLiteral("not an address: ") + m_url.toString());
        return false;
    }
    // A local file's address is rebuilt from its path, so special characters are encoded afresh; a
    // query or fragment on it does not survive.
    const QByteArray location = m_url.isLocalFile() ? QUrl::fromLocalFile(m_url.toLocalFile()).toEncoded()
                                                    : m_url.toEncoded();
    libvlc_media_t *medium = libvlc_media_new_location(m_vlc->handle(), location.constData());
    if (!medium) {
        failOpen(QStringLiteral("cannot open ") + m_url.toString());
        return false;
    }
    if (m_audioOnly && !m_options.contains(QStringLiteral(":no-video")))
        libvlc_media_add_option(medium, ":no-video");
    for (const QString &option : std::as_const(m_options))
        libvlc_media_add_option(medium, option.toUtf8().constData());
    // libVLC announces the change from inside this call, which starts the new generation.
    libvlc_media_player_set_media(m_player, medium);
    // The player holds its own reference by now, so ours can go.
    libvlc_media_release(medium);
    // Must follow set_media: if the generation was 3, the change event has made it 4, and holding
    // 3 would drop the new medium's reports.
    m_reports->setHeldGeneration(m_translator->generation());
    return true;
}

// Makes a failed open look like a medium that failed. beginMedium() clears the finished flag left
// by the previous medium, without which encounteredError() would return silently; the new
// generation is held first so that Error and Stopped belong to it.
void VlcMediaPlayer::failOpen(const QString &why)
{
    SystemLog::write(QStringLiteral("media player: ") + why);
    if (m_player)
        libvlc_media_player_set_media(m_player, nullptr);
    m_reports->setHeldGeneration(m_translator->beginMedium());
    m_translator->encounteredError();
}

void VlcMediaPlayer::play()
{
    if (m_url.isEmpty())
        return;
    // A medium that ended, failed or was stopped is opened anew, so its reports start over.
    if (!m_player || m_translator->isFinished()) {
        if (!openMedia())
            return;
    }
    libvlc_media_player_play(m_player);
}

void VlcMediaPlayer::pause()
{
    if (!m_player || !libvlc_media_player_is_playing(m_player))
        return;
    // Noted before the engine is asked, as the Paused event may arrive on another thread at once.
    // The playing check above keeps a request from lingering and marking a later pause as the
    // user's.
    m_translator->userPauseRequested();
    libvlc_media_player_set_pause(m_player, 1);
}

void VlcMediaPlayer::stop()
{
    if (m_player)
        libvlc_media_player_stop(m_player);
}

bool VlcMediaPlayer::isPlaying() const
{
    return m_player && libvlc_media_player_is_playing(m_player);
}

qint64 VlcMediaPlayer::time() const
{
    if (!m_player)
        return 0;
    const libvlc_time_t t = libvlc_media_player_get_time(m_player);
    // libVLC answers -1 when there is no medium; callers see 0.
    return t < 0 ? 0 : t;
}

void VlcMediaPlayer::setTime(qint64 timeMs)
{
    if (m_player)
        libvlc_media_player_set_time(m_player, std::max<qint64>(0, timeMs));
}

qint64 VlcMediaPlayer::length() const
{
    if (!m_player)
        return 0;
    const libvlc_time_t t = libvlc_media_player_get_length(m_player);
    return t < 0 ? 0 : t;
}

int VlcMediaPlayer::volume() const
{
    return m_volume;
}

void VlcMediaPlayer::setVolume(int volume)
{
    // Remembered even without a player; volume() returns this value, not the engine's. A request
    // for 150 becomes 100.
    m_volume = std::clamp(volume, 0, 100);
    if (m_player)
        libvlc_audio_set_volume(m_player, m_volume);
}

bool VlcMediaPlayer::hasVideoOut() const
{
    return m_player && libvlc_media_player_has_vout(m_player) > 0;
}

QSize VlcMediaPlayer::videoSize() const
{
    unsigned width = 0;
    unsigned height = 0;
    if (!m_player || libvlc_video_get_size(m_player, 0, &width, &height) != 0)
        return {};
    return QSize(int(width), int(height));
}

void VlcMediaPlayer::setDrawable(QWidget *view)
{
    m_drawable = view;
    // The old view lets go before the new one is attached. A sink has a single receiver, so
    // detaching the old view afterwards would clear the new view's registration.
    if (m_frameView) {
        m_frameView->setSink(nullptr);
        m_frameView = nullptr;
    }
    // A sound-only player has no pictures to show.
    if (!view || !m_frames)
        return;
    m_frameView = VideoFrameView::attach(view);
    m_frameView->setSink(m_frames);
}

VlcMediaPlayer::PictureCounts VlcMediaPlayer::pictureCounts() const
{
    PictureCounts counts;
    libvlc_media_t *medium = m_player ? libvlc_media_player_get_media(m_player) : nullptr;
    if (!medium)
        return counts;
    libvlc_media_stats_t stats{};
    // When the engine has no statistics, the counts keep their initial values.
    if (libvlc_media_get_stats(medium, &stats)) {
        counts.decoded = stats.i_decoded_video;
        counts.displayed = stats.i_displayed_pictures;
        counts.lost = stats.i_lost_pictures;
    }
    libvlc_media_release(medium);
    return counts;
}

VideoFrameView *VlcMediaPlayer::frameView() const
{
    return m_frameView;
}

void VlcMediaPlayer::setAdjustFilterEnabled(bool on)
{
    if (m_player)
        libvlc_video_set_adjust_int(m_player, libvlc_adjust_Enable, on ? 1 : 0);
}

} // namespace kv
