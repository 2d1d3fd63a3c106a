#pragma once

#include "media/common/XXFileModel.h"
#include "media/music/KVMusicListBar.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Scheduler.h"
#include "platform/media/MediaPlayer.h"
#include "ui/widgets/KVBaseViewController.h"

#include <QPointer>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>

class QLabel;
class QMouseEvent;

namespace kv::media {

class KVMusicVolumeBar;
class XXCoverLayer;
class XXListenMouseView;
class XXMusicCoverDeskView;
class XXMusicPlayerControlBar;
class XXMusicPlayerTitleBar;

// Posted on the default centre with the controller as object.
inline const QString kXXMusicPlaybackErrorNotification = QStringLiteral("XXMusicPlaybackErrorNotification");
inline const QString kXXMusicPlaybackEndedNotification = QStringLiteral("XXMusicPlaybackEndedNotification");
// Posted by a window that is about to close, with the window (a QObject *) as object.
inline const QString kWindowWillCloseNotification = QStringLiteral("NSWindowWillCloseNotification");
// The user default that keeps the play mode.
inline const QString kMusicPlayModelKey = QStringLiteral("musicPlayModel");

// The content of the music window: the play list and its current entry, one sound-only
// media player, the play modes (0 list loop, 1 repeat one, 2 random), the keys, the volume
// that follows the system output, the list edits of the play-list panel, the turning cover
// disc and the bars over it. The controller is its own view. GUI thread only, apart from
// making the player and writing the play mode, which run on workers.
class XXMusicController : public KVBaseViewController
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kFirstPlayDelay{500};
    static constexpr double kToastOffset = 120;

    explicit XXMusicController(QWidget *parent = nullptr);
    ~XXMusicController() override;

    // ---- play list and playback --------------------------------------------------------
    const XXFileModelListPtr &playMusics() const { return m_playMusics; }
    // Keeps this very list; the same list again changes nothing.
    void setPlayMusics(XXFileModelListPtr musics);
    qint64 musicIndex() const { return m_musicIndex; }
    void setMusicIndex(qint64 index) { m_musicIndex = index; }
    // The entry at musicIndex, or null.
    XXFileModelPtr currentMusic() const;
    kv::MediaPlayer *player() const { return m_player.get(); }
    // A player is being made on a worker.
    bool isMakingPlayer() const { return m_makingPlayer; }
    qint64 playModel() const { return m_playModel; }
    bool isLoading() const { return m_isLoading; }
    bool isPlayError() const { return m_isPlayError; }
    bool pauseByPauseBtn() const { return m_pauseByPauseBtn; }
    double volumeStep() const { return m_volumeStep; }
    // Failed tracks in a row (an error, or an end before any play time).
    int failuresInRow() const { return m_failuresInRow; }
    // libVLC options given to every medium after ":no-video" (tests shorten the file cache).
    void setMediaOptions(const QStringList &options) { m_mediaOptions = options; }

    void play();
    void openPlayer(const QUrl &url);
    void closePlayer();
    void changePlayerStat();
    void playNextControlByUser(bool byUser);
    void playPreviousControlByUser(bool byUser);
    bool isStream(const QString &path) const;
    void mediaBegin(const QString &path);
    void mediaEnd();
    bool listenedKeyDownEvent(quint16 keyCode);
    void observeState(const kv::MediaPlayerStateReport &report);
    void mediaPlayerTimeChanged();
    void windowWillCloseMethed(const kv::Notification &notification);
    // The play-list panel's select, delete and clear, and the control bar's mode step.
    void controlMusic(const XXFileModelPtr &music);
    void deleteMusic(const XXFileModelPtr &music);
    void cleanMusicList();
    void changePlayModel();
    // The overlay's periodic volume tick.
    void updateVolume();

    // Called once the window has let the controller go (the holder empties).
    void setWindowClosedBlock(std::function<void()> block) { m_windowClosedBlock = std::move(block); }

