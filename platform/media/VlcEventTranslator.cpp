#include "platform/media/VlcEventTranslator.h"

namespace kv {

VlcEventTranslator::VlcEventTranslator(std::shared_ptr<MediaPlayerReports> reports) : m_reports(std::move(reports)) {}

quint64 VlcEventTranslator::beginMedium()
{
    std::lock_guard lock(m_mutex);
    ++m_generation;
    m_playing = false;
    m_userPausePending = false;
    m_finished = false;
    m_stopReported = false;
    m_buffering = false;
    return m_generation;
}

quint64 VlcEventTranslator::generation() const
{
    std::lock_guard lock(m_mutex);
    return m_generation;
}

void VlcEventTranslator::mediaChanged()
{
    beginMedium();
}

void VlcEventTranslator::opening()
{
    std::lock_guard lock(m_mutex);
    m_playing = false;
    m_buffering = false;
    report(MediaPlayerState::Opening);
}

void VlcEventTranslator::buffering(float percent)
{
    std::lock_guard lock(m_mutex);
    // While playing, libVLC's buffering progress is only the tail of its start; the windows
    // show a loading box for buffering, which would then stay up over a running picture.
    if (m_playing || m_finished || percent >= 100.0f || m_buffering)
        return;
    m_buffering = true;
    report(MediaPlayerState::Buffering);
}

void VlcEventTranslator::playing()
{
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    m_playing = true;
    m_buffering = false;
    report(MediaPlayerState::Playing);
}

void VlcEventTranslator::paused()
{
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    m_playing = false;
    m_buffering = false;
    const bool byUser = m_userPausePending;
    m_userPausePending = false;
    report(MediaPlayerState::Paused, byUser);
}

void VlcEventTranslator::endReached()
{
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    m_playing = false;
    m_finished = true;
    report(MediaPlayerState::Paused, false);
}

void VlcEventTranslator::encounteredError()
{
    std::lock_guard lock(m_mutex);
    if (m_finished)
        return;
    m_playing = false;
    m_finished = true;
    m_stopReported = true;
    // libVLC's own Stopped follows at once; raising both here sends them to the same
    // observers, so one that stops observing at the error still learns of the stop.
    report(MediaPlayerState::Error);
    report(MediaPlayerState::Stopped);
}

void VlcEventTranslator::stopped()
{
    std::lock_guard lock(m_mutex);
    if (m_finished || m_stopReported) {
        m_playing = false;
        return;
    }
    m_playing = false;
    m_stopReported = true;
    report(MediaPlayerState::Stopped);
}

void VlcEventTranslator::timeChanged(qint64 timeMs)
{
    quint64 generation;
    {
        std::lock_guard lock(m_mutex);
        if (m_finished)
            return;
        generation = m_generation;
    }
    m_reports->postTime(generation, timeMs);
}

void VlcEventTranslator::userPauseRequested()
{
    std::lock_guard lock(m_mutex);
    m_userPausePending = true;
}

bool VlcEventTranslator::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_finished || m_stopReported;
}

void VlcEventTranslator::report(MediaPlayerState state, bool userPause)
{
    m_reports->postState(m_generation, {state, userPause});
}

} // namespace kv
