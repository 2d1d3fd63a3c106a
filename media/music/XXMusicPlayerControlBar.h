#pragma once

#include "platform/core/Scheduler.h"

#include <QWidget>

#include <functional>

class KVHorverTitleAndImgBtn;
class KVHoverImgBtn;
class KVHoverTitleBtn;
class KVSlider;
class QLabel;

namespace kv {
class MediaPlayer;
}

namespace kv::media {

// The bar along the bottom of the music window: play/pause, previous, next, play mode,
// volume, the play-list button with the number of tracks, download and share, the position
// slider and the two time labels. It holds no playback state: each press goes to the owner
// through its block (a block not set is skipped), and the owner tells the bar what to show;
// it reads time and length from the owner's player when asked to refresh.
// The bar is its own view. GUI thread only.
class XXMusicPlayerControlBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 720;
    static constexpr int kHeight = 130;
    static constexpr int kSliderHeight = 90;
    static constexpr double kSliderPadding = 43;
    static constexpr std::chrono::milliseconds kEnableDelay{500};

    using VoidBlock = std::function<void()>;
    using ProgressBlock = std::function<void(XXMusicPlayerControlBar *bar, double fraction)>;
    using VolumeBlock = std::function<void(double volume)>;
    // The owner's player, from which the bar reads time and length; null when there is none.
    using ReadMediaInfoBlock = std::function<kv::MediaPlayer *()>;
    using BarBlock = std::function<void(XXMusicPlayerControlBar *bar)>;

    explicit XXMusicPlayerControlBar(QWidget *parent = nullptr);
    ~XXMusicPlayerControlBar() override;

    void setPlayOrPauseBlock(VoidBlock block) { m_playOrPauseBlock = std::move(block); }
    void setPlayProgressChangedBlock(ProgressBlock block) { m_playProgressChangedBlock = std::move(block); }
    // Kept for the owner; the bar never calls it (the volume bar reports the volume).
    void setVolumeProgressChangedBlock(VolumeBlock block) { m_volumeProgressChangedBlock = std::move(block); }
    const VolumeBlock &volumeProgressChangedBlock() const { return m_volumeProgressChangedBlock; }
    void setReadMediaInfoBlock(ReadMediaInfoBlock block) { m_readMediaInfoBlock = std::move(block); }
    void setProviousMusicBlock(VoidBlock block) { m_proviousMusicBlock = std::move(block); }
    void setNextMusicBlock(VoidBlock block) { m_nextMusicBlock = std::move(block); }
    void setDownloadMusicBlock(VoidBlock block) { m_downloadMusicBlock = std::move(block); }
    void setShareMusicBlock(VoidBlock block) { m_shareMusicBlock = std::move(block); }
    void setShowMusicListBlock(VoidBlock block) { m_showMusicListBlock = std::move(block); }
    void setClickVolumeBlock(VoidBlock block) { m_clickVolumeBlock = std::move(block); }
    void setPlayModelChangeBlock(BarBlock block) { m_playModelChangeBlock = std::move(block); }

    // 0 list loop, 1 repeat one, 2 random; any other mode changes nothing.
    void updatePlayModel(qint64 mode);
    void updatePlayerState(bool playing);
    void updateVolumeState(bool hasVolume);
    void updatePlayListCount(qint64 count);
    void updateMediaProgress();
    // Milliseconds as "HH:MM:SS", rounded to the nearest second (halves away from zero);
    // hours are not limited to two digits.
    static QString timeStr(double milliseconds);
    // The playback controls take the flag 0.5 s after the last call.
    void enableOperate(bool enable);
    bool isDragProgress() const;
    void showControlBar();
    void hiddenControlBar();

    // Outlets, for the owner and for tests.
    QWidget *backgroudView() const { return m_backgroudView; }
    QLabel *totalTimeLab() const { return m_totalTimeLab; }
    QLabel *currentTimeLab() const { return m_currentTimeLab; }
    KVSlider *playerProgressView() const { return m_playerProgressView; }
    KVHoverImgBtn *controlBtn() const { return m_controlBtn; }
    KVHoverImgBtn *previousBtn() const { return m_previousBtn; }
    KVHoverImgBtn *nextBtn() const { return m_nextBtn; }
    KVHoverImgBtn *playModeBtn() const { return m_playModeBtn; }
    KVHoverImgBtn *volumeBtn() const { return m_volumeBtn; }
    KVHorverTitleAndImgBtn *playListBtn() const { return m_playListBtn; }
    // The play-list button's width as its constraint holds it.
    double playListBtnWidthConstraint() const { return m_playListBtnWidth; }
    KVHoverTitleBtn *downloadBtn() const { return m_downloadBtn; }
    KVHoverTitleBtn *shareBtn() const { return m_shareBtn; }

public slots:
    void controlPlayAction(QObject *sender);
    void previousAction(QObject *sender);
    void nextAction(QObject *sender);
    void playModeAction(QObject *sender);
    void volumeAction(QObject *sender);
    void playListAction(QObject *sender);
    void downloadAction(QObject *sender);
    void shareAction(QObject *sender);
    void realEnableOperate(bool enable);

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void viewDidLoad();
    void layoutView();
    void positionChanged();
    void setPlayListBtnWidth(double width);

    QWidget *m_backgroudView = nullptr;
    QLabel *m_totalTimeLab = nullptr;
    QLabel *m_currentTimeLab = nullptr;
    KVSlider *m_playerProgressView = nullptr;
    KVHoverImgBtn *m_controlBtn = nullptr;
    KVHoverImgBtn *m_previousBtn = nullptr;
    KVHoverImgBtn *m_nextBtn = nullptr;
    KVHoverImgBtn *m_playModeBtn = nullptr;
    KVHoverImgBtn *m_volumeBtn = nullptr;
    KVHorverTitleAndImgBtn *m_playListBtn = nullptr;
    double m_playListBtnWidth = 0;
    KVHoverTitleBtn *m_downloadBtn = nullptr;
    KVHoverTitleBtn *m_shareBtn = nullptr;

    VoidBlock m_playOrPauseBlock;
    ProgressBlock m_playProgressChangedBlock;
    VolumeBlock m_volumeProgressChangedBlock;
    ReadMediaInfoBlock m_readMediaInfoBlock;
    VoidBlock m_proviousMusicBlock;
    VoidBlock m_nextMusicBlock;
    VoidBlock m_downloadMusicBlock;
    VoidBlock m_shareMusicBlock;
    VoidBlock m_showMusicListBlock;
    VoidBlock m_clickVolumeBlock;
    BarBlock m_playModelChangeBlock;

    kv::TimerHandle m_pendingEnable;
};

} // namespace kv::media
