/*
 * Builds the strip of buttons, sliders and labels at fixed places and passes user input on to
 * blocks its owner sets. A click goes through an action method, which looks at the button's
 * disabled flag; a slider move goes through a change method, which turns a percentage into a
 * fraction. In the other direction the owner calls setters, and setMediaProgressIsEnd asks the
 * read block for the player and writes its time and length into the labels and the slider. An
 * input whose block is not set does nothing.
 */
#include "media/video/XXPlayerControlBar.h"

#include "media/common/MediaTimeText.h"
#include "media/video/XXPlayerBtn.h"
#include "platform/media/MediaPlayer.h"
#include "ui/widgets/KVSlider.h"

#include <QLabel>
#include <QPointer>

#include <cmath>

namespace kv::media {

namespace {

QColor grey(double level, double alpha = 1.0)
{
    return QColor::fromRgbF(float(level), float(level), float(level), float(alpha));
}

QLabel *timeLabel(QWidget *parent, Qt::Alignment alignment)
{
    // The starting text is the same as the one setMediaProgressIsEnd writes when there is no
    // player.
    auto *label = new QLabel(QStringLiteral("00:00:00"), parent);
    label->setAlignment(alignment | Qt::AlignVCenter);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    label->setPalette(palette);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    return label;
}

QLabel *imageLabel(QWidget *parent, const QString &name)
{
    auto *label = new QLabel(parent);
    label->setPixmap(QPixmap::fromImage(XXPlayerBtn::imageNamed(name)));
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

XXPlayerControlBar::XXPlayerControlBar(QWidget *parent) : XXPlayerBar(parent)
{
    // The rectangles below are absolute and made for this 452 x 63 size: the right time label ends
    // at x 446 and the play button at y 58.
    resize(kWidth, kHeight);
    // The strip's own layout: the progress row above, the buttons and the volume below.
    m_leftTimeLab = timeLabel(this, Qt::AlignRight);
    m_leftTimeLab->setGeometry(6, 5, 58, 18);
    m_playerProgressView = new KVSlider(this);
    m_playerProgressView->setGeometry(68, 5, 316, 18);
    m_rightTimeLab = timeLabel(this, Qt::AlignLeft);
    m_rightTimeLab->setGeometry(388, 5, 58, 18);

    m_subTitleOrPlayTypeBtn = new XXPlayerBtn(QStringLiteral("subTitleOrPlayType"), this);
    m_subTitleOrPlayTypeBtn->setGeometry(24, 30, 26, 26);
    m_backBtn = new XXPlayerBtn(QStringLiteral("previousMovie"), this);
    m_backBtn->setGeometry(164, 30, 26, 26);
    m_playOrPauseBtn = new XXPlayerBtn(QStringLiteral("PlayOrPauseBytton"), this);
    m_playOrPauseBtn->setGeometry(210, 28, 30, 30);
    m_forwordBtn = new XXPlayerBtn(QStringLiteral("nextMovie"), this);
    m_forwordBtn->setGeometry(260, 30, 26, 26);

    m_volumeImgSmall = imageLabel(this, QStringLiteral("yld"));
    m_volumeImgSmall->setGeometry(326, 33, 14, 20);
    m_volumeProgressView = new KVSlider(this);
    m_volumeProgressView->setGeometry(342, 34, 76, 18);
    m_volumeImgBig = imageLabel(this, QStringLiteral("yl"));
    m_volumeImgBig->setGeometry(420, 33, 20, 20);

    connect(m_playOrPauseBtn, &QAbstractButton::clicked, this, &XXPlayerControlBar::playOrPauseAction);
    connect(m_backBtn, &QAbstractButton::clicked, this, &XXPlayerControlBar::proviousAction);
    connect(m_forwordBtn, &QAbstractButton::clicked, this, &XXPlayerControlBar::nextAction);
    connect(m_subTitleOrPlayTypeBtn, &QAbstractButton::clicked, this, &XXPlayerControlBar::subTitleOrPlayTypeAction);
    // Comes last because it sets up the sliders created above.
    viewDidLoad();
}

XXPlayerControlBar::~XXPlayerControlBar() = default;

void XXPlayerControlBar::viewDidLoad()
{
    setBackgroundColor(grey(139 / 255.0));

    // The images are set at creation (imageLabel); the sliders' colours and change blocks here.
    m_volumeProgressView->setSelectColor(grey(0.8));
    m_volumeProgressView->setUnSelectColor(grey(0.8, 0.6));
    m_volumeProgressView->setValueColor(QColor::fromRgbF(1, 1, 1, 1));
    // The sliders keep these blocks, so the blocks hold a guarded pointer instead of a bare this;
    // a call after the bar is gone does nothing.
    QPointer<XXPlayerControlBar> self(this);
    m_volumeProgressView->setChangeValueBlock([self](float) {
        if (self)
            self->volumeProgressChanged();
    });

    m_playerProgressView->setSelectColor(QColor::fromRgbF(113 / 255.0f, 190 / 255.0f, 225 / 255.0f, 1.0f));
    m_playerProgressView->setUnSelectColor(grey(0.8, 0.6));
    m_playerProgressView->setValueColor(QColor::fromRgbF(1, 1, 1, 1));
    m_playerProgressView->setChangeValueBlock([self](float) {
        if (self)
            self->playProgressChanged();
    });
}

void XXPlayerControlBar::playOrPauseAction()
{
    if (!m_playOrPauseBtn->disable() && m_playOrPauseBlock)
        m_playOrPauseBlock();
}

void XXPlayerControlBar::proviousAction()
{
    if (!m_backBtn->disable() && m_proviousMovieBlock)
        m_proviousMovieBlock();
}

void XXPlayerControlBar::nextAction()
{
    if (!m_forwordBtn->disable() && m_nextMovieBlock)
        m_nextMovieBlock();
}

void XXPlayerControlBar::subTitleOrPlayTypeAction()
{
    if (!m_subTitleOrPlayTypeBtn->disable() && m_subTitleOrPlayTypeBlock)
        m_subTitleOrPlayTypeBlock();
}

void XXPlayerControlBar::playProgressChanged()
{
    if (!m_progressChangedBlock)
        return;
    const double value = m_playerProgressView->value();
    // The fraction stays below 1, so a drag to the right edge does not ask for the very end: 50
    // gives 0.5, 98 gives 0.98, and 99 and 100 both give 0.999.
    double fraction = value / 100.0;
    if (value >= 99)
        fraction = 0.999;
    else if (value < 0)
        fraction = 0;
    m_progressChangedBlock(fraction);
}

void XXPlayerControlBar::volumeProgressChanged()
{
    if (!m_volumeProgressChangedBlock)
        return;
    // Slider values 0 and 1 both send 0.001, and 50 sends 0.5.
    const double volume = m_volumeProgressView->value() / 100.0;
    // The lowest step keeps the device unmuted.
    m_volumeProgressChangedBlock(volume <= 0.01 ? 0.001 : volume);
}

QString XXPlayerControlBar::timeStr(double milliseconds)
{
    return kv::media::mediaTimeText(milliseconds);
}

void XXPlayerControlBar::setMediaProgressIsEnd(bool end)
{
    // The player is fetched anew on each call and not kept here; a null answer puts the whole
    // display back to zero.
    kv::MediaPlayer *player = m_readMediaInfoBlock ? m_readMediaInfoBlock() : nullptr;
    if (!player) {
        m_leftTimeLab->setText(QStringLiteral("00:00:00"));
        m_rightTimeLab->setText(QStringLiteral("00:00:00"));
        m_playerProgressView->setValue(0);
        return;
    }
    const qint64 length = player->length();
    const qint64 now = player->time();
    m_rightTimeLab->setText(timeStr(double(length)));
    m_leftTimeLab->setText(timeStr(double(end ? length : now)));
    // A zero length would cause a division by zero below; the labels are already written at this
    // point.
    if (length == 0) {
        m_playerProgressView->setValue(0);
        return;
    }
    // Whole percent, the product in 64 bits so long media do not overflow it.
    const qint64 p = end ? length : now;
    // Integer division drops the remainder: 50,000 of 200,000 gives 25, and 1,999 of 2,000 gives
    // 99. With the end flag set the result is 100.
    m_playerProgressView->setValue(float((p * 100) / length));
}

void XXPlayerControlBar::setVolumeProgress(double volume)
{
    // Fraction to percent, the reverse of volumeProgressChanged without its lower limit: 0.5 sets
    // 50.
    m_volumeProgressView->setValue(float(volume * 100));
}

void XXPlayerControlBar::changePlayOrPauseImage(bool playing)
{
    m_playOrPauseBtn->changePlayOrPauseImage(playing);
}

void XXPlayerControlBar::playEnd(bool end)
{
    // Passing false enables these controls again. The play button is not disabled with them, so it
    // still works after the end, and it turns to its play images for either value.
    m_forwordBtn->setDisable(end);
    m_backBtn->setDisable(end);
    m_subTitleOrPlayTypeBtn->setDisable(end);
    m_playerProgressView->setEnable(!end);
    setMediaProgressIsEnd(end);
    m_playOrPauseBtn->changePlayOrPauseImage(false);
}

void XXPlayerControlBar::hideSubTitleBtn()
{
    m_subTitleOrPlayTypeBtn->setHidden(true);
}

void XXPlayerControlBar::changeToPlayType(qint64 playType)
{
    m_subTitleOrPlayTypeBtn->choisePlayTypeWithModel(playType);
}

void XXPlayerControlBar::changeToMusicPlayerController()
{
    m_backBtn->choiseToPlayMusicBtn();
    m_forwordBtn->choiseToPlayMusicBtn();
}

} // namespace kv::media
