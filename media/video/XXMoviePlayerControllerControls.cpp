// The video controller's bars, keys, seeking and full-screen notices.

#include "media/video/XXMoviePlayerController.h"

#include "media/common/XXVolumeControl.h"
#include "media/video/XXListenMouseView.h"
#include "media/video/XXMovieWindow.h"
#include "media/video/XXPlayerControlBar.h"
#include "media/video/XXPlayerTitleBar.h"
#include "media/video/XXSubtitleBar.h"

#include <QAbstractButton>
#include <QMouseEvent>

#include <limits>

namespace kv::media {

namespace {

// A 32-bit millisecond count, as the player's time values carry.
qint64 toTime32(double ms)
{
    // The test is negated so that NaN, for which every comparison is false, ends here as the
    // minimum. Otherwise it would reach the cast below, which is undefined for NaN and for values
    // out of range.
    if (!(ms > double(std::numeric_limits<qint32>::min())))
        return std::numeric_limits<qint32>::min();
    if (!(ms < double(std::numeric_limits<qint32>::max())))
        return std::numeric_limits<qint32>::max();
    // The cast drops the fraction: 1999.9 becomes 1999.
    return qint32(ms);
}

} // namespace

QRect XXMoviePlayerController::titleBarFrame(QSize view)
{
    return QRect(0, 0, view.width(), XXPlayerTitleBar::kHeight);
}

QRect XXMoviePlayerController::controlBarFrame(QSize view)
{
    const int w = XXPlayerControlBar::kWidth;
    const int h = XXPlayerControlBar::kHeight;
    // Half of the spare width goes on each side: a view 100 wider than the bar leaves 50 to its
    // left. In a view narrower than the bar, x is negative and both ends are cut off.
    return QRect((view.width() - w) / 2, view.height() - kControlBarBottom - h, w, h);
}

QRect XXMoviePlayerController::subtitleFrame(QSize view, QSize panel)
{
    // The panel keeps its own size, flush with the right edge and centred in height.
    return QRect(view.width() - panel.width(), (view.height() - panel.height()) / 2, panel.width(), panel.height());
}

void XXMoviePlayerController::place(QWidget *strip, const QRect &frame)
{
    if (strip)
        strip->setGeometry(frame);
}

void XXMoviePlayerController::loadPlayTitleBar()
{
    m_playTitleBar = new XXPlayerTitleBar(this);
    m_playTitleBar->setObjectName(QStringLiteral("playTitleBar"));
    place(m_playTitleBar, titleBarFrame(size()));
}

void XXMoviePlayerController::loadControlBar()
{
    m_playControlBar = new XXPlayerControlBar(this);
    m_playControlBar->setObjectName(QStringLiteral("playControlBar"));
    place(m_playControlBar, controlBarFrame(size()));
    m_playControlBar->hideSubTitleBtn();
    m_playControlBar->setVolumeProgress(XXVolumeControl::getVolume());

    // Every block holds the controller weakly.
    QPointer<XXMoviePlayerController> self(this);
    m_playControlBar->setPlayOrPauseBlock([self] {
        // While an entry loads, a press does nothing at all; it does not reach resetListen()
        // either.
        if (!self || self->m_isLoading)
            return;
        if (!self->m_player)
            self->replay();
        self->changePlayerStat();
        self->m_listenMouseView->resetListen();
    });
    m_playControlBar->setProgressChangedBlock([self](double fraction) {
        if (!self)
            return;
        if (self->m_player && !self->m_isLoading) {
            // The fraction is scaled by the length: 0.25 of a 200000 ms movie seeks to 50000 ms.
            self->m_player->setTime(toTime32(fraction * double(self->m_player->length())));
            self->m_subtitleBar->resetTimePoint();
            // Moving the slider while paused resumes playback, so the centre button and the bar's
            // image have to change along with it.
            if (!self->m_player->isPlaying()) {
                self->m_player->play();
                self->m_centerStartBtn->hide();
                self->m_playControlBar->changePlayOrPauseImage(true);
            }
        }
        // This runs even when the seek was skipped, unlike in the button blocks, which return
        // early while loading.
        self->m_listenMouseView->resetListen();
    });
    // The pointer is borrowed from m_player, which stays the owner. It is null when there is no
    // player or the controller is gone.
    m_playControlBar->setReadMediaInfoBlock([self]() -> kv::MediaPlayer * { return self ? self->m_player.get() : nullptr; });
    m_playControlBar->setProviousMovieBlock([self] {
        if (!self || self->m_isLoading)
            return;
        // The button steps back within the current movie; it does not change the entry.
        self->seekBack();
        self->m_listenMouseView->resetListen();
    });
    m_playControlBar->setNextMovieBlock([self] {
        if (!self || self->m_isLoading)
            return;
        self->seekForward();
        self->m_listenMouseView->resetListen();
    });
    m_playControlBar->setVolumeProgressChangedBlock([](double volume) { XXVolumeControl::setSystemVolumeValue(float(volume)); });
    m_playControlBar->setSubTitleOrPlayTypeBlock([self] {
        if (!self)
            return;
        if (self->m_subtitleBar->isHidden()) {
            // The delegate is handed over before each showing, so one set after loading is picked
            // up too.
            self->m_subtitleBar->setSubtitleDelegate(self->m_myDelegate);
            self->m_subtitleBar->showWithAnimation(true);
        } else {
            self->m_subtitleBar->hiddenWithAnimation(true);
        }
    });
}

void XXMoviePlayerController::loadListenViewEvent()
{
    QPointer<XXMoviePlayerController> self(this);
    m_listenMouseView->setDragFileBlock([self](const QString &path) {
        if (self)
            self->openPlayer(QUrl::fromLocalFile(path));
    });
    m_listenMouseView->setShowBarBlock([self] {
        if (!self)
            return;
        self->m_playTitleBar->showWithAnimation();
        self->m_playControlBar->showWithAnimation();
    });
    m_listenMouseView->setHideBarBlock([self](XXListenMouseView *) {
        if (!self)
            return;
        self->m_playTitleBar->hiddenWithAnimation();
        self->m_playControlBar->hiddenWithAnimation();
    });
    // Once the controller is gone the answer is false, the same as for a key it does not handle.
    m_listenMouseView->setKeyDownBlock([self](quint16 keyCode) { return self && self->listenedKeyDownEvent(qint16(keyCode)); });
    m_listenMouseView->setUpdateVolumeBlock([self] {
        if (!self)
            return;
        if (self->m_player) {
            // The player's own volume is kept at either 0 or 100. Mute silences it, and otherwise
            // it stays at full, so that the loudness is set by the system volume alone.
            if (XXVolumeControl::volumeMute())
                self->m_player->setVolume(0);
            else if (self->m_player->volume() != 100)
                self->m_player->setVolume(100);
        }
        self->m_playControlBar->setVolumeProgress(XXVolumeControl::getVolume());
    });
    m_listenMouseView->setDoubleClicked([self] {
        if (!self)
            return;
        // The subtitle panel is put away before the window changes size.
        self->m_subtitleBar->hiddenWithAnimation(false);
        if (self->m_myWindow)
            self->m_myWindow->toggleFullScreen();
    });
    m_listenMouseView->setOneClicked([self](QMouseEvent *) {
        if (self && !self->m_subtitleBar->isHidden())
            self->m_subtitleBar->hiddenWithAnimation(true);
    });
}

void XXMoviePlayerController::loadSubtitleView()
{
    m_subtitleBar = new XXSubtitleBar(this);
    QPointer<XXMoviePlayerController> self(this);
    m_subtitleBar->setDisplayMovieView([self]() -> QWidget * {
        // The player is looked up at each call, so the block follows m_player when it is replaced
        // or dropped.
        return self && self->m_player ? self->m_player->drawable() : nullptr;
    });
    QWidget *panel = m_subtitleBar->view();
    panel->setObjectName(QStringLiteral("subtitleBarView"));
    // QWidget::setParent() hides the widget it moves, so the state is read before the call and put
    // back after it.
    const bool hidden = panel->isHidden();
    panel->setParent(this);
    panel->setVisible(!hidden);
    place(panel, subtitleFrame(size(), panel->size()));
}

void XXMoviePlayerController::viewDidLayout()
{
    m_holderView->setGeometry(rect());
    // The holder's rect() starts at 0,0, so the picture fills the holder in the holder's own
    // coordinates.
    if (m_displayView)
        m_displayView->setGeometry(m_holderView->rect());
    m_listenMouseView->setGeometry(rect());
    if (m_playOverView) {
        m_playOverView->setGeometry(rect());
        if (auto *logo = m_playOverView->findChild<QWidget *>(QStringLiteral("playOverlogo")))
            logo->move((width() - kOverLogoWidth) / 2, (height() - kOverLogoHeight) / 2);
    }
    if (m_loadingView)
        m_loadingView->move((width() - kLoadingSide) / 2, (height() - kLoadingSide) / 2);
    m_centerStartBtn->move((width() - m_centerStartBtn->width()) / 2, (height() - m_centerStartBtn->height()) / 2);
    // The control bar stands for all the strips. The subtitle bar and its view are used below
    // without a check, so they must exist by the time a layout runs with the bar set.
    if (!m_playControlBar)
        return;
    place(m_playControlBar, controlBarFrame(size()));
    QWidget *panel = m_subtitleBar->view();
    place(panel, subtitleFrame(size(), panel->size()));
    place(m_playTitleBar, titleBarFrame(size()));
    stackOverPicture();
}

void XXMoviePlayerController::stackOverPicture()
{
    // Bottom to top: the picture, the end overlay, the input overlay, the centre button, the
    // control bar, the subtitle panel, the title strip, the loading box. Every one is an
    // ordinary child, so Qt paints them in this order over the picture.
    m_holderView->lower();
    if (m_playOverView)
        m_playOverView->stackUnder(m_listenMouseView);
    // Each raise() puts its widget above all its siblings, so these calls must run from the lowest
    // to the highest. A new overlay belongs at its own place in this sequence.
    m_listenMouseView->raise();
    m_centerStartBtn->raise();
    if (m_playControlBar) {
        m_playControlBar->raise();
        m_subtitleBar->view()->raise();
        m_playTitleBar->raise();
    }
    if (m_loadingView)
        m_loadingView->raise();
}

// The window controller sets this widget's geometry when the window changes size, and that arrives
// here, so the strips follow the window.
void XXMoviePlayerController::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    viewDidLayout();
}