    // ---- the child controls, made on first use --------------------------------------------
    XXMusicPlayerTitleBar *playTitleBar();
    XXMusicPlayerControlBar *playControlBar();
    KVMusicListBar *musicListBar();
    KVMusicVolumeBar *musicVolumeBar();
    XXListenMouseView *listenMouseView();
    bool hasMusicVolumeBar() const { return m_musicVolumeBar; }
    QLabel *inPlayingTipLab() const { return m_inPlayingTipLab; }
    QLabel *playingMusicTitleLab() const { return m_playingMusicTitleLab; }
    // The volume bar's frame for the view's size (x = width / 2 + 66, 48 from the bottom).
    QRect volumeBarFrame() const;
    // Hides the bars when the overlay's idle time is up (kept while dragging or pointing in).
    void hideBars(XXListenMouseView *overlay);
    void showBars();
    // A click anywhere in the view closes the panel and the volume bar when it lies outside.
    void clickAway(QMouseEvent *event);
    void seek(double fraction);
    void downloadMusic();
    void shareMusic();

    // ---- the cover disc ------------------------------------------------------------------
    XXMusicCoverDeskView *coverDeskView() const { return m_coverDeskView; }
    XXCoverLayer *coverImgLayer() const { return m_coverImgLayer; }
    XXCoverLayer *swingArmLayer() const { return m_swingArmLayer; }
    double rotateValue() const { return m_rotateValue; }
    double swingArmRotateValue() const { return m_swingArmRotateValue; }
    bool needShowAnimation() const { return m_needShowAnimation; }
    bool inRotating() const { return m_inRotating; }
    bool inSwingArm() const { return m_inSwingArm; }
    bool hasPendingSwingArmStep() const { return m_pendingSwingArm.isScheduled(); }
    void createLayerOnCoverDeskView();
    void startCoverRotation();
    void stopCoverRotationWithRestoreDefaultState(bool restore);
    void makeCoverRotation();
    void makeSwingArmFlutter();
    void animationDidStop(QObject *animation, bool finished);
    void updateCoverImageWithFile(const XXFileModelPtr &music);
    void acquireThumbImgPath();
    void showDefaultCover();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void viewDidLoad();
    void layoutView();
    void restack();
    void handOverSelection();
    void move(bool next, bool byUser);
    void showMessage(const QString &text);
    void setTitle(const QString &text);
    void toast(const QString &key);
    void releasePlayer();
    void adoptPlayer(std::unique_ptr<kv::MediaPlayer> player);
    void setMedia(const QUrl &url);
    void emptied();
    void failedInRow();
    QUrl urlOf(const XXFileModelPtr &music) const;
    static qint64 storedPlayModel();

    XXFileModelListPtr m_playMusics;
    qint64 m_musicIndex = 0;
    std::unique_ptr<kv::MediaPlayer> m_player;
    kv::MediaPlayerReports::Id m_stateObserver = 0;
    quint64 m_playerSerial = 0;
    bool m_makingPlayer = false;
    QUrl m_pendingUrl;
    qint64 m_playModel = 0;
    bool m_isLoading = false;
    bool m_isPlayError = false;
    bool m_pauseByPauseBtn = false;
    double m_volumeStep = 0.05;
    int m_failuresInRow = 0;
    bool m_trackTimeSeen = false;
    QStringList m_mediaOptions;
    std::function<void()> m_windowClosedBlock;
    kv::ObserverToken m_closeObserver;
    kv::TimerHandle m_firstPlay;

    XXMusicPlayerTitleBar *m_playTitleBar = nullptr;
    XXMusicPlayerControlBar *m_playControlBar = nullptr;
    KVMusicListBar *m_musicListBar = nullptr;
    KVMusicVolumeBar *m_musicVolumeBar = nullptr;
    XXListenMouseView *m_listenMouseView = nullptr;
    QLabel *m_inPlayingTipLab = nullptr;
    QLabel *m_playingMusicTitleLab = nullptr;

    XXMusicCoverDeskView *m_coverDeskView = nullptr;
    XXCoverLayer *m_coverImgLayer = nullptr;
    XXCoverLayer *m_swingArmLayer = nullptr;
    double m_rotateValue = 0;
    double m_swingArmRotateValue = 0;
    bool m_needShowAnimation = false;
    bool m_inRotating = false;
    bool m_inSwingArm = false;
    // A download asked of the facade and not answered yet (its folder panel may be up).
    bool m_downloadAsked = false;
    kv::TimerHandle m_pendingSwingArm;
    // Each cover request carries the serial of its entry's opening; a late answer for an
    // earlier entry is dropped.
    quint64 m_coverSerial = 0;
};

} // namespace kv::media
