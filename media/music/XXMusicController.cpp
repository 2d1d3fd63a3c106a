/*
 * Runs a music window's playback: it holds a shared list and an index into it, opens the current
 * entry in a media player and turns the player's reports into titles, button states and the next
 * move. play() and move() end in openPlayer(), which reuses the player or has one made on a worker
 * and adopted on the GUI thread. observeState() and mediaPlayerTimeChanged() take the reports and
 * keep the count of failures in a row that ends the walk through an unplayable list. Weak pointers
 * and a player serial drop calls that outlive their controller or player.
 */
#include "media/music/XXMusicController.h"

#include "media/common/CrossAssistTool.h"
#include "media/common/MediaNotifications.h"
#include "media/common/MediaServices.h"
#include "media/common/XXNoSoundOutputLabel.h"
#include "media/common/XXVolumeControl.h"
#include "media/music/KVMusicViewTools.h"
#include "media/music/KVMusicVolumeBar.h"
#include "media/music/XXMusicCoverDeskView.h"
#include "media/music/XXMusicPlayerControlBar.h"
#include "media/music/XXMusicPlayerTitleBar.h"
#include "media/video/XXListenMouseView.h"
#include "platform/core/MainQueue.h"
#include "platform/core/ObjCValue.h"
#include "platform/core/SystemLog.h"
#include "platform/core/UserDefaults.h"

#include <QLabel>
#include <QRandomGenerator>
#include <QThreadPool>

#include <atomic>
#include <mutex>