void XXMoviePlayerController::changePlayerStat()
{
    // Read once, before pause() or play() can change the answer: the centre button and the bar's
    // image must both follow the same state.
    const bool wasPlaying = m_player && m_player->isPlaying();
    if (wasPlaying) {
        // The flag is set by every pause made through here, including the one that seekBack() and
        // seekForward() make before they jump.
        m_pauseByPauseBtn = true;
        m_player->pause();
    } else if (m_player) {
        m_player->play();
    }
    // The centre button shows while paused.
    m_centerStartBtn->setVisible(wasPlaying);
    m_playControlBar->changePlayOrPauseImage(!wasPlaying);
}

void XXMoviePlayerController::centerBtnAction()
{
    // After the end or an error there is no player: the centre button replays the entry, as
    // the bar's play button does, rather than only changing its looks.
    if (!m_player) {
        replay();
        return;
    }
    changePlayerStat();
}

void XXMoviePlayerController::replay()
{
    m_centerStartBtn->hide();
    // play() has to come before the check at the end, which asks whether it left a player.
    play();
    m_playControlBar->playEnd(false);
    m_listenMouseView->setStopListenBarAction(false);
    // Leaving end mode gives the play button its paused look; the replay plays.
    if (m_player)
        m_playControlBar->changePlayOrPauseImage(true);
}

