#pragma once

#include "platform/media/MediaPlayer.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <mutex>
#include <vector>

namespace kv::test {

// A media player the controllers' tests drive by hand. It records what it was asked
// ("setMedia <url> <options>", "play", "pause", "stop", "setTime <ms>", "setVolume <n>"),
// answers from fields the test sets, and raises reports the way the real player does:
// queued to the main thread, for the observers of the moment, dropped when a newer medium
// was set in between.
class FakeMediaPlayer final : public MediaPlayer
{
public:
    explicit FakeMediaPlayer(QWidget *videoView = nullptr);
    ~FakeMediaPlayer() override;

    void setMedia(const QUrl &url, const QStringList &options = {}) override;
    QUrl media() const override { return url; }
    void play() override;
    void pause() override;
    void stop() override;
    bool isPlaying() const override { return playing; }
    qint64 time() const override { return timeMs; }
    void setTime(qint64 ms) override;
    qint64 length() const override { return lengthMs; }
    int volume() const override { return volumeValue; }
    void setVolume(int volume) override;
    bool hasVideoOut() const override { return videoOut; }
    QSize videoSize() const override { return size; }
    QWidget *drawable() const override { return view; }
    void setDrawable(QWidget *v) override { view = v; }
    void setAdjustFilterEnabled(bool on) override { adjustFilter = on; }

    // Raise a report now, as the engine would from its own thread.
    void report(MediaPlayerState state, bool userPause = false);
    void reportTime(qint64 ms);

    QStringList calls;
    QUrl url;
    QStringList options;
    bool playing = false;
    qint64 timeMs = 0;
    qint64 lengthMs = 0;
    int volumeValue = 100;
    bool videoOut = false;
    QSize size;
    QPointer<QWidget> view;
    bool adjustFilter = false;
    bool *destroyed = nullptr; // set to true by the destructor when given

private:
    quint64 m_generation = 0;
};

// Installs a factory of fake players for as long as it lives and keeps every player it made.
class FakeMediaPlayerFactory
{
public:
    FakeMediaPlayerFactory();
    ~FakeMediaPlayerFactory();
    FakeMediaPlayerFactory(const FakeMediaPlayerFactory &) = delete;
    FakeMediaPlayerFactory &operator=(const FakeMediaPlayerFactory &) = delete;

    int createdCount() const;
    // The most recent player, or null once its owner released it.
    FakeMediaPlayer *last() const;
    bool isAlive(int index) const;

private:
    struct Made
    {
        FakeMediaPlayer *player;
        std::shared_ptr<bool> destroyed;
    };
    // Players may be made on workers (the music window makes its own there).
    mutable std::mutex m_mutex;
    std::vector<Made> m_made;
};

} // namespace kv::test
