#pragma once

#include <QColor>
#include <QWidget>

class QVariantAnimation;

namespace kv::media {

// The spinning open ring shown while a picture of this computer is decoded or a picture is
// deleted: 70 % of a 50-point circle, turned clockwise by a quarter turn every 0.2 s. The
// angle reached is kept across stop and start, so a restart resumes where it stood.
class XXCircularIndicator : public QWidget
{
public:
    explicit XXCircularIndicator(QWidget *parent = nullptr);
    ~XXCircularIndicator() override;

    double squarewidth() const { return m_squarewidth; }
    double progress() const { return m_progress; }
    // Radians; lowered by a quarter turn at the start of every step, never reset.
    double rotateValue() const { return m_rotateValue; }
    bool stop() const { return m_stop; }
    bool isSpinning() const;
    // The angle the ring is drawn at now (radians, y-up like the rotation value); 0 when still.
    double presentationAngle() const { return m_presentationAngle; }

    void startAnimation();
    void stopAnimation();

    static QColor circleColor() { return QColor(75, 138, 247); }
    static constexpr int kStepMs = 200;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void step();

    double m_squarewidth = 50.0;
    double m_progress = 0.7;
    double m_rotateValue = 0.0;
    double m_presentationAngle = 0.0;
    bool m_stop = false;
    QVariantAnimation *m_animation = nullptr;
};

} // namespace kv::media
