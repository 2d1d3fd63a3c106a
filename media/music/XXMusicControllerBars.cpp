// The music controller's child controls: made on first use, placed, wired; hiding and
// showing the bars, click-away, seek, download and share.

#include "media/music/XXMusicController.h"

#include "media/common/MediaServices.h"
#include "media/common/XXVolumeControl.h"
#include "media/music/KVMusicViewTools.h"
#include "media/music/KVMusicVolumeBar.h"
#include "media/music/XXMusicCoverDeskView.h"
#include "media/music/XXMusicPlayerControlBar.h"
#include "media/music/XXMusicPlayerTitleBar.h"
#include "media/video/XXListenMouseView.h"
#include "sdk/core/KVFileInfo.h"

#include <QLabel>
#include <QMouseEvent>

namespace kv::media {

using namespace musicview;

// The overlay takes the whole view and the bars lie inside it: the pointer over a bar is
// still inside the overlay (it keeps the bars shown), and presses a bar does not take reach
// the overlay's click-away.
XXListenMouseView *XXMusicController::listenMouseView()
{
    if (!m_listenMouseView) {
        m_listenMouseView = new XXListenMouseView(this);
        m_listenMouseView->setGeometry(rect());
        m_listenMouseView->show();
        const QPointer<XXMusicController> weakSelf(this);
        m_listenMouseView->setKeyDownBlock([weakSelf](quint16 keyCode) {
            return weakSelf && weakSelf->listenedKeyDownEvent(keyCode);
        });
        m_listenMouseView->setUpdateVolumeBlock([weakSelf] {
            if (weakSelf)
                weakSelf->updateVolume();
        });
        m_listenMouseView->setHideBarBlock([weakSelf](XXListenMouseView *overlay) {
            if (weakSelf)
                weakSelf->hideBars(overlay);
        });
        m_listenMouseView->setShowBarBlock([weakSelf] {
            if (weakSelf)
                weakSelf->showBars();
        });
        m_listenMouseView->setOneClicked([weakSelf](QMouseEvent *event) {
            if (weakSelf)
                weakSelf->clickAway(event);
        });
        restack();
    }
    return m_listenMouseView;
}

XXMusicPlayerControlBar *XXMusicController::playControlBar()
{
    if (!m_playControlBar) {
        m_playControlBar = new XXMusicPlayerControlBar(listenMouseView());
        m_playControlBar->show();
        const QPointer<XXMusicController> weakSelf(this);
        m_playControlBar->setPlayOrPauseBlock([weakSelf] {
            if (!weakSelf || !weakSelf->m_player || !weakSelf->currentMusic() || weakSelf->m_isLoading)
                return;
            weakSelf->changePlayerStat();
            weakSelf->listenMouseView()->resetListen();
        });
        m_playControlBar->setPlayProgressChangedBlock([weakSelf](XXMusicPlayerControlBar *, double fraction) {
            if (weakSelf)
                weakSelf->seek(fraction);
        });
        m_playControlBar->setReadMediaInfoBlock([weakSelf]() -> kv::MediaPlayer * {
            return weakSelf ? weakSelf->m_player.get() : nullptr;
        });
        m_playControlBar->setProviousMusicBlock([weakSelf] {
            if (!weakSelf || !weakSelf->currentMusic() || weakSelf->m_isLoading)
                return;
            weakSelf->playPreviousControlByUser(true);
            weakSelf->listenMouseView()->resetListen();
        });
        m_playControlBar->setNextMusicBlock([weakSelf] {
            if (!weakSelf || !weakSelf->currentMusic() || weakSelf->m_isLoading)
                return;
            weakSelf->playNextControlByUser(true);
            weakSelf->listenMouseView()->resetListen();
        });
        m_playControlBar->setPlayModelChangeBlock([weakSelf](XXMusicPlayerControlBar *) {
            if (weakSelf)
                weakSelf->changePlayModel();
        });
        m_playControlBar->setDownloadMusicBlock([weakSelf] {
            if (weakSelf)
                weakSelf->downloadMusic();
        });
        m_playControlBar->setShareMusicBlock([weakSelf] {
            if (weakSelf)
                weakSelf->shareMusic();
        });
        m_playControlBar->setShowMusicListBlock([weakSelf] {
            if (weakSelf && weakSelf->musicListBar()->isHidden())
                weakSelf->musicListBar()->showWithAnimation(true);
        });
        m_playControlBar->setClickVolumeBlock([weakSelf] {
            if (!weakSelf)
                return;
            KVMusicVolumeBar *volumeBar = weakSelf->musicVolumeBar();
            if (volumeBar->isHidden())
                volumeBar->showVolumeBar();
            else
                volumeBar->hiddenVolumeBar();
        });
        layoutView();
        restack();
        m_playControlBar->updatePlayModel(m_playModel);
    }
    return m_playControlBar;
}

XXMusicPlayerTitleBar *XXMusicController::playTitleBar()
{
    if (!m_playTitleBar) {
        m_playTitleBar = new XXMusicPlayerTitleBar(listenMouseView());
        m_playTitleBar->show();
        layoutView();
        restack();
    }
    return m_playTitleBar;
}

KVMusicListBar *XXMusicController::musicListBar()
{
    if (!m_musicListBar) {
        m_musicListBar = new KVMusicListBar(listenMouseView());
        const QPointer<XXMusicController> weakSelf(this);
        m_musicListBar->setControlMusicBlock([weakSelf](const XXFileModelPtr &music) {
            if (weakSelf)
                weakSelf->controlMusic(music);
        });
        m_musicListBar->setDeleteMusicBlock([weakSelf](const XXFileModelPtr &music) {
            if (weakSelf)
                weakSelf->deleteMusic(music);
        });
        m_musicListBar->setCleanMusicListBlock([weakSelf] {
            if (weakSelf)
                weakSelf->cleanMusicList();
        });
        layoutView();
        restack();
    }
    return m_musicListBar;
}

KVMusicVolumeBar *XXMusicController::musicVolumeBar()
{
    if (!m_musicVolumeBar) {
        m_musicVolumeBar = new KVMusicVolumeBar(listenMouseView());
        m_musicVolumeBar->setVolumeProgressChangedBlock([](double value) {
            double volume = value / 100.0;
            if (volume < 0.01)
                volume = 0.01;
            XXVolumeControl::setSystemVolumeValue(float(volume));
        });
        layoutView();
        restack();
        const double volume = XXVolumeControl::getVolume();
        m_musicVolumeBar->updateVolumeProgress(volume);
        playControlBar()->updateVolumeState(volume > 0.01);
    }
    return m_musicVolumeBar;
}

QRect XXMusicController::volumeBarFrame() const
{
    // 18 + 58 + 9 - 19: centred over the volume button, right of the view's middle.
    const int x = width() / 2 + 66;
    const int yUp = 48;
    return {x, height() - yUp - KVMusicVolumeBar::kHeight, KVMusicVolumeBar::kWidth, KVMusicVolumeBar::kHeight};
}

void XXMusicController::resizeEvent(QResizeEvent *event)
{
    KVBaseViewController::resizeEvent(event);
    layoutView();
}

void XXMusicController::layoutView()
{
    const int w = width();
    const int h = height();
    // The record player sits in the middle of the space between the title and the control bar.
    const int deskTop = std::max(XXMusicPlayerTitleBar::kHeight, (h - XXMusicPlayerControlBar::kHeight
                                                                  + XXMusicPlayerTitleBar::kHeight
                                                                  - XXMusicCoverDeskView::kSide) / 2 - 20);
    m_coverDeskView->setGeometry((w - XXMusicCoverDeskView::kSide) / 2, deskTop, XXMusicCoverDeskView::kSide,
                                 XXMusicCoverDeskView::kSide);
    m_inPlayingTipLab->setGeometry(0, deskTop + XXMusicCoverDeskView::kSide + 2, w, 18);
    m_playingMusicTitleLab->setGeometry(40, deskTop + XXMusicCoverDeskView::kSide + 22, std::max(0, w - 80), 26);
    if (m_listenMouseView)
        m_listenMouseView->setGeometry(rect());
    if (m_playTitleBar)
        m_playTitleBar->setGeometry(0, 0, w, XXMusicPlayerTitleBar::kHeight);
    if (m_playControlBar)
        m_playControlBar->setGeometry(0, h - XXMusicPlayerControlBar::kHeight, w, XXMusicPlayerControlBar::kHeight);
    if (m_musicListBar && !m_musicListBar->isAnimation())
        m_musicListBar->setGeometry(w - KVMusicListBar::kWidth, 0, KVMusicListBar::kWidth, h);
    if (m_musicVolumeBar)
        m_musicVolumeBar->setGeometry(volumeBarFrame());
}

void XXMusicController::restack()
{
    // From the bottom: the cover area, the overlay and in it the control bar, the title
    // bar, the volume bar and the play-list panel.
    if (m_listenMouseView)
        m_listenMouseView->raise();
    for (QWidget *child : std::initializer_list<QWidget *>{m_playControlBar, m_playTitleBar, m_musicVolumeBar,
                                                           m_musicListBar}) {
        if (child)
            child->raise();
    }
    // A word being shown stays over everything, also over a control made after it (the volume
    // bar comes with the first volume tick, which may follow a press of Download).
    if (QWidget *word = toastView())
        word->raise();
}

// ---- hiding and showing -------------------------------------------------------------------

void XXMusicController::hideBars(XXListenMouseView *overlay)
{
    if (playControlBar()->isDragProgress() || overlay->isCursorIn()) {
        overlay->resetListen();
        return;
    }
    if (!musicListBar()->isHidden())
        musicListBar()->hiddenWithAnimation(true);
    if (m_musicVolumeBar && !m_musicVolumeBar->isHidden())
        m_musicVolumeBar->hiddenVolumeBar();
    playControlBar()->hiddenControlBar();
    playTitleBar()->hiddenTitleBar();
    m_inPlayingTipLab->show();
    m_playingMusicTitleLab->show();
}

void XXMusicController::showBars()
{
    playControlBar()->showControlBar();
    playTitleBar()->showTitleBar();
    m_inPlayingTipLab->hide();
    m_playingMusicTitleLab->hide();
}

void XXMusicController::clickAway(QMouseEvent *event)
{
    const QPointF point = mapFromGlobal(event->globalPosition());
    if (!musicListBar()->isHidden() && !QRectF(musicListBar()->geometry()).contains(point))
        musicListBar()->hiddenWithAnimation(true);
    if (m_musicVolumeBar && !m_musicVolumeBar->isHidden()) {
        // The frame reaches 25 points further down, over the volume button.
        QRectF frame = m_musicVolumeBar->geometry();
        frame.setHeight(frame.height() + 25);
        if (!frame.contains(point))
            m_musicVolumeBar->hiddenVolumeBar();
    }
}

// ---- seek, download, share ----------------------------------------------------------------

void XXMusicController::seek(double fraction)
{
    if (!m_player || m_isLoading)
        return;
    listenMouseView()->resetListen();
    m_player->setTime(qint32(fraction * double(m_player->length())));
    if (!m_player->isPlaying()) {
        m_player->play();
        playControlBar()->updatePlayerState(true);
        startCoverRotation();
        if (const XXFileModelPtr current = currentMusic()) {
            current->isPlaying = true;
            if (!musicListBar()->isHidden())
                musicListBar()->reloadCollectionViewWithModels({current});
        }
    }
}

void XXMusicController::downloadMusic()
{
    const XXFileModelPtr current = currentMusic();
    if (!musicListBar()->isHidden() || !current)
        return;
    if (!isStream(current->path)) {
        toast(QStringLiteral("DL_Local_File_No_Need_Download"));
        return;
    }
    if (current->diskPath.isEmpty()) {
        toast(QStringLiteral("DL_Not_Current_Device_File_Cannot_Download"));
        return;
    }
    const auto facade = MediaServices::facadeServices();
    if (!facade) {
        toast(QStringLiteral("DL_Download_Task_Add_Failed"));
        return;
    }
    auto file = std::make_shared<KVFileInfo>();
    file->name = current->name;
    file->path = current->diskPath;
    file->fileType = 2;
    // One request at a time: a second press while the folder panel is up (or the task is
    // being added) opens no second panel.
    if (m_downloadAsked)
        return;
    m_downloadAsked = true;
    const QPointer<XXMusicController> weakSelf(this);
    // This window asks: if the user is asked where the song goes, it comes to the front
    // again once the folder panel (on the page's window) is answered, for the word on the
    // answer.
    facade->downloadSelectedFiles(
        {file},
        [weakSelf](const std::optional<kv::Error> &error, const QVariant &) {
            if (!weakSelf)
                return;
            weakSelf->m_downloadAsked = false;
            // A folder panel closed without a choice is the user's own answer, no failure to
            // report.
            if (error && error->code == MediaFacadeServices::kUserCancelledCode)
                return;
            weakSelf->toast(error ? QStringLiteral("DL_Download_Task_Add_Failed")
                                  : QStringLiteral("DL_Download_Task_Add_Success"));
        },
        window());
}

void XXMusicController::shareMusic()
{
    const XXFileModelPtr current = currentMusic();
    if (!musicListBar()->isHidden() || !current)
        return;
    if (!isStream(current->path))
        toast(QStringLiteral("DL_Local_File_Cannot_Share"));
    else if (current->diskPath.isEmpty())
        toast(QStringLiteral("DL_Not_Current_Device_File_Cannot_Share"));
    // A box file with its device path: sharing it reaches no service from here.
}

} // namespace kv::media
