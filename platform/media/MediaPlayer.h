#pragma once

#include <QSize>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class QWidget;

namespace kv {

// Player states as the windows number them. libVLC numbers its own states otherwise; the
// player translates (see MediaPlayer::stateReports below).
enum class MediaPlayerState : int {
    Stopped = 0,
    Opening = 1,
    Buffering = 2,
    Ended = 3, // never reported: an end arrives as Paused without a user pause
    Error = 4,
    Playing = 5,
    Paused = 6,
};

struct MediaPlayerStateReport
{
    MediaPlayerState state = MediaPlayerState::Stopped;
    // Paused because pause() asked for it; a pause without it is the end of the medium.
    bool userPause = false;
};

// Carries reports from wherever the engine raises them to the main thread. A report is
// addressed when it is raised: it goes to the observers registered at that moment, even to
// one that stops observing before it arrives (as a key-value observation already handed to
// the main queue is), and it is dropped when the player has taken another medium meanwhile.
// Observers therefore guard their owner (a QPointer or a weak pointer), since a report may
// arrive after they stopped observing.
class MediaPlayerReports : public std::enable_shared_from_this<MediaPlayerReports>
{
public:
    using StateHandler = std::function<void(const MediaPlayerStateReport &)>;
    using TimeHandler = std::function<void(qint64 timeMs)>;
    using Id = quint64;

    Id addStateObserver(StateHandler handler);
    void removeStateObserver(Id id);
    bool hasStateObservers() const;
    void setTimeHandler(TimeHandler handler);

    // Any thread: queue a report for the medium of `generation`.
    void postState(quint64 generation, const MediaPlayerStateReport &report);
    void postTime(quint64 generation, qint64 timeMs);

    // Main thread: the medium the player holds now. Reports of earlier media are dropped.
    void setHeldGeneration(quint64 generation);
    quint64 heldGeneration() const;

private:
    struct StateObserver
    {
        Id id;
        std::shared_ptr<StateHandler> handler;
    };

    mutable std::mutex m_mutex;
    std::vector<StateObserver> m_observers;
    std::shared_ptr<TimeHandler> m_timeHandler;
    Id m_nextId = 0;
    quint64 m_heldGeneration = 0;
};

// The media player of the video and music windows: one medium at a time, opened from a URL
// (a local file as a file URL) with per-medium options, its pictures painted by Qt inside the
// video view (an ordinary widget, so everything laid over it shows).
// Main thread only, apart from the reports, which the engine raises on its own threads and
// which reach the observers on the main thread, in the order the engine raised them.
//
// State reports, in the windows' numbering: an open gives Opening, Buffering, Playing; a
// user pause gives Paused marked userPause; a seek from a pause Buffering, then Playing when
// play() follows; the end of the medium is one Paused without userPause and nothing after
// it; an error is Error, then Stopped; stop() gives Stopped. Taking a new medium is never a
// stop: reports of the medium it replaces are dropped.
class MediaPlayer
{
public:
    using Factory = std::function<std::unique_ptr<MediaPlayer>(QWidget *videoView)>;

    virtual ~MediaPlayer();
    MediaPlayer(const MediaPlayer &) = delete;
    MediaPlayer &operator=(const MediaPlayer &) = delete;

    // A player that draws into `videoView`, or plays sound only when it is null (audio-only
    // media then carry ":no-video", so cover art never opens a window of its own). A sound-only
    // player may be made on any thread (the music window makes its own on a worker); it is
    // used on the main thread.
    static std::unique_ptr<MediaPlayer> create(QWidget *videoView);
    // Tests install their own players; an empty factory restores the libVLC one.
    static void setFactory(Factory factory);

    // The address of a medium as the windows make it from a record's path: a stream's text
    // read strictly as a URL (an invalid QUrl where it is none, which the windows ignore),
    // anything else a local file path.
    static QUrl mediaUrl(const QString &path, bool stream);

    // Takes a new medium; options are libVLC media options (":file-caching=50").
    virtual void setMedia(const QUrl &url, const QStringList &options = {}) = 0;
    virtual QUrl media() const = 0;
    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;
    virtual qint64 time() const = 0; // milliseconds
    virtual void setTime(qint64 timeMs) = 0;
    virtual qint64 length() const = 0; // milliseconds, 0 when unknown
    virtual int volume() const = 0; // 0..100
    virtual void setVolume(int volume) = 0;
    virtual bool hasVideoOut() const = 0;
    virtual QSize videoSize() const = 0;
    virtual QWidget *drawable() const = 0;
    virtual void setDrawable(QWidget *view) = 0;
    // Kept as asked: the engine offers no switch for passing encoded sound to the device.
    bool passthrough() const { return m_passthrough; }
    void setPassthrough(bool on) { m_passthrough = on; }
    // The image adjustment filter (brightness, contrast, …) the video window turns on.
    virtual void setAdjustFilterEnabled(bool on) = 0;

    MediaPlayerReports &reports() { return *m_reports; }

protected:
    MediaPlayer();

    // Shared with reports already on their way, so they survive the player.
    std::shared_ptr<MediaPlayerReports> m_reports;

private:
    bool m_passthrough = false;
};

} // namespace kv
