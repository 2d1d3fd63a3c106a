/*
 * Draws a small dark box with a vertical slider and a percent text, and fades it in and out
 * through one opacity effect. Volumes come in from 0 to 1 and are shown from 0 to 100; the
 * slider's changes go out to the owner's block on the 0 to 100 scale. One fade runs at a time:
 * m_inAnimation is set before fade() and cleared when the animation finishes.
 */
#include "media/music/KVMusicVolumeBar.h"

#include "media/music/KVMusicViewTools.h"
#include "ui/widgets/KVSlider.h"

#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>

#include <cmath>

namespace kv::media {

using namespace musicview;

KVMusicVolumeBar::KVMusicVolumeBar(QWidget *parent)
    : QWidget(parent)
{
    resize(kWidth, kHeight);
    setAttribute(Qt::WA_TranslucentBackground);
    m_volumeValueLab = makeLabel(this, 10, white(1.0), Qt::AlignCenter);
    m_volumeValueLab->setGeometry(0, 6, kWidth, 16);
    m_seperateLineView = new QWidget(this);
    m_seperateLineView->setGeometry(4, 26, kWidth - 8, 1);
    m_volumeProgressView = new KVSlider(this);
    // The padding insets the track across the slider: 18 on each side of a 38-point width.
    m_volumeProgressView->setGeometry(0, 30, kWidth, kHeight - 38);
    m_opacity = new QGraphicsOpacityEffect(this);
    m_opacity->setOpacity(1.0);
    setGraphicsEffect(m_opacity);
    viewDidLoad();
}

KVMusicVolumeBar::~KVMusicVolumeBar()
{
    // A fade stopped before its end does not emit finished, so the closing lambda in fade() stays
    // out of the destruction.
    if (m_fade)
        m_fade->stop();
}

void KVMusicVolumeBar::viewDidLoad()
{
    m_inAnimation = false;
    m_isHidden = true;
    setVisible(false);
    fillWith(m_seperateLineView, white(0.1));

    m_volumeProgressView->setIsVertical(true);
    m_volumeProgressView->setSelectColor(rgb(234, 102, 93));
    m_volumeProgressView->setUnSelectColor(rgb(67, 67, 67));
    m_volumeProgressView->setValueColor(rgb(234, 102, 93));
    m_volumeProgressView->updatePadding(kSliderPadding);
    const QPointer<KVMusicVolumeBar> weakSelf(this);
    // The value is read back from the slider, on its own scale: 50 here is the volume 0.5 in
    // updateVolumeProgress().
    m_volumeProgressView->setChangeValueBlock([weakSelf](float) {
        if (weakSelf && weakSelf->m_volumeProgressChangedBlock)
            weakSelf->m_volumeProgressChangedBlock(double(weakSelf->m_volumeProgressView->value()));
    });
}

void KVMusicVolumeBar::paintEvent(QPaintEvent *)
{
    // The box: black at alpha 0.85 with corners of radius 4.
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath box;
    box.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(box, QColor::fromRgbF(0, 0, 0, 0.85f));
}

void KVMusicVolumeBar::updateVolumeProgress(double volume)
{
    // During a drag the pointer leads; a volume reported meanwhile must not pull the knob away.
    if (m_volumeProgressView->isDragged())
        return;
    const float value = float(volume * 100);
    m_volumeProgressView->setValue(value);
    // The whole percent of the volume, truncated toward zero; one that is no number reads 0.
    const double percent = volume * 100;
    const double whole = std::isfinite(percent) ? std::trunc(percent) : 0.0;
    // 0.578 reads "57%". The clamp keeps a huge finite value inside the range of qint64, where the
    // conversion is defined.
    m_volumeValueLab->setText(QString::number(qint64(std::clamp(whole, -1e15, 1e15))) + u'%');
}

double KVMusicVolumeBar::alphaValue() const
{
    return m_opacity->opacity();
}

void KVMusicVolumeBar::showVolumeBar()
{
    m_isHidden = false;
    if (m_inAnimation)
        return;
    m_inAnimation = true;
    // The last fade-out left the opacity at 0.2, so it goes to 0 before the view is shown;
    // otherwise the box would flash up first.
    m_opacity->setOpacity(0);
    setVisible(true);
    fade(1.0, kFadeInMs, false);
}

void KVMusicVolumeBar::hiddenVolumeBar()
{
    if (m_inAnimation)
        return;
    m_isHidden = true;
    m_inAnimation = true;
    fade(kFadedOutAlpha, kFadeOutMs, true);
}

void KVMusicVolumeBar::fade(double to, int durationMs, bool hideAtEnd)
{
    auto *animation = new QPropertyAnimation(m_opacity, "opacity", this);
    animation->setDuration(durationMs);
    // Starts from the opacity of the moment, which the caller may have set just before.
    animation->setStartValue(m_opacity->opacity());
    animation->setEndValue(to);
    const QPointer<KVMusicVolumeBar> weakSelf(this);
    connect(animation, &QAbstractAnimation::finished, this, [weakSelf, hideAtEnd] {
        if (!weakSelf)
            return;
        weakSelf->m_inAnimation = false;
        if (hideAtEnd)
            weakSelf->setVisible(false);
    });
    // DeleteWhenStopped deletes the animation after its end, and the QPointer then turns null by
    // itself.
    m_fade = animation;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

} // namespace kv::media
