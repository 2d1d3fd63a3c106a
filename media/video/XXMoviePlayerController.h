#pragma once

#include "media/common/XXFileModel.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/Scheduler.h"
#include "platform/media/MediaPlayer.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <optional>
#include <utility>

#include <functional>
#include <memory>
#include <vector>

class QAbstractButton;

namespace kv::media {

class XXListenMouseView;
class XXMovieWindow;
class XXMoviePlayerDelegate;
class XXPlayerControlBar;
class XXPlayerTitleBar;
class XXSubtitleBar;

// The content of the video window: plays one record of the list it is handed through
// kv::MediaPlayer, shows the loading box, the end overlay and the bars, feeds the subtitle
// panel, posts the media notifications and holds the display awake while it lives. The
// controller is its own view. Main thread only; the player's reports reach it there.
//
// Playback core in XXMoviePlayerController.cpp; bars, keys, seeking and full screen in
// XXMoviePlayerControllerControls.cpp.
//
// The picture is painted by a widget inside the holder view; the end overlay, the input
// overlay, the centre button, the bars, the subtitle panel and the loading box are ordinary
// children over it, in that order.
class XXMoviePlayerController : public QWidget
{
    Q_OBJECT

public:
    static inline const QString kPlaybackErrorNotification = QStringLiteral("XXMPMoviePlaybackErrorNotification");
    static inline const QString kPlaybackEndedNotification = QStringLiteral("XXMPMoviePlaybackEndedNotification");
    static constexpr int kLoadingSide = 50;
    static constexpr int kOverLogoWidth = 309;
    static constexpr int kOverLogoHeight = 170;
    static constexpr int kOverLogoTag = 100;
    static constexpr int kControlBarBottom = 45;
    static constexpr int kSeekStepMs = 5000;
    static constexpr int kSeekEndMarginMs = 3000;
    static constexpr std::chrono::milliseconds kNudgeInterval{500};
    static constexpr std::chrono::milliseconds kEndStepDelay{500};

    explicit XXMoviePlayerController(QWidget *parent = nullptr);
    ~XXMoviePlayerController() override;

    // Set-up and the first play; the window controller calls it once the list, the index
    // and the window are set.
    void viewDidLoad();

    const QList<XXFileModelPtr> &playMoives() const { return m_playMoives; }
    void setPlayMoives(const QList<XXFileModelPtr> &movies) { m_playMoives = movies; }
    qint64 movieIndex() const { return m_movieIndex; }
    void setMovieIndex(qint64 index) { m_movieIndex = index; }
    XXMovieWindow *myWindow() const { return m_myWindow; }
    void setMyWindow(XXMovieWindow *window);
    // Not retained: the delegate outlives the window.
    XXMoviePlayerDelegate *myDelegate() const { return m_myDelegate; }
    void setMyDelegate(XXMoviePlayerDelegate *delegate) { m_myDelegate = delegate; }
    // Called once the window has closed and the controller let go of its player: the
    // window controller says closed() to its holder.
    void setReleaseWindowBlock(std::function<void()> block) { m_releaseWindowBlock = std::move(block); }

    kv::MediaPlayer *player() const { return m_player.get(); }
    XXPlayerTitleBar *playTitleBar() const { return m_playTitleBar; }
    XXPlayerControlBar *playControlBar() const { return m_playControlBar; }
    XXListenMouseView *listenMouseView() const { return m_listenMouseView; }
    XXSubtitleBar *subtitleBar() const { return m_subtitleBar; }
    // The loading box while it is shown, else null.
    QWidget *loadingView() const { return m_loadingView; }
    // The end overlay once an end made it, else null.
    QWidget *playOverView() const { return m_playOverView; }
    QWidget *holderView() const { return m_holderView; }
    QAbstractButton *centerStartBtn() const { return m_centerStartBtn; }
    // The video view the player draws into, while there is one.
    QWidget *displayView() const { return m_displayView; }

