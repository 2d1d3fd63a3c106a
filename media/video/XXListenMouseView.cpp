#include "media/video/XXListenMouseView.h"

#include "media/common/MediaNotifications.h"
#include "platform/core/MainQueue.h"

#include <QApplication>
#include <QGuiApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPointer>
#include <QStyleHints>
#include <QWindow>

namespace kv::media {

XXListenMouseView::XXListenMouseView(QWidget *parent) : QWidget(parent)
{
    create();
}

XXListenMouseView::~XXListenMouseView()
{
    setAcceptDrops(false);
    m_beginObserver.reset();
    m_endObserver.reset();
    removeMonitor();
    m_timer.cancel();
}

void XXListenMouseView::create()
{
    m_hideCursorTime = 6;
    m_hideBarTime = 2;
    setAcceptDrops(true);
    // Pointer movement inside the view arrives without a pressed button, as a tracking area's does.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    setAttribute(Qt::WA_TranslucentBackground);
    qApp->installEventFilter(this);
    m_monitorInstalled = true;

    // Each observer holds the view weakly; a notification posted off the main thread is
    // delivered on it, as on the main operation queue.
    QPointer<XXListenMouseView> self(this);
    auto onMain = [self](void (XXListenMouseView::*handler)()) {
        return [self, handler](const Notification &) {
            auto deliver = [self, handler] {
                if (self)
                    (self.data()->*handler)();
            };
            if (MainQueue::isMainThread())
                deliver();
            else
                MainQueue::post(deliver);
        };
    };
    NotificationCenter &center = NotificationCenter::defaultCenter();
    m_beginObserver = center.observe(kMediaPlayerBegin, onMain(&XXListenMouseView::mediaBegan));
    m_endObserver = center.observe(kMediaPlayerEnd, onMain(&XXListenMouseView::mediaEnded));
    m_latestTime = 0;
}

double XXListenMouseView::now() const
{
    return double(Scheduler::current().now().count()) / 1000.0;
}

void XXListenMouseView::timer()
{
    if (m_timer.isScheduled())
        return;
    QPointer<XXListenMouseView> self(this);
    m_timer = Timers::every(std::chrono::seconds(1), [self] {
        if (self)
            self->timerMethed();
    });
    timerMethed(); // fired once at once
}

void XXListenMouseView::timerMethed()
{
    const double idle = now() - m_latestTime;
    if (idle > double(m_hideBarTime)) {
        if (m_stopListenBarAction)
            return;
        if (m_hideBarBlock)
            m_hideBarBlock(this);
    }
    if (idle > double(m_hideCursorTime) && m_isCursorIn)
        hideCursorUntilMouseMoves();
    if (m_updateVolumeBlock)
        m_updateVolumeBlock();
    if (m_isEnd)
        m_timer.cancel();
}

void XXListenMouseView::showBarCallback()
{
    unhideCursor();
    if (m_isEnd)
        return;
    m_latestTime = now();
    if (!m_stopListenBarAction && m_showBarBlock)
        m_showBarBlock();
}

void XXListenMouseView::hideCursorUntilMouseMoves()
{
    if (m_cursorHidden)
        return;
    m_cursorHidden = true;
    setCursor(Qt::BlankCursor);
}

void XXListenMouseView::unhideCursor()
{
    if (!m_cursorHidden)
        return;
    m_cursorHidden = false;
    unsetCursor();
}

void XXListenMouseView::mediaBegan()
{
    m_isEnd = false;
    timer();
}

void XXListenMouseView::mediaEnded()
{
    m_isEnd = true;
    unhideCursor();
}

void XXListenMouseView::removeMonitor()
{
    if (!m_monitorInstalled)
        return;
    if (qApp)
        qApp->removeEventFilter(this);
    m_monitorInstalled = false;
}

void XXListenMouseView::startListenForMusicWindow()
{
    m_hideBarTime = 1;
    m_hideCursorTime = std::numeric_limits<quint64>::max();
}

void XXListenMouseView::resetListen()
{
    m_latestTime = now();
}

void XXListenMouseView::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_isCursorIn = true;
    showBarCallback();
}

void XXListenMouseView::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_isCursorIn = false;
    unhideCursor();
}

void XXListenMouseView::mouseMoveEvent(QMouseEvent *event)
{
    QWidget::mouseMoveEvent(event);
    showBarCallback();
}

