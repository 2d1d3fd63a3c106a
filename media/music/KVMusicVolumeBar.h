#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>

class KVSlider;
class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;

namespace kv::media {

// The small pop-up above the music window's volume button: a rounded dark box with a
// vertical slider (0 to 100) and the volume in percent. It fades in (0.25 s) and out
// (0.15 s, to alpha 0.2) when the owner asks, reports the slider through a block and shows
// the volume it is given. The bar is its own view. GUI thread only.
class KVMusicVolumeBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int kWidth = 38;
    static constexpr int kHeight = 114;
    static constexpr double kSliderPadding = 18;
    static constexpr int kFadeInMs = 250;
    static constexpr int kFadeOutMs = 150;
    static constexpr double kFadedOutAlpha = 0.2;

    // The slider value on its 0 to 100 scale.
    using VolumeBlock = std::function<void(double value)>;

    explicit KVMusicVolumeBar(QWidget *parent = nullptr);
    ~KVMusicVolumeBar() override;

    void setVolumeProgressChangedBlock(VolumeBlock block) { m_volumeProgressChangedBlock = std::move(block); }

    // A volume 0 to 1; ignored while the user drags the slider.
    void updateVolumeProgress(double volume);
    void showVolumeBar();
    void hiddenVolumeBar();
    // The bar's logical state (it stands apart from the view's while a fade runs).
    bool isHidden() const { return m_isHidden; }
    bool inAnimation() const { return m_inAnimation; }
    // The view's opacity.
    double alphaValue() const;

    QLabel *volumeValueLab() const { return m_volumeValueLab; }
    QWidget *seperateLineView() const { return m_seperateLineView; }
    KVSlider *volumeProgressView() const { return m_volumeProgressView; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void viewDidLoad();
    void fade(double to, int durationMs, bool hideAtEnd);

    QLabel *m_volumeValueLab = nullptr;
    QWidget *m_seperateLineView = nullptr;
    KVSlider *m_volumeProgressView = nullptr;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QPointer<QPropertyAnimation> m_fade;
    VolumeBlock m_volumeProgressChangedBlock;
    bool m_isHidden = true;
    bool m_inAnimation = false;
};

} // namespace kv::media
