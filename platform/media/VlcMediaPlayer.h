#pragma once

#include "platform/media/MediaPlayer.h"

#include <QPointer>
#include <QWidget>

#include <memory>

struct libvlc_media_player_t;
struct libvlc_event_t;

namespace kv {

class LibVlc;
class VideoFrameSink;
class VideoFrameView;
class VlcEventTranslator;

// The media player over libVLC. A player made with a video view gets the decoded pictures
// handed over (never a window of the engine's own) and paints them in a VideoFrameView that
// fills the view. libVLC raises its events on its own threads, holding its own
// lock: the handler there only copies the event, turns it into the windows' state numbers
// and queues the report for the main thread; it never calls back into libVLC.
class VlcMediaPlayer final : public MediaPlayer
{
public:
    explicit VlcMediaPlayer(QWidget *videoView, std::shared_ptr<LibVlc> vlc = {});
    ~VlcMediaPlayer() override;

    void setMedia(const QUrl &url, const QStringList &options = {}) override;
    QUrl media() const override { return m_url; }
    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override;
    qint64 time() const override;
    void setTime(qint64 timeMs) override;
    qint64 length() const override;
    int volume() const override;
    void setVolume(int volume) override;
    bool hasVideoOut() const override;
    QSize videoSize() const override;
    QWidget *drawable() const override { return m_drawable; }
    void setDrawable(QWidget *view) override;
    void setAdjustFilterEnabled(bool on) override;
    // The widget painting the pictures inside the drawable (null for a sound-only player),
    // and where they come from.
    VideoFrameView *frameView() const;
    std::shared_ptr<VideoFrameSink> frameSink() const { return m_frames; }
    // What the engine counted for the medium it holds: pictures decoded, shown by its output
    // (handed over) and lost; zero without a medium.
    struct PictureCounts
    {
        qint64 decoded = 0;
        qint64 displayed = 0;
        qint64 lost = 0;
    };
    PictureCounts pictureCounts() const;

private:
    static void onEvent(const libvlc_event_t *event, void *opaque);
    bool openMedia();
    void failOpen(const QString &why);

    std::shared_ptr<LibVlc> m_vlc;
    libvlc_media_player_t *m_player = nullptr;
    std::unique_ptr<VlcEventTranslator> m_translator;
    QPointer<QWidget> m_drawable;
    std::shared_ptr<VideoFrameSink> m_frames;
    QPointer<VideoFrameView> m_frameView;
    QUrl m_url;
    QStringList m_options;
    bool m_audioOnly = false;
    int m_volume = 100;
};

} // namespace kv
