#pragma once

#include "platform/media/MediaPlayer.h"

#include <memory>
#include <mutex>

namespace kv {

// Turns libVLC 3's player events into the windows' state reports. libVLC announces Playing
// before its buffering progress, ends a medium with EndReached then Stopped, follows an error
// with Stopped, and sends Stopped again for every stop() of a stopped player; the windows want
// Opening, Buffering, Playing for an open, one Paused (not the user's) for an end, Error then
// Stopped for a failure, and one Stopped for a stop. Each medium the player takes starts a new
// generation; reports carry it, so those of a replaced medium are dropped on arrival.
// Thread-safe: events come on libVLC's threads, the player's own calls on the main thread.
class VlcEventTranslator
{
public:
    explicit VlcEventTranslator(std::shared_ptr<MediaPlayerReports> reports);

    // libVLC's events, in the order it raises them.
    void mediaChanged();
    void opening();
    void buffering(float percent);
    void playing();
    void paused();
    void endReached();
    void encounteredError();
    void stopped();
    void timeChanged(qint64 timeMs);

    // The player's side. beginMedium() is what a medium that never reached libVLC gets in
    // place of mediaChanged(); the held generation follows both.
    quint64 beginMedium();
    quint64 generation() const;
    void userPauseRequested();
    // The medium has ended, failed or stopped: playing it again needs it opened anew.
    bool isFinished() const;

private:
    void report(MediaPlayerState state, bool userPause = false);

    std::shared_ptr<MediaPlayerReports> m_reports;
    mutable std::mutex m_mutex;
    quint64 m_generation = 0;
    bool m_playing = false;
    bool m_userPausePending = false;
    bool m_finished = false;     // ended or failed: no later Stopped is reported
    bool m_stopReported = false; // Stopped goes out once per medium
    bool m_buffering = false;    // Buffering goes out once until the state moves on
};

} // namespace kv
