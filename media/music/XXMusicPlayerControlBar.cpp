/*
 * Builds a playback bar from a slider, labels and buttons, and passes user input on to callbacks
 * that the owner installs. The constructor creates the children, then configures them, then places
 * them, and that order matters because the later steps use the child pointers unchecked. Presses
 * and slider changes go out through the callbacks without altering the bar's pictures; the update
 * methods bring the new look back in. Progress is pulled from the player on request, and leaves
 * the slider alone while it is being dragged. Switching the playback controls on or off is
 * delayed, with a later request replacing the one still waiting.
 */
#include "media/music/XXMusicPlayerControlBar.h"

#include "media/common/MediaTimeText.h"
#include "media/music/KVMusicViewTools.h"
#include "platform/media/MediaPlayer.h"
#include "ui/widgets/KVHorverTitleAndImgBtn.h"
#include "ui/widgets/KVHoverImgBtn.h"
#include "ui/widgets/KVHoverTitleBtn.h"
#include "ui/widgets/KVSlider.h"

#include <QLabel>
#include <QPointer>

#include <cmath>

namespace kv::media {

using namespace musicview;

namespace {

void setPictures(KVHoverImgBtn *button, const QString &disable, const QString &normal, const QString &hover)
{
    button->setDisableImage(image(disable));
    button->setNormalImage(image(normal));
    button->setHoverImage(image(hover));
    button->update();
}

// The three pictures of a button named "<stem>_disable", "<stem>_normal", "<stem>_horver".
void setPictures(KVHoverImgBtn *button, const QString &stem)
{
    setPictures(button, stem + QStringLiteral("_disable"), stem + QStringLiteral("_normal"),
                stem + QStringLiteral("_horver"));
}

const QColor kSliderRed = rgb(234, 102, 93);
const QColor kSliderGrey = rgb(67, 67, 67);
const QColor kDisabledGrey = rgb(99, 102, 106, 0.5);

} // namespace

XXMusicPlayerControlBar::XXMusicPlayerControlBar(QWidget *parent)
    : QWidget(parent)
{
    resize(kWidth, kHeight);
    // Siblings created later lie on top. The backdrop therefore comes first and the slider second,
    // because the slider's tall area overlaps the time labels and the upper part of the button
    // row, which must still get the pointer there.
    m_backgroudView = new QWidget(this);
    m_playerProgressView = new KVSlider(this);
    m_currentTimeLab = makeLabel(this, 10, white(0.5), Qt::AlignLeft | Qt::AlignVCenter);
    m_totalTimeLab = makeLabel(this, 10, white(0.5), Qt::AlignRight | Qt::AlignVCenter);
    m_playModeBtn = new KVHoverImgBtn(this);
    m_volumeBtn = new KVHoverImgBtn(this);
    m_previousBtn = new KVHoverImgBtn(this);
    m_controlBtn = new KVHoverImgBtn(this);
    m_nextBtn = new KVHoverImgBtn(this);
    m_playListBtn = new KVHorverTitleAndImgBtn(this);
    m_downloadBtn = new KVHoverTitleBtn(this);
    m_shareBtn = new KVHoverTitleBtn(this);
    viewDidLoad();
    // A widget not yet shown gets its resize event only when it is shown, so the first layout is
    // done by hand.
    layoutView();
}

XXMusicPlayerControlBar::~XXMusicPlayerControlBar() = default;

void XXMusicPlayerControlBar::viewDidLoad()
{
    setAttribute(Qt::WA_TranslucentBackground);
    fillWith(m_backgroudView, QColor::fromRgbF(0, 0, 0, 0.4f));

    m_playerProgressView->setSelectColor(kSliderRed);
    m_playerProgressView->setUnSelectColor(kSliderGrey);
    m_playerProgressView->setValueColor(kSliderRed);
    m_playerProgressView->updatePadding(kSliderPadding);
    const QPointer<XXMusicPlayerControlBar> weakSelf(this);
    // The reported number is ignored; positionChanged reads the slider's own value. The guarded
    // pointer turns the callback into a no-op once the bar is gone.
    m_playerProgressView->setChangeValueBlock([weakSelf](float) {
        if (weakSelf)
            weakSelf->positionChanged();
    });
    m_currentTimeLab->setText(QStringLiteral("00:00:00"));
    m_totalTimeLab->setText(QStringLiteral("00:00:00"));

    m_controlBtn->setTarget(this);
    // Actions are given as text, so the compiler does not notice when one of the slots is renamed;
    // change the string together with the slot.
    m_controlBtn->setAction("controlPlayAction");
    // The pause look until the owner says otherwise; no tooltip yet.
    setPictures(m_controlBtn, QStringLiteral("music_stop"));

    // No pictures or tooltip are set here, as they depend on the mode; updatePlayModel supplies
    // both.
    m_playModeBtn->setTarget(this);
    m_playModeBtn->setAction("playModeAction");

    m_previousBtn->setTarget(this);
    m_previousBtn->setAction("previousAction");
    setPictures(m_previousBtn, QStringLiteral("music_previous"));
    m_previousBtn->setToolTip(localized(QStringLiteral("DL_Previous_Track")));
    m_nextBtn->setTarget(this);
    m_nextBtn->setAction("nextAction");
    setPictures(m_nextBtn, QStringLiteral("music_next"));
    m_nextBtn->setToolTip(localized(QStringLiteral("DL_Next_Track")));
    m_volumeBtn->setTarget(this);
    m_volumeBtn->setAction("volumeAction");
    setPictures(m_volumeBtn, QStringLiteral("music_volume"));
    m_volumeBtn->setToolTip(localized(QStringLiteral("DL_Volume_Control")));

    m_playListBtn->titleSize = 10;
    m_playListBtn->title = QStringLiteral("000");
    m_playListBtn->titleColor = white(0.5);
    m_playListBtn->hoverTitleColor = white(1.0);
    m_playListBtn->disableTitleColor = kDisabledGrey;
    m_playListBtn->destanceOfImgAndTitle = 4;
    m_playListBtn->normalImage = image(QStringLiteral("music_play_list_normal"));
    m_playListBtn->horverImage = image(QStringLiteral("music_play_list_horver"));
    m_playListBtn->disableImage = image(QStringLiteral("music_play_list_disable"));
    m_playListBtn->alignment = 1;
    // Measured once the title and pictures are in place. This also runs layoutView, so the other
    // children must already exist by now.
    setPlayListBtnWidth(m_playListBtn->effectiveWidth());
    m_playListBtn->enableSettings();
    m_playListBtn->setTarget(this);
    m_playListBtn->setAction("playListAction");
    m_playListBtn->setToolTip(localized(QStringLiteral("DL_Play_List")));

    // Download and share get the same look and differ only in their text key and slot.
    const auto textButton = [this](KVHoverTitleBtn *button, const QString &key, const QByteArray &action) {
        button->cornerRadius = 2;
        button->setTextAlignment(Qt::AlignCenter);
        button->normalBorderColor = white(0.5);
        button->disableBorderColor = kDisabledGrey;
        button->horverBorderColor = white(1.0);
        button->setTitleSize(10);
        button->setTitleColor(white(0.5));
        button->hoverTitleColor = white(1.0);
        button->disableTitleColor = kDisabledGrey;
        button->setTitle(localized(key));
        button->setTarget(this);
        button->setAction(action);
        button->drawBackgroundColor();
    };
    textButton(m_downloadBtn, QStringLiteral("DL_Download"), "downloadAction");
    textButton(m_shareBtn, QStringLiteral("DL_Share"), "shareAction");
}

void XXMusicPlayerControlBar::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    layoutView();
}

