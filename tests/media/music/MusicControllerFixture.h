/*
 * Opens a real music window over fakes, so that tests drive it with player reports, key events and
 * clock steps and then read the controller's state. open() builds the window from a track list,
 * makes it active and steps the clock to the first play; playing() and report() then give the
 * engine's side of the story. The stored play mode outlives a window, so SetUp() and TearDown()
 * both clear it. Tests that need a certain mode store it before open().
 */
#pragma once

#include "media/common/MediaNotifications.h"
#include "media/music/XXMusicController.h"
#include "media/music/XXMusicWindowController.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/UserDefaults.h"
#include "platform/gui/AudioOutput.h"
#include "tests/media/music/MusicViewTestTools.h"
#include "tests/support/FakeClock.h"
#include "tests/support/Wait.h"
#include "tests/support/gui/FakeAudioOutput.h"
#include "tests/support/gui/FakeMediaPlayer.h"
#include "tests/support/media/FakeMediaServices.h"
#include "ui/resources/UIResourceBundle.h"

#include <QApplication>
#include <QKeyEvent>
#include <QWindow>

#include <gtest/gtest.h>

namespace kv::test::music {

using kv::media::XXFileModel;
using kv::media::XXFileModelList;
using kv::media::XXFileModelListPtr;
using kv::media::XXFileModelPtr;
using kv::media::XXMusicController;
using kv::media::XXMusicWindowController;

// The language list holds English alone, so expected texts do not follow the language of the
// machine.
inline QString english(const QString &key)
{
    return kv::UIResourceBundle().localizedString(key, {QStringLiteral("en")});
}

// Counts the notifications of one name for as long as it lives.
class NotificationCount
{
public:
    explicit NotificationCount(const QString &name)
        : m_token(NotificationCenter::defaultCenter().observe(name, [this](const Notification &n) {
              ++count;
              last = n;
          }))
    {
    }
    int count = 0;
    Notification last;

private:
    // Declared after count and last, so the subscription starts once they exist and its token is
    // destroyed before they are.
    ObserverToken m_token;
};

// A music window over fake players, a fake clock, a fake audio output and the media seam's
// fakes; the window is shown away from the pointer and made the active window.
class MusicControllerFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        kv::AudioOutput::install(audio);
        UserDefaults::standard().remove(kv::media::kMusicPlayModelKey);
    }
    void TearDown() override
    {
        // The window is let go and its pending events run while the fake audio output is still
        // installed.
        if (windowController)
            windowController->window()->hide();
        windowController.reset();
        drainEvents();
        kv::AudioOutput::install(nullptr);
        UserDefaults::standard().remove(kv::media::kMusicPlayModelKey);
    }

    static XXFileModelPtr localTrack(const QString &name, const QString &folder = QStringLiteral("/music"))
    {
        auto track = std::make_shared<XXFileModel>();
        track->path = folder + u'/' + name;
        track->name = name;
        track->fileType = kv::media::kFileTypeMusic;
        return track;
    }
    static XXFileModelPtr boxTrack(const QString &boxPath, const QString &base = QStringLiteral("http://127.0.0.2"))
    {
        auto track = std::make_shared<XXFileModel>();
        // path holds the address to open and diskPath the path on the box; "/a/b.mp3" gives the
        // name "b.mp3".
        track->path = FakeMediaBoxFiles::addressFor(base, boxPath, 0);
        track->diskPath = boxPath;
        track->name = boxPath.section(u'/', -1);
        track->fileType = kv::media::kFileTypeMusic;
        return track;
    }
    // tracks(3) gives /music/song0.mp3 to /music/song2.mp3, so a failed comparison shows the index
    // in the name.
    static QList<XXFileModelPtr> tracks(int count)
    {
        QList<XXFileModelPtr> list;
        for (int i = 0; i < count; ++i)
            list.append(localTrack(QStringLiteral("song%1.mp3").arg(i)));
        return list;
    }

    // Opens the window and lets its first play run; waits for the player when one is made.
    void open(const QList<XXFileModelPtr> &list, qint64 index, bool waitForPlayer = true)
    {
        windowController = std::make_shared<XXMusicWindowController>(list, index);
        windowController->window()->move(200, 120);
        windowController->makeKeyAndOrderFront();
        QApplication::setActiveWindow(windowController->window());
        waitUntil([&] { return windowController->window()->isActiveWindow(); }, 2000);
        // The first play waits on the fake clock, so it would not start without this step.
        clock.advance(XXMusicController::kFirstPlayDelay);
        if (waitForPlayer) {
            // A failed ASSERT leaves open() but not the calling test, which would go on without a
            // player.
            ASSERT_TRUE(waitUntil([&] { return controller()->player() != nullptr; }));
        }
    }

    XXMusicController *controller() const { return windowController->musicController(); }
    // Null while the controller has no player, which openedUrl() relies on.
    FakeMediaPlayer *fake() const { return static_cast<FakeMediaPlayer *>(controller()->player()); }
    // The player reports the track playing and a first play time.
    void playing()
    {
        fake()->report(kv::MediaPlayerState::Playing);
        // The time matters as much as the state: a track that ends before any play time counts as
        // a failed one.
        fake()->reportTime(100);
        drainEvents();
    }
    void report(kv::MediaPlayerState state, bool userPause = false)
    {
        fake()->report(state, userPause);
        drainEvents();
    }
    void key(int qtKey)
    {
        // The event goes to the native window rather than to a widget; that window exists once
        // open() has shown it.
        QKeyEvent press(QEvent::KeyPress, qtKey, Qt::NoModifier);
        QApplication::sendEvent(windowController->window()->windowHandle(), &press);
    }
    QString openedUrl() const { return fake() ? fake()->url.toString() : QString(); }
    QString urlOf(const XXFileModelPtr &track) const
    {
        return kv::MediaPlayer::mediaUrl(track->path, track->path.startsWith(QStringLiteral("http"))).toString();
    }
    void storeMode(const QVariant &mode) { UserDefaults::standard().setValue(kv::media::kMusicPlayModelKey, mode); }

    FakeMediaServicesScope services;
    std::shared_ptr<FakeAudioOutput> audio = std::make_shared<FakeAudioOutput>();
    FakeMediaPlayerFactory players;
    FakeClock clock;
    std::shared_ptr<XXMusicWindowController> windowController;
};

} // namespace kv::test::music