    double volumeStep() const { return m_volumeStep; }
    bool isLoading() const { return m_isLoading; }
    bool isPlayError() const { return m_isPlayError; }
    bool pauseByPauseBtn() const { return m_pauseByPauseBtn; }
    bool playerHasAddObserver() const { return m_stateObserver != 0; }
    bool isFixingVideoSize() const { return m_fixVideoSizeTimer.isScheduled(); }
    int fixVideoTimes() const { return m_fixVideoTimes; }
    // "Alpha" of the video view: 0 while it is hidden, 1 while it shows.
    double displayAlpha() const;

    // Playback core.
    void play();
    static bool isStream(const QString &path);
    void openPlayer(const QUrl &url);
    void closePlayer();
    void mediaBegin(const QString &path);
    void mediaEnd();
    void showLoadingView();
    void hiddenLoadingView();
    void loadPlayOverView();
    void playerStateChanged(const kv::MediaPlayerStateReport &report);
    void mediaPlayerTimeChanged();
    void windowWillCloseMethed();
    QSize getSuitableSize(QSize size) const;

    // Bars and input.
    void loadPlayTitleBar();
    void loadControlBar();
    void loadListenViewEvent();
    void loadSubtitleView();
    void viewDidLayout();
    void changePlayerStat();
    void centerBtnAction();
    // Opens the current entry again after an end or an error and leaves end mode.
    void replay();
    void seekBack();
    void seekForward();
    bool listenedKeyDownEvent(qint16 keyCode);
    void windowWillEnterMethed();
    void windowWillExistMethed();
    // Gives back the point a play's size nudge took from the window (or its content) and has
    // not yet given back, before anyone else takes the window's size (full screen, the zoom
    // button, a new play).
    void undoSizeNudge();

    // Frames the layout gives, from the view's size (for the tests and the window).
    static QRect titleBarFrame(QSize view);
    static QRect controlBarFrame(QSize view);
    static QRect subtitleFrame(QSize view, QSize panel);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void stopObserving();
    void startFixVideoSize();
    void fixVideoSizeTick();
    void endStep();
    void setDisplayAlpha(double alpha);
    void seekTo(qint64 targetMs);
    void changeVolumeBy(double delta);
    void stackOverPicture();
    void place(QWidget *strip, const QRect &frame);
    XXFileModelPtr currentRecord() const;

    QList<XXFileModelPtr> m_playMoives;
    qint64 m_movieIndex = 0;
    QPointer<XXMovieWindow> m_myWindow;
    XXMoviePlayerDelegate *m_myDelegate = nullptr;
    std::function<void()> m_releaseWindowBlock;

    std::unique_ptr<kv::MediaPlayer> m_player;
    kv::MediaPlayerReports::Id m_stateObserver = 0;
    XXPlayerTitleBar *m_playTitleBar = nullptr;
    XXPlayerControlBar *m_playControlBar = nullptr;
    XXListenMouseView *m_listenMouseView = nullptr;
    XXSubtitleBar *m_subtitleBar = nullptr;
    QPointer<QWidget> m_loadingView;
    QPointer<QWidget> m_playOverView;
    QWidget *m_holderView = nullptr;
    QAbstractButton *m_centerStartBtn = nullptr;
    QPointer<QWidget> m_displayView;

    double m_volumeStep = 0.05;
    bool m_isLoading = false;
    bool m_isPlayError = false;
    bool m_pauseByPauseBtn = false;
    bool m_loaded = false;
    bool m_closing = false;
    kv::TimerHandle m_fixVideoSizeTimer;
    int m_fixVideoTimes = 0;
    // The window's size before the shrink of a nudge and after it: the regrow undoes the
    // shrink only while nothing else has resized the window since.
    std::optional<std::pair<QSize, QSize>> m_windowNudge;
    // The content took the shrink of a nudge, the window having the screen's size.
    bool m_contentNudged = false;
    std::vector<kv::TimerHandle> m_endSteps;
    std::vector<QMetaObject::Connection> m_windowConnections;
};

} // namespace kv::media