bool XXListenMouseView::isOnControlBar(QMouseEvent *event) const
{
    const QWidget *top = window();
    // Window coordinates with the origin at the bottom-left corner, as the bar's frame is given.
    const QPointF inWindow = mapTo(top, event->position());
    const double x = inWindow.x();
    const double y = double(top->height()) - inWindow.y();
    const double left = (double(top->width()) - kControlBarWidth) / 2;
    return left < x && x < left + kControlBarWidth && kControlBarBottom < y && y < kControlBarTop;
}

void XXListenMouseView::mousePressEvent(QMouseEvent *event)
{
    QWidget::mousePressEvent(event);
    // Qt delivers the second press of a double click as a press, then the double click; a
    // press that follows the last one within the double-click time and distance has a click
    // count above 1 and is no single click.
    const QStyleHints *hints = QGuiApplication::styleHints();
    const bool repeated = m_hasLastPress
        && event->timestamp() - m_lastPressTimestamp < quint64(hints->mouseDoubleClickInterval())
        && (event->globalPosition() - m_lastPressPosition).manhattanLength() <= hints->startDragDistance();
    m_hasLastPress = true;
    m_lastPressTimestamp = event->timestamp();
    m_lastPressPosition = event->globalPosition();
    if (repeated)
        return;
    if (!isOnControlBar(event))
        showBarCallback();
    if (m_oneClicked)
        m_oneClicked(event);
}

void XXListenMouseView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Not the base class's, which would take it for one more press.
    if (!isOnControlBar(event) && m_doubleClicked)
        m_doubleClicked();
}

void XXListenMouseView::dragEnterEvent(QDragEnterEvent *event)
{
    bool files = false;
    if (event->mimeData()->hasUrls()) {
        for (const QUrl &url : event->mimeData()->urls())
            files = files || url.isLocalFile();
    }
    if (files) {
        event->setDropAction(Qt::CopyAction);
        event->accept();
    } else {
        event->ignore();
    }
}

void XXListenMouseView::dropEvent(QDropEvent *event)
{
    for (const QUrl &url : event->mimeData()->urls()) {
        if (!url.isLocalFile())
            continue;
        const QFileInfo info(url.toLocalFile());
        // exists() follows links: a link to nowhere is no file.
        if (info.exists() && !info.isDir()) {
            if (m_dragFileBlock)
                m_dragFileBlock(info.filePath());
            break;
        }
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

int XXListenMouseView::keyCodeForQtKey(int key)
{
    switch (key) {
    case Qt::Key_Space:
        return 49;
    case Qt::Key_Left:
        return 123;
    case Qt::Key_Right:
        return 124;
    case Qt::Key_Down:
        return 125;
    case Qt::Key_Up:
        return 126;
    case Qt::Key_Equal:
    case Qt::Key_Plus: // the same key, shifted
        return 24;
    case Qt::Key_Minus:
        return 27;
    default:
        return -1;
    }
}

bool XXListenMouseView::isSystemDefinedKey(int key)
{
    switch (key) {
    case Qt::Key_VolumeDown:
    case Qt::Key_VolumeUp:
    case Qt::Key_VolumeMute:
    case Qt::Key_MediaPlay:
    case Qt::Key_MediaPause:
    case Qt::Key_MediaTogglePlayPause:
    case Qt::Key_MediaStop:
    case Qt::Key_MediaNext:
    case Qt::Key_MediaPrevious:
    case Qt::Key_MonBrightnessUp:
    case Qt::Key_MonBrightnessDown:
        return true;
    default:
        return false;
    }
}

bool XXListenMouseView::eventFilter(QObject *watched, QEvent *event)
{
    // A key press travels from the window to the focus widget and up its parents, passing
    // this filter each time; it is looked at once, when the window receives it.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType())
        return false;
    auto *key = static_cast<QKeyEvent *>(event);
    if (isSystemDefinedKey(key->key())) {
        if (m_updateVolumeBlock)
            m_updateVolumeBlock();
        return false;
    }
    const int code = keyCodeForQtKey(key->key());
    // A key without a code the controllers know is none of theirs: it passes on.
    if (!m_keyDownBlock || code < 0)
        return false;
    if (code == 123 || code == 124)
        m_latestTime = now(); // seeking counts as activity without showing the bars
    return m_keyDownBlock(quint16(code));
}

} // namespace kv::media
