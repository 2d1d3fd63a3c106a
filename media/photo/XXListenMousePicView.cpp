/*
 * Turns pointer, wheel, gesture and key events into the callbacks its owner has set; a callback
 * may be left empty. While m_needListen is false, events get plain QWidget handling. Keys arrive
 * through an event filter on the application object, the rest through the view's own handlers.
 * Swipes and pinches span several events, so m_swipeTracking, m_swipeStartDx and m_pinch carry
 * their state from one event to the next.
 */
#include "media/photo/XXListenMousePicView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QNativeGestureEvent>
#include <QWheelEvent>

#include <cmath>

namespace kv::media {

XXListenMousePicView::XXListenMousePicView(QWidget *parent) : QWidget(parent)
{
    setMouseTracking(true);
    setAttribute(Qt::WA_AcceptTouchEvents, false);
    // The whole application's key presses; installed for the view's whole life.
    qApp->installEventFilter(this);
}

XXListenMousePicView::~XXListenMousePicView()
{
    // qApp is null once the application object is gone, and then there is no filter left to
    // remove.
    if (qApp)
        qApp->removeEventFilter(this);
}

bool XXListenMousePicView::inBarArea(QPointF p, double windowWidth)
{
    // In a window 1000 wide the area runs from x 300 to 700; points exactly on its border count as
    // outside.
    const double left = (windowWidth - 400) / 2;
    return p.x() > left && p.x() < left + 400 && p.y() > 20 && p.y() < 80;
}

QPointF XXListenMousePicView::bottomLeft(QPointF local) const
{
    const QWidget *top = window();
    const QPointF inWindow = mapTo(top, local);
    // Qt counts y downwards, the bar's measures upwards: a point 550 down in a window 600 high
    // gets y 50.
    return QPointF(inWindow.x(), top->height() - inWindow.y());
}

double XXListenMousePicView::windowWidth() const
{
    return window()->width();
}

bool XXListenMousePicView::eventFilter(QObject *watched, QEvent *event)
{
    // A key press reaches the filter once per receiver it travels through; only the first
    // delivery (to the focus window) counts.
    if (event->type() == QEvent::KeyPress && watched->isWindowType() && m_needListen && keyDownBlock) {
        // A true answer consumes the key, so it does not reach the focused widget.
        if (keyDownBlock(static_cast<QKeyEvent *>(event)))
            return true;
    }
    return QWidget::eventFilter(watched, event);
}

bool XXListenMousePicView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (!m_needListen)
            return QWidget::event(event);
        qint32 phase = -1;
        switch (gesture->gestureType()) {
        case Qt::BeginNativeGesture:
            m_pinch = 0;
            phase = 0;
            break;
        case Qt::ZoomNativeGesture:
            // Zoom events carry increments, so steps of 0.1 and 0.2 are reported as 0.1 and then
            // 0.3.
            m_pinch += gesture->value();
            phase = 1;
            break;
        case Qt::EndNativeGesture:
            phase = 2;
            break;
        default:
            return QWidget::event(event);
        }
        if (magnify)
            magnify(phase, m_pinch);
        event->accept();
        return true;
    }
    return QWidget::event(event);
}

void XXListenMousePicView::mouseMoveEvent(QMouseEvent *event)
{
    QWidget::mouseMoveEvent(event);
    if (!m_needListen)
        return;
    const QPointF p = bottomLeft(event->position());
    if (p.x() > 0 && p.x() < width() && p.y() > 0 && p.y() < 200) {
        if (showBarBlock)
            showBarBlock();
    } else if (hideBarBlock) {
        hideBarBlock();
    }
}

void XXListenMousePicView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    if (m_needListen && hideBarBlock)
        hideBarBlock();
}

void XXListenMousePicView::mousePressEvent(QMouseEvent *event)
{
    if (m_needListen && !inBarArea(bottomLeft(event->position()), windowWidth()) && showBarBlock)
        showBarBlock();
    QWidget::mousePressEvent(event);
}

void XXListenMousePicView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (!m_needListen) {
        // QWidget's own handler passes a double click on to mousePressEvent, so it is called only
        // while not listening.
        QWidget::mouseDoubleClickEvent(event);
        return;
    }
    if (!inBarArea(bottomLeft(event->position()), windowWidth()) && doubleClicked)
        doubleClicked();
}

void XXListenMousePicView::wheelEvent(QWheelEvent *event)
{
    QWidget::wheelEvent(event);
    if (!m_needListen)
        return;
    const QPointF delta = event->pixelDelta().isNull() ? QPointF(event->angleDelta()) : QPointF(event->pixelDelta());
    if (!m_swipeTracking) {
        // A wheel without a phase (a mouse) never pages.
        if (event->phase() == Qt::NoScrollPhase || std::abs(delta.x()) <= std::abs(delta.y()))
            return;
        m_swipeTracking = true;
        // The first mostly horizontal event settles the direction; later deltas of the same swipe
        // do not change it.
        m_swipeStartDx = delta.x();
    }
    if (event->phase() == Qt::ScrollEnd || event->phase() == Qt::NoScrollPhase) {
        // One swipe once the fingers lift; momentum after it is ignored.
        m_swipeTracking = false;
        const auto block = m_swipeStartDx > 0 ? swipeRight : swipeLeft;
        if (block)
            block();
    }
}

} // namespace kv::media