void XXMusicPlayerControlBar::layoutView()
{
    // The slider's padding insets its track across its thickness, so the slider is 90
    // points tall with its 4-point track on the top edge of the backdrop; the 40 points
    // above the backdrop are clear and still take the pointer.
    const int w = width();
    const int h = height();
    // 43 - 3 = 40, so at the default height of 130 the backdrop covers y 40 to 130.
    const int top = int(kSliderPadding) - 3; // the backdrop's top edge, just above the track
    m_backgroudView->setGeometry(0, top, w, std::max(0, h - top));
    m_playerProgressView->setGeometry(0, 0, w, kSliderHeight);
    m_currentTimeLab->setGeometry(12, top + 10, 120, 14);
    m_totalTimeLab->setGeometry(w - 12 - 120, top + 10, 120, 14);
    // At height 130 the row starts at 82 and its centre line is at 102. The offsets below put
    // buttons of different heights on that line: 82 + 4 + 16, 82 + 20, 82 + 9 + 11 and 82 + 6 + 14
    // all give 102.
    const int row = h - 48; // top of the 40-point button row
    m_playModeBtn->setGeometry(12, row + 4, 32, 32);
    // At width 720 these three span 300 to 332, 340 to 380 and 388 to 420, which leaves 8 points
    // on either side of the play button.
    m_previousBtn->setGeometry(w / 2 - 60, row + 4, 32, 32);
    m_controlBtn->setGeometry(w / 2 - 20, row, 40, 40);
    m_nextBtn->setGeometry(w / 2 + 28, row + 4, 32, 32);
    // Centred 85 points right of the middle, under the window's pop-up volume bar.
    m_volumeBtn->setGeometry(w / 2 + 69, row + 4, 32, 32);
    m_shareBtn->setGeometry(w - 12 - 60, row + 9, 60, 22);
    m_downloadBtn->setGeometry(w - 12 - 60 - 68, row + 9, 60, 22);
    // Rounded up so that a fractional width does not cut off the content.
    const int listWidth = int(std::ceil(m_playListBtnWidth));
    // The right edge stays fixed, 16 points left of the download button, and a wider title grows
    // to the left. At width 720 that edge is 564, so a width of 40 starts at 524.
    m_playListBtn->setGeometry(w - 12 - 128 - 16 - listWidth, row + 6, listWidth, 28);
}

