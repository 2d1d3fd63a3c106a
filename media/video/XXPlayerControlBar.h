#pragma once

#include "media/video/XXPlayerBar.h"

#include <QPointer>

#include <functional>

class KVSlider;
class QLabel;

namespace kv {
class MediaPlayer;
}

namespace kv::media {

class XXPlayerBtn;

// The video window's control bar, a 452 x 63 strip over the picture: play/pause, back,
// forward and subtitle buttons, the progress slider between the elapsed and the total time,
// and the volume slider. It turns its controls into block calls and shows the player's
// position, which it reads through readMediaInfoBlock. Main thread only.
class XXPlayerControlBar : public XXPlayerBar
{
    Q_OBJECT

public:
    static constexpr int kWidth = 452;
    static constexpr int kHeight = 63;

    using VoidBlock = std::function<void()>;
    using ProgressBlock = std::function<void(double fraction)>;
    using VolumeBlock = std::function<void(double volume)>;
    using ReadMediaInfoBlock = std::function<kv::MediaPlayer *()>;

    explicit XXPlayerControlBar(QWidget *parent = nullptr);
    ~XXPlayerControlBar() override;

    XXPlayerBtn *playOrPauseBtn() const { return m_playOrPauseBtn; }
    XXPlayerBtn *backBtn() const { return m_backBtn; }
    XXPlayerBtn *forwordBtn() const { return m_forwordBtn; }
    XXPlayerBtn *subTitleOrPlayTypeBtn() const { return m_subTitleOrPlayTypeBtn; }
    KVSlider *playerProgressView() const { return m_playerProgressView; }
    KVSlider *volumeProgressView() const { return m_volumeProgressView; }
    QLabel *leftTimeLab() const { return m_leftTimeLab; }
    QLabel *rightTimeLab() const { return m_rightTimeLab; }
    QLabel *volumeImgSmall() const { return m_volumeImgSmall; }
    QLabel *volumeImgBig() const { return m_volumeImgBig; }

    void setPlayOrPauseBlock(VoidBlock block) { m_playOrPauseBlock = std::move(block); }
    void setProviousMovieBlock(VoidBlock block) { m_proviousMovieBlock = std::move(block); }
    void setNextMovieBlock(VoidBlock block) { m_nextMovieBlock = std::move(block); }
    void setSubTitleOrPlayTypeBlock(VoidBlock block) { m_subTitleOrPlayTypeBlock = std::move(block); }
    void setProgressChangedBlock(ProgressBlock block) { m_progressChangedBlock = std::move(block); }
    void setVolumeProgressChangedBlock(VolumeBlock block) { m_volumeProgressChangedBlock = std::move(block); }
    void setReadMediaInfoBlock(ReadMediaInfoBlock block) { m_readMediaInfoBlock = std::move(block); }

    // The buttons' actions: each calls its block unless its button is shown disabled.
    void playOrPauseAction();
    void proviousAction();
    void nextAction();
    void subTitleOrPlayTypeAction();
    // Called by the sliders when they move.
    void playProgressChanged();
    void volumeProgressChanged();

    // Refreshes both time labels and the progress slider from the player.
    void setMediaProgressIsEnd(bool end);
    static QString timeStr(double milliseconds);
    void setVolumeProgress(double volume);
    void changePlayOrPauseImage(bool playing);
    void playEnd(bool end);
    void hideSubTitleBtn();
    void changeToPlayType(qint64 playType);
    void changeToMusicPlayerController();

private:
    void viewDidLoad();

    XXPlayerBtn *m_playOrPauseBtn = nullptr;
    XXPlayerBtn *m_backBtn = nullptr;
    XXPlayerBtn *m_forwordBtn = nullptr;
    XXPlayerBtn *m_subTitleOrPlayTypeBtn = nullptr;
    KVSlider *m_playerProgressView = nullptr;
    KVSlider *m_volumeProgressView = nullptr;
    QLabel *m_leftTimeLab = nullptr;
    QLabel *m_rightTimeLab = nullptr;
    QLabel *m_volumeImgSmall = nullptr;
    QLabel *m_volumeImgBig = nullptr;

    VoidBlock m_playOrPauseBlock;
    VoidBlock m_proviousMovieBlock;
    VoidBlock m_nextMovieBlock;
    VoidBlock m_subTitleOrPlayTypeBlock;
    ProgressBlock m_progressChangedBlock;
    VolumeBlock m_volumeProgressChangedBlock;
    ReadMediaInfoBlock m_readMediaInfoBlock;
};

} // namespace kv::media