// The caller must have checked m_player. Playback runs after the jump even if the movie was paused
// before it.
void XXMoviePlayerController::seekTo(qint64 targetMs)
{
    m_player->setTime(targetMs);
    m_subtitleBar->resetTimePoint();
    m_player->play();
    m_centerStartBtn->hide();
    m_playControlBar->changePlayOrPauseImage(true);
}

void XXMoviePlayerController::seekBack()
{
    if (!m_player)
        return;
    // A running movie is paused for the jump; seekTo() starts it again and resets the button and
    // image that this call changed.
    if (m_player->isPlaying())
        changePlayerStat();
    // The subtraction is done in double and then clamped, so it cannot wrap around. A step longer
    // than the time played gives a negative target, which becomes 1 ms below.
    qint64 target = toTime32(double(m_player->time()) - kSeekStepMs);
    if (target <= 0)
        target = 1;
    seekTo(target);
}

void XXMoviePlayerController::seekForward()
{
    if (!m_player)
        return;
    if (m_player->isPlaying())
        changePlayerStat();
    const qint64 length = m_player->length();
    qint64 target = toTime32(double(m_player->time()) + kSeekStepMs);
    // A target at or past the end is pulled back to kSeekEndMarginMs before it, so the jump does
    // not land on the end itself.
    if (target >= length)
        target = length - kSeekEndMarginMs;
    seekTo(target);
}

void XXMoviePlayerController::changeVolumeBy(double delta)
{
    double volume = double(XXVolumeControl::getVolume()) + delta;
    // Lowering stops at 0.01, not at zero: 0.03 with a delta of -0.05 gives -0.02 and so 0.01.
    // Raising stops at 1.0, and each limit is tested only in its own direction.
    if (delta < 0 && volume < 0.01)
        volume = 0.01;
    if (delta > 0 && volume >= 1.0)
        volume = 1.0;
    XXVolumeControl::setSystemVolumeValue(float(volume));
    // The slider gets the limited value directly, without waiting for the volume update block.
    m_playControlBar->setVolumeProgress(volume);
}

bool XXMoviePlayerController::listenedKeyDownEvent(qint16 keyCode)
{
    // Keys count only while the movie window is active and this controller sits in that window;
    // otherwise they are reported as not handled.
    if (!m_myWindow || !m_myWindow->isKeyWindow() || window() != m_myWindow)
        return false;
    switch (keyCode) {
    case 49:
        // While loading, the playback and seek keys are reported as not handled.
        if (m_isLoading)
            return false;
        changePlayerStat();
        return true;
    case 123:
        if (m_isLoading)
            return false;
        seekBack();
        return true;
    case 124:
        if (m_isLoading)
            return false;
        seekForward();
        return true;
    case 125:
        // The volume cases have no loading check, as they need no player.
        changeVolumeBy(-m_volumeStep);
        return true;
    case 126:
        changeVolumeBy(m_volumeStep);
        return true;
    default:
        return false;
    }
}

void XXMoviePlayerController::windowWillEnterMethed()
{
    // The window remembers its size from before full screen now: its own, not the nudge's.
    undoSizeNudge();
    m_subtitleBar->hiddenWithAnimation(false);
}

void XXMoviePlayerController::windowWillExistMethed()
{
    m_subtitleBar->hiddenWithAnimation(false);
}

} // namespace kv::media
