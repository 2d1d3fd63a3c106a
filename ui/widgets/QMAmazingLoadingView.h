#pragma once

#include "ui/widgets/QMAmazingLoadingAnimationProtocol.h"
#include "ui/widgets/QMLayer.h"

#include <QColor>
#include <QWidget>

#include <memory>

class QGraphicsOpacityEffect;
class QPropertyAnimation;
class QVariantAnimation;

// A loading indicator that draws one of three layer animations: 0 a star of dots, 1 three
// bouncing bars, 2 five circling bubbles. One clock drives every layer; stopping fades the
// view out for 0.35 s and then clears the drawing, so the next start builds it afresh.
class QMAmazingLoadingView : public QWidget
{
    Q_OBJECT

public:
    static QColor defaultLoadingTintColor();
    static constexpr double kDefaultSize = 60;
    static constexpr int kFadeDurationMs = 350;

    explicit QMAmazingLoadingView(unsigned type, QWidget *parent = nullptr);
    QMAmazingLoadingView(unsigned type, const QColor &loadingTintColor, QWidget *parent = nullptr);
    QMAmazingLoadingView(unsigned type, const QColor &loadingTintColor, double size, QWidget *parent = nullptr);
    ~QMAmazingLoadingView() override;

    unsigned type() const { return m_type; }
    void setType(unsigned type) { m_type = type; }
    QColor loadingTintColor() const { return m_loadingTintColor; }
    void setLoadingTintColor(const QColor &color) { m_loadingTintColor = color; }
    QColor backgroundTintColor() const { return m_backgroundTintColor; }
    void setBackgroundTintColor(const QColor &color) { m_backgroundTintColor = color; }
    double size() const { return m_size; }
    void setSize(double size);
    bool animating() const { return m_animating; }

    void startAnimating();
    void stopAnimating();
    // The background comes from backgroundTintColor only: this is refused with a log line.
    void setBackgroundColor(const QColor &color);

    static std::unique_ptr<QMAmazingLoadingAnimationProtocol> amazingLoadingAnimationForAnimationType(unsigned type);

    // The drawing as a layer model, y-up, over the view's bounds.
    const QMLayer &rootLayer() const { return m_root; }
    double layerSpeed() const { return m_speed; }
    // Seconds on the drawing's clock.
    double presentationTime() const;
    // The view's opacity now (below 1 while it fades out).
    double viewOpacity() const;
    QPropertyAnimation *fadeOutAnimation();
    // A new 0.35 s animation of the view's opacity to the given value, from where it is.
    QPropertyAnimation *fadeAnimationWithOpacity(double opacity);
    void animationDidStop(bool finished);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void setupAnimation();
    void setupAmazingLoadingSizeWithAnimationType(unsigned type);
    void setupNormalState();
    void setupFadeOutState();
    void drawLayer(QPainter &painter, const QMLayer &layer, double time, const QColor &multiply) const;

    unsigned m_type;
    QColor m_loadingTintColor;
    QColor m_backgroundTintColor = Qt::white;
    double m_size;
    bool m_animating = false;
    double m_speed = 0;
    QMLayer m_root;
    QVariantAnimation *m_clock = nullptr;
    QGraphicsOpacityEffect *m_opacity = nullptr;
    QPropertyAnimation *m_fadeOut = nullptr;
};
