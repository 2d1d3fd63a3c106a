/*
 * Shows a frameless music window and feeds it lists to play. The controller keeps the list and
 * index it was built with and creates the window only when something first asks for it; later
 * lists go straight to the content controller. The window lays its button strip over the content
 * and, having no system title bar, watches the content's mouse events to move itself. Closing the
 * window posts a notification, while closed() is emitted from the block given to the content
 * controller, or by close() itself when there is no window.
 */
#include "media/music/XXMusicWindowController.h"

#include "media/common/MediaWindowPlacement.h"
#include "media/music/XXMusicController.h"
#include "media/video/XXListenMouseView.h"
#include "media/video/XXPlayerBtn.h"
#include "platform/core/NotificationCenter.h"
#include "platform/core/SystemLog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QRegion>
#include <QStyleHints>
#include <QWindow>

namespace kv::media {

// ---- the window ---------------------------------------------------------------------------

XXMusicWindow::XXMusicWindow() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint)
{
    // The controller's unique_ptr owns the window, so Qt must not delete it on close as well.
    setAttribute(Qt::WA_DeleteOnClose, false);
    setMinimumSize(720, 600);
    resize(960, 640);
    MediaWindowPlacement::centreOnScreen(this);
    m_buttonStrip = new QWidget(this);
    m_closeButton = new XXPlayerBtn(QStringLiteral("CloseButton"), m_buttonStrip);
    m_miniButton = new XXPlayerBtn(QStringLiteral("MiniButton"), m_buttonStrip);
    m_zoomButton = new XXPlayerBtn(QStringLiteral("ZoomButton"), m_buttonStrip);
    connect(m_closeButton, &QAbstractButton::clicked, this, &QWidget::close);
    connect(m_miniButton, &QAbstractButton::clicked, this, &QWidget::showMinimized);
    connect(m_zoomButton, &QAbstractButton::clicked, this, [this] {
        if (isFullScreen())
            showNormal();
        else
            showFullScreen();
    });
    // A hidden widget gets its resize event only when it is shown, so the first layout is done by
    // hand.
    windowResize();
}

XXMusicWindow::~XXMusicWindow() = default;

void XXMusicWindow::setContentViewController(QWidget *content)
{
    // The old content loses both filters, so its mouse events no longer move this window. Without
    // a parent it is also no longer deleted with the window.
    if (m_content) {
        if (auto *overlay = m_content->findChild<XXListenMouseView *>())
            overlay->removeEventFilter(this);
        m_content->removeEventFilter(this);
        m_content->setParent(nullptr);
    }
    m_content = content;
    if (!content)
        return;
    content->setParent(this);
    content->setGeometry(rect());
    // A child added to a window that is already visible stays hidden until it is shown.
    content->show();
    // A press and drag on the background (the content or its overlay, where presses that no
    // control takes end up) moves the window.
    content->installEventFilter(this);
    if (auto *overlay = content->findChild<XXListenMouseView *>())
        overlay->installEventFilter(this);
    // The content became a child after the strip and so lies above it; without this it would cover
    // the buttons.
    m_buttonStrip->raise();
}

void XXMusicWindow::windowResize()
{
    // The buttons stay in the 46-point strip along the top, each centred on its height.
    m_buttonStrip->setGeometry(0, 0, width(), kButtonStripHeight);
    QRegion taken;
    int x = 12;
    for (XXPlayerBtn *button : {m_closeButton, m_miniButton, m_zoomButton}) {
        // A button hinted at 20 x 20 gets y = (46 - 20) / 2 = 13, and the next one starts at x =
        // 12 + 20 + 8 = 40.
        const QSize size = static_cast<QWidget *>(button)->sizeHint();
        button->setGeometry(x, (kButtonStripHeight - size.height()) / 2, size.width(), size.height());
        taken += button->geometry();
        x += size.width() + 8;
    }
    // Outside its buttons the strip lets the pointer through to the title bar below it.
    m_buttonStrip->setMask(taken);
    m_buttonStrip->raise();
}

void XXMusicWindow::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_content)
        m_content->setGeometry(rect());
    windowResize();
}

void XXMusicWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::WindowStateChange)
        windowResize();
}

void XXMusicWindow::closeEvent(QCloseEvent *event)
{
    // The window travels with the notification as a plain QObject pointer, so a receiver can tell
    // which window is closing.
    NotificationCenter::defaultCenter().post(kWindowWillCloseNotification, QVariant::fromValue<QObject *>(this));
    event->accept();
}

