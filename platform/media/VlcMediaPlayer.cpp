#include "platform/media/VlcMediaPlayer.h"

#include "platform/core/SystemLog.h"
#include "platform/media/LibVlc.h"
#include "platform/media/VlcEventTranslator.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>
#include <QWidget>

#include <vlc/vlc.h>

#include <algorithm>

// Last: Xlib's macros (None, Bool, Status) must not reach the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/shapeconst.h>

namespace kv {

namespace {

constexpr libvlc_event_type_t kEvents[] = {
    libvlc_MediaPlayerMediaChanged, libvlc_MediaPlayerOpening,    libvlc_MediaPlayerBuffering,
    libvlc_MediaPlayerPlaying,      libvlc_MediaPlayerPaused,     libvlc_MediaPlayerStopped,
    libvlc_MediaPlayerEndReached,   libvlc_MediaPlayerEncounteredError, libvlc_MediaPlayerTimeChanged,
};

// Only the X11 platform hands out window ids libVLC can draw into (XWayland included).
bool canEmbedVideo()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// The picture takes no pointer input, so the pointer reaches the widgets stacked over it (the
// input overlay), which X would otherwise never see over a native window: for Qt the widget is
// transparent for the mouse, for the X server the window (and with it libVLC's window inside)
// has an empty input region.
void passPointerThrough(QWidget *view, WId window)
{
    view->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return;
    const XserverRegion empty = XFixesCreateRegion(display, nullptr, 0);
    XFixesSetWindowShapeRegion(display, static_cast<Window>(window), ShapeInput, 0, 0, empty);
    XFixesDestroyRegion(display, empty);
    XFlush(display);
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
    for (libvlc_event_type_t type : kEvents)
        libvlc_event_attach(events, type, &VlcMediaPlayer::onEvent, m_translator.get());
    if (videoView)
        setDrawable(videoView);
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
    libvlc_media_player_stop(m_player);
    libvlc_media_player_release(m_player);
}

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
    libvlc_media_release(medium);
    m_reports->setHeldGeneration(m_translator->generation());
    return true;
}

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
    if (!m_player)
        return;
    // Setting a window also chooses libVLC's video output, so where there is no X11 window
    // to give (offscreen rendering), the output chosen at start stays.
    if (!canEmbedVideo())
        return;
    if (view) {
        // libVLC draws into a window of its own inside this one: the widget needs a native
        // window. Its ancestors stay as they are, so a widget laid over the picture beside the
        // widget's holder (the input overlay) stays a drawing of the top-level window and keeps
        // drawing nothing.
        view->setAttribute(Qt::WA_DontCreateNativeAncestors);
        view->setAttribute(Qt::WA_NativeWindow);
        const WId window = view->winId();
        passPointerThrough(view, window);
        libvlc_media_player_set_xwindow(m_player, static_cast<uint32_t>(window));
    } else {
        libvlc_media_player_set_xwindow(m_player, 0);
    }
}

void VlcMediaPlayer::setAdjustFilterEnabled(bool on)
{
    if (m_player)
        libvlc_video_set_adjust_int(m_player, libvlc_adjust_Enable, on ? 1 : 0);
}

} // namespace kv