void XXMusicPlayerControlBar::setPlayListBtnWidth(double width)
{
    // A negative, infinite or NaN width becomes 0, which keeps the integer conversion in
    // layoutView well defined for such input.
    m_playListBtnWidth = std::isfinite(width) ? std::max(0.0, width) : 0.0;
    layoutView();
}

// ---- what the owner shows -------------------------------------------------------------

void XXMusicPlayerControlBar::updatePlayModel(qint64 mode)
{
    QString stem;
    QString tip;
    switch (mode) {
    case 0:
        stem = QStringLiteral("music_list_mode");
        tip = QStringLiteral("DL_Loop_Play_Mode");
        break;
    case 1:
        stem = QStringLiteral("music_single_mode");
        tip = QStringLiteral("DL_Single_Play_Mode");
        break;
    case 2:
        stem = QStringLiteral("music_random_mode");
        tip = QStringLiteral("DL_Random_Play_Mode");
        break;
    default:
        // Leaves before any picture is touched, so the button keeps the look of the last known
        // mode.
        return;
    }
    setPictures(m_playModeBtn, stem);
    m_playModeBtn->setToolTip(localized(tip));
}

void XXMusicPlayerControlBar::updatePlayerState(bool playing)
{
    // The button shows what a press will do, not the current state: while playing it carries the
    // pause tooltip and the "music_stop" pictures.
    setPictures(m_controlBtn, playing ? QStringLiteral("music_stop") : QStringLiteral("music_start"));
    m_controlBtn->setToolTip(localized(playing ? QStringLiteral("DL_Pause") : QStringLiteral("DL_Play")));
}

void XXMusicPlayerControlBar::updateVolumeState(bool hasVolume)
{
    setPictures(m_volumeBtn, hasVolume ? QStringLiteral("music_volume") : QStringLiteral("music_zero_volume"));
}

void XXMusicPlayerControlBar::updatePlayListCount(qint64 count)
{
    m_playListBtn->title = QString::number(count);
    // The new number may need a different width, so the button is measured again after its title
    // changes, and the layout follows.
    setPlayListBtnWidth(m_playListBtn->effectiveWidth());
    m_playListBtn->enableSettings();
}

QString XXMusicPlayerControlBar::timeStr(double milliseconds)
{
    return kv::media::mediaTimeText(milliseconds);
}

void XXMusicPlayerControlBar::updateMediaProgress()
{
    // A callback that is not set and one that returns null are treated alike: both labels and the
    // slider go back to zero.
    kv::MediaPlayer *player = m_readMediaInfoBlock ? m_readMediaInfoBlock() : nullptr;
    if (!player) {
        m_totalTimeLab->setText(QStringLiteral("00:00:00"));
        m_currentTimeLab->setText(QStringLiteral("00:00:00"));
        m_playerProgressView->setValue(0);
        return;
    }
    const qint64 length = player->length();
    const qint64 time = player->time();
    m_totalTimeLab->setText(timeStr(double(length)));
    m_currentTimeLab->setText(timeStr(double(time)));
    // The labels above keep following the player during a drag, but moving the slider now would
    // pull it away from the user's pointer.
    if (m_playerProgressView->isDragged())
        return;
    // Guards the division below against a zero length.
    if (length == 0) {
        m_playerProgressView->setValue(0);
        return;
    }
    // Whole percent, the product in 128 bits so that no length or time overflows it.
    const auto percent = static_cast<qint64>((__int128(time) * 100) / length);
    // The integer division drops the fraction: 61500 of 180000 ms is 34.17 percent and shows as
    // 34.
    m_playerProgressView->setValue(float(percent));
}

