/*
 * A test builds one MovieWindowWorld, opens records in it, then reads the outcome from the
 * controller, the posted notifications and the log. The fakes go in before a window exists and
 * come out only after it is released. An old world must be gone before the next is made, because
 * its destructor sets the audio output to null and would take away the new world's fake.
 */
#pragma once

// What the video window's suites share: the seam's fakes, a fake audio output, the records
// they open, the notifications posted, and the window made and held as the facade holds it.

#include "media/common/MediaNotifications.h"
#include "media/common/MediaWindowHolder.h"
#include "media/common/XXKeepWake.h"
#include "media/video/XXMoviePlayerController.h"
#include "media/video/XXMoviePlayerWindowController.h"
#include "media/video/XXMovieWindow.h"
#include "platform/core/NotificationCenter.h"
#include "platform/gui/AudioOutput.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/FakeAudioOutput.h"
#include "tests/support/media/FakeMediaServices.h"

#include <QMutex>
#include <QStringList>

namespace kv::media::test {

inline XXFileModelPtr record(const QString &path, const QString &name, qint64 fileType = kFileTypeMovie)
{
    auto model = std::make_shared<XXFileModel>();
    model->path = path;
    model->name = name;
    model->fileType = fileType;
    return model;
}

// Every notification of the default centre, with the file name of each "MediaPlayerBegin".
class PostedNotifications
{
public:
    PostedNotifications()
        : m_token(NotificationCenter::defaultCenter().observe({}, [this](const Notification &note) {
              QMutexLocker lock(&m_mutex);
              m_names << note.name;
              if (note.name == kMediaPlayerBegin)
                  m_begun << note.userInfo.value(kMediaPlayerFilenameKey).toString();
          }))
    {
    }
    int count(const QString &name) const
    {
        QMutexLocker lock(&m_mutex);
        // Counts exact matches since construction or the last clear(), so clearing before a replay
        // lets a test wait for a count of 1.
        return int(m_names.count(name));
    }
    QStringList names() const
    {
        QMutexLocker lock(&m_mutex);
        return m_names;
    }
    QStringList begun() const
    {
        QMutexLocker lock(&m_mutex);
        return m_begun;
    }
    void clear()
    {
        QMutexLocker lock(&m_mutex);
        m_names.clear();
        m_begun.clear();
    }

private:
    mutable QMutex m_mutex;
    QStringList m_names;
    QStringList m_begun;
    // Declared last, so the mutex and lists exist before the observer can write to them, and the
    // token is destroyed before they are.
    ObserverToken m_token;
};

inline const QString kError = XXMoviePlayerController::kPlaybackErrorNotification;
inline const QString kEnded = XXMoviePlayerController::kPlaybackEndedNotification;

// The seam, the audio output and the window holder of one test.
struct MovieWindowWorld
{
    MovieWindowWorld() { kv::AudioOutput::install(audio); }
    ~MovieWindowWorld()
    {
        // The window goes first, and the events its release leaves queued run while the fake
        // services and audio output are still installed.
        holder.reset();
        kv::test::drainEvents();
        kv::AudioOutput::install(nullptr);
    }

    // The holder keeps the window alive; the returned pointer is borrowed and must not be used
    // once the window has closed or another open() has replaced it.
    XXMoviePlayerWindowController *open(const QList<XXFileModelPtr> &movies, qint64 index = 0)
    {
        holder.set(XXMoviePlayerWindowController::initWithMovies(movies, index));
        auto *window = this->window();
        window->makeKeyAndOrderFront();
        return window;
    }
    XXMoviePlayerWindowController *window() const
    {
        // The cast is unchecked and relies on open() being what fills the holder.
        return static_cast<XXMoviePlayerWindowController *>(holder.get().get());
    }
    XXMoviePlayerController *controller() const { return window() ? window()->playerController() : nullptr; }
    void setVolume(float volume)
    {
        // Starts from the current state so that only the volume changes.
        auto state = audio->state();
        state.volume = volume;
        audio->setState(state);
    }

    // Declared first, so the fake services outlast every other member.
    kv::test::FakeMediaServicesScope services;
    std::shared_ptr<kv::test::FakeAudioOutput> audio = std::make_shared<kv::test::FakeAudioOutput>();
    PostedNotifications posted;
    kv::test::LogCapture log;
    MediaWindowHolder<MovieWindow> holder;
};

} // namespace kv::media::test