// Watches without consuming: it returns false throughout, so the content still handles its own
// presses. A press the overlay ignores can pass here again on its way to the content, which only
// records the same values twice.
bool XXMusicWindow::eventFilter(QObject *, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Other buttons and a full-screen window do not start a move.
        m_pressed = mouse->button() == Qt::LeftButton && !isFullScreen();
        m_moving = false;
        m_pressGlobal = mouse->globalPosition();
        m_pressWindowPos = pos();
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_pressed || !(mouse->buttons() & Qt::LeftButton))
            break;
        const QPointF delta = mouse->globalPosition() - m_pressGlobal;
        // Small jitters during a click do not move the window. Once m_moving is set the distance
        // no longer matters, so the window can also be dragged back to where it began.
        if (!m_moving && delta.manhattanLength() < QGuiApplication::styleHints()->startDragDistance())
            break;
        if (!m_moving) {
            m_moving = true;
            // The window manager moves the window where it can; elsewhere it follows the pointer.
            if (windowHandle() && windowHandle()->startSystemMove()) {
                // The window manager has the pointer now; later move events must not shift the
                // window a second time.
                m_pressed = false;
                break;
            }
        }
        // Counted from the press, not from the last event, so errors do not add up: a window at
        // (100, 80) whose pointer went 30 right and 10 down lands at (130, 90).
        move(m_pressWindowPos + delta.toPoint());
        break;
    }
    case QEvent::MouseButtonRelease:
        m_pressed = false;
        m_moving = false;
        break;
    default:
        break;
    }
    return false;
}

// ---- the window controller ----------------------------------------------------------------

XXMusicWindowController::XXMusicWindowController(const QList<XXFileModelPtr> &musics, qint64 index)
    : m_myMusics(musics), m_playIndex(index)
{
}

XXMusicWindowController::~XXMusicWindowController()
{
    kv::SystemLog::write(QStringLiteral("XXMusicWindowController dealoc"));
    // The content controller is a child of the window and is deleted with it, so m_musicCtr must
    // not be used after this.
    m_window.reset();
}

XXMusicWindow *XXMusicWindowController::window()
{
    // windowDidLoad() sets m_window before anything else, so a call back into window() while
    // loading does not load it twice.
    if (!m_window)
        windowDidLoad();
    return m_window.get();
}

XXMusicController *XXMusicWindowController::musicController()
{
    // m_musicCtr is null until the window has been loaded.
    window();
    return m_musicCtr;
}

void XXMusicWindowController::windowDidLoad()
{
    m_window = std::make_unique<XXMusicWindow>();
    m_musicCtr = new XXMusicController;
    // The list goes in before the index, because the index counts into it; playMusics() keeps the
    // same order.
    m_musicCtr->setPlayMusics(std::make_shared<XXFileModelList>(m_myMusics));
    m_musicCtr->setMusicIndex(m_playIndex);
    // The block is stored in the content controller, so it checks a guarded pointer instead of
    // relying on this object being alive.
    const QPointer<XXMusicWindowController> weakSelf(this);
    m_musicCtr->setWindowClosedBlock([weakSelf] {
        if (weakSelf)
            emit weakSelf->closed();
    });
    m_window->setContentViewController(m_musicCtr);
    settingWindow();
    m_window->windowResize();
}

void XXMusicWindowController::settingWindow()
{
    // No title text and no system title bar: the content reaches the top edge.
    m_window->setWindowTitle(QString());
}

// If no window exists yet, it is first loaded with the opening list, which is then replaced.
// myMusics() and playIndex() go on giving the opening values.
void XXMusicWindowController::playMusics(const QList<XXFileModelPtr> &musics, qint64 index)
{
    XXMusicController *controller = musicController();
    controller->setPlayMusics(std::make_shared<XXFileModelList>(musics));
    controller->setMusicIndex(index);
    controller->play();
}

void XXMusicWindowController::makeKeyAndOrderFront()
{
    XXMusicWindow *shown = window();
    // show() does nothing for a window that is already visible, so raising and activating are
    // separate steps.
    shown->show();
    shown->raise();
    shown->activateWindow();
}

void XXMusicWindowController::showToastWithMessage(const QString &message, double offsetFromBottom)
{
    musicController()->showToastWithMessage(message, offsetFromBottom);
}

void XXMusicWindowController::close()
{
    if (m_window)
        m_window->close();
    else
        emit closed(); // never shown: nothing to stop
}

} // namespace kv::media