bool XXMusicPlayerControlBar::isDragProgress() const
{
    return m_playerProgressView->isDragged();
}

// Turns the slider's percentage into the fraction given to the owner. 45 gives 0.45 and a negative
// value gives 0, while anything from 99 up gives 0.999, so a drag to the far end asks for a point
// just short of the end of the track.
void XXMusicPlayerControlBar::positionChanged()
{
    const double v = m_playerProgressView->value();
    double fraction = v / 100.0;
    if (v < 0)
        fraction = 0;
    if (v >= 99)
        fraction = 0.999;
    if (m_playProgressChangedBlock)
        m_playProgressChangedBlock(this, fraction);
}

// ---- deferred enabling, show and hide -----------------------------------------------------

void XXMusicPlayerControlBar::enableOperate(bool enable)
{
    // Replacing the handle cancels the step still waiting, so only the last call counts.
    const QPointer<XXMusicPlayerControlBar> weakSelf(this);
    // With enableOperate(false) at 0 ms and enableOperate(true) at 200 ms, only the second takes
    // effect, at about 700 ms.
    m_pendingEnable = kv::Timers::after(kEnableDelay, [weakSelf, enable] {
        if (weakSelf)
            weakSelf->realEnableOperate(enable);
    });
}

// Reaches only play/pause, next, previous and the slider; the other buttons stay as they are.
// Calling this slot directly takes effect at once but does not cancel a delayed step, which can
// still overwrite the result.
void XXMusicPlayerControlBar::realEnableOperate(bool enable)
{
    m_controlBtn->setIsEnable(enable);
    m_nextBtn->setIsEnable(enable);
    m_previousBtn->setIsEnable(enable);
    m_playerProgressView->setEnable(enable);
}

void XXMusicPlayerControlBar::showControlBar()
{
    // isHidden() tells of the bar's own flag, not of whether its window is on screen, so a bar
    // inside a hidden window can still count as shown.
    if (!isHidden())
        return;
    setHidden(false);
    m_controlBtn->resumeOrignStatus();
}

void XXMusicPlayerControlBar::hiddenControlBar()
{
    if (isHidden())
        return;
    setHidden(true);
    m_controlBtn->resumeOrignStatus();
}

// ---- target actions ---------------------------------------------------------------------

void XXMusicPlayerControlBar::controlPlayAction(QObject *)
{
    // Calling an empty std::function throws, hence the test here and in the actions below. The
    // picture does not change on a press; the owner answers with updatePlayerState.
    if (m_playOrPauseBlock)
        m_playOrPauseBlock();
}

void XXMusicPlayerControlBar::previousAction(QObject *)
{
    if (m_proviousMusicBlock)
        m_proviousMusicBlock();
}

void XXMusicPlayerControlBar::nextAction(QObject *)
{
    if (m_nextMusicBlock)
        m_nextMusicBlock();
}

void XXMusicPlayerControlBar::playModeAction(QObject *)
{
    // The bar does not remember the mode. It hands itself over so that the owner can pick the next
    // one and call updatePlayModel on it.
    if (m_playModelChangeBlock)
        m_playModelChangeBlock(this);
}

void XXMusicPlayerControlBar::volumeAction(QObject *)
{
    if (m_clickVolumeBlock)
        m_clickVolumeBlock();
}

void XXMusicPlayerControlBar::playListAction(QObject *)
{
    if (m_showMusicListBlock)
        m_showMusicListBlock();
}

void XXMusicPlayerControlBar::downloadAction(QObject *)
{
    if (m_downloadMusicBlock)
        m_downloadMusicBlock();
}

void XXMusicPlayerControlBar::shareAction(QObject *)
{
    if (m_shareMusicBlock)
        m_shareMusicBlock();
}

} // namespace kv::media
