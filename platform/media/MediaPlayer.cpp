/*
 * Holds the engine-independent half of the media player: delivery of reports to the main thread,
 * choice of the player implementation, and making of media URLs. A report is posted with the
 * generation of its medium, takes along the handlers registered at that moment, and is checked
 * against the held generation when the main queue runs it. The reports object and the factory each
 * have a mutex, and handlers and factories are called with it released.
 */
#include "platform/media/MediaPlayer.h"

#include "platform/core/MainQueue.h"
#include "platform/media/VlcMediaPlayer.h"

#include <algorithm>

namespace kv {

MediaPlayerReports::Id MediaPlayerReports::addStateObserver(StateHandler handler)
{
    std::lock_guard lock(m_mutex);
    const Id id = ++m_nextId;
    // The handler sits behind a shared_ptr so that queued reports can keep it alive after
    // removeStateObserver has erased the entry.
    m_observers.push_back({id, std::make_shared<StateHandler>(std::move(handler))});
    return id;
}

void MediaPlayerReports::removeStateObserver(Id id)
{
    std::lock_guard lock(m_mutex);
    // An unknown or already removed id matches nothing and is harmless; ids count up from 1 and
    // are not reused.
    std::erase_if(m_observers, [id](const StateObserver &observer) { return observer.id == id; });
}

bool MediaPlayerReports::hasStateObservers() const
{
    std::lock_guard lock(m_mutex);
    return !m_observers.empty();
}

void MediaPlayerReports::setTimeHandler(TimeHandler handler)
{
    std::lock_guard lock(m_mutex);
    // An empty function is stored as a null pointer, which is how postTime knows there is nobody
    // to tell.
    m_timeHandler = handler ? std::make_shared<TimeHandler>(std::move(handler)) : nullptr;
}

void MediaPlayerReports::postState(quint64 generation, const MediaPlayerStateReport &report)
{
    std::vector<std::shared_ptr<StateHandler>> handlers;
    {
        std::lock_guard lock(m_mutex);
        if (m_observers.empty())
            return;
        for (const StateObserver &observer : m_observers)
            handlers.push_back(observer.handler);
    }
    // Capturing self keeps this object alive until the report has run; shared_from_this needs it
    // to be owned by a shared_ptr, as the MediaPlayer constructor arranges.
    MainQueue::post([self = shared_from_this(), generation, report, handlers = std::move(handlers)] {
        // Compared on delivery, not on posting: a report raised for generation 3 is dropped if
        // setHeldGeneration(4) ran before the queue reached it. The mutex is free here, so a
        // handler may add or remove observers without deadlock.
        if (self->heldGeneration() != generation)
            return;
        for (const auto &handler : handlers)
            (*handler)(report);
    });
}

void MediaPlayerReports::postTime(quint64 generation, qint64 timeMs)
{
    std::shared_ptr<TimeHandler> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_timeHandler;
    }
    if (!handler)
        return;
    // One handler is captured per report, so replacing it later does not redirect times already
    // queued.
    MainQueue::post([self = shared_from_this(), generation, timeMs, handler = std::move(handler)] {
        if (self->heldGeneration() == generation)
            (*handler)(timeMs);
    });
}

void MediaPlayerReports::setHeldGeneration(quint64 generation)
{
    std::lock_guard lock(m_mutex);
    m_heldGeneration = generation;
}

quint64 MediaPlayerReports::heldGeneration() const
{
    std::lock_guard lock(m_mutex);
    return m_heldGeneration;
}

namespace {

std::mutex g_factoryMutex;
MediaPlayer::Factory g_factory;

} // namespace

MediaPlayer::MediaPlayer() : m_reports(std::make_shared<MediaPlayerReports>()) {}

MediaPlayer::~MediaPlayer() = default;

std::unique_ptr<MediaPlayer> MediaPlayer::create(QWidget *videoView)
{
    Factory factory;
    {
        std::lock_guard lock(g_factoryMutex);
        // Copied under the lock and called outside it, so a factory may itself call setFactory or
        // create.
        factory = g_factory;
    }
    if (factory)
        return factory(videoView);
    return std::make_unique<VlcMediaPlayer>(videoView);
}

QUrl MediaPlayer::mediaUrl(const QString &path, bool stream)
{
    if (!stream)
        return path.isEmpty() ? QUrl() : QUrl::fromLocalFile(path);
    const QUrl url(path, QUrl::StrictMode);
    // A bare "clip.mp4" parses as a valid but relative URL, having no scheme, so it is turned into
    // an empty QUrl as well.
    return url.isValid() && !url.isRelative() ? url : QUrl();
}

void MediaPlayer::setFactory(Factory factory)
{
    std::lock_guard lock(g_factoryMutex);
    g_factory = std::move(factory);
}

} // namespace kv
