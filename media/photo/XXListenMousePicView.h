#pragma once

#include <QWidget>

#include <functional>

class QKeyEvent;

namespace kv::media {

// The photo window's listening view: pointer moves and exits, clicks and double clicks,
// horizontal two-finger swipes, pinches and the application's key presses become the
// blocks the viewer sets. It decides nothing about photos. Coordinates are taken from the
// window's bottom-left corner.
class XXListenMousePicView : public QWidget
{
    Q_OBJECT
public:
    explicit XXListenMousePicView(QWidget *parent = nullptr);
    ~XXListenMousePicView() override;

    std::function<bool(QKeyEvent *event)> keyDownBlock;
    std::function<void()> doubleClicked;
    std::function<void()> showBarBlock;
    std::function<void()> hideBarBlock;
    std::function<void()> swipeLeft;
    std::function<void()> swipeRight;
    std::function<void(qint32 phase, double magnification)> magnify;

    void startListen() { m_needListen = true; }
    void stopListen() { m_needListen = false; }
    bool needListen() const { return m_needListen; }

    // The bar's place, 400 x 60 centred 20 points above the bottom, in window coordinates.
    static bool inBarArea(QPointF bottomLeft, double windowWidth);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    bool event(QEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    QPointF bottomLeft(QPointF local) const;
    double windowWidth() const;

    bool m_needListen = false;
    bool m_swipeTracking = false;
    double m_swipeStartDx = 0;
    double m_pinch = 0;
};

} // namespace kv::media