namespace kv::media {

using namespace musicview;

namespace {

// Stores the play mode on a worker. The workers may run in any order, so each one stores the
// newest mode under one lock: the last to run stores the user's last choice, never a step
// taken before it.
void storePlayModelOnAWorker(qint64 mode)
{
    static std::atomic<qint64> newest{0};
    static std::mutex storing;
    // Written before the worker starts and read under the lock. After quick steps to 1 and then 2,
    // a worker that runs late for step 1 also loads 2, so it cannot put the older mode back.
    newest.store(mode);
    QThreadPool::globalInstance()->start([] {
        const std::lock_guard lock(storing);
        UserDefaults::standard().setValue(kMusicPlayModelKey, newest.load());
    });
}

QVariant objectOf(QObject *object)
{
    return QVariant::fromValue(object);
}

} // namespace

XXMusicController::XXMusicController(QWidget *parent) : KVBaseViewController(parent)
{
    resize(960, 640);
    m_coverDeskView = new XXMusicCoverDeskView(this);
    m_inPlayingTipLab = makeLabel(this, 13, white(0.5), Qt::AlignCenter);
    m_inPlayingTipLab->setText(localized(QStringLiteral("DL_Music_Now_Playing")));
    m_playingMusicTitleLab = makeLabel(this, 18, white(1.0), Qt::AlignCenter);
    m_inPlayingTipLab->hide();
    m_playingMusicTitleLab->hide();
    // Says, once, when the computer has no sound output for the songs.
    new XXNoSoundOutputLabel(this, XXMusicPlayerTitleBar::kHeight + 8);
    viewDidLoad();
}

XXMusicController::~XXMusicController()
{
    kv::SystemLog::write(QStringLiteral("XXMusicController dealloc"));
    // Ends what could still call back before the player goes. A player still being made on a
    // worker is dropped later, when the posted lambda finds its weak pointer null.
    m_closeObserver.reset();
    m_firstPlay.cancel();
    m_pendingSwingArm.cancel();
    releasePlayer();
}

void XXMusicController::viewDidLoad()
{
    fillWith(this, rgb(36, 36, 36));
    m_needShowAnimation = false;
    m_inRotating = false;
    m_inSwingArm = false;
    const QPointer<XXMusicController> weakSelf(this);
    m_closeObserver = NotificationCenter::defaultCenter().observe(
        kWindowWillCloseNotification, [weakSelf](const Notification &notification) {
            // Windows close on the GUI thread; the observer runs where the post is made.
            if (weakSelf)
                weakSelf->windowWillCloseMethed(notification);
        });
    m_isPlayError = false;
    m_isLoading = false;
    // changePlayModel() steps on from this copy, while move() reads the stored value again.
    m_playModel = storedPlayModel();
    playControlBar()->updatePlayModel(m_playModel);
    listenMouseView()->startListenForMusicWindow();
    m_volumeStep = 0.05;
    m_pauseByPauseBtn = false;
    createLayerOnCoverDeskView();
    // play() returns at once if no list with a current entry has been set by the time the delay
    // ends.
    m_firstPlay = Timers::after(kFirstPlayDelay, [weakSelf] {
        if (weakSelf)
            weakSelf->play();
    });
    layoutView();
}

qint64 XXMusicController::storedPlayModel()
{
    // A value that is no number reads as its leading digits, else 0, as a stored integer is read.
    return kv::objc::integerValue(UserDefaults::standard().value(kMusicPlayModelKey));
}

XXFileModelPtr XXMusicController::currentMusic() const
{
    // One null result covers no list, an empty list and an index out of range, so callers test
    // just the pointer. After emptied() the index is 0 and the size 0, which gives null here.
    if (!m_playMusics || m_musicIndex < 0 || m_musicIndex >= m_playMusics->size())
        return nullptr;
    return m_playMusics->at(m_musicIndex);
}

bool XXMusicController::isStream(const QString &path) const
{
    const auto shell = MediaServices::shellServices();
    return shell && shell->isStream(path);
}

QUrl XXMusicController::urlOf(const XXFileModelPtr &music) const
{
    return music ? kv::MediaPlayer::mediaUrl(music->path, isStream(music->path)) : QUrl();
}

void XXMusicController::setTitle(const QString &text)
{
    playTitleBar()->updateTitleWithString(text);
    m_playingMusicTitleLab->setText(text);
}

void XXMusicController::showMessage(const QString &text)
{
    // A message takes the place of the track's name until the next Playing report writes the name
    // back.
    setTitle(text);
}

void XXMusicController::toast(const QString &key)
{
    showToastWithMessage(localized(key), kToastOffset);
}

// ---- the list ---------------------------------------------------------------------------

void XXMusicController::setPlayMusics(XXFileModelListPtr musics)
{
    // The same pointer again changes nothing, even if the entries inside the list have changed.
    if (musics == m_playMusics)
        return;
    m_playMusics = std::move(musics);
    // The list is shared with whoever passed it, not copied: what deleteMusic() and
    // cleanMusicList() remove is gone for the other holders too. Null becomes an empty list, so
    // the code below needs no check.
    if (!m_playMusics)
        m_playMusics = std::make_shared<XXFileModelList>();
    if (!m_playMusics->isEmpty()) {
        acquireThumbImgPath();
    } else {
        playControlBar()->enableOperate(false);
        showMessage(localized(QStringLiteral("DL_Play_Failed_Check_Network")));
    }
    musicListBar()->initMusicList(m_playMusics);
}

void XXMusicController::handOverSelection()
{
    // Needs a list and a current entry; callers make sure of both through currentMusic(). The
    // search stops at the first selected entry, which relies on there being at most one. If that
    // is the current entry itself, it is selected again but its isPlaying stays false.
    XXFileModelPtr previous;
    for (const XXFileModelPtr &music : *m_playMusics) {
        if (music->isSelected) {
            music->isSelected = false;
            music->isPlaying = false;
            previous = music;
            break;
        }
    }
    const XXFileModelPtr current = currentMusic();
    current->isSelected = true;
    if (!musicListBar()->isHidden()) {
        QList<XXFileModelPtr> rows{current};
        if (previous && previous != current)
            rows.append(previous);
        musicListBar()->reloadCollectionViewWithModels(rows);
    }
}

void XXMusicController::play()
{
    const XXFileModelPtr current = currentMusic();
    if (!current)
        return;
    handOverSelection();
    // Must follow handOverSelection(), which clears this flag when the current entry was already
    // selected.
    current->isPlaying = true;
    playControlBar()->updatePlayListCount(m_playMusics->size());
    openPlayer(urlOf(current));
}

// ---- the player -------------------------------------------------------------------------

void XXMusicController::openPlayer(const QUrl &url)
{
    const XXFileModelPtr current = currentMusic();
    // An empty or invalid address leaves before m_isLoading is set, since no report would come to
    // clear it.
    if (!url.isValid() || url.isEmpty() || !current)
        return;
    if (!CrossAssistTool::acceptsMusic(*current)) {
        showMessage(localized(QStringLiteral("DL_File_Not_Support_View_Tip")));
        return;
    }
    updateCoverImageWithFile(current);
    // The window's own title, which task bars and window lists show: the track's name.
    if (window() != this)
        window()->setWindowTitle(current->name);
    // While m_isLoading is set, pausing and the track keys do nothing; a Playing, Error or time
    // report clears it. m_trackTimeSeen starts anew for each track, so observeState() can tell a
    // track that ended without ever running.
    m_isLoading = true;
    m_trackTimeSeen = false;
    playControlBar()->enableOperate(false);
    if (m_player) {
        // A new medium replaces the playing one without a stop.
        setMedia(url);
        return;
    }
    // Only the newest address waits. If the user picks A, B and C while the player is being made,
    // one worker runs and adoptPlayer() opens C.
    m_pendingUrl = url;
    if (m_makingPlayer)
        return; // the player on its way opens the latest address
    m_makingPlayer = true;
    const QPointer<XXMusicController> weakSelf(this);
    QThreadPool::globalInstance()->start([weakSelf] {
        // The shared_ptr around the unique_ptr keeps the posted lambda copyable, while the player
        // can still be moved out of it once.
        auto made = std::make_shared<std::unique_ptr<kv::MediaPlayer>>(kv::MediaPlayer::create(nullptr));
        kv::MainQueue::post([weakSelf, made] {
            // A controller that went meanwhile lets the player go here, on the GUI thread.
            if (weakSelf)
                weakSelf->adoptPlayer(std::move(*made));
        });
    });
}

void XXMusicController::adoptPlayer(std::unique_ptr<kv::MediaPlayer> player)
{
    // Cleared before any return, so that after a failed creation the next openPlayer() can start
    // another worker.
    m_makingPlayer = false;
    // The list emptied or the window closed while the player was made: nothing to open.
    if (!player || m_pendingUrl.isEmpty())
        return;
    const QUrl url = m_pendingUrl;
    m_pendingUrl = QUrl();
    m_player = std::move(player);
    const quint64 serial = ++m_playerSerial;
    const QPointer<XXMusicController> weakSelf(this);
    // Reports already on their way when this player is let go still arrive: each names its
    // player, and one of a player that is gone is dropped.
    m_stateObserver = m_player->reports().addStateObserver([weakSelf, serial](const kv::MediaPlayerStateReport &report) {
        if (weakSelf && weakSelf->m_player && weakSelf->m_playerSerial == serial)
            weakSelf->observeState(report);
    });
    m_player->reports().setTimeHandler([weakSelf, serial](qint64) {
        if (weakSelf && weakSelf->m_player && weakSelf->m_playerSerial == serial)
            weakSelf->mediaPlayerTimeChanged();
    });
    // Comes after both handlers are in place, so the medium's first reports find them.
    setMedia(url);
    m_player->setPassthrough(true);
}

void XXMusicController::setMedia(const QUrl &url)
{
    // Serves a new player and a reused one alike. The video is switched off first, then the
    // controller's own options follow.
    QStringList options{QStringLiteral(":no-video")};
    options += m_mediaOptions;
    m_player->setMedia(url, options);
    m_player->play();
    mediaBegin(url.path());
}

void XXMusicController::releasePlayer()
{
    if (!m_player)
        return;
    // The handlers come off before the player is destroyed. The serial is raised here as well as
    // in adoptPlayer(): a player adopted as 5 leaves 6 behind, so a late report that carries 5 no
    // longer matches, even before a new player is adopted.
    m_player->reports().removeStateObserver(m_stateObserver);
    m_player->reports().setTimeHandler({});
    m_stateObserver = 0;
    ++m_playerSerial;
    m_player.reset();
}

void XXMusicController::closePlayer()
{
    // Without a pending address, adoptPlayer() has nothing to open. The player is only stopped
    // here; observeState() releases it on a Stopped report with no error pending.
    m_pendingUrl = QUrl();
    if (m_player)
        m_player->stop();
}

void XXMusicController::mediaBegin(const QString &path)
{
    // The last part of the path: "/a/b/song.mp3" gives "song.mp3", and a path that ends in "/"
    // gives an empty name. This is posted for each medium set, also when one replaces another
    // without an end in between.
    const QString name = path.section(QLatin1Char('/'), -1);
    NotificationCenter::defaultCenter().post(kMediaPlayerBegin, {}, {{kMediaPlayerFilenameKey, name}});
}

void XXMusicController::mediaEnd()
{
    NotificationCenter::defaultCenter().post(kMediaPlayerEnd);
}

void XXMusicController::changePlayerStat()
{
    // While a track loads, the player's state is about to change anyway, so the toggle waits for
    // the loading to end.
    if (!m_player || !currentMusic() || m_isLoading)
        return;
    bool playing;
    if (m_player->isPlaying()) {
        m_pauseByPauseBtn = true;
        m_player->pause();
        playing = false;
    } else {
        m_player->play();
        playing = true;
    }
    // Here the current entry usually hands over to itself, which clears its isPlaying; the true
    // state is therefore written after the call.
    handOverSelection();
    currentMusic()->isPlaying = playing;
    playControlBar()->updatePlayerState(playing);
    if (playing)
        startCoverRotation();
    else
        stopCoverRotationWithRestoreDefaultState(false);
}

void XXMusicController::playNextControlByUser(bool byUser)
{
    move(true, byUser);
}

void XXMusicController::playPreviousControlByUser(bool byUser)
{
    move(false, byUser);
}

void XXMusicController::move(bool next, bool byUser)
{
    const XXFileModelPtr old = currentMusic();
    if (!old)
        return;
    // The stored mode decides, so a mode step counts once it is written.
    qint64 mode = storedPlayModel();
    if (byUser && mode == 1)
        mode = 0; // the user always moves on; only an automatic move repeats the track
    // The old entry is unmarked before the index moves, because currentMusic() then names another
    // one.
    old->isSelected = false;
    old->isPlaying = false;
    const qint64 count = m_playMusics->size();
    // Mode 0 walks in order and wraps: with 3 entries, next from index 2 gives 0 and previous from
    // 0 gives 2. Mode 2 draws at random and ignores the direction. With any other value the index
    // stays, so the same track is opened again.
    if (mode == 0) {
        m_musicIndex = next ? (m_musicIndex + 1 >= count ? 0 : m_musicIndex + 1)
                            : (m_musicIndex - 1 < 0 ? count - 1 : m_musicIndex - 1);
    } else if (mode == 2) {
        qint64 drawn = QRandomGenerator::global()->bounded(count);
        // Draws again until the track differs from the last one; with 2 entries that is the other
        // one. A single entry must skip the loop, as it could never end. The count is above 0 here
        // because a current entry exists.
        while (count != 1 && drawn == m_musicIndex)
            drawn = QRandomGenerator::global()->bounded(count);
        m_musicIndex = drawn;
    }
    const XXFileModelPtr current = currentMusic();
    current->isSelected = true;
    current->isPlaying = true;
    if (!musicListBar()->isHidden())
        musicListBar()->reloadCollectionViewWithModels({old, current});
    openPlayer(urlOf(current));
}

void XXMusicController::failedInRow()
{
    // Every entry failed one after the other: walking the list again would spin for ever.
    m_failuresInRow = 0;
    // The count is back at 0, so a track picked after this gets a full round of tries again.
    closePlayer();
    if (const XXFileModelPtr current = currentMusic())
        current->isPlaying = false;
    playControlBar()->updatePlayerState(false);
    stopCoverRotationWithRestoreDefaultState(false);
    showMessage(localized(QStringLiteral("DL_Play_Failed_Check_Network")));
    if (!musicListBar()->isHidden())
        musicListBar()->reloadCollectionViewWithModels({});
}

void XXMusicController::observeState(const kv::MediaPlayerStateReport &report)
{
    switch (report.state) {
    case kv::MediaPlayerState::Stopped:
        // An Error report only notes the failure; the answer waits for the Stopped report. The
        // flag is cleared first, so one error is answered once. With 3 entries that all fail, the
        // count reaches 3 at the third Stopped report and failedInRow() ends the walk.
        if (m_isPlayError) {
            m_isPlayError = false;
            const auto device = MediaServices::deviceServices();
            const qint64 status = device ? device->networkStatus() : 0;
            // For these states the message stays and no other track is tried. Without a device
            // service the status is 0 and the walk goes on.
            if (status == 1 || status == 4 || status == 5) {
                showMessage(localized(QStringLiteral("DL_Play_Failed_Check_Network")));
            } else if (m_playMusics && m_failuresInRow >= m_playMusics->size()) {
                failedInRow();
            } else {
                playNextControlByUser(true); // a failed track is skipped in every mode
            }
        } else {
            releasePlayer();
        }
        break;
    case kv::MediaPlayerState::Buffering:
        m_isLoading = true;
        break;
    case kv::MediaPlayerState::Error:
        m_isPlayError = true;
        m_isLoading = false;
        ++m_failuresInRow;
        NotificationCenter::defaultCenter().post(kXXMusicPlaybackErrorNotification, objectOf(this));
        break;
    case kv::MediaPlayerState::Playing:
        m_isPlayError = false;
        m_isLoading = false;
        if (const XXFileModelPtr current = currentMusic())
            setTitle(current->name);
        playControlBar()->updatePlayerState(true);
        startCoverRotation();
        playControlBar()->enableOperate(true);
        break;
    case kv::MediaPlayerState::Paused:
        // The player marks the pauses it was asked for; the end is the one it was not. The
        // window's own flag cannot tell them apart: pause, play and pause pressed in a row
        // each ask before the engine answers the first, and the engine answers with as many
        // pauses or fewer, or ends the track before it pauses.
        if (report.userPause) {
            m_pauseByPauseBtn = false;
            break;
        }
        // A pause nobody asked for is the end of the track.
        NotificationCenter::defaultCenter().post(kXXMusicPlaybackEndedNotification, objectOf(this));
        // The count rises only when the track ended without a single time report. In a list of 3
        // such tracks the third end makes 3 >= 3 and stops the walk. A track that did run skips
        // the test and moves on.
        if (!m_trackTimeSeen && ++m_failuresInRow >= (m_playMusics ? m_playMusics->size() : 0)) {
            failedInRow();
            break;
        }
        // Not a user's move, so mode 1 repeats the track here.
        playNextControlByUser(false);
        break;
    default:
        break;
    }
}

void XXMusicController::mediaPlayerTimeChanged()
{
    // A time report proves that the track really runs, so it ends the loading and wipes the
    // failures counted before it.
    m_isLoading = false;
    m_trackTimeSeen = true;
    m_failuresInRow = 0;
    playControlBar()->updateMediaProgress();
}

// ---- keys, volume and mode ----------------------------------------------------------------

bool XXMusicController::listenedKeyDownEvent(quint16 keyCode)
{
    // Keys count only while this window is the active one. The result is true only for a key that
    // was acted on.
    if (!window() || !window()->isActiveWindow())
        return false;
    const bool hasCurrent = currentMusic() != nullptr;
    switch (keyCode) {
    case 49:
        if (!m_player || !hasCurrent || m_isLoading)
            return false;
        changePlayerStat();
        return true;
    case 123:
    case 124:
        if (!hasCurrent || m_isLoading)
            return false;
        move(keyCode == 124, true);
        return true;
    case 125:
    case 126: {
        double volume = double(XXVolumeControl::getVolume());
        // One step down from 0.04 would be -0.01 and is held at 0.01; one step up from 0.98 would
        // be 1.03 and is held at 1.0. At the lower limit the control bar is told false, because
        // 0.01 is not above 0.01.
        if (keyCode == 125) {
            volume -= m_volumeStep;
            // Never down to silence: the lowest step keeps the output unmuted.
            if (volume < 0.01)
                volume = 0.01;
        } else {
            volume += m_volumeStep;
            if (volume >= 1.0)
                volume = 1.0;
        }
        XXVolumeControl::setSystemVolumeValue(float(volume));
        musicVolumeBar()->updateVolumeProgress(volume);
        playControlBar()->updateVolumeState(keyCode == 126 || volume > 0.01);
        return true;
    }
    default:
        return false;
    }
}

void XXMusicController::updateVolume()
{
    // The player's own volume is used just as a switch, 0 when muted and 100 otherwise; the
    // loudness itself is the system's. Asking for the volume first saves setting 100 again.
    if (XXVolumeControl::volumeMute()) {
        if (m_player)
            m_player->setVolume(0);
    } else if (m_player && m_player->volume() != 100) {
        m_player->setVolume(100);
    }
    const double volume = XXVolumeControl::getVolume();
    musicVolumeBar()->updateVolumeProgress(volume);
    playControlBar()->updateVolumeState(volume > 0.01);
}

void XXMusicController::changePlayModel()
{
    // Steps from the member, not the stored value, which a worker may not have written yet: two
    // quick steps from 0 reach 2. From 2 the sum is 3 and wraps to 0, and so does a stored value
    // outside the range, such as 7 or -5.
    qint64 mode = m_playModel + 1;
    if (mode >= 3 || mode < 0)
        mode = 0;
    m_playModel = mode;
    playControlBar()->updatePlayModel(mode);
    listenMouseView()->resetListen();
    storePlayModelOnAWorker(mode);
}

// ---- list edits ---------------------------------------------------------------------------

void XXMusicController::controlMusic(const XXFileModelPtr &music)
{
    if (!music || !m_playMusics)
        return;
    // The current entry is paused or resumed in place; another one is opened from its start
    // through play().
    if (music == currentMusic()) {
        if (m_player && !m_isLoading)
            changePlayerStat();
        listenMouseView()->resetListen();
        return;
    }
    // Finds the entry by its pointer, so it must be an object from this very list; another model
    // of the same file gives -1 and is ignored.
    const qint64 index = m_playMusics->indexOf(music);
    if (index < 0)
        return;
    m_musicIndex = index;
    play();
}

void XXMusicController::emptied()
{
    // Expects the list to be empty already, so currentMusic() is null for all that follows.
    m_musicIndex = 0;
    m_pendingUrl = QUrl();
    if (m_player) {
        closePlayer();
        mediaEnd();
        // Does not wait for the Stopped report: once released, the player is detached and a late
        // report of it is dropped.
        releasePlayer();
    }
    stopCoverRotationWithRestoreDefaultState(true);
    musicListBar()->cleanMusicList();
    playControlBar()->enableOperate(false);
    playControlBar()->updateMediaProgress();
    showDefaultCover();
    setTitle(QStringLiteral(" "));
}

void XXMusicController::deleteMusic(const XXFileModelPtr &music)
{
    if (!music || !m_playMusics)
        return;
    const qint64 index = m_playMusics->indexOf(music);
    if (index < 0)
        return;
    if (music == currentMusic()) {
        m_playMusics->removeAt(index);
        if (m_playMusics->isEmpty()) {
            emptied();
        } else {
            // After the removal the index already points at the entry that followed. Only when the
            // last one went must it step back: of 3 entries, deleting index 2 leaves 2 and the
            // index becomes 1. play() then opens that entry.
            if (m_musicIndex >= m_playMusics->size())
                m_musicIndex = m_playMusics->size() - 1;
            play();
        }
    } else {
        musicListBar()->reloadCollectionViewWithModels({});
        m_playMusics->removeAt(index);
        // An entry taken out before the current one shifts it down: with index 3 playing, deleting
        // index 1 makes it 2. Without this step the index would name the next track while the old
        // one still plays.
        if (index < m_musicIndex)
            --m_musicIndex;
    }
    playControlBar()->updatePlayListCount(m_playMusics->size());
}

void XXMusicController::cleanMusicList()
{
    if (!m_playMusics)
        return;
    // Empties the shared list in place, and must come before emptied().
    m_playMusics->clear();
    emptied();
    playControlBar()->updatePlayListCount(0);
}

// ---- closing ------------------------------------------------------------------------------

void XXMusicController::windowWillCloseMethed(const kv::Notification &notification)
{
    // The notification comes for other windows too; only the one that holds this controller
    // counts.
    if (notification.object.value<QObject *>() != window())
        return;
    const QPointer<XXMusicController> weakSelf(this);
    // The shutdown waits for a later turn of the main queue, after the close notification has been
    // handled. The controller may be gone by then, hence the check.
    kv::MainQueue::post([weakSelf] {
        if (!weakSelf)
            return;
        XXMusicController *self = weakSelf;
        // Cleared even without a player, so that one still being made is not given a medium after
        // the window has closed.
        self->m_pendingUrl = QUrl();
        if (self->m_player) {
            self->closePlayer();
            self->mediaEnd();
        }
        self->listenMouseView()->removeMonitor();
        self->stopCoverRotationWithRestoreDefaultState(true);
        // Runs last, when playback, the mouse monitor and the cover's rotation have been told to
        // stop.
        if (self->m_windowClosedBlock)
            self->m_windowClosedBlock();
    });
}

} // namespace kv::media
